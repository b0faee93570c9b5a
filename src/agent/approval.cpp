#include "agent/approval.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <map>
#include <set>

#include "base/files.h"
#include "store/config.h"
#include "agent/paths.h"
#include "store/sessions.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNone = std::string::npos;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Trims ASCII white space and the ideographic space U+3000 that Chinese input
// methods type.
std::string trim(std::string_view text) {
  constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  for (;;) {
    if (!text.empty() && kSpace.find(text.front()) != kNone)
      text.remove_prefix(1);
    else if (text.starts_with(kIdeographicSpace))
      text.remove_prefix(kIdeographicSpace.size());
    else
      break;
  }
  for (;;) {
    if (!text.empty() && kSpace.find(text.back()) != kNone)
      text.remove_suffix(1);
    else if (text.ends_with(kIdeographicSpace))
      text.remove_suffix(kIdeographicSpace.size());
    else
      break;
  }
  return std::string(text);
}

bool may_be_kept_for_good(const std::string& kind) { return kind.starts_with("computer:") || kind.starts_with("mcp:"); }

bool listed(const std::vector<std::string>& list, const std::string& kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

std::string rejection_text(std::string_view reason) {
  std::string trimmed = trim(reason);
  std::string reason_part = trimmed.empty() ? "" : "，理由：" + trimmed;
  return "用户拒绝了此操作" + reason_part + "。请根据用户意见调整方案，不要原样重复同一个请求。";
}

// Adds `kind` to always_allow in config.json: load, change, save, so that
// settings changed elsewhere since the run started are kept.
void keep_for_good(RunContext& context, const std::string& kind) {
  Config config = load_config();
  if (listed(config.agent.always_allow, kind)) return;
  config.agent.always_allow.push_back(kind);
  if (auto saved = save_config(config); !saved && context.sink)
    context.sink->emit("notice", "「始终允许」没能保存：" + saved.error() + "，本次对话内仍然有效");
}

}  // namespace

Status ask_approval(RunContext& context, const std::string& kind, const std::string& title, const std::string& detail,
                    bool harmless) {
  const Agent defaults;
  const Agent& agent = context.config ? context.config->agent : defaults;
  // Settings loading maps anything unknown to "smart"; a hand-made Config may not have been through it.
  const std::string& mode = agent.confirm_mode;
  bool smart = mode != "always" && mode != "never";

  if (kind.starts_with("computer:") && !context.computer_confirm) return {};
  if (mode == "never") return {};
  if (listed(context.session_allow, kind)) return {};
  if (smart && harmless) return {};
  if (may_be_kept_for_good(kind) && listed(agent.always_allow, kind)) return {};

  ApprovalDecision decision;
  if (context.approve) {
    auto started = std::chrono::steady_clock::now();
    decision = context.approve(kind, title, detail);
    context.approval_wait +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  } else {
    decision.reason = "无法向用户确认";
  }

  if (!decision.ok) {
    context.rejected = true;
    return fail(rejection_text(decision.reason));
  }
  if ((decision.always || decision.persist) && !listed(context.session_allow, kind))
    context.session_allow.push_back(kind);
  if (decision.persist && may_be_kept_for_good(kind)) keep_for_good(context, kind);
  return {};
}

// ---------------------------------------------------------------------------
// Read-only classification of shell commands.
//
// A command passes when it holds none of < > ` $ CR LF, and every segment
// between the operators || && | ; & passes: its words (split as sh splits
// them) name one of the programs below or git, the program's own rules hold,
// a tree walk does not start at the home directory, the root or anything
// above home, and the files a reading program is given lie inside the working
// directory, outside protected places and outside cloud storage.
//
// Beyond those rules, these words also make a command ask, since each lets a
// "read-only" program write, delete, change settings, start other programs or
// read what the path rules protect:
//   - any program word holding "=" (an assignment such as PATH=…) or a path
//     outside the system's program folders (./ls runs a file of the project);
//   - bash brace lists {a,b} and {a..b} (the Mac's sh expands them into
//     several words, options included); file-name patterns are expanded here
//     as sh would, so a file named "-delete" or "--pre=…" counts as a word;
//   - git: --output=…, --ext-diff, --textconv, --show-signature and "%G"
//     formats (run programs or write files); branch and tag only in their
//     listing forms (no new names, -m/-M/-c/-C/-f/-u/--set-upstream-to/
//     --unset-upstream/--edit-description/-a/-s/-v …); remote only bare, -v,
//     show and get-url (no add/rename/remove/set-url/set-head/prune/update);
//     file operands are held to the path rules (diff --no-index,
//     blame --contents read any file);
//   - find: -fprint0, -fprintf, -files0-from, BSD -f; options before the
//     starting points (-L ~) no longer hide them;
//   - rg: --pre, --pre-glob, --hostname-bin (run programs), -z/--search-zip
//     (runs decompressors);
//   - sort: -o/--output (writes), --compress-program (runs a program),
//     --files0-from (reads files the rules cannot see); du --files0-from;
//   - uniq with a second operand (its output file); tree -o and -R (write
//     files), --fromfile/--fromtabfile/--infofile/--hintro/--houtro (print
//     other files); file -C/--compile (writes a .mgc file); diff -l/--paginate
//     (runs pr); lsof -D (writes its device cache);
//   - date: -s in any cluster, --set and its abbreviations, any operand that
//     is not a +format (sets the clock); sysctl: -p/-f/--load/--system/
//     --write in any form (loads settings); arch with any word (runs a
//     program on the Mac); ifconfig with more than one interface word or
//     other flags (changes the network); ipconfig other than /all,
//     /displaydns, /? or get…/ifcount (renews, releases, sets);
//     systeminfo and tasklist /s (query other machines);
//   - ps e and -E (print every process's environment, keys included);
//     jq's env builtin and -f/--from-file programs (same);
//   - grep -d recurse, --directories=recurse and --dereference-recursive walk
//     trees like -r; rg --files and pattern options (-e, -f) make every other
//     word a starting directory; dir -R/--recursive walks like ls -R;
//   - cd - and a bare cd (they leave the working directory), and relative
//     words after a cd are also checked from where that cd went;
//   - option values (--name=value, -fVALUE with a path in it), plain file
//     names (a link in the project may point anywhere) and "~user" are held
//     to the path rules as well.
// ---------------------------------------------------------------------------

namespace {

// Glob matches beyond this many are not checked one by one; the command asks.
constexpr size_t kMaxMatches = 1000;
// Directories that relative words of one command may be taken from (the
// working directory and where its cd commands lead); more make it ask.
constexpr size_t kMaxBases = 64;
// A recursive reader's tree is looked through for protected folders up to
// this many entries; a bigger tree asks.
constexpr size_t kMaxWalkEntries = 100000;

struct ShellWord {
  std::string text;
  std::string pattern;  // the word as a glob(3) pattern when it holds an unquoted *, ? or [
  bool braces = false;  // unquoted {…,…} or {…..…}
  bool grammar = false;  // shell grammar the rules do not model: an unquoted ( or ), or a word { or }
};

ShellWord make_word(std::string text, const std::vector<bool>& quoted) {
  ShellWord word;
  auto unquoted = [&](size_t i, std::string_view set) { return !quoted[i] && set.find(text[i]) != kNone; };
  bool has_pattern = false;
  size_t open = kNone, close = kNone;
  for (size_t i = 0; i < text.size(); ++i) {
    if (unquoted(i, "()")) word.grammar = true;
    if (unquoted(i, "*?[")) has_pattern = true;
    if (unquoted(i, "{") && open == kNone) open = i;
    if (unquoted(i, "}")) close = i;
  }
  if (text.size() == 1 && unquoted(0, "{}")) word.grammar = true;
  if (open != kNone && close != kNone && close > open) {
    for (size_t i = open + 1; i < close; ++i)
      if (unquoted(i, ",") || (unquoted(i, ".") && i + 1 < close && unquoted(i + 1, "."))) word.braces = true;
  }
  if (has_pattern) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (quoted[i] && std::string_view("*?[\\").find(text[i]) != kNone) word.pattern += '\\';
      word.pattern += text[i];
    }
  }
  word.text = std::move(text);
  return word;
}

Result<std::vector<ShellWord>> split_words(std::string_view text) {
  std::vector<ShellWord> words;
  std::string current;
  std::vector<bool> quoted;  // per character of `current`
  bool in_word = false;
  auto add = [&](char c, bool is_quoted) {
    current += c;
    quoted.push_back(is_quoted);
    in_word = true;
  };
  auto finish = [&] {
    if (in_word) words.push_back(make_word(std::move(current), quoted));
    current.clear();
    quoted.clear();
    in_word = false;
  };

  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 == text.size()) {
        add('\\', true);
        ++i;
      } else {
        if (text[i + 1] != '\n') add(text[i + 1], true);
        i += 2;
      }
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == kNone) return fail("命令中的单引号没有闭合");
      in_word = true;
      for (size_t j = i + 1; j < end; ++j) add(text[j], true);
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= text.size()) return fail("命令中的双引号没有闭合");
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size() && std::string_view("$`\"\\\n").find(text[i + 1]) != kNone) {
          if (text[i + 1] != '\n') add(text[i + 1], true);
          i += 2;
          continue;
        }
        add(d, true);
        ++i;
      }
    } else {
      add(c, false);
      ++i;
    }
  }
  finish();
  return words;
}

// The pieces of `command` between the operators ||, &&, |, ; and &, found
// before any quoting is looked at: "echo 'a;b'" gives two pieces.
std::vector<std::string_view> split_segments(std::string_view command) {
  std::vector<std::string_view> segments;
  size_t start = 0, i = 0;
  while (i < command.size()) {
    char c = command[i];
    if (c == '|' || c == ';' || c == '&') {
      segments.push_back(command.substr(start, i - start));
      bool doubled = i + 1 < command.size() && c != ';' && command[i + 1] == c;
      i += doubled ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  segments.push_back(command.substr(start));
  return segments;
}

constexpr std::array<std::string_view, 61> kReadOnlyPrograms = {
    "ls",       "pwd",      "cat",   "head",  "tail",       "wc",       "echo",    "printf",    "date",
    "cal",      "whoami",   "id",    "uname", "which",      "type",     "file",    "stat",      "du",
    "df",       "find",     "grep",  "egrep", "fgrep",      "rg",       "tree",    "ps",        "uptime",
    "hostname", "sw_vers",  "sort",  "uniq",  "cut",        "tr",       "jq",      "basename",  "dirname",
    "realpath", "readlink", "diff",  "cmp",   "md5",        "md5sum",   "shasum",  "sha256sum", "cd",
    "true",     "test",     "lsof",  "free",  "nproc",      "arch",     "locale",  "sysctl",    "system_profiler",
    "ifconfig", "dir",      "where", "ver",   "systeminfo", "tasklist", "ipconfig"};
// A short list would leave empty names, and "" is what an untrusted program word reads as.
static_assert(std::ranges::none_of(kReadOnlyPrograms, [](std::string_view name) { return name.empty(); }));

// Programs whose file operands are held to the path rules.
const std::set<std::string_view> kReaders = {
    "cat",    "head",      "tail", "grep", "egrep", "fgrep", "rg", "wc",   "file", "diff", "cmp", "md5", "md5sum",
    "shasum", "sha256sum", "jq",   "sort", "uniq",  "cut",   "tr", "find", "ls",   "stat", "du",  "git", "dir"};

const std::set<std::string_view> kGitSubcommands = {"status",    "log",      "diff",  "show",     "branch", "remote",
                                                    "rev-parse", "ls-files", "blame", "describe", "tag"};

// Where a program named with a path may come from: the system's own folders.
const std::set<std::string_view> kProgramFolders = {"/bin",      "/usr/bin",       "/sbin",
                                                    "/usr/sbin", "/usr/local/bin", "/opt/homebrew/bin"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != kNone; }

bool same_switch(std::string_view word, std::string_view name) { return ascii_lower(word) == name; }

bool is_short_cluster(std::string_view word) { return word.size() > 1 && word[0] == '-' && word[1] != '-'; }

// "--name=value" and "--name" give "name"; anything else "".
std::string_view long_name(std::string_view word) {
  if (!word.starts_with("--") || word.size() == 2) return {};
  word.remove_prefix(2);
  return word.substr(0, word.find('='));
}

// For parsers that take long options only in full (git's diff options, rg, tree).
bool names(std::string_view word, std::string_view option) { return long_name(word) == option; }

// GNU getopt_long also takes any unambiguous abbreviation, so every prefix
// counts (an ambiguous one fails in the program anyway).
bool abbreviates(std::string_view word, std::string_view option) {
  std::string_view name = long_name(word);
  return !name.empty() && option.starts_with(name);
}

struct Cluster {
  std::string letters;
  bool value_follows = false;  // the last letter takes the next word as its value
};

// Reads "-abc" as getopt does: a letter in `value_letters` takes the rest of
// the word, or the next word when nothing follows it.
Cluster scan_cluster(std::string_view word, std::string_view value_letters) {
  Cluster cluster;
  for (size_t i = 1; i < word.size(); ++i) {
    cluster.letters += word[i];
    if (value_letters.find(word[i]) != kNone) {
      cluster.value_follows = i + 1 == word.size();
      break;
    }
  }
  return cluster;
}

bool cluster_has(std::string_view word, std::string_view letters, std::string_view value_letters) {
  return is_short_cluster(word) && scan_cluster(word, value_letters).letters.find_first_of(letters) != kNone;
}

using Words = std::vector<std::string>;

// The name the rules know a program by, or "" when the word cannot be
// trusted to start that program.
std::string program_name(std::string_view word) {
  if (word.empty() || contains(word, "=")) return {};
  size_t slash = word.find_last_of("/\\");
  if (slash != kNone && !kProgramFolders.contains(word.substr(0, slash))) return {};
  std::string name = ascii_lower(slash == kNone ? word : word.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// git branch and git tag list things only in their listing forms; any other
// option or a name outside list mode creates, renames, moves or deletes.
struct GitListing {
  std::string_view letters;            // short flags that only shape the list
  std::string_view list_letters;       // short flags that turn list mode on
  std::set<std::string_view> flags;    // long flags that only shape the list
  std::set<std::string_view> valued;   // long options with a value, attached or in the next word
  std::set<std::string_view> listing;  // long options that turn list mode on
  bool counted_n = false;              // "-n<number>" (tag: lines of the message; turns list mode on)
};

const GitListing kGitBranch = {"arlvqi",
                               "l",
                               {"all", "remotes", "list", "verbose", "quiet", "show-current", "ignore-case", "no-color",
                                "no-column", "omit-empty", "no-abbrev", "color", "column", "abbrev"},
                               {"sort", "format", "contains", "no-contains", "merged", "no-merged", "points-at"},
                               {"list", "contains", "no-contains", "merged", "no-merged", "points-at"},
                               false};

const GitListing kGitTag = {"li",
                            "l",
                            {"list", "ignore-case", "no-color", "no-column", "omit-empty", "color", "column"},
                            {"sort", "format", "contains", "no-contains", "merged", "no-merged", "points-at"},
                            {"list", "contains", "no-contains", "merged", "no-merged", "points-at"},
                            true};

bool git_listing_passes(const Words& words, const GitListing& rules) {
  bool list_mode = false, names_given = false, operands_only = false;
  for (size_t i = 2; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (operands_only || !word.starts_with('-')) {
      names_given = true;
    } else if (word == "--") {
      operands_only = true;
    } else if (word.starts_with("--")) {
      std::string_view name = long_name(word);
      bool attached = contains(word, "=");
      if (rules.valued.contains(name)) {
        if (!attached) ++i;
      } else if (!rules.flags.contains(name)) {
        return false;
      }
      if (rules.listing.contains(name)) list_mode = true;
    } else if (rules.counted_n && word.starts_with("-n") && word.find_first_not_of("0123456789", 2) == kNone) {
      list_mode = true;
    } else {
      if (word.find_first_not_of(rules.letters, 1) != kNone) return false;
      if (word.find_first_of(rules.list_letters, 1) != kNone) list_mode = true;
    }
  }
  return !names_given || list_mode;
}

bool git_remote_passes(const Words& words) {
  size_t i = 2;
  while (i < words.size() && (words[i] == "-v" || words[i] == "--verbose")) ++i;
  if (i == words.size()) return true;
  std::set<std::string_view> options;
  if (words[i] == "show")
    options = {"-n"};
  else if (words[i] == "get-url")
    options = {"--push", "--all"};
  else
    return false;
  for (++i; i < words.size(); ++i)
    if (words[i].starts_with('-') && !options.contains(words[i])) return false;
  return true;
}

bool git_passes(const Words& words) {
  if (words.size() < 2 || !kGitSubcommands.contains(words[1])) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "-D" || word == "-d" || word.starts_with("--delete") || word == "--output") return false;
    if (names(word, "output") || names(word, "ext-diff") || names(word, "textconv") || names(word, "show-signature") ||
        contains(word, "%G"))
      return false;
  }
  if (words[1] == "branch") return git_listing_passes(words, kGitBranch);
  if (words[1] == "tag") return git_listing_passes(words, kGitTag);
  if (words[1] == "remote") return git_remote_passes(words);
  return true;
}

bool find_passes(const Words& words) {
  static const std::set<std::string_view> kActions = {
      "-exec", "-execdir", "-delete", "-ok", "-okdir", "-fprint", "-fls", "-fprint0", "-fprintf", "-files0-from", "-f"};
  return std::none_of(words.begin() + 1, words.end(), [](const std::string& w) { return kActions.contains(w); });
}

bool sysctl_passes(const Words& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "-w" || contains(word, "=")) return false;
    if (cluster_has(word, "wpf", "r") || abbreviates(word, "write") || abbreviates(word, "load") ||
        abbreviates(word, "system"))
      return false;
  }
  return true;
}

bool date_passes(const Words& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "-s" || word == "--set" || abbreviates(word, "set")) return false;
    if (word.starts_with("--")) {
      static const std::set<std::string_view> kValued = {"date", "file", "reference", "rfc-3339"};
      if (!contains(word, "=") && kValued.contains(long_name(word))) ++i;
    } else if (is_short_cluster(word)) {
      // GNU: -d -f -r take values, -I an attached one; the Mac: -f -r -v -z.
      Cluster cluster = scan_cluster(word, "dfrvzI");
      if (contains(cluster.letters, "s")) return false;
      if (cluster.value_follows && cluster.letters.back() != 'I') ++i;
    } else if (!word.starts_with('+')) {
      return false;  // MMDDhhmm[[CC]YY] sets the clock
    }
  }
  return true;
}

bool uniq_passes(const Words& words) {
  int operands = 0;
  bool operands_only = false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!operands_only && word == "--") {
      operands_only = true;
    } else if (!operands_only && word.starts_with("--")) {
      if (!contains(word, "=") &&
          (abbreviates(word, "skip-fields") || abbreviates(word, "skip-chars") || abbreviates(word, "check-chars")))
        ++i;
    } else if (!operands_only && is_short_cluster(word)) {
      if (scan_cluster(word, "fsw").value_follows) ++i;
    } else {
      ++operands;
    }
  }
  return operands <= 1;
}

bool ps_passes(const Words& words) {
  static const std::set<std::string_view> kValued = {"format", "sort",  "pid",   "ppid",     "user", "User",
                                                     "group",  "Group", "tty",   "sid",      "cols", "columns",
                                                     "rows",   "width", "lines", "quick-pid"};
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.starts_with("--")) {
      if (!contains(word, "=") && kValued.contains(long_name(word))) ++i;
    } else if (is_short_cluster(word)) {
      if (contains(word, "E")) return false;
      if (scan_cluster(word, "CGgpqstuUoOk").value_follows) ++i;
    } else if (!word.empty() &&
               std::all_of(word.begin(), word.end(),
                           [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
               contains(word, "e")) {
      return false;
    }
  }
  return true;
}

// jq's `env` builtin (not a field ".env") hands over the environment.
bool names_jq_env(std::string_view text) {
  auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find("env"); at != kNone; at = text.find("env", at + 1)) {
    bool starts = at == 0 || (!identifier(text[at - 1]) && text[at - 1] != '.' && text[at - 1] != '$');
    bool ends = at + 3 == text.size() || !identifier(text[at + 3]);
    if (starts && ends) return true;
  }
  return false;
}

bool jq_passes(const Words& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (names(word, "from-file") || cluster_has(word, "f", "L")) return false;
    if (!word.starts_with('-') && names_jq_env(word)) return false;
  }
  return true;
}

bool ifconfig_passes(const Words& words) {
  int operands = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.starts_with('-')) {
      // Display flags only, and only before the interface: "eth0 -arp" is a setting.
      if (operands > 0 || word.size() < 2 || word.find_first_not_of("adlLmrsuv", 1) != kNone) return false;
    } else if (++operands > 1) {
      return false;
    }
  }
  return true;
}

bool ipconfig_passes(const Words& words) {
  if (words.size() < 2) return true;
  std::string first = ascii_lower(words[1]);
  if (first.starts_with("get") || first == "ifcount") return true;
  static const std::set<std::string_view> kShowing = {"/all", "/displaydns", "/?", "/allcompartments"};
  return std::all_of(words.begin() + 1, words.end(),
                     [](const std::string& w) { return kShowing.contains(ascii_lower(w)); });
}

// The options each program is known to take while it only looks. An option
// outside its program's table makes the command ask: an unknown option may
// write, run or read something the rules never saw (and a program given an
// option it does not know only fails). Long options count in full only, as
// the listed names; an abbreviation asks too. Programs with rules of their
// own above (git, date, ps, sysctl, jq's filters, the Windows and Mac tools)
// and those that take no options (echo, printf, test, true) have no table.
struct OptionTable {
  std::string_view letters;  // short options that take no value
  std::string_view valued;   // short options that take the rest of the word or the next word
  std::set<std::string_view> flags;   // long options without a value (or with an optional "=value")
  std::set<std::string_view> values;  // long options that take "=value" or the next word
  bool counts = false;  // "-5" is a count (head, tail)
  std::set<std::string_view> pairs = {};  // long options that take the next two words (jq --arg)
};

const std::map<std::string_view, OptionTable>& option_tables() {
  static const std::set<std::string_view> kHelp = {"help", "version"};
  auto with_help = [&](std::set<std::string_view> names) {
    names.insert(kHelp.begin(), kHelp.end());
    return names;
  };
  static const std::map<std::string_view, OptionTable> kTables = [&] {
    std::map<std::string_view, OptionTable> tables;
    tables["ls"] = {"aAbBcCdfFgGhHiklLmnNopqQrRsStuUvxXZ1@eOTW", "Iw",
                    with_help({"all", "almost-all", "author", "escape", "ignore-backups", "color", "colour", "directory",
                               "dired", "classify", "file-type", "full-time", "group-directories-first", "no-group",
                               "human-readable", "si", "dereference-command-line",
                               "dereference-command-line-symlink-to-dir", "hyperlink", "inode", "kibibytes", "literal",
                               "numeric-uid-gid", "hide-control-chars", "show-control-chars", "quote-name", "reverse",
                               "recursive", "size", "context", "zero", "dereference"}),
                    {"block-size", "format", "hide", "indicator-style", "ignore", "quoting-style", "sort", "time",
                     "time-style", "tabsize", "width"}};
    tables["cat"] = {"AbeEnstTuvl", "",
                     with_help({"show-all", "number-nonblank", "show-ends", "number", "squeeze-blank", "show-tabs",
                                "show-nonprinting"}),
                     {}};
    tables["head"] = {"qvz", "cn", with_help({"quiet", "silent", "verbose", "zero-terminated"}), {"bytes", "lines"}, true};
    tables["tail"] = {"fFqrvz", "cnsb",
                      with_help({"follow", "quiet", "silent", "retry", "verbose", "zero-terminated"}),
                      {"bytes", "lines", "max-unchanged-stats", "pid", "sleep-interval"}, true};
    tables["wc"] = {"clmwL", "", with_help({"bytes", "chars", "lines", "words", "max-line-length", "total"}), {}};
    tables["file"] = {"bcdEhiklLNnprsSvz0I", "eFfmP",
                      with_help({"brief", "checking-printout", "extension", "mime", "mime-type", "mime-encoding",
                                 "keep-going", "list", "dereference", "no-dereference", "no-buffer", "no-pad",
                                 "preserve-date", "raw", "special-files", "uncompress", "uncompress-noreport", "print0",
                                 "apple", "no-sandbox"}),
                      {"exclude", "exclude-quiet", "files-from", "separator", "magic-file", "parameter"}};
    tables["stat"] = {"LfFlnqrsxteH", "c", with_help({"dereference", "file-system", "terse", "cached"}),
                      {"format", "printf", "cached"}};
    tables["du"] = {"0abcDHhkLlmPSsxAgnr", "BdtXI",
                    with_help({"null", "all", "apparent-size", "bytes", "total", "dereference-args", "human-readable",
                               "inodes", "si", "count-links", "dereference", "no-dereference", "separate-dirs",
                               "summarize", "one-file-system", "time"}),
                    {"block-size", "max-depth", "threshold", "time-style", "exclude", "exclude-from"}};
    tables["df"] = {"ahHiklPTmgnbc", "Btx",
                    with_help({"all", "human-readable", "si", "inodes", "local", "output", "portability", "print-type",
                               "total", "sync", "no-sync"}),
                    {"block-size", "type", "exclude-type"}};
    OptionTable grep = {"EFGPiyvwxzsqLlocbnHhTZuUraIRV0", "efmABCdD",
                        with_help({"extended-regexp", "fixed-strings", "basic-regexp", "perl-regexp", "ignore-case",
                                   "no-ignore-case", "word-regexp", "line-regexp", "null-data", "no-messages",
                                   "invert-match", "byte-offset", "line-number", "no-line-number", "line-buffered",
                                   "with-filename", "no-filename", "only-matching", "quiet", "silent", "text",
                                   "recursive", "dereference-recursive", "files-without-match", "files-with-matches",
                                   "count", "initial-tab", "null", "color", "colour", "binary"}),
                        {"regexp", "file", "max-count", "label", "binary-files", "directories", "devices", "include",
                         "exclude", "exclude-from", "exclude-dir", "before-context", "after-context", "context",
                         "group-separator"}};
    tables["grep"] = grep;
    tables["egrep"] = grep;
    tables["fgrep"] = grep;
    tables["rg"] = {"abcFHhiIlLnNopPqsSuUvVwx0.", "ABCdEefgjmMrtT",
                    with_help({"binary", "block-buffered", "byte-offset", "case-sensitive", "column", "count",
                               "count-matches", "crlf", "debug", "files", "files-with-matches", "files-without-match",
                               "fixed-strings", "follow", "glob-case-insensitive", "heading", "hidden",
                               "ignore-case", "ignore-file-case-insensitive", "include-zero", "invert-match", "json",
                               "line-buffered", "line-number", "line-regexp", "max-columns-preview", "mmap",
                               "multiline", "multiline-dotall", "no-config", "no-filename", "no-heading", "no-ignore",
                               "no-ignore-dot", "no-ignore-exclude", "no-ignore-files", "no-ignore-global",
                               "no-ignore-messages", "no-ignore-parent", "no-ignore-vcs", "no-line-number",
                               "no-messages", "no-mmap", "no-pcre2-unicode", "no-require-git", "no-unicode", "null",
                               "null-data", "one-file-system", "only-matching", "passthru", "pcre2", "pcre2-version",
                               "quiet", "smart-case", "stats", "text", "trim", "type-list", "unrestricted", "vimgrep",
                               "with-filename", "word-regexp", "no-hidden", "no-follow", "no-binary", "no-column",
                               "no-crlf", "no-multiline", "no-pcre2", "no-text", "no-trim", "no-stats", "sort-files",
                               "no-sort-files", "files-sorted", "invert-match"}),
                    {"after-context", "before-context", "context", "color", "colors", "context-separator",
                     "dfa-size-limit", "encoding", "engine", "field-context-separator", "field-match-separator",
                     "file", "glob", "iglob", "ignore-file", "max-columns", "max-count", "max-depth", "max-filesize",
                     "path-separator", "regex-size-limit", "regexp", "replace", "sort", "sortr", "threads", "type",
                     "type-add", "type-clear", "type-not"}};
    tables["tree"] = {"adlfxiASnCQNpugshDFvtcUrXJ", "LPIHT",
                      with_help({"gitignore", "ignore-case", "matchdirs", "metafirst", "prune", "info", "si", "du",
                                 "inodes", "device", "dirsfirst", "filesfirst", "noreport", "nolinks"}),
                      {"timefmt", "sort", "charset", "filelimit"}};
    tables["sort"] = {"bdfgiMhnRrVcCmsuz", "kStT",
                      with_help({"ignore-leading-blanks", "dictionary-order", "ignore-case", "general-numeric-sort",
                                 "ignore-nonprinting", "month-sort", "human-numeric-sort", "numeric-sort",
                                 "random-sort", "reverse", "version-sort", "check", "merge", "stable", "unique",
                                 "zero-terminated", "debug"}),
                      {"sort", "batch-size", "key", "buffer-size", "field-separator", "temporary-directory",
                       "parallel"}};
    tables["uniq"] = {"cdDiuz", "fsw",
                      with_help({"count", "repeated", "all-repeated", "ignore-case", "unique", "zero-terminated",
                                 "group"}),
                      {"skip-fields", "skip-chars", "check-chars"}};
    tables["cut"] = {"nsz", "bcdf",
                     with_help({"complement", "only-delimited", "zero-terminated"}),
                     {"bytes", "characters", "delimiter", "fields", "output-delimiter"}};
    tables["tr"] = {"cCdst", "", with_help({"complement", "delete", "squeeze-repeats", "truncate-set1"}), {}};
    tables["diff"] = {"iEZbwBaqsytTprNcuenodvHP", "CUWIFxXSD",
                      with_help({"ignore-case", "ignore-tab-expansion", "ignore-trailing-space", "ignore-space-change",
                                 "ignore-all-space", "ignore-blank-lines", "strip-trailing-cr", "text", "brief",
                                 "report-identical-files", "side-by-side", "left-column", "suppress-common-lines",
                                 "show-c-function", "expand-tabs", "initial-tab", "suppress-blank-empty", "recursive",
                                 "new-file", "unidirectional-new-file", "ignore-file-name-case",
                                 "no-ignore-file-name-case", "normal", "rcs", "ed", "minimal", "speed-large-files",
                                 "color", "no-dereference"}),
                      {"context", "unified", "width", "ignore-matching-lines", "show-function-line", "label",
                       "tabsize", "exclude", "exclude-from", "starting-file", "from-file", "to-file",
                       "horizon-lines", "ifdef", "line-format", "old-line-format", "new-line-format",
                       "unchanged-line-format", "old-group-format", "new-group-format", "unchanged-group-format",
                       "changed-group-format", "palette"}};
    tables["cmp"] = {"blsv", "in", with_help({"print-bytes", "verbose", "silent", "quiet"}), {"ignore-initial", "bytes"}};
    OptionTable sums = {"bctwz", "",
                        with_help({"binary", "check", "tag", "text", "ignore-missing", "quiet", "status", "strict",
                                   "warn", "zero"}),
                        {}};
    tables["md5sum"] = sums;
    tables["sha256sum"] = sums;
    tables["shasum"] = {"bctU0", "a", with_help({"binary", "check", "text", "UNIVERSAL", "ignore-missing", "quiet",
                                                 "status", "strict", "warn", "tag", "01"}),
                        {"algorithm"}};
    tables["md5"] = {"pqrtx", "s", {}, {}};
    tables["readlink"] = {"fenmqsvz",
                          "",
                          with_help({"canonicalize", "canonicalize-existing", "canonicalize-missing", "no-newline",
                                     "quiet", "silent", "verbose", "zero"}),
                          {}};
    tables["realpath"] = {"eLmPqsz", "",
                          with_help({"canonicalize-existing", "canonicalize-missing", "logical", "physical", "quiet",
                                     "strip", "no-symlinks", "zero"}),
                          {"relative-to", "relative-base"}};
    tables["basename"] = {"az", "s", with_help({"multiple", "zero"}), {"suffix"}};
    tables["dirname"] = {"z", "", with_help({"zero"}), {}};
    tables["uname"] = {"asnrvmpio", "",
                       with_help({"all", "kernel-name", "nodename", "kernel-release", "kernel-version", "machine",
                                  "processor", "hardware-platform", "operating-system"}),
                       {}};
    tables["which"] = {"as", "", {}, {}};
    tables["type"] = {"afptP", "", {}, {}};
    tables["id"] = {"agGnruzZ", "", with_help({"context", "group", "groups", "name", "real", "user", "zero"}), {}};
    tables["whoami"] = {"", "", with_help({}), {}};
    tables["pwd"] = {"LP", "", with_help({"logical", "physical"}), {}};
    tables["cd"] = {"LPe@", "", {}, {}};
    tables["free"] = {"bkmgplhtwv", "sc",
                      with_help({"bytes", "kilo", "mega", "giga", "tera", "peta", "kibi", "mebi", "gibi", "tebi",
                                 "pebi", "human", "wide", "lohi", "total", "si", "committed", "line"}),
                      {"seconds", "count"}};
    tables["nproc"] = {"", "", with_help({"all"}), {"ignore"}};
    tables["uptime"] = {"psV", "", with_help({"pretty", "since"}), {}};
    tables["locale"] = {"ackmv", "",
                        with_help({"all-locales", "category-name", "keyword-name", "charmaps", "verbose"}), {}};
    tables["cal"] = {"13jyhNwSMJeopbCR", "mABsdH", with_help({"monday", "sunday", "julian", "year", "twelve",
                                                               "vertical", "span", "iso"}),
                     {"color", "months", "reform", "week"}};
    tables["lsof"] = {"?abChlnNOPRtUvVwXxMQKi", "AcdgkopsSTuEFrL", {}, {}};
    tables["jq"] = {"nrjacCMSseRhVL", "",
                    with_help({"null-input", "raw-input", "slurp", "compact-output", "raw-output", "raw-output0",
                               "join-output", "ascii-output", "sort-keys", "color-output", "monochrome-output", "tab",
                               "unbuffered", "stream", "stream-errors", "seq", "exit-status", "args", "jsonargs"}),
                    {"indent"}, false, {"arg", "argjson"}};
    return tables;
  }();
  return kTables;
}

// Whether every option word of `words` is in the program's table; true for a
// program without one. Stops at "--"; "-" alone is an operand.
bool options_known(const std::string& program, const Words& words) {
  const auto& tables = option_tables();
  auto found = tables.find(program);
  if (found == tables.end()) return true;
  const OptionTable& table = found->second;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "--") return true;
    if (word.size() < 2 || word[0] != '-') continue;
    if (word.starts_with("--")) {
      std::string_view name = long_name(word);
      bool attached = contains(word, "=");
      if (table.flags.contains(name)) continue;
      if (table.values.contains(name)) {
        if (!attached) ++i;
        continue;
      }
      if (table.pairs.contains(name) && !attached) {
        i += 2;
        continue;
      }
      return false;
    }
    if (table.counts && word.find_first_not_of("0123456789", 1) == kNone) continue;
    for (size_t at = 1; at < word.size(); ++at) {
      char letter = word[at];
      if (table.valued.find(letter) != kNone) {
        if (at + 1 == word.size()) ++i;  // the value is the next word
        break;
      }
      if (table.letters.find(letter) == kNone) return false;
    }
  }
  return true;
}

// find's expressions while it only looks: tests, the printing actions and
// the global options. Anything else (-delete, -exec, -fprint, an option of a
// newer find) asks.
bool find_expression_known(const Words& words) {
  static const std::set<std::string_view> kFlags = {
      "-print",  "-print0",   "-ls",        "-prune",    "-quit",     "-true",       "-false",   "-empty",
      "-readable", "-writable", "-executable", "-nouser", "-nogroup", "-depth",    "-xdev",       "-mount",
      "-follow", "-daystart", "-noleaf",    "-ignore_readdir_race", "-noignore_readdir_race", "-a", "-and", "-o",
      "-or",     "-not",      "!",          ",",         "-d",        "-x",          "-s",       "-E",
      "-X",      "-L",        "-H",         "-P",        "-help",     "--help",      "-version", "--version"};
  static const std::set<std::string_view> kValued = {
      "-name",     "-iname",   "-path",     "-ipath",    "-wholename", "-iwholename", "-regex",   "-iregex",
      "-lname",    "-ilname",  "-type",     "-xtype",    "-size",      "-perm",       "-user",    "-group",
      "-uid",      "-gid",     "-links",    "-inum",     "-mtime",     "-atime",      "-ctime",   "-mmin",
      "-amin",     "-cmin",    "-used",     "-newer",    "-anewer",    "-cnewer",     "-samefile", "-maxdepth",
      "-mindepth", "-fstype",  "-regextype", "-printf",  "-context",   "-D"};
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!word.starts_with('-') && word != "!" && word != ",") continue;  // a starting point or a value
    if (word.starts_with("-O") && word.size() > 2) continue;              // -O3: optimisation level
    if (kFlags.contains(word)) continue;
    if (kValued.contains(word) || (word.starts_with("-newer") && word.size() == 8)) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

bool program_rules_pass(const std::string& program, const Words& words) {
  auto any_word = [&](auto&& test) { return std::any_of(words.begin() + 1, words.end(), test); };
  if (program == "git") return git_passes(words);
  if (program == "find") return find_passes(words) && find_expression_known(words);
  if (program == "sysctl") return sysctl_passes(words);
  if (program == "date") return date_passes(words);
  if (program == "hostname" || program == "arch") return words.size() == 1;
  if (program == "uniq") return uniq_passes(words);
  if (program == "ps") return ps_passes(words);
  if (program == "jq") return jq_passes(words);
  if (program == "ifconfig") return ifconfig_passes(words);
  if (program == "ipconfig") return ipconfig_passes(words);
  if (program == "systeminfo" || program == "tasklist")
    return !any_word([](const std::string& w) { return same_switch(w, "/s"); });
  if (program == "rg")
    return !any_word([](const std::string& w) {
      return names(w, "pre") || names(w, "pre-glob") || names(w, "search-zip") || names(w, "hostname-bin") ||
             cluster_has(w, "z", "ABCdeEfgjmMrtT");
    });
  if (program == "sort")
    return !any_word([](const std::string& w) {
      return cluster_has(w, "o", "kSTt") || abbreviates(w, "output") || abbreviates(w, "compress-program") ||
             abbreviates(w, "files0-from");
    });
  if (program == "du") return !any_word([](const std::string& w) { return abbreviates(w, "files0-from"); });
  if (program == "tree")
    return !any_word([](const std::string& w) {
      static const std::set<std::string_view> kRefused = {"output",   "fromfile", "fromtabfile",
                                                          "infofile", "hintro",   "houtro"};
      return cluster_has(w, "oR", "LPIHT") || (w.starts_with("--") && kRefused.contains(long_name(w)));
    });
  if (program == "file")
    return !any_word([](const std::string& w) { return cluster_has(w, "C", "eFfmP") || abbreviates(w, "compile"); });
  if (program == "diff")
    return !any_word(
        [](const std::string& w) { return cluster_has(w, "l", "CUWDFIxXS") || abbreviates(w, "paginate"); });
  if (program == "lsof") return !any_word([](const std::string& w) { return w.starts_with("-D"); });
  return true;
}

// The files date reads its dates from: -f FILE (-fFILE) and --file=FILE.
// -r and --reference only look at a file's time.
Words date_files(const Words& words) {
  Words files;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.starts_with("--")) {
      if (long_name(word) != "file") continue;
      if (size_t equals = word.find('='); equals != kNone)
        files.emplace_back(word.substr(equals + 1));
      else if (i + 1 < words.size())
        files.push_back(words[++i]);
    } else if (is_short_cluster(word)) {
      std::string_view cluster = word.substr(1);
      size_t at = cluster.find_first_of("dfrvzI");
      if (at == kNone || cluster[at] != 'f') continue;
      if (at + 1 < cluster.size())
        files.emplace_back(cluster.substr(at + 1));
      else if (i + 1 < words.size())
        files.push_back(words[++i]);
    }
  }
  return files;
}

// Whether the repository around `directory` configures something that makes
// even git status or git log start a program: an fsmonitor hook, a pager or
// editor, an external diff or text conversion, clean and smudge filters, an
// ssh or proxy command, or an include that could bring any of these. Read
// from the repository's own config files, which anyone who made the
// repository controls.
bool repository_config_runs_programs(const fs::path& directory) {
  static constexpr std::array<std::string_view, 10> kRisky = {
      "fsmonitor", "pager", "editor", "external", "textconv", "[filter", "command", "include", "proxy", "askpass"};
  std::error_code error;
  for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
    fs::path dot_git = at / ".git";
    if (fs::exists(fs::symlink_status(dot_git, error))) {
      fs::path git_dir = dot_git;
      if (fs::is_regular_file(dot_git, error)) {
        // A worktree or submodule: "gitdir: PATH" names the real folder.
        auto text = read_file(dot_git);
        if (!text || !text->starts_with("gitdir:")) return true;
        std::string named(trim(std::string_view(*text).substr(7)));
        git_dir = fs::path(named).is_absolute() ? fs::path(named) : at / named;
      }
      for (const fs::path& file : {git_dir / "config", git_dir / "config.worktree", git_dir / "commondir"}) {
        if (!fs::exists(file, error)) continue;
        if (file.filename() == "commondir") return true;  // a linked worktree: its config lies elsewhere
        auto text = read_file(file);
        if (!text) return true;
        std::string lower = ascii_lower(*text);
        for (std::string_view risky : kRisky)
          if (contains(lower, risky)) return true;
      }
      return false;
    }
    if (at == at.root_path()) break;
  }
  return false;
}

bool is_grep(std::string_view program) { return program == "grep" || program == "egrep" || program == "fgrep"; }

bool walks_tree(const std::string& program, const Words& words) {
  if (program == "find" || program == "du" || program == "tree" || program == "rg") return true;
  auto any_word = [&](auto&& test) { return std::any_of(words.begin() + 1, words.end(), test); };
  auto ls_recursive = [](const std::string& w) {
    return (is_short_cluster(w) && contains(w, "R")) || abbreviates(w, "recursive");
  };
  if (is_grep(program))
    return any_word([](const std::string& w) {
      return (is_short_cluster(w) && w.find_first_of("rR") != kNone) || abbreviates(w, "recursive") ||
             abbreviates(w, "dereference-recursive") || w == "recurse" || w.ends_with("=recurse");
    });
  if (program == "ls") return any_word(ls_recursive);
  if (program == "dir") return any_word([&](const std::string& w) { return same_switch(w, "/s") || ls_recursive(w); });
  if (program == "where") return any_word([](const std::string& w) { return same_switch(w, "/r"); });
  return false;
}

// A cmd switch: at most 5 characters, a leading "/" and no other.
bool is_windows_switch(std::string_view word) {
  return word.size() <= 5 && word.starts_with('/') && word.find('/', 1) == kNone;
}

Words start_directories(const std::string& program, const Words& words) {
  Words directories;
  if (program == "find") {
    size_t i = 1;
    static const std::set<std::string_view> kLeading = {"-H", "-L", "-P", "-E", "-X", "-d", "-s", "-x"};
    while (i < words.size()) {
      std::string_view word = words[i];
      if (kLeading.contains(word) || word.starts_with("-O") || (word.starts_with("-D") && word.size() > 2))
        ++i;
      else if (word == "-D")
        i += 2;
      else
        break;
    }
    for (; i < words.size(); ++i) {
      std::string_view word = words[i];
      if (word.starts_with('-') || word.starts_with('(') || word.starts_with('!')) break;
      directories.push_back(words[i]);
    }
  } else if (is_grep(program) || program == "rg") {
    // The first operand is the pattern, unless an option gave it (or rg
    // lists files and takes none).
    bool pattern_given = std::any_of(words.begin() + 1, words.end(), [&](const std::string& w) {
      if (is_grep(program)) return cluster_has(w, "ef", "ABCDdm") || abbreviates(w, "regexp") || abbreviates(w, "file");
      return cluster_has(w, "ef", "ABCdEgjmMrtT") || names(w, "regexp") || names(w, "file") || names(w, "files") ||
             names(w, "type-list");
    });
    bool skip = !pattern_given;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) continue;
      if (skip)
        skip = false;
      else
        directories.push_back(words[i]);
    }
  } else {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) continue;
      if (program == "dir" && is_windows_switch(words[i])) continue;
      directories.push_back(words[i]);
    }
  }
  if (directories.empty()) directories.push_back(".");
  return directories;
}

// "~user" is somebody's home directory, which the path rules cannot see.
bool names_other_home(std::string_view text) {
  return text.starts_with('~') && text != "~" && !text.starts_with("~/") && !text.starts_with("~\\");
}

std::string escape_pattern(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("*?[\\").find(c) != kNone) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Directory entries that the patterns of one command may read in all: a
// pattern such as /*/*/*/*/* would otherwise walk much of the disk before the
// command is even put to the user. Past this the command asks.
constexpr size_t kMaxPatternEntries = 20000;

// What is left of that budget for the command being classified on this
// thread; set by Classifier, spent by the directory reads of glob_matches.
thread_local size_t t_pattern_entries_left = 0;

// The words sh puts in place of `pattern` when run in `base`: its matches
// (relative ones relative to `base`), none when nothing matches, nothing at
// all when there are too many to check, a folder cannot be read or the
// command's pattern budget is spent.
std::optional<Words> glob_matches(const std::string& pattern, const fs::path& base) {
  std::string prefix, full;
  if (pattern.starts_with('/')) {
    full = pattern;
  } else if (pattern.starts_with("~/")) {
    full = escape_pattern(home_dir().string()) + pattern.substr(1);
  } else {
    prefix = base.string();
    if (!prefix.ends_with('/')) prefix += '/';
    full = escape_pattern(prefix) + pattern;
  }
  glob_t found{};
  found.gl_opendir = [](const char* path) -> void* { return t_pattern_entries_left ? ::opendir(path) : nullptr; };
  found.gl_readdir = [](void* folder) -> struct dirent* {
    if (t_pattern_entries_left == 0) return nullptr;
    --t_pattern_entries_left;
    return ::readdir(static_cast<DIR*>(folder));
  };
  found.gl_closedir = [](void* folder) { ::closedir(static_cast<DIR*>(folder)); };
  found.gl_lstat = ::lstat;
  found.gl_stat = ::stat;
  int status = ::glob(full.c_str(), GLOB_ALTDIRFUNC, nullptr, &found);
  std::optional<Words> matches = Words{};
  if (t_pattern_entries_left == 0) {
    matches.reset();  // the matches may be incomplete
  } else if (status == 0 && found.gl_pathc <= kMaxMatches) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      std::string match = found.gl_pathv[i];
      if (!prefix.empty() && match.starts_with(prefix)) match.erase(0, prefix.size());
      matches->push_back(std::move(match));
    }
  } else if (status != GLOB_NOMATCH) {
    matches.reset();
  }
  ::globfree(&found);
  return matches;
}

// Checks the segments of one command in order. Holds the directories that
// relative words may be taken from: the working directory, and every
// directory an earlier cd of the command named (whether that cd runs or not
// depends on the operators, so all of them count).
class Classifier {
 public:
  explicit Classifier(const fs::path& workdir) : paths_(workdir), bases_{paths_.workdir()} {
    t_pattern_entries_left = kMaxPatternEntries;
  }

  bool segment_passes(std::string_view segment) {
    auto split = split_words(segment);
    if (!split) return false;
    if (split->empty()) return true;
    if (std::any_of(split->begin(), split->end(), [](const ShellWord& w) { return w.braces || w.grammar; }))
      return false;
    const ShellWord& first = split->front();
    std::string program = first.pattern.empty() ? program_name(first.text) : "";
    bool known = !program.empty() &&
                 std::find(kReadOnlyPrograms.begin(), kReadOnlyPrograms.end(), program) != kReadOnlyPrograms.end();
    if (!known && program != "git") return false;

    Words words{first.text};
    for (size_t i = 1; i < split->size(); ++i)
      if (!expand((*split)[i], words)) return false;

    if (!options_known(program, words) || !program_rules_pass(program, words)) return false;
    if (walks_tree(program, words))
      for (const auto& directory : start_directories(program, words)) {
        if (!start_passes(directory)) return false;
        // Readers that print what they find must not wander into keys.
        if ((is_grep(program) || program == "rg") && !walk_avoids_protected(directory)) return false;
      }
    if (program == "date")
      for (const auto& file : date_files(words))
        if (!path_passes(file)) return false;
    if (program == "git")
      for (const auto& base : bases_)
        if (repository_config_runs_programs(base)) return false;
    if (kReaders.contains(program) && !reader_paths_pass(program, words)) return false;
    if (program == "cd") return cd_passes(words);
    return true;
  }

 private:
  // Appends the words sh makes of `word` in any of the bases.
  bool expand(const ShellWord& word, Words& words) const {
    if (word.pattern.empty()) {
      words.push_back(word.text);
      return true;
    }
    std::set<std::string> seen;
    for (const auto& base : bases_) {
      auto matches = glob_matches(word.pattern, base);
      if (!matches) return false;
      if (matches->empty()) matches->push_back(word.text);  // sh passes an unmatched pattern as it is
      for (auto& match : *matches)
        if (seen.insert(match).second) words.push_back(std::move(match));
    }
    return true;
  }

  bool path_passes(std::string_view argument) const {
    if (names_other_home(argument)) return false;
    for (const auto& base : bases_) {
      fs::path path = ToolPaths::form(base, argument);
      if (!paths_.check(path) || in_cloud_storage(path, paths_.home())) return false;
    }
    return true;
  }

  // Whether a recursive reader started at `directory` meets nothing the path
  // rules protect: the data home and the home's key folders do not lie
  // inside it, and no folder below it is a .ssh or .gnupg. A tree too big to
  // look through in full counts as meeting something.
  bool walk_avoids_protected(const std::string& directory) const {
    for (const auto& base : bases_) {
      fs::path start = ToolPaths::form(base, directory);
      for (const char* name : {".talvi", ".ssh", ".gnupg", ".aws", ".kube", ".docker"})
        if (path_within(paths_.home() / name, start) && !path_within(start, paths_.home() / name)) return false;
      if (path_within(canonical_form(data_home()), start)) return false;
      std::error_code error;
      if (!fs::is_directory(start, error)) continue;
      size_t seen = 0;
      fs::recursive_directory_iterator walk(start, fs::directory_options::skip_permission_denied, error);
      for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (++seen > kMaxWalkEntries) return false;
        if (!walk->is_directory(error) || walk->is_symlink(error)) continue;
        std::string name = ascii_lower(walk->path().filename().string());
        if (name == ".ssh" || name == ".gnupg") return false;
      }
      if (error) return false;
    }
    return true;
  }

  bool start_passes(std::string directory) const {
    if (directory == "**")
      directory = ".";
    else if (directory.ends_with('*'))
      directory.pop_back();
    if (names_other_home(directory)) return false;
    for (const auto& base : bases_) {
      fs::path path = ToolPaths::form(base, directory);
      if (path == path.root_path() || path_within(paths_.home(), path)) return false;
    }
    return true;
  }

  bool reader_paths_pass(const std::string& program, const Words& words) const {
    bool operands_only = false;
    for (size_t i = program == "git" ? 2 : 1; i < words.size(); ++i) {
      std::string_view word = words[i];
      if (!operands_only && word == "--") {
        operands_only = true;
      } else if (!operands_only && word.starts_with('-') && word.size() > 1) {
        // An attached value may name a file: --from-file=…, -f/etc/…
        std::string_view value;
        if (word.starts_with("--")) {
          if (size_t equals = word.find('='); equals != kNone) value = word.substr(equals + 1);
        } else if (word.find_first_of("/\\~", 1) != kNone) {
          value = word.substr(word.find_first_of("/\\~.", 1));
        }
        if (!value.empty() && !path_passes(value)) return false;
      } else if (word == "*" || word == "**" || word == "-") {
        continue;
      } else if (program == "dir" && is_windows_switch(word)) {
        continue;
      } else if (!path_passes(word)) {
        return false;
      }
    }
    return true;
  }

  bool cd_passes(const Words& words) {
    Words targets;
    bool operands_only = false;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "-") return false;  // back to $OLDPWD, wherever that is
      if (!operands_only && words[i] == "--")
        operands_only = true;
      else if (operands_only || !words[i].starts_with('-'))
        targets.push_back(words[i]);
    }
    if (targets.empty()) targets.push_back("~");
    // Each cd may multiply the bases (every base with every target); past
    // kMaxBases the command asks rather than checking ever more of them.
    if (bases_.size() * (targets.size() + 1) > kMaxBases) return false;
    for (const auto& target : targets)
      if (!path_passes(target)) return false;
    std::vector<fs::path> reached;
    for (const auto& base : bases_)
      for (const auto& target : targets) reached.push_back(ToolPaths::form(base, target));
    for (auto& path : reached)
      if (std::find(bases_.begin(), bases_.end(), path) == bases_.end()) bases_.push_back(std::move(path));
    return true;
  }

  ToolPaths paths_;
  std::vector<fs::path> bases_;
};

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  auto words = split_words(text);
  if (!words) return std::unexpected(words.error());
  std::vector<std::string> texts;
  for (auto& word : *words) texts.push_back(std::move(word.text));
  return texts;
}

bool is_read_only_command(std::string_view command, const fs::path& workdir) {
  if (trim(command).empty()) return false;
  if (command.find_first_of("<>`$\r\n") != kNone || command.find('\0') != kNone) return false;
  Classifier classifier(workdir);
  for (std::string_view segment : split_segments(command))
    if (!classifier.segment_passes(segment)) return false;
  return true;
}

}  // namespace talvi
