// The shell-command readers of the approval policy: split_shell_words and
// is_read_only_command, which decides whether run_shell may go ahead without
// asking. The whole input is the command.
//
// The classifier runs in a fixed project folder inside a home folder of its
// own (HOME is pointed there once, at start), so that file-name patterns and
// path rules meet the same small tree on every run.
//
// Properties, beyond "no crash":
//   - split words survive a round trip: quoted again and split again, they
//     come back unchanged;
//   - a command classified read-only holds none of < > ` $ CR LF (so no
//     redirection and no substitution, "$(" and backquotes inside double
//     quotes included; a quote-aware scan below checks this independently),
//     its quotes are balanced, and every piece between unquoted ; | and &
//     is read-only on its own. Lists and pipelines of read-only commands are
//     read-only by design ("ls -la; cat README.md"), so those operators are
//     checked piece by piece rather than refused.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using talvi::fuzz::require;

fs::path g_workdir;

// What sh would see in `command` outside single quotes and backslashes.
struct Scan {
  bool redirection = false;   // < or > outside quotes
  bool substitution = false;  // ` or $( outside single quotes
  bool balanced = true;       // every quote closed
  std::vector<std::string> pieces;  // the text between unquoted ; | &
};

Scan scan(std::string_view command) {
  enum class Quote { kNone, kSingle, kDouble } quote = Quote::kNone;
  Scan result;
  std::string piece;
  bool word_start = true;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    bool dollar_paren = c == '$' && i + 1 < command.size() && command[i + 1] == '(';
    if (quote == Quote::kSingle) {
      piece += c;
      if (c == '\'') quote = Quote::kNone;
      continue;
    }
    if (quote == Quote::kDouble) {
      piece += c;
      if (c == '\\' && i + 1 < command.size()) {
        piece += command[++i];  // \$ \` \" \\ are taken literally; any other pair holds nothing special
      } else if (c == '"') {
        quote = Quote::kNone;
      } else if (c == '`' || dollar_paren) {
        result.substitution = true;
      }
      continue;
    }
    if (c == ';' || c == '|' || c == '&') {
      result.pieces.push_back(std::move(piece));
      piece.clear();
      word_start = true;
      continue;
    }
    piece += c;
    if (c == '\\') {
      if (i + 1 < command.size()) piece += command[++i];
      word_start = false;
      continue;
    }
    if (c == '#' && word_start) {  // a comment: nothing up to the line end counts
      while (i + 1 < command.size() && command[i + 1] != '\n') piece += command[++i];
      continue;
    }
    if (c == '\'') quote = Quote::kSingle;
    else if (c == '"') quote = Quote::kDouble;
    else if (c == '<' || c == '>') result.redirection = true;
    else if (c == '`' || dollar_paren) result.substitution = true;
    word_start = c == ' ' || c == '\t' || c == '\n';
  }
  result.pieces.push_back(std::move(piece));
  result.balanced = quote == Quote::kNone;
  return result;
}

// `word` in single quotes, as sh reads it back ('\'' for a quote inside).
std::string single_quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void check_words(std::string_view text) {
  auto words = talvi::split_shell_words(text);
  if (!words) {
    require(!words.error().empty(), "an unsplittable command has an error text");
    return;
  }
  std::string again;
  for (const auto& word : *words) again += single_quoted(word) + " ";
  auto resplit = talvi::split_shell_words(again);
  require(resplit && *resplit == *words, "quoted words split back into the same words");
}

void check_classification(std::string_view command) {
  if (!talvi::is_read_only_command(command, g_workdir)) return;
  require(command.find_first_of("<>`$\r\n") == std::string_view::npos,
          "a read-only command holds none of < > ` $ CR LF");
  Scan found = scan(command);
  require(!found.redirection, "a read-only command has no redirection");
  require(!found.substitution, "a read-only command has no command substitution");
  require(found.balanced, "a read-only command closes its quotes");
  if (found.pieces.size() > 1)
    for (const auto& piece : found.pieces)
      require(piece.find_first_not_of(" \t") == std::string::npos || talvi::is_read_only_command(piece, g_workdir),
              "every command of a read-only list is read-only on its own");
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::path home = talvi::fuzz::scratch_folder("shell") / "home";
  g_workdir = home / "project";
  write_file(g_workdir / "README.md", "# project\n");
  write_file(g_workdir / "notes.txt", "notes\n");
  write_file(g_workdir / "src" / "main.c", "int main(void) { return 0; }\n");
  write_file(g_workdir / "-delete", "");
  write_file(home / ".ssh" / "config", "Host *\n");
  ::setenv("HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  check_words(command);
  check_classification(command);
  return 0;
}
