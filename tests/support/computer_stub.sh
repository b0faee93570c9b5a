#!/bin/sh
# A stand-in for talvi-computer in tests (TALVI_COMPUTER_HELPER points here).
# Each run appends its arguments to $COMPUTER_STUB_DIR/log, each argument
# ended by a NUL byte and the run by the word "<end>" and a NUL, writes its
# process id to $COMPUTER_STUB_DIR/pid, and then, for the command word C (the
# first argument): runs $COMPUTER_STUB_DIR/C.sh when that exists, else prints
# $COMPUTER_STUB_DIR/C when that exists, else prints {"ok":true,"text":""}.
dir=${COMPUTER_STUB_DIR:?}
for argument in "$@"; do printf '%s\0' "$argument"; done >>"$dir/log"
printf '<end>\0' >>"$dir/log"
echo $$ >"$dir/pid"
if [ -f "$dir/$1.sh" ]; then
  . "$dir/$1.sh"
elif [ -f "$dir/$1" ]; then
  cat "$dir/$1"
else
  echo '{"ok":true,"text":""}'
fi
