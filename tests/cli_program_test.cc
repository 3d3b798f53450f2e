// The command line of both built programs as a user meets it: exact standard
// output, standard error and exit status; the completion scripts in real
// shells; the manual page through the formatter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/cli/expected_help.h"
#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

enum class Program { kMake, kMend };

std::string PathOf(Program p) {
  return p == Program::kMake ? VornmakePath() : VornmendPath();
}

std::string DirOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// A tool of the system, or empty when it is not installed.
std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// What a case expects of the file "p" afterwards.
enum class PatchFile { kAny, kAbsent, kEmpty, kWritten };

struct Case {
  const char* name;
  Program program;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  PatchFile patch = PatchFile::kAny;
  // COLUMNS for the child; unset when empty.
  std::string columns = "";
  std::string argv0 = "";
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

class CliProgramTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("a"), "old contents\n");
    WriteFile(dir_.File("b"), "new contents\n");
    WriteFile(dir_.File("list"), "a\r\n# old above, new below\r\nb\r\n");
    fs::create_directory(dir_.File("d"));
  }

  RunOptions Options(const std::string& columns = "",
                     const std::string& argv0 = "") const {
    RunOptions options;
    options.cwd = dir_.path();
    options.env["COLUMNS"] = std::nullopt;
    if (!columns.empty()) options.env["COLUMNS"] = columns;
    options.argv0 = argv0;
    return options;
  }

  TempDir dir_;
};

TEST_P(CliProgramTest, Outcome) {
  const Case& c = GetParam();
  RunResult r =
      RunProgram(PathOf(c.program), c.args, Options(c.columns, c.argv0));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  std::string p = dir_.File("p");
  switch (c.patch) {
    case PatchFile::kAny:
      break;
    case PatchFile::kAbsent:
      EXPECT_FALSE(FileExists(p));
      break;
    case PatchFile::kEmpty:
      ASSERT_TRUE(FileExists(p));
      EXPECT_TRUE(ReadFileBytes(p).empty());
      break;
    case PatchFile::kWritten:
      ASSERT_TRUE(FileExists(p));
      EXPECT_FALSE(ReadFileBytes(p).empty());
      break;
  }
}

const Case kCases[] = {
    {"MakeNoArguments",
     Program::kMake,
     {},
     1,
     "",
     MakeError("required argument 'old' not provided")},
    {"MendNoArguments",
     Program::kMend,
     {},
     1,
     "",
     MendError("required argument 'old' not provided")},
    {"MakeHelp", Program::kMake, {"--help"}, 0, "", kMakeUsage},
    {"MakeHelpBadColumns",
     Program::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage,
     PatchFile::kAny,
     "wide"},
    {"MendHelp", Program::kMend, {"--help", "missing"}, 0, "", kMendUsage},
    {"MendHelpColumns40",
     Program::kMend,
     {"--help"},
     0,
     "",
     kMendUsage40,
     PatchFile::kAny,
     "40"},
    {"MendHelpLongColumns40",
     Program::kMend,
     {"--help-long"},
     0,
     kMendUsage40,
     "",
     PatchFile::kAny,
     "40"},
    {"MakeHelpLong", Program::kMake, {"--help-long"}, 0, kMakeUsage, ""},
    {"MakeHelpMan",
     Program::kMake,
     {"--help-man", "a", "b", "p", "extra"},
     0,
     kMakeMan,
     "",
     PatchFile::kEmpty},
    {"MendHelpMan", Program::kMend, {"--help-man"}, 0, kMendMan, ""},
    {"CompleteFlag",
     Program::kMake,
     {"--completion-bash", "--he"},
     0,
     "--help",
     ""},
    {"CompleteValue", Program::kMend, {"--completion-bash", "a"}, 0, "", ""},
    {"Surplus",
     Program::kMake,
     {"a", "b", "p", "extra"},
     1,
     "",
     MakeError("unexpected extra"),
     PatchFile::kEmpty},
    {"MissingPath",
     Program::kMake,
     {"missing", "b", "p"},
     1,
     "",
     MakeError("path 'missing' does not exist"),
     PatchFile::kAbsent},
    {"Directory",
     Program::kMake,
     {"d", "b", "p"},
     1,
     "",
     MakeError("'d' is a directory"),
     PatchFile::kAbsent},
    {"OpenDirectory",
     Program::kMend,
     {"a", "d", "b"},
     1,
     "",
     MendError("open d: is a directory")},
    {"ShortFlag",
     Program::kMend,
     {"-h"},
     1,
     "",
     MendError("unknown short flag '-h'")},
    {"UnknownFlagBeatsHelp",
     Program::kMake,
     {"--bogus", "--help"},
     1,
     "",
     MakeError("unknown long flag '--bogus'")},
    {"ArgFileMissing",
     Program::kMake,
     {"@missing"},
     1,
     "",
     MakeError("open missing: no such file or directory")},
    {"ArgFileRuns",
     Program::kMake,
     {"@list", "p"},
     0,
     "",
     "",
     PatchFile::kWritten},
    {"ArgFileShort",
     Program::kMake,
     {"@list"},
     1,
     "",
     MakeError("required argument 'patch' not provided"),
     PatchFile::kAbsent},
    {"ArgFileThenSurplus",
     Program::kMake,
     {"@list", "p", "b"},
     1,
     "",
     MakeError("unexpected b"),
     PatchFile::kEmpty},
    {"OtherFileName",
     Program::kMake,
     {"-h"},
     1,
     "",
     "vm: error: unknown short flag '-h', try --help\n",
     PatchFile::kAny,
     "",
     "vm"},
    {"OtherFileNameUsage",
     Program::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage,
     PatchFile::kAny,
     "",
     "vm"},
    {"PathWithTrailingSlash",
     Program::kMake,
     {},
     1,
     "",
     MakeError("required argument 'old' not provided"),
     PatchFile::kAny,
     "",
     "./bin/vornmake/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// An argument file and "--" carry the paths through to a real run, and the
// patch made that way rebuilds the new file.
TEST_F(CliProgramTest, ArgFileAndDashDashRoundTrip) {
  WriteFile(dir_.File("make-args"), "# old, new, patch\r\na\r\nb\r\np\r\n");
  RunResult made = RunProgram(VornmakePath(), {"@make-args"}, Options());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err, "");

  RunResult mended =
      RunProgram(VornmendPath(), {"--", "a", "-rebuilt", "p"}, Options());
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.out, "");
  EXPECT_EQ(StripLogStamps(mended.err),
            "Going to create a file of 13 bytes.\n");
  EXPECT_EQ(ReadFileBytes(dir_.File("-rebuilt")),
            ReadFileBytes(dir_.File("b")));
}

// Permission errors, checked as an unprivileged user: root passes every
// permission check.
TEST_F(CliProgramTest, PermissionDenied) {
  RunOptions options = Options();
  if (geteuid() == 0) {
    std::string setpriv = FindTool("setpriv");
    if (setpriv.empty()) {
      GTEST_SKIP() << "running as root without setpriv to drop privileges";
    }
    options.prefix = {setpriv, "--reuid=65534", "--regid=65534",
                      "--clear-groups"};
    RunResult probe =
        RunProgram(VornmakePath(), {"--completion-bash"}, options);
    if (probe.status != 0) {
      GTEST_SKIP() << "user 65534 cannot run " << VornmakePath() << ": "
                   << probe.err;
    }
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directory(dir_.File("locked"));
  WriteFile(dir_.File("locked/a"), "x");
  WriteFile(dir_.File("locked/list"), "a\nb\np\n");
  ASSERT_EQ(chmod(dir_.File("locked").c_str(), 0700), 0);
  fs::create_directory(dir_.File("ro"));
  ASSERT_EQ(chmod(dir_.File("ro").c_str(), 0555), 0);
  if (geteuid() != 0) {
    // The owner of the directories is this user: take the rights away.
    ASSERT_EQ(chmod(dir_.File("locked").c_str(), 0), 0);
  }

  struct {
    Program program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {Program::kMake,
       {"locked/a", "b", "p"},
       MakeError("stat locked/a: permission denied")},
      {Program::kMake,
       {"a", "b", "ro/p"},
       MakeError("open ro/p: permission denied")},
      {Program::kMend,
       {"a", "ro/n", "b"},
       MendError("open ro/n: permission denied")},
      {Program::kMake,
       {"@locked/list"},
       MakeError("open locked/list: permission denied")},
  };
  for (const auto& c : cases) {
    RunResult r = RunProgram(PathOf(c.program), c.args, options);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(FileExists(dir_.File("p")));
  chmod(dir_.File("locked").c_str(), 0700);
}

// The manual page formats without a warning.
TEST_F(CliProgramTest, ManPageFormatsCleanly) {
  std::string groff = FindTool("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  for (Program program : {Program::kMake, Program::kMend}) {
    RunResult page = RunProgram(PathOf(program), {"--help-man"}, Options());
    ASSERT_EQ(page.status, 0);
    std::string file = dir_.File("page.1");
    WriteFile(file, page.out);
    RunResult r =
        RunProgram(groff, {"-man", "-Tutf8", "-ww", "-z", file}, Options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << page.out;
  }
}

// Output that cannot be written is a failed run, not a success.
TEST_F(CliProgramTest, UnwritableOutputFails) {
  RunOptions options = Options();
  options.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  RunResult r = RunProgram(PathOf(Program::kMake), {"--help-man"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "vornmake: error: write standard output: no space left on device\n");
}

TEST_F(CliProgramTest, ManPageReadsWithMan) {
  std::string man = FindTool("man");
  if (man.empty()) GTEST_SKIP() << "man is not installed";
  RunResult page = RunProgram(VornmakePath(), {"--help-man"}, Options());
  ASSERT_EQ(page.status, 0);
  WriteFile(dir_.File("vornmake.1"), page.out);
  RunOptions options = Options();
  options.env["MANWIDTH"] = "200";
  options.env["MAN_KEEP_FORMATTING"] = std::nullopt;
  RunResult r = RunProgram(man, {"-l", dir_.File("vornmake.1")}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"NAME", "SYNOPSIS", "vornmake [<flags>] <old> <new> <patch>",
        "DESCRIPTION", "Generates binary patches.", "OPTIONS", "--help",
        "Show context-sensitive help (also try --help-long and --help-man)."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

// The environment under which a shell finds both programs by name.
RunOptions ShellOptions(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  const char* path = getenv("PATH");
  options.env["PATH"] = DirOf(VornmakePath()) + ":" + DirOf(VornmendPath()) +
                        ":" + (path ? path : "/usr/bin:/bin");
  options.env["HOME"] = dir.path();
  options.env["COLUMNS"] = std::nullopt;
  return options;
}

// The bash script, sourced in bash: the function is called the way bash
// calls it for the words typed so far and offers what it puts in COMPREPLY.
TEST(CliCompletionTest, BashScript) {
  std::string bash = FindTool("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  struct {
    Program program;
    std::vector<std::string> words;  // the last one is under the cursor
    std::string offered;             // COMPREPLY, each item in brackets
  } cases[] = {
      {Program::kMake, {"vornmake", "--he"}, "[--help]"},
      {Program::kMake, {"vornmake", "--"}, "[--help]"},
      {Program::kMake, {"vornmake", "a", "--h"}, "[--help]"},
      {Program::kMake, {"vornmake", "--help", "a", "--"}, "[--help]"},
      {Program::kMake, {"vornmake", ""}, ""},
      {Program::kMake, {"vornmake", "--help", ""}, ""},
      {Program::kMake, {"vornmake", "--x"}, ""},
      {Program::kMake, {"vornmake", "-"}, ""},
      {Program::kMend, {"vornmend", "--he"}, "[--help]"},
      {Program::kMend, {"vornmend", "old", ""}, ""},
      // The command word as typed: a path, or one under the home directory.
      {Program::kMake, {VornmakePath(), "--he"}, "[--help]"},
      {Program::kMend, {"~/bin/vornmend", "--he"}, "[--help]"},
      // A command that cannot run offers nothing and prints nothing.
      {Program::kMake, {"./no-such-program", "--he"}, ""},
  };
  fs::create_directory(dir.File("bin"));
  fs::create_symlink(VornmendPath(), dir.File("bin/vornmend"));
  for (Program program : {Program::kMake, Program::kMend}) {
    RunResult script = RunProgram(PathOf(program), {"--completion-script-bash"},
                                  ShellOptions(dir));
    ASSERT_EQ(script.status, 0);
    WriteFile(dir.File(program == Program::kMake ? "make.bash" : "mend.bash"),
              script.out);
  }
  for (const auto& c : cases) {
    std::string fn = c.program == Program::kMake
                         ? "_vornmake_bash_autocomplete"
                         : "_vornmend_bash_autocomplete";
    std::string script =
        dir.File(c.program == Program::kMake ? "make.bash" : "mend.bash");
    std::vector<std::string> args = {
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
        "COMP_CWORD=$(( $# - 1 )); COMPREPLY=(stale); " +
            fn +
            "; echo \"status=$?\"; "
            "if (( ${#COMPREPLY[@]} )); then printf '[%s]' "
            "\"${COMPREPLY[@]}\"; fi",
        "bash", script};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = RunProgram(bash, args, ShellOptions(dir));
    std::string typed;
    for (const auto& w : c.words) typed += "'" + w + "' ";
    EXPECT_EQ(r.status, 0) << typed;
    EXPECT_EQ(r.out, "status=0\n" + c.offered) << typed;
    EXPECT_EQ(r.err, "") << typed;
  }

  // The registration line names the function for the command name, and
  // file names are completed when there is no candidate.
  for (Program program : {Program::kMake, Program::kMend}) {
    std::string name = program == Program::kMake ? "vornmake" : "vornmend";
    RunResult r = RunProgram(
        bash,
        {"-c", "source \"$1\" && complete -p " + name, "bash",
         dir.File(program == Program::kMake ? "make.bash" : "mend.bash")},
        ShellOptions(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "complete -o default -F _" + name + "_bash_autocomplete " +
                         name + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// The zsh script in an interactive zsh: a line is typed, Tab pressed, and
// the line as completed is echoed back. zsh runs on a pseudo-terminal of its
// own module zpty, driven by a small zsh script. Each program's script gets
// a shell of its own: the compinit that a script runs forgets what an
// earlier script registered.
TEST(CliCompletionTest, ZshScript) {
  std::string zsh = FindTool("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  TempDir dir;
  WriteFile(dir.File(".zshrc"),
            "PS1='PROMPT> '\n"
            "source ~/completion.zsh\n");
  WriteFile(dir.File("unique-file-name"), "");
  // Each argument is a line to type before Tab. After Tab the line is
  // prefixed with a command that prints a marker (X42X, which the typed
  // text does not contain) and the completed line.
  const char kDriver[] = R"SH(
zmodload zsh/zpty || exit 3
zpty z env ZDOTDIR="$HOME" TERM=dumb zsh -i
zpty -r z out '*PROMPT> '
for line in "$@"; do
  zpty -w -n z "$line"$'\t'
  zpty -w -n z $'\x01echo X$((6*7))X \n'
  zpty -r z out '*X42X*'$'\n'
  for l in ${(f)out//$'\r'/}; do
    [[ $l == X42X* ]] && print -r -- "${l#X42X }"
  done
done
zpty -w z exit
zpty -d z
)SH";
  WriteFile(dir.File("driver.zsh"), kDriver);
  struct {
    Program program;
    std::vector<std::pair<std::string, std::string>> typed_completed;
  } cases[] = {
      {Program::kMake,
       {{"vornmake --he", "vornmake --help"},
        {"vornmake a --", "vornmake a --help"},
        {"vornmake unique-f", "vornmake unique-file-name"}}},
      {Program::kMend,
       {{"vornmend --h", "vornmend --help"},
        {"vornmend a --help-man --", "vornmend a --help-man --help"},
        {"vornmend a unique-f", "vornmend a unique-file-name"}}},
  };
  for (const auto& c : cases) {
    RunOptions options = ShellOptions(dir);
    RunResult script =
        RunProgram(PathOf(c.program), {"--completion-script-zsh"}, options);
    ASSERT_EQ(script.status, 0);
    WriteFile(dir.File("completion.zsh"), script.out);
    // Only a guard against a shell that never answers; no result depends on
    // it.
    std::string timeout = FindTool("timeout");
    if (!timeout.empty()) options.prefix = {timeout, "300"};
    std::vector<std::string> args = {"-f", dir.File("driver.zsh")};
    std::string expected;
    for (const auto& [typed, completed] : c.typed_completed) {
      args.push_back(typed);
      expected += completed + "\n";
    }
    RunResult r = RunProgram(zsh, args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace vorn::testing
