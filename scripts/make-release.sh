#!/bin/sh
# Builds a release for self-update: the archive, its SHA-256, and the signed
# version manifest that the update endpoint serves.
#
#   scripts/make-release.sh --key KEY.pem --version 0.3.26 --url https://…/talvi.tar.gz \
#       --out DIR [--notes TEXT] [--platform linux-x86_64] (--files DIR | --archive FILE)
#
# --files DIR   packs talvi, talvi-computer (when present) and talvi.install
#               from DIR (an empty talvi.install is made when DIR has none);
# --archive F   takes a ready archive as it is.
# KEY.pem is the publisher's Ed25519 private key (openssl genpkey -algorithm
# ed25519); it never belongs in the repository. The public half the program
# checks against:
#   openssl pkey -in KEY.pem -pubout -outform DER | tail -c 32 | xxd -p -c 64
#
# Writes DIR/talvi.tar.gz, DIR/talvi.tar.gz.sha256 and DIR/manifest.json.
set -eu

key= version= url= out= notes= files= archive= platform=linux-x86_64
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2 ;;
    --version) version=$2 ;;
    --url) url=$2 ;;
    --out) out=$2 ;;
    --notes) notes=$2 ;;
    --files) files=$2 ;;
    --archive) archive=$2 ;;
    --platform) platform=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$key" ] || [ -z "$version" ] || [ -z "$url" ] || [ -z "$out" ] || { [ -z "$files" ] && [ -z "$archive" ]; }; then
  sed -n '2,17p' "$0" >&2
  exit 2
fi

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$files" ]; then
  mkdir "$work/pack"
  cp "$files/talvi" "$work/pack/talvi"
  [ -f "$files/talvi-computer" ] && cp "$files/talvi-computer" "$work/pack/talvi-computer"
  if [ -f "$files/talvi.install" ]; then cp "$files/talvi.install" "$work/pack/"; else : >"$work/pack/talvi.install"; fi
  chmod 0755 "$work/pack/talvi"
  names=$(cd "$work/pack" && ls)
  # Bare names at the top level: the program refuses folders, links and "./".
  (cd "$work/pack" && tar --owner=0 --group=0 --numeric-owner -czf "$work/talvi.tar.gz" $names)
else
  cp "$archive" "$work/talvi.tar.gz"
fi
cp "$work/talvi.tar.gz" "$out/talvi.tar.gz"
sha=$(sha256sum "$out/talvi.tar.gz" | cut -d' ' -f1)
echo "$sha  talvi.tar.gz" >"$out/talvi.tar.gz.sha256"

/usr/bin/python3 - "$version" "$notes" "$platform" "$url" "$sha" >"$work/payload.json" <<'EOF'
import json, sys
version, notes, platform, url, sha = sys.argv[1:]
sys.stdout.write(json.dumps({"version": version, "notes": notes, platform: {"url": url, "sha256": sha}},
                            ensure_ascii=False, separators=(",", ":")))
EOF
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/payload.json" -out "$work/signature.bin"
signature=$(od -An -v -tx1 "$work/signature.bin" | tr -d ' \n')
/usr/bin/python3 - "$work/payload.json" "$signature" >"$out/manifest.json" <<'EOF'
import json, sys
payload = open(sys.argv[1], encoding="utf-8").read()
print(json.dumps({"signed": {"payload": payload, "signature": sys.argv[2]}}, ensure_ascii=False))
EOF
echo "$out/manifest.json"
