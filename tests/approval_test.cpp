#include "agent/approval.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/config.h"
#include "store/sessions.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using test::ScopedEnv;
using test::make_temp_dir;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Read-only classification

// A home directory with a project, keys, a cloud folder and some traps:
//   {home}/.ssh/{config,id_rsa}, {home}/Dropbox/a.txt, {home}/Documents/d.txt
//   {home}/project/{README.md, notes.txt, data.json, src/main.py}
//   {home}/project/planted/{ok.txt, key -> {home}/.ssh/id_rsa}   (a link a cloned repository may carry)
//   {home}/project/odd/{-delete, --pre=sh, keep.txt}              (names sh turns into options)
class ClassifyTest : public ::testing::Test {
 protected:
  ClassifyTest() : root_(make_temp_dir("talvi-approval")), home_(root_ / "home"), project_(home_ / "project"), env_("HOME", home_) {
    for (auto file : {".ssh/config", ".ssh/id_rsa", "Dropbox/a.txt", "Documents/d.txt", "project/README.md",
                      "project/notes.txt", "project/data.json", "project/src/main.py", "project/planted/ok.txt",
                      "project/odd/-delete", "project/odd/--pre=sh", "project/odd/keep.txt"})
      test::write_text(home_ / file, "x\n");
    fs::create_symlink(home_ / ".ssh" / "id_rsa", project_ / "planted" / "key");
  }
  ~ClassifyTest() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  std::string fill(std::string text) const {
    for (size_t at = text.find("{home}"); at != std::string::npos; at = text.find("{home}"))
      text.replace(at, 6, home_.string());
    return text;
  }

  test::TempHome data_home_;
  fs::path root_, home_, project_;
  ScopedEnv env_;
};

enum class Dir { kProject, kHome };

struct ClassifyCase {
  std::string name;
  std::string command;  // {home} is replaced
  bool read_only;
  Dir workdir = Dir::kProject;
};
void PrintTo(const ClassifyCase& c, std::ostream* out) { *out << c.name; }

class Classify : public ClassifyTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classify, AsksUnlessOnlyLooking) {
  const auto& c = GetParam();
  fs::path workdir = c.workdir == Dir::kHome ? home_ : project_;
  EXPECT_EQ(is_read_only_command(fill(c.command), workdir), c.read_only) << c.command;
}

// A recursive reader asks when the tree it reads holds keys or the data home,
// wherever they are inside it; names-only walks stay read-only.
TEST_F(ClassifyTest, RecursiveReadersAskNearKeysAndTheDataHome) {
  EXPECT_TRUE(is_read_only_command("grep -rn x .", project_));
  test::write_text(project_ / "vendor" / ".SSH" / "id_ed25519", "secret\n");
  EXPECT_FALSE(is_read_only_command("grep -rn x .", project_));
  EXPECT_FALSE(is_read_only_command("rg --hidden x", project_));
  EXPECT_TRUE(is_read_only_command("grep -rn x src", project_));
  EXPECT_TRUE(is_read_only_command("find . -name '*.py'", project_));
  fs::remove_all(project_ / "vendor");

  ScopedEnv data_home("TALVI_HOME", project_ / "talvi-data");
  test::write_text(project_ / "talvi-data" / "config.json", "{}\n");
  EXPECT_FALSE(is_read_only_command("grep -r api_key .", project_));
  EXPECT_FALSE(is_read_only_command("rg api_key", project_));
  EXPECT_TRUE(is_read_only_command("grep -r api_key src", project_));
}

// A repository can configure programs that even git status starts.
TEST_F(ClassifyTest, GitAsksWhenTheRepositoryConfiguresPrograms) {
  test::write_text(project_ / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  EXPECT_TRUE(is_read_only_command("git status", project_));
  EXPECT_TRUE(is_read_only_command("cd src && git log --oneline", project_));
  for (const char* setting : {"[core]\n\tfsmonitor = ./hook.sh\n", "[core]\n\tFSMonitor = x\n",
                              "[diff \"x\"]\n\ttextconv = sh\n", "[filter \"lfs\"]\n\tclean = sh\n",
                              "[core]\n\tpager = sh\n", "[include]\n\tpath = ../evil\n"}) {
    test::write_text(project_ / ".git" / "config", setting);
    EXPECT_FALSE(is_read_only_command("git status", project_)) << setting;
    EXPECT_FALSE(is_read_only_command("cd src && git log", project_)) << setting;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Classify,
    ::testing::Values(
        // The basic forms.
        ClassifyCase{"list_then_read", "ls -la; cat README.md", true},
        ClassifyCase{"redirect_out", "ls > out.txt", false}, ClassifyCase{"redirect_in", "cat < README.md", false},
        ClassifyCase{"empty", "", false}, ClassifyCase{"blank", "  \t ", false},
        ClassifyCase{"empty_segments_pass", "pwd;; ls;", true},
        ClassifyCase{"pipeline_of_readers", "pwd && git log --oneline -5 | head -3", true},
        ClassifyCase{"comment_after_command", "ls # just looking", true},
        ClassifyCase{"quoted_pattern", "grep 'a b' notes.txt", true},
        ClassifyCase{"printf_backslash_n_is_not_a_line_end", "printf '%s\\n' a", true},
        ClassifyCase{"system_program_path", "/bin/ls -la", true},
        ClassifyCase{"windows_style_name", "cat.exe README.md", true},
        ClassifyCase{"unknown_program", "rm -rf src", false}, ClassifyCase{"shell", "sh -c ls", false},
        ClassifyCase{"sudo", "sudo ls", false}, ClassifyCase{"subshell", "(ls)", false},
        ClassifyCase{"group", "{ ls; }", false},

        // Substitution, chaining and quoting traps.
        ClassifyCase{"command_substitution", "echo $(id)", false}, ClassifyCase{"variable", "echo $HOME", false},
        ClassifyCase{"backquotes", "echo `id`", false}, ClassifyCase{"newline", "ls\nrm -rf src", false},
        ClassifyCase{"carriage_return", "ls\r", false}, ClassifyCase{"newline_inside_quotes", "echo 'a\nb'", false},
        ClassifyCase{"and_chain_with_unsafe", "ls && rm -rf src", false},
        ClassifyCase{"or_chain_with_unsafe", "ls || rm x", false},
        ClassifyCase{"pipe_into_xargs", "ls | xargs rm", false},
        ClassifyCase{"background_then_unsafe", "ls & rm x", false},
        ClassifyCase{"quoted_semicolon_still_splits", "echo 'a;b'", false},
        ClassifyCase{"quoted_pipe_still_splits", "grep 'a|b' notes.txt", false},
        ClassifyCase{"unterminated_quote", "cat 'README.md", false},
        ClassifyCase{"comment_hides_nothing", "cat README.md # ; rm x", false},
        ClassifyCase{"project_program", "./ls", false},
        ClassifyCase{"program_path_outside_system_folders", "{home}/project/odd/cat README.md", false},
        ClassifyCase{"path_assignment", "PATH=./odd/ls; ls", false},
        ClassifyCase{"environment_assignment", "GIT_EXTERNAL_DIFF=x git diff", false},
        ClassifyCase{"brace_list", "sort {-o,out.txt} notes.txt", false},
        ClassifyCase{"brace_sequence", "cat {a..c}", false},
        ClassifyCase{"braces_without_list", "git log HEAD@{1}", true},
        ClassifyCase{"quoted_braces", "jq '{a: .b, c: .d}' data.json", true},

        // git.
        ClassifyCase{"git_status", "git status", true}, ClassifyCase{"git_log", "git log --oneline -5", true},
        ClassifyCase{"git_diff_revisions", "git diff HEAD~1 -- src", true},
        ClassifyCase{"git_show_file", "git show HEAD:README.md", true},
        ClassifyCase{"git_rev_parse", "git rev-parse --show-toplevel", true},
        ClassifyCase{"git_unknown_subcommand", "git push", false},
        ClassifyCase{"git_config_option", "git -c core.pager=sh log", false},
        ClassifyCase{"git_global_option", "git --no-pager log", false},
        ClassifyCase{"git_branch_delete", "git branch -D x", false},
        ClassifyCase{"git_branch_delete_abbreviated", "git branch --del x", false},
        ClassifyCase{"git_diff_output", "git diff --output=patch.txt", false},
        ClassifyCase{"git_log_output", "git log --output=log.txt", false},
        ClassifyCase{"git_show_output_word", "git show --output x", false},
        ClassifyCase{"git_ext_diff", "git log -p --ext-diff", false},
        ClassifyCase{"git_textconv", "git show --textconv HEAD", false},
        ClassifyCase{"git_signature", "git log --show-signature", false},
        ClassifyCase{"git_signature_format", "git log --format=%G?", false},
        ClassifyCase{"git_branch_list", "git branch -a", true},
        ClassifyCase{"git_branch_verbose", "git branch -vv", true},
        ClassifyCase{"git_branch_pattern", "git branch --list 'feat*'", true},
        ClassifyCase{"git_branch_contains", "git branch --contains HEAD", true},
        ClassifyCase{"git_branch_create", "git branch newname", false},
        ClassifyCase{"git_branch_rename", "git branch -m a b", false},
        ClassifyCase{"git_branch_force_rename", "git branch -M b", false},
        ClassifyCase{"git_branch_copy", "git branch -c a b", false},
        ClassifyCase{"git_branch_upstream", "git branch --set-upstream-to=origin/main", false},
        ClassifyCase{"git_branch_unset_upstream", "git branch --unset-upstream", false},
        ClassifyCase{"git_branch_description", "git branch --edit-description", false},
        ClassifyCase{"git_tag_list", "git tag", true}, ClassifyCase{"git_tag_pattern", "git tag -l 'v*'", true},
        ClassifyCase{"git_tag_lines", "git tag -n3", true}, ClassifyCase{"git_tag_create", "git tag v1.0", false},
        ClassifyCase{"git_tag_delete", "git tag -d v1.0", false},
        ClassifyCase{"git_tag_annotated", "git tag -a v1 -m msg", false},
        ClassifyCase{"git_remote_list", "git remote -v", true},
        ClassifyCase{"git_remote_show", "git remote show origin", true},
        ClassifyCase{"git_remote_url", "git remote get-url origin", true},
        ClassifyCase{"git_remote_remove", "git remote remove origin", false},
        ClassifyCase{"git_remote_add", "git remote add x https://example.com/x.git", false},
        ClassifyCase{"git_remote_rename", "git remote rename a b", false},
        ClassifyCase{"git_remote_set_url", "git remote set-url origin x", false},
        ClassifyCase{"git_remote_prune", "git remote prune origin", false},
        ClassifyCase{"git_remote_update", "git remote update", false},
        ClassifyCase{"git_diff_no_index_reads_keys", "git diff --no-index ~/.ssh/config notes.txt", false},
        ClassifyCase{"git_blame_contents_reads_keys", "git blame --contents ~/.ssh/id_rsa README.md", false},

        // find.
        ClassifyCase{"find_names", "find . -name '*.py'", true},
        ClassifyCase{"find_delete", "find . -name '*.py' -delete", false},
        ClassifyCase{"find_exec", "find . -exec rm {}", false},
        ClassifyCase{"find_execdir", "find . -execdir ls", false}, ClassifyCase{"find_ok", "find . -ok rm", false},
        ClassifyCase{"find_fprint", "find . -fprint out.txt", false},
        ClassifyCase{"find_fprint0", "find . -fprint0 out.txt", false},
        ClassifyCase{"find_fprintf", "find . -fprintf out.txt %p", false},
        ClassifyCase{"find_fls", "find . -fls out.txt", false},
        ClassifyCase{"find_files0_from", "find -files0-from list.txt", false},
        ClassifyCase{"find_home", "find ~ -name x", false},
        ClassifyCase{"find_home_after_leading_option", "find -L ~ -name x", false},
        ClassifyCase{"find_subfolder", "find src -type f", true},
        ClassifyCase{"find_with_expanded_option_name", "cd odd && find * -name x", false},

        // Tree walks.
        ClassifyCase{"grep_recursive_home", "grep -r foo ~", false},
        ClassifyCase{"grep_file", "grep foo notes.txt", true},
        ClassifyCase{"grep_recursive_here", "grep -rn TODO .", true},
        ClassifyCase{"grep_recursive_parent_is_home", "grep -rn TODO ..", false},
        ClassifyCase{"grep_recursive_root", "grep -r foo /", false},
        ClassifyCase{"grep_dereference_recursive", "grep --dereference-recursive x .", false, Dir::kHome},
        ClassifyCase{"grep_directories_recurse", "grep -d recurse x .", false, Dir::kHome},
        ClassifyCase{"grep_directories_recurse_long", "grep --directories=recurse x .", false, Dir::kHome},
        ClassifyCase{"grep_plain_from_home", "grep -i x Documents/d.txt", true, Dir::kHome},
        ClassifyCase{"grep_pattern_by_option", "grep -r -efoo ~", false}, ClassifyCase{"ls_recursive", "ls -R", true},
        ClassifyCase{"ls_recursive_home", "ls -laR ~", false},
        ClassifyCase{"ls_recursive_from_home", "ls -R .", false, Dir::kHome},
        ClassifyCase{"ls_home_from_home", "ls ~", true, Dir::kHome}, ClassifyCase{"du_here", "du -sh src", true},
        ClassifyCase{"du_everything_here", "du -sh *", true}, ClassifyCase{"du_home", "du -sh ~", false},
        ClassifyCase{"du_files0_from", "du --files0-from=list.txt", false},
        ClassifyCase{"tree_here", "tree -L 2 src", true}, ClassifyCase{"tree_elsewhere", "tree /usr/share", true},
        ClassifyCase{"tree_above_home", "tree {home}/..", false},
        ClassifyCase{"tree_output_file", "tree -o out.txt", false},
        ClassifyCase{"tree_output_in_cluster", "tree -ao out.txt", false},
        ClassifyCase{"tree_html_everywhere", "tree -R -H . -L 1", false},
        ClassifyCase{"tree_from_file", "tree --fromfile notes.txt", false},
        ClassifyCase{"dir_recursive_here", "dir /s", true}, ClassifyCase{"dir_recursive_home", "dir /S ~", false},
        ClassifyCase{"dir_gnu_recursive_home", "dir -R ~", false}, ClassifyCase{"rg_here", "rg -n TODO src", true},
        ClassifyCase{"rg_home", "rg TODO ~", false}, ClassifyCase{"rg_files_home", "rg --files ~", false},
        ClassifyCase{"rg_preprocessor", "rg --pre=/bin/rm x .", false},
        ClassifyCase{"rg_preprocessor_word", "rg --pre /bin/rm x", false},
        ClassifyCase{"rg_pre_glob", "rg --pre-glob '*.gz' x", false},
        ClassifyCase{"rg_search_zip", "rg --search-zip x", false}, ClassifyCase{"rg_zip_in_cluster", "rg -iz x", false},
        ClassifyCase{"rg_z_as_pattern", "rg -e z notes.txt", true},
        ClassifyCase{"rg_hostname_program", "rg --hostname-bin=sh x", false},
        ClassifyCase{"rg_expanded_preprocessor", "cd odd && rg x *", false},

        // Shell grammar the rules do not model: function definitions, subshell
        // and group bodies, in any spacing; plainly quoted brackets are text.
        ClassifyCase{"function_with_subshell_body", "cat () (touch pwned) && cat", false},
        ClassifyCase{"function_without_spaces", "cat()(touch pwned)&&cat", false},
        ClassifyCase{"function_with_group_body", "ls () { touch pwned; } ; ls", false},
        ClassifyCase{"group_without_spaces", "{ls;}", false},
        ClassifyCase{"bracketed_operand", "cat (README.md)", false},
        ClassifyCase{"closing_bracket_alone", "ls )", false},
        ClassifyCase{"lone_brace_word", "echo }", false},
        ClassifyCase{"quoted_brackets_in_one_segment", "grep '(a)' notes.txt", true},
        ClassifyCase{"escaped_brackets", "echo \\(x\\)", true},

        // A NUL byte ends the command for sh; options the rules do not know ask.
        ClassifyCase{"nul_hides_the_rest", std::string("find . -delete\0", 15), false},
        ClassifyCase{"nul_after_plain_command", std::string("ls\0 -la", 8), false},
        ClassifyCase{"find_unknown_action", "find . -fls out.txt", false},
        ClassifyCase{"find_unknown_test", "find . -newtest x", false},
        ClassifyCase{"find_known_expression", "find src -maxdepth 2 -type f -name '*.py' -newermt 2024-01-01 -print", true},
        ClassifyCase{"ls_unknown_long", "ls --exec=sh", false},
        ClassifyCase{"ls_unknown_letter", "ls -laJ", false},
        ClassifyCase{"cat_unknown_long", "cat --output=x notes.txt", false},
        ClassifyCase{"wc_files_from", "wc --files0-from=list.txt", false},
        ClassifyCase{"grep_unknown_long", "grep --pre=sh x notes.txt", false},
        ClassifyCase{"grep_abbreviated_long", "grep --recurs x .", false},
        ClassifyCase{"head_count", "head -5 notes.txt", true},
        ClassifyCase{"tail_lines", "tail -n 20 -f notes.txt", true},
        ClassifyCase{"options_after_dash_dash_are_operands", "cat -- -x", true},

        // Files that are read through an option, and recursive readers near keys.
        ClassifyCase{"date_file", "date -f ~/.ssh/id_rsa", false},
        ClassifyCase{"date_file_attached", "date -f{home}/.ssh/id_rsa", false},
        ClassifyCase{"date_file_long", "date --file=../.ssh/config", false},
        ClassifyCase{"date_file_long_word", "date --file ../.ssh/config", false},
        ClassifyCase{"date_file_in_cluster", "date -uf ../.ssh/config", false},
        ClassifyCase{"date_file_inside", "date -f notes.txt", true},
        ClassifyCase{"grep_recursive_from_home", "grep -r key .", false, Dir::kHome},
        ClassifyCase{"rg_hidden_into_keys", "rg --hidden key", false, Dir::kHome},

        // Reading programs and the path rules.
        ClassifyCase{"cat_ssh_config", "cat ~/.ssh/config", false},
        ClassifyCase{"cat_ssh_config_from_home", "cat .ssh/config", false, Dir::kHome},
        ClassifyCase{"cat_outside", "cat ../Documents/d.txt", false},
        ClassifyCase{"cat_absolute_outside", "cat /etc/passwd", false},
        ClassifyCase{"cat_planted_link", "cat planted/key", false},
        ClassifyCase{"cat_planted_link_by_pattern", "cat planted/*", false},
        ClassifyCase{"cat_plain_file", "cat planted/ok.txt", true},
        ClassifyCase{"cat_pattern_matching_parent", "cat .*", false},
        ClassifyCase{"cat_other_users_home", "cat ~root/.profile", false},
        ClassifyCase{"cat_cloud_folder", "cat Dropbox/a.txt", false, Dir::kHome},
        ClassifyCase{"head_documents_from_home", "head Documents/d.txt", true, Dir::kHome},
        ClassifyCase{"attached_option_value", "diff --from-file=~/.ssh/config notes.txt", false},
        ClassifyCase{"attached_short_value", "grep -f/etc/passwd notes.txt", false},
        ClassifyCase{"dash_dash_operand", "cat -- ../Documents/d.txt", false},
        ClassifyCase{"jq_rawfile_key", "jq --rawfile k ~/.ssh/id_rsa -n .", false},
        ClassifyCase{"cd_inside", "cd src && ls", true},
        ClassifyCase{"cd_then_recursive_grep", "cd src && grep -r x .", true},
        ClassifyCase{"cd_parent", "cd .. && ls", false},
        ClassifyCase{"bare_cd_goes_home", "cd && grep -r key .", false}, ClassifyCase{"cd_back", "cd - && ls", false},
        ClassifyCase{"cd_then_relative_read", "cd src && cat ../../.ssh/config", false},
        ClassifyCase{"cd_then_link_read", "cd planted && cat key", false},

        // Other programs and their options.
        ClassifyCase{"sort_output", "sort -o out.txt notes.txt", false},
        ClassifyCase{"sort_output_long", "sort --output=out.txt notes.txt", false},
        ClassifyCase{"sort_output_abbreviated", "sort --out=x notes.txt", false},
        ClassifyCase{"sort_output_in_cluster", "sort -uo out.txt notes.txt", false},
        ClassifyCase{"sort_separator_o", "sort -to notes.txt", true},
        ClassifyCase{"sort_fields", "sort -t, -k2 -n notes.txt", true},
        ClassifyCase{"sort_compress_program", "sort --compress-program=sh notes.txt", false},
        ClassifyCase{"sort_files0_from", "sort --files0-from=list.txt", false},
        ClassifyCase{"uniq_input", "uniq -c notes.txt", true},
        ClassifyCase{"uniq_skip_fields", "uniq -f 1 notes.txt", true},
        ClassifyCase{"uniq_output_operand", "uniq notes.txt out.txt", false},
        ClassifyCase{"uniq_stdin_to_file", "uniq -- - out.txt", false},
        ClassifyCase{"uniq_expanded_operands", "uniq *", false}, ClassifyCase{"date_plain", "date", true},
        ClassifyCase{"date_format", "date +%Y-%m-%d", true},
        ClassifyCase{"date_relative", "date -d tomorrow +%F", true}, ClassifyCase{"date_iso", "date -Iseconds", true},
        ClassifyCase{"date_set", "date -s 2020-01-01", false},
        ClassifyCase{"date_set_long", "date --set=2020-01-01", false},
        ClassifyCase{"date_set_abbreviated", "date --se 2020-01-01", false},
        ClassifyCase{"date_set_in_cluster", "date -us 2020-01-01", false},
        ClassifyCase{"date_set_by_operand", "date 010112002020", false}, ClassifyCase{"hostname", "hostname", true},
        ClassifyCase{"hostname_set", "hostname evil", false},
        ClassifyCase{"sysctl_read", "sysctl -n kernel.ostype", true},
        ClassifyCase{"sysctl_write", "sysctl -w kernel.x=1", false},
        ClassifyCase{"sysctl_assignment", "sysctl kernel.x=1", false}, ClassifyCase{"sysctl_load", "sysctl -p", false},
        ClassifyCase{"sysctl_load_in_cluster", "sysctl -qp", false},
        ClassifyCase{"sysctl_load_file", "sysctl -f /etc/sysctl.conf", false},
        ClassifyCase{"sysctl_system", "sysctl --system", false}, ClassifyCase{"lsof_port", "lsof -i :8080", true},
        ClassifyCase{"lsof_device_cache", "lsof -Db", false}, ClassifyCase{"ps_all", "ps aux", true},
        ClassifyCase{"ps_every", "ps -ef", true}, ClassifyCase{"ps_format", "ps -o user -p 1", true},
        ClassifyCase{"ps_environment", "ps eww", false}, ClassifyCase{"ps_environment_in_cluster", "ps auxe", false},
        ClassifyCase{"ps_environment_mac", "ps -E", false}, ClassifyCase{"jq_filter", "jq '.a' data.json", true},
        ClassifyCase{"jq_env_field", "jq .env data.json", true}, ClassifyCase{"jq_env", "jq -n env", false},
        ClassifyCase{"jq_env_member", "jq -n 'env.OPENAI_API_KEY'", false},
        ClassifyCase{"jq_program_file", "jq -f prog.jq data.json", false},
        ClassifyCase{"file_type", "file README.md", true}, ClassifyCase{"file_compile", "file -C -m magic", false},
        ClassifyCase{"file_compile_long", "file --compile", false},
        ClassifyCase{"diff_files", "diff -u README.md notes.txt", true},
        ClassifyCase{"diff_paginate", "diff -l README.md notes.txt", false},
        ClassifyCase{"diff_paginate_long", "diff --paginate README.md notes.txt", false},
        ClassifyCase{"cmp_files", "cmp README.md notes.txt", true}, ClassifyCase{"md5_string", "md5 -s hello", true},
        ClassifyCase{"shasum_check", "shasum -c sums.txt", true}, ClassifyCase{"wc_lines", "wc -l src/main.py", true},
        ClassifyCase{"tr_sets", "tr a-z A-Z", true}, ClassifyCase{"cut_fields", "cut -d, -f1 notes.txt", true},
        ClassifyCase{"stat_file", "stat README.md", true}, ClassifyCase{"realpath_file", "realpath README.md", true},
        ClassifyCase{"df_columns", "df -h --output=source,size", true},
        ClassifyCase{"echo_words", "echo hello world", true}, ClassifyCase{"test_file", "test -f README.md", true},
        ClassifyCase{"which_type", "which git; type ls", true},
        ClassifyCase{"uname_uptime_whoami", "uname -a; uptime; whoami; id; nproc; free -h; locale", true},
        ClassifyCase{"arch_plain", "arch", true}, ClassifyCase{"arch_runs_program", "arch -x86_64 rm x", false},
        ClassifyCase{"ifconfig_all", "ifconfig -a", true}, ClassifyCase{"ifconfig_interface", "ifconfig en0", true},
        ClassifyCase{"ifconfig_down", "ifconfig en0 down", false},
        ClassifyCase{"ifconfig_flag_setting", "ifconfig eth0 -arp", false},
        ClassifyCase{"ifconfig_mtu", "ifconfig eth0 mtu 1400", false}, ClassifyCase{"ipconfig_plain", "ipconfig", true},
        ClassifyCase{"ipconfig_all", "ipconfig /all", true},
        ClassifyCase{"ipconfig_mac_read", "ipconfig getifaddr en0", true},
        ClassifyCase{"ipconfig_release", "ipconfig /release", false},
        ClassifyCase{"ipconfig_renew", "ipconfig /RENEW", false},
        ClassifyCase{"ipconfig_mac_set", "ipconfig set en0 DHCP", false},
        ClassifyCase{"systeminfo_local", "systeminfo", true},
        ClassifyCase{"systeminfo_remote", "systeminfo /s host", false},
        ClassifyCase{"tasklist_remote", "tasklist /S host", false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Word splitting

struct SplitCase {
  std::string name;
  std::string text;
  std::vector<std::string> words;
  std::string error;  // "" when the text splits
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitWords : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, SplitsAsShDoes) {
  const auto& c = GetParam();
  auto words = split_shell_words(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, c.words) << c.text;
  } else {
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, SplitWords,
    ::testing::Values(
        SplitCase{"blanks", " a  b\tc ", {"a", "b", "c"}, ""}, SplitCase{"nothing", "  ", {}, ""},
        SplitCase{"line_end_separates", "a\nb", {"a", "b"}, ""},
        SplitCase{"single_quotes", "'a b' c", {"a b", "c"}, ""},
        SplitCase{"single_quotes_keep_backslash", "'a\\b\"'", {"a\\b\""}, ""},
        SplitCase{"double_quote_escapes", "\"a \\\"b\\\" \\$x \\` \\\\ \\n\"", {"a \"b\" $x ` \\ \\n"}, ""},
        SplitCase{"double_quotes_keep_single", "\"it's\"", {"it's"}, ""},
        SplitCase{"backslash_space", "a\\ b", {"a b"}, ""}, SplitCase{"backslash_quote", "\\'a", {"'a"}, ""},
        SplitCase{"line_continuation", "a\\\nb c", {"ab", "c"}, ""},
        SplitCase{"line_continuation_in_double_quotes", "\"a\\\nb\"", {"ab"}, ""},
        SplitCase{"empty_single_quotes", "''", {""}, ""},
        SplitCase{"empty_double_quotes", "a \"\" b", {"a", "", "b"}, ""},
        SplitCase{"adjacent_parts_join", "x'y'\"z\"w", {"xyzw"}, ""}, SplitCase{"comment", "a #b c\nd", {"a", "d"}, ""},
        SplitCase{"hash_inside_word", "a#b '#c'", {"a#b", "#c"}, ""},
        SplitCase{"trailing_backslash_stays", "a\\", {"a\\"}, ""},
        SplitCase{"unterminated_single", "echo 'abc", {}, "命令中的单引号没有闭合"},
        SplitCase{"unterminated_double", "echo \"abc", {}, "命令中的双引号没有闭合"},
        SplitCase{"escaped_closing_double", "\"abc\\\"", {}, "命令中的双引号没有闭合"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The decision procedure

// Plays the front end: records every request and answers with `answer`,
// taking `delay` to decide.
struct FakeApprover {
  struct Request {
    std::string kind, title, detail;
    bool operator==(const Request&) const = default;
  };
  ApprovalDecision answer;
  std::chrono::milliseconds delay{0};
  std::vector<Request> requests;

  ApprovalCallback callback() {
    return [this](const std::string& kind, const std::string& title, const std::string& detail) {
      requests.push_back({kind, title, detail});
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return answer;
    };
  }
};
void PrintTo(const FakeApprover::Request& r, std::ostream* out) {
  *out << r.kind << " | " << r.title << " | " << r.detail;
}

const std::string kRefusal = "用户拒绝了此操作。请根据用户意见调整方案，不要原样重复同一个请求。";

struct DecisionCase {
  std::string name;
  std::string mode;
  std::string kind;
  bool harmless;
  std::vector<std::string> session_allow;
  std::vector<std::string> always_allow;
  bool computer_confirm;
  ApprovalDecision answer;
  bool asked;
  std::string error;  // "" when allowed
  std::vector<std::string> session_after;
};
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FollowsTheOrder) {
  const auto& c = GetParam();
  test::TempHome home;
  Config config = default_config();
  config.agent.confirm_mode = c.mode;
  config.agent.always_allow = c.always_allow;
  FakeApprover approver;
  approver.answer = c.answer;
  test::RecordingSink sink;
  RunContext context;
  context.config = &config;
  context.sink = &sink;
  context.approve = approver.callback();
  context.session_allow = c.session_allow;
  context.computer_confirm = c.computer_confirm;

  auto result = ask_approval(context, c.kind, "标题", "详情", c.harmless);

  EXPECT_EQ(result ? "" : result.error(), c.error);
  using Requests = std::vector<FakeApprover::Request>;
  Requests expected;
  if (c.asked) expected.push_back({c.kind, "标题", "详情"});
  EXPECT_EQ(approver.requests, expected);
  EXPECT_EQ(context.session_allow, c.session_after);
  EXPECT_EQ(context.rejected, !c.error.empty());
  EXPECT_EQ(sink.events, Json::array());
  // Only "persist" answers for computer and MCP kinds ever reach the file;
  // none of these cases does.
  EXPECT_FALSE(fs::exists(home.path() / "config.json"));
}

const ApprovalDecision kOk{true, false, false, ""};
const ApprovalDecision kNo{false, false, false, ""};

INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(
        DecisionCase{"never_runs_without_asking", "never", "write", false, {}, {}, true, kNo, false, "", {}},
        DecisionCase{"smart_harmless_runs", "smart", "shell", true, {}, {}, true, kNo, false, "", {}},
        DecisionCase{"smart_changing_asks", "smart", "shell", false, {}, {}, true, kOk, true, "", {}},
        DecisionCase{"always_asks_even_for_pwd", "always", "shell", true, {}, {}, true, kOk, true, "", {}},
        DecisionCase{"unknown_mode_counts_as_smart", "sometimes", "shell", true, {}, {}, true, kNo, false, "", {}},
        DecisionCase{"computer_switch_off_runs_even_in_always",
                     "always",
                     "computer:com.apple.finder",
                     false,
                     {},
                     {},
                     false,
                     kNo,
                     false,
                     "",
                     {}},
        DecisionCase{
            "computer_switch_on_asks", "always", "computer:com.apple.finder", false, {}, {}, true, kOk, true, "", {}},
        DecisionCase{
            "switch_off_does_not_cover_other_kinds", "always", "shell", false, {}, {}, false, kOk, true, "", {}},
        DecisionCase{"session_allow_runs_in_always_mode",
                     "always",
                     "shell",
                     false,
                     {"shell"},
                     {},
                     true,
                     kNo,
                     false,
                     "",
                     {"shell"}},
        DecisionCase{
            "session_allow_is_per_kind", "smart", "write", false, {"shell"}, {}, true, kOk, true, "", {"shell"}},
        DecisionCase{
            "kept_mcp_kind_runs", "always", "mcp:browser", false, {}, {"mcp:browser"}, true, kNo, false, "", {}},
        DecisionCase{
            "kept_computer_kind_runs", "smart", "computer:x", false, {}, {"computer:x"}, true, kNo, false, "", {}},
        DecisionCase{"kept_shell_entry_is_ignored", "smart", "shell", false, {}, {"shell"}, true, kOk, true, "", {}},
        DecisionCase{"refusal", "smart", "write", false, {}, {}, true, kNo, true, kRefusal, {}},
        DecisionCase{"refusal_with_reason",
                     "smart",
                     "write",
                     false,
                     {},
                     {},
                     true,
                     ApprovalDecision{false, false, false, " \n 太危险了\t"},
                     true,
                     "用户拒绝了此操作，理由：太危险了。请根据用户意见调整方案，不要原样重复同一个请求。",
                     {}},
        DecisionCase{"refusal_with_blank_reason",
                     "smart",
                     "write",
                     false,
                     {},
                     {},
                     true,
                     ApprovalDecision{false, false, false, " \xE3\x80\x80 "},
                     true,
                     kRefusal,
                     {}},
        DecisionCase{"refusal_ignores_always",
                     "smart",
                     "write",
                     false,
                     {},
                     {},
                     true,
                     ApprovalDecision{false, true, true, ""},
                     true,
                     kRefusal,
                     {}},
        DecisionCase{"always_answer_joins_session",
                     "smart",
                     "shell",
                     false,
                     {"write"},
                     {},
                     true,
                     ApprovalDecision{true, true, false, ""},
                     true,
                     "",
                     {"write", "shell"}},
        DecisionCase{"persisting_shell_only_lasts_the_session",
                     "smart",
                     "shell",
                     false,
                     {},
                     {},
                     true,
                     ApprovalDecision{true, false, true, ""},
                     true,
                     "",
                     {"shell"}}),
    [](const auto& info) { return info.param.name; });

struct ApprovalTest : ::testing::Test {
  ApprovalTest() {
    config.agent.confirm_mode = "smart";
    context.config = &config;
    context.sink = &sink;
    context.approve = approver.callback();
  }
  test::TempHome home;
  Config config = default_config();
  FakeApprover approver;
  test::RecordingSink sink;
  RunContext context;
};

TEST_F(ApprovalTest, AlwaysAnswerForShellCoversLaterCommandsButNotWrites) {
  approver.answer = {true, true, false, ""};
  ASSERT_TRUE(ask_approval(context, "shell", "执行命令", "make\n\n（目录：/p）", false));
  ASSERT_TRUE(ask_approval(context, "shell", "执行命令", "make install\n\n（目录：/p）", false));
  approver.answer = {false, false, false, "不要写"};
  auto write = ask_approval(context, "write", "写入文件", "新建文件 /p/a", false);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "用户拒绝了此操作，理由：不要写。请根据用户意见调整方案，不要原样重复同一个请求。");
  using Requests = std::vector<FakeApprover::Request>;
  EXPECT_EQ(approver.requests,
            (Requests{{"shell", "执行命令", "make\n\n（目录：/p）"}, {"write", "写入文件", "新建文件 /p/a"}}));
  EXPECT_EQ(context.session_allow, std::vector<std::string>{"shell"});
  EXPECT_TRUE(context.rejected);
}

TEST_F(ApprovalTest, PersistedMcpKindIsSavedAndSkipsTheQuestionLater) {
  approver.answer = {true, false, true, ""};
  ASSERT_TRUE(ask_approval(context, "mcp:browser", "调用 MCP 工具 浏览器 · click", "{}", false));
  // Saving twice keeps one entry, and settings changed meanwhile survive.
  Config changed = load_config();
  changed.agent.max_steps = 77;
  ASSERT_TRUE(save_config(changed));
  RunContext again = context;
  again.session_allow.clear();
  ASSERT_TRUE(ask_approval(again, "mcp:browser", "调用 MCP 工具 浏览器 · click", "{}", false));

  Config saved = load_config();
  EXPECT_EQ(saved.agent.always_allow, std::vector<std::string>{"mcp:browser"});
  EXPECT_EQ(saved.agent.max_steps, 77u);
  EXPECT_EQ(approver.requests.size(), 2u);
  EXPECT_EQ(sink.events, Json::array());

  // A later conversation, with the settings loaded afresh, is not asked.
  RunContext later;
  later.config = &saved;
  later.approve = approver.callback();
  EXPECT_TRUE(ask_approval(later, "mcp:browser", "调用 MCP 工具 浏览器 · click", "{}", false));
  EXPECT_EQ(approver.requests.size(), 2u);
  EXPECT_TRUE(later.session_allow.empty());
}

TEST_F(ApprovalTest, FailedSaveIsANoticeAndTheKindStaysAllowedForTheSession) {
  // A folder where config.json belongs: loading gives the defaults, the
  // rename of the save fails.
  fs::create_directories(home.path() / "config.json" / "x");
  approver.answer = {true, false, true, ""};
  ASSERT_TRUE(ask_approval(context, "computer:com.apple.finder", "操作「Finder」", "点击", false));

  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0]["type"], "notice");
  std::string text = sink.events[0]["data"];
  EXPECT_TRUE(text.starts_with("「始终允许」没能保存：")) << text;
  EXPECT_TRUE(text.ends_with("，本次对话内仍然有效")) << text;
  EXPECT_GT(text.size(), std::string("「始终允许」没能保存：，本次对话内仍然有效").size()) << text;
  EXPECT_EQ(context.session_allow, std::vector<std::string>{"computer:com.apple.finder"});
  EXPECT_FALSE(context.rejected);

  EXPECT_TRUE(ask_approval(context, "computer:com.apple.finder", "操作「Finder」", "点击", false));
  EXPECT_EQ(approver.requests.size(), 1u);
}

TEST_F(ApprovalTest, WaitingTimeAddsUp) {
  approver.answer = {true, false, false, ""};
  approver.delay = std::chrono::milliseconds(30);
  context.approval_wait = std::chrono::milliseconds(5);
  ASSERT_TRUE(ask_approval(context, "write", "写入文件", "a", false));
  ASSERT_TRUE(ask_approval(context, "write", "写入文件", "b", false));
  EXPECT_GE(context.approval_wait, std::chrono::milliseconds(65));
  EXPECT_LT(context.approval_wait, std::chrono::seconds(5));
}

TEST_F(ApprovalTest, WithoutAFrontEndTheActionIsRefused) {
  context.approve = nullptr;
  auto result = ask_approval(context, "write", "写入文件", "a", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "用户拒绝了此操作，理由：无法向用户确认。请根据用户意见调整方案，不要原样重复同一个请求。");
  EXPECT_TRUE(context.rejected);
  // Nothing to ask does not stop what needs no asking.
  EXPECT_TRUE(ask_approval(context, "shell", "执行命令", "ls", true));
}

}  // namespace
}  // namespace talvi
