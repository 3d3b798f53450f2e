/*
 * Runs the parser in-process on tables of words and compares the exit status, both output texts,
 * the argument values and the files left behind. Configure builds an application as one of the two
 * programs does, and the fixture moves each test into a fresh directory whose files serve as
 * inputs, outputs and argument files. Most checks are rows of kCases, all judged by the one
 * Outcome test. The tests after the table cover what a row cannot express, such as links, a second
 * run on the same application and NUL bytes. The fixture changes the working directory of the
 * whole process, so these tests cannot share a process in parallel.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/cli/expected_help.h"

namespace vorn::cli {
namespace {

using vorn::testing::kMakeMan;
using vorn::testing::kMakeUsage;
using vorn::testing::kMakeUsage0;
using vorn::testing::kMakeUsage75;
using vorn::testing::kMendMan;
using vorn::testing::kMendUsage;
using vorn::testing::kMendUsage40;
using vorn::testing::MakeError;
using vorn::testing::MendError;

namespace fs = std::filesystem;

// The two configurations of the programs that use the parser.
enum class Config { kMake, kMend };

// An application with direct access to its argument values. The pointers lead into argument
// objects that the application owns, so they hold only while `app` lives; moving a Configured
// leaves them valid, because the application stays where it is on the heap.
struct Configured {
  std::unique_ptr<Application> app;
  // Each positional argument's path, in command-line order, and whether the
  // opened one holds a file.
  std::vector<const std::string*> paths;
  OpenedFileArg* opened = nullptr;
};

// Declares the arguments in the order in which the words are matched to them. In both
// configurations that order is old, new, patch, but the opened argument is the third for kMake and
// the second for kMend. So a kMend run creates its output before it looks at the patch, which
// MendOpensNewBeforeCheckingPatch relies on.
Configured Configure(Config config) {
  Configured c;
  if (config == Config::kMake) {
    c.app =
        std::make_unique<Application>("vornmake", "Generates binary patches.");
    auto& old_arg = c.app->ExistingFile("old", "The old file.");
    auto& new_arg = c.app->ExistingFile("new", "The new file.");
    auto& patch_arg =
        c.app->OpenedFile("patch", "Where to output the patch file.");
    // These are addresses, not copies: a run changes the strings in place, so a test reads the
    // values through them after Run.
    c.paths = {&old_arg.path(), &new_arg.path(), &patch_arg.path()};
    c.opened = &patch_arg;
  } else {
    c.app = std::make_unique<Application>(
        "vornmend",
        "Applies binary patches generated using the bsdiff algorithm.");
    auto& old_arg = c.app->ExistingFile("old", "The old file.");
    auto& new_arg =
        c.app->OpenedFile("new", "Where the new file will be written to.");
    auto& patch_arg = c.app->ExistingFile("patch", "The patch file.");
    c.paths = {&old_arg.path(), &new_arg.path(), &patch_arg.path()};
    c.opened = &new_arg;
  }
  return c;
}

// The shell function both completion scripts contain, compared byte for byte, so its spaces and
// line ends matter. It calls the program with the words from index 1 up to the one under the
// cursor: for "vornmake a --he" COMP_CWORD is 2 and the slice is "a --he", the words that
// CompleteAfterValue passes. The raw literal starts without a line feed and ends with one.
const char kMakeFunction[] = R"SH(_vornmake_bash_autocomplete() {
    local cur cmd opts IFS=$'\n'
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    cmd="${COMP_WORDS[0]}"
    case "${cmd}" in
        "~/"*) cmd="${HOME}${cmd:1}" ;;
    esac
    opts="$("${cmd}" --completion-bash "${COMP_WORDS[@]:1:$COMP_CWORD}" 2>/dev/null)"
    COMPREPLY=( $(compgen -W "${opts}" -- "${cur}") )
    return 0
}
complete -F _vornmake_bash_autocomplete -o default vornmake
)SH";

// The bash script has a line feed on each side of the function and so ends in an empty line; the
// zsh script below has its header in front and adds nothing after the function.
const std::string kMakeBash = std::string("\n") + kMakeFunction + "\n";
const std::string kMakeZsh = std::string(
                                 "\n"
                                 "#compdef vornmake\n"
                                 "autoload -U compinit && compinit\n"
                                 "autoload -U bashcompinit && bashcompinit\n"
                                 "\n") +
                             kMakeFunction;

// Replaces every occurrence of `from`, left to right. The search resumes after the inserted text,
// so a `to` that contains `from` is not replaced again.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;
       pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The scripts of the two programs differ in the name alone, which occurs three times in the bash
// text and a fourth time in the zsh one, on its "#compdef" line. These strings are built at
// start-up in the order they are defined here, so they must stay below the kMake texts and above
// kCases, which copies them.
const std::string kMendBash = Replace(kMakeBash, "vornmake", "vornmend");
const std::string kMendZsh = Replace(kMakeZsh, "vornmake", "vornmend");

// Run gives status 0 or 1 when it returns an Exit, so -1 cannot be mistaken for one of them.
constexpr int kRuns = -1;  // the program is to start its work

// One row of the table: what Run is given and what must come of it. Rows are brace lists matched
// by position, so a new field belongs at the end with a default; a row that sets a late field
// fills the ones before it with {}. The fields without a default are needed in each row.
struct Case {
  const char* name;
  Config config;
  std::vector<std::string> words;
  int status;
  std::string out;
  std::string err;
  // When the program runs: the values of the positional arguments.
  std::vector<std::string> paths = {};
  // Files to look at afterwards, with their contents; none: must not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> after = {};
  // Left empty, it gives neither COLUMNS nor a terminal, so help is laid out for 80 columns
  // whatever terminal the tests are started from.
  Environment env = {};
  std::string program = "";  // argv[0]; empty for the application name
};

// Lets gtest name the row in its messages; without it the parameter would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

// An environment with COLUMNS alone. The value is text because the parser has to judge it: the
// rows pass "+40", "0" and "-5" as well as plain numbers.
Environment Columns(const char* value) {
  Environment env;
  env.columns = value;
  return env;
}

// Takes the width on standard error first, then the one on standard output. An empty optional
// means that the stream is not a terminal, which differs from a terminal of 0 columns: the first
// falls back to 80, the second is used as 0. A COLUMNS value that parses beats both, so "80" wins
// over 40, while "40x" does not parse and leaves the terminal's width in force.
Environment Terminals(std::optional<int> err, std::optional<int> out,
                      std::optional<std::string> columns = std::nullopt) {
  Environment env;
  env.columns = columns;
  env.stderr_terminal_columns = err;
  env.stdout_terminal_columns = out;
  return env;
}

// The file is written in binary mode so that the carriage returns and NUL bytes in the test data
// reach the disk unchanged. The assertion needs a void function and leaves only this helper; the
// caller goes on, with the failure recorded.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

// Returns nothing when the file cannot be opened and an empty string when it is empty, so that a
// row can tell an output that was never created from one that was opened and not written.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  // For an empty file this insertion copies no characters and sets the fail bit of `ss`; str()
  // still returns the empty string that is wanted.
  ss << f.rdbuf();
  return ss.str();
}

// Each case runs in a fresh directory holding these files.
class CliTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The rows use relative paths and expect them unchanged in the messages, so the test has to
    // run inside the directory; the old one is kept for TearDown.
    saved_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "cli_test.XXXXXX").string();
    // mkdtemp overwrites the X characters of its argument with the name it chose, so the string
    // must be writable and is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    WriteText("a", "old bytes");
    WriteText("b", "new bytes");
    // A name that begins with a dash is read as a flag unless "--" came before it.
    WriteText("-old", "dash");
    // It has contents so that a row can see that opening it as the output does not cut it short.
    WriteText("keep", "keep");
    fs::create_directory("d");
    // Expands to a, b and p: the carriage return before each line feed is dropped, and both lines
    // that begin with "#" are skipped, so the "#a" line adds no argument.
    WriteText("list", "# made by hand\r\na\r\nb\r\n#a\r\np\r\n");
    // Each read yields the same word one level deeper. The words at depth 0 to 9 are read and the
    // one at depth 10 is refused, so the error names "@self".
    WriteText("self", "@self\n");
    // The empty line is a word of its own and becomes the second argument, which is why the error
    // speaks of path ''.
    WriteText("blank", "a\n\nb\n");
    // The "--" inside the file stays in force after the file ends, because its lines join the same
    // queue as the words of the command line. With "p" after "@dashes" the values are -old, b and
    // p.
    WriteText("dashes", "--\n-old\nb\n");
    WriteText("flags", "--help-man\n");
    // The lines of "rest" take the place of "@rest", so the values come out as a, b, p, the last
    // one from a line without a line feed.
    WriteText("nested", "a\n@rest\n");
    WriteText("rest", "b\np");
    // A carriage return is dropped only before a line feed, so the last value keeps its own and
    // the output file is named "p\r".
    WriteText("nolf", "a\r\nb\r\np\r");
    // deep1 to deep10 are ten files inside one another; deep0 is one more.
    for (int i = 0; i < 10; i++) {
      // Starting at "@deep1", the word "@deep10" stands at depth 9 and is read. Starting at
      // "@deep0" it stands at depth 10, which the parser refuses, and so the error names
      // "@deep10".
      WriteText("deep" + std::to_string(i), "@deep" + std::to_string(i + 1));
    }
    WriteText("deep10", "a\nb\np\n");
    // wide0 names wide1 ten times, wide1 names wide2 ten times, and so on:
    // 10^9 reads of wide9 unless the parser stops first.
    for (int i = 0; i < 9; i++) {
      std::string lines;
      for (int k = 0; k < 10; k++)
        lines += "@wide" + std::to_string(i + 1) + "\n";
      WriteText("wide" + std::to_string(i), lines);
    }
    // "@wide9" stands at depth 9, within the nesting limit, so it is the count of files that has
    // to end the run, at the 1001st. The file is empty and no other wide file holds a value, so no
    // error about a surplus argument can come first.
    WriteText("wide9", "");
  }

  void TearDown() override {
    // Leaves the directory before it is removed, so that the process is not left in one that no
    // longer exists.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }

  fs::path saved_cwd_;
  fs::path dir_;
};

// Judges one row. A row with kRuns must give no Exit and have its values applied; any other row
// must match status and both texts exactly. The files are looked at in either case, since a run
// that ends in an error may already have created its output.
TEST_P(CliTest, Outcome) {
  const Case& c = GetParam();
  Configured configured = Configure(c.config);
  std::string program = c.program;
  if (program.empty()) {
    // The application's own name, so that error lines begin as the texts from MakeError and
    // MendError do.
    program = c.config == Config::kMake ? "vornmake" : "vornmend";
  }
  std::optional<Exit> exit = configured.app->Run(program, c.words, c.env);
  if (c.status == kRuns) {
    // The message is built only when the assertion fails, that is when `exit` holds a value, so
    // reading it there is valid.
    ASSERT_FALSE(exit.has_value()) << "status " << exit->status << "\nout:\n"
                                   << exit->out << "\nerr:\n"
                                   << exit->err;
    std::vector<std::string> paths;
    for (const std::string* p : configured.paths) paths.push_back(*p);
    EXPECT_EQ(paths, c.paths);
    // Holds because no row with kRuns names an input as its output; such an output is left
    // unopened, and OutputThatNamesAnInputIsNotOpened covers it.
    EXPECT_NE(configured.opened->Take(), nullptr);
  } else {
    ASSERT_TRUE(exit.has_value()) << "the program would run";
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->out, c.out);
    EXPECT_EQ(exit->err, c.err);
  }
  for (const auto& [file, contents] : c.after) {
    EXPECT_EQ(ReadText(file), contents) << "file " << file;
  }
}

using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;
// "p" is the output name that the fixture does not create. Its absence shows that the run stopped
// before it applied that value; kPatchCreated shows that the value was applied, even if an error
// was reported after it.
const Files kPatchAbsent = {{"p", std::nullopt}};
const Files kPatchCreated = {{"p", ""}};

// Many rows pin down which outcome wins. Run reads all words up to the first parse error and then
// applies them in order up to the first failure. If --completion-bash was applied, candidates win
// over everything. Next comes the first flag that prints to standard output, then the parse error,
// --help, the failure in applying and last a missing argument. So "--help --bogus" reports the
// flag, "--help missing b p" prints help, and "--help-man @missing" prints the manual page.
const Case kCases[] = {
    // Missing and invalid positional values.
    {"NoArguments",
     Config::kMake,
     {},
     1,
     "",
     MakeError("required argument 'old' not provided")},
    {"OneArgument",
     Config::kMake,
     {"a"},
     1,
     "",
     MakeError("required argument 'new' not provided")},
    {"TwoArguments",
     Config::kMake,
     {"a", "b"},
     1,
     "",
     MakeError("required argument 'patch' not provided"),
     {},
     kPatchAbsent},
    {"Runs",
     Config::kMake,
     {"a", "b", "p"},
     kRuns,
     "",
     "",
     {"a", "b", "p"},
     kPatchCreated},
    {"RunsKeepingAnExistingPatch",
     Config::kMake,
     {"a", "b", "keep"},
     kRuns,
     "",
     "",
     {"a", "b", "keep"},
     {{"keep", "keep"}}},
    {"MissingPath",
     Config::kMake,
     {"missing", "b", "p"},
     1,
     "",
     MakeError("path 'missing' does not exist"),
     {},
     kPatchAbsent},
    {"MissingSecondPath",
     Config::kMake,
     {"a", "missing", "p"},
     1,
     "",
     MakeError("path 'missing' does not exist"),
     {},
     kPatchAbsent},
    {"Directory",
     Config::kMake,
     {"d", "b", "p"},
     1,
     "",
     MakeError("'d' is a directory"),
     {},
     kPatchAbsent},
    {"DirectoryWithSlash",
     Config::kMake,
     {"d/", "b", "p"},
     1,
     "",
     MakeError("'d' is a directory")},
    {"AbsoluteDirectory",
     Config::kMake,
     {"/tmp", "b", "p"},
     1,
     "",
     MakeError("'tmp' is a directory")},
    {"RootDirectory",
     Config::kMake,
     {"/", "b", "p"},
     1,
     "",
     MakeError("'/' is a directory")},
    {"StatNotADirectory",
     Config::kMake,
     {"a/x", "b", "p"},
     1,
     "",
     MakeError("stat a/x: not a directory"),
     {},
     kPatchAbsent},
    {"StatNameTooLong",
     Config::kMake,
     {std::string(300, 'n'), "b", "p"},
     1,
     "",
     MakeError("stat " + std::string(300, 'n') + ": file name too long")},
    {"OpenDirectory",
     Config::kMake,
     {"a", "b", "d"},
     1,
     "",
     MakeError("open d: is a directory")},
    {"OpenInMissingDirectory",
     Config::kMake,
     {"a", "b", "nodir/p"},
     1,
     "",
     MakeError("open nodir/p: no such file or directory")},
    {"Surplus",
     Config::kMake,
     {"a", "b", "p", "extra"},
     1,
     "",
     MakeError("unexpected extra"),
     {},
     kPatchCreated},
    {"SurplusLeavesPatchAsOpened",
     Config::kMake,
     {"a", "b", "keep", "x", "y"},
     1,
     "",
     MakeError("unexpected x"),
     {},
     {{"keep", "keep"}}},
    {"MendOpensNewBeforeCheckingPatch",
     Config::kMend,
     {"a", "n", "missing"},
     1,
     "",
     MendError("path 'missing' does not exist"),
     {},
     {{"n", ""}}},
    {"MendOpenDirectory",
     Config::kMend,
     {"a", "d", "b"},
     1,
     "",
     MendError("open d: is a directory")},
    {"MendRuns",
     Config::kMend,
     {"a", "n", "b"},
     kRuns,
     "",
     "",
     {"a", "n", "b"},
     {{"n", ""}}},
    {"MendNoArguments",
     Config::kMend,
     {},
     1,
     "",
     MendError("required argument 'old' not provided")},

    // Short flags are all errors.
    {"ShortFlag",
     Config::kMake,
     {"-h"},
     1,
     "",
     MakeError("unknown short flag '-h'")},
    {"ShortFlagCluster",
     Config::kMake,
     {"-hx", "a"},
     1,
     "",
     MakeError("unknown short flag '-h'")},
    {"LoneDash",
     Config::kMake,
     {"-", "b", "p"},
     1,
     "",
     MakeError("unknown short flag '-'"),
     {},
     kPatchAbsent},
    {"ShortFlagMultibyte",
     Config::kMake,
     {"-\xc3\xa9z"},
     1,
     "",
     MakeError("unknown short flag '-\xc3\xa9'")},
    {"ShortFlagAfterOpenedPath",
     Config::kMake,
     {"a", "b", "p", "-x"},
     1,
     "",
     MakeError("unknown short flag '-x'"),
     {},
     kPatchCreated},

    // --help against errors.
    {"Help", Config::kMake, {"--help"}, 0, "", kMakeUsage},
    {"HelpWithMissingArgument",
     Config::kMake,
     {"a", "--help"},
     0,
     "",
     kMakeUsage},
    {"HelpWithInvalidArgument",
     Config::kMake,
     {"--help", "missing", "b", "p"},
     0,
     "",
     kMakeUsage,
     {},
     kPatchAbsent},
    {"HelpWithValidArguments",
     Config::kMake,
     {"a", "b", "p", "--help"},
     0,
     "",
     kMakeUsage,
     {},
     kPatchCreated},
    {"HelpThenUnknownFlag",
     Config::kMake,
     {"--help", "--bogus"},
     1,
     "",
     MakeError("unknown long flag '--bogus'")},
    {"UnknownFlagThenHelp",
     Config::kMake,
     {"--bogus", "--help"},
     1,
     "",
     MakeError("unknown long flag '--bogus'")},
    {"HelpThenShortFlag",
     Config::kMake,
     {"--help", "-h"},
     1,
     "",
     MakeError("unknown short flag '-h'")},
    {"HelpThenSurplus",
     Config::kMake,
     {"--help", "a", "b", "p", "q"},
     1,
     "",
     MakeError("unexpected q")},
    {"NegatedHelp", Config::kMake, {"--no-help"}, 0, "", kMakeUsage},
    {"HelpTwice", Config::kMake, {"--help", "--help"}, 0, "", kMakeUsage},
    {"MendHelp", Config::kMend, {"--help"}, 0, "", kMendUsage},

    // Long flags and their forms.
    {"UnknownFlagWithValue",
     Config::kMake,
     {"--bogus=x"},
     1,
     "",
     MakeError("unknown long flag '--bogus'")},
    {"UnknownNegatedFlag",
     Config::kMake,
     {"--no-bogus"},
     1,
     "",
     MakeError("unknown long flag '--no-bogus'")},
    {"BareNegation",
     Config::kMake,
     {"--no-"},
     1,
     "",
     MakeError("unknown long flag '--no-'")},
    {"EmptyFlagName",
     Config::kMake,
     {"--=x"},
     1,
     "",
     MakeError("unknown long flag '--'")},
    {"ValueAfterEqualsIsPositional",
     Config::kMake,
     {"a", "b", "--no-completion-bash=p"},
     kRuns,
     "",
     "",
     {"a", "b", "p"}},
    {"ValueAfterEqualsIsSurplus",
     Config::kMake,
     {"a", "b", "p", "--no-completion-bash=extra"},
     1,
     "",
     MakeError("unexpected extra")},
    {"ValueAfterEqualsIsNotAFlag",
     Config::kMake,
     {"--no-completion-bash=--bogus", "b", "p"},
     1,
     "",
     MakeError("path '--bogus' does not exist")},
    {"HelpWithValue", Config::kMake, {"--help=x"}, 0, "", kMakeUsage},
    {"NegatedCompletionHasNoEffect",
     Config::kMake,
     {"a", "b", "p", "--no-completion-bash"},
     kRuns,
     "",
     "",
     {"a", "b", "p"}},
    {"FlagRepeated",
     Config::kMake,
     {"--no-completion-bash", "--no-completion-bash", "a", "b", "p"},
     1,
     "",
     MakeError("flag 'completion-bash' cannot be repeated"),
     {},
     kPatchAbsent},
    {"FlagRepeatedInOtherForm",
     Config::kMake,
     {"a", "--no-completion-bash", "--completion-bash"},
     1,
     "",
     MakeError("flag 'completion-bash' cannot be repeated")},
    {"HelpBeatsRepeatedFlag",
     Config::kMake,
     {"--no-completion-bash", "--no-completion-bash", "--help"},
     0,
     "",
     kMakeUsage},

    // "--" ends the flags.
    {"DashDashThenDashWord",
     Config::kMake,
     {"--", "-old", "b", "p"},
     kRuns,
     "",
     "",
     {"-old", "b", "p"}},
    {"DashDashTwice",
     Config::kMake,
     {"--", "a", "b", "p", "--"},
     1,
     "",
     MakeError("unexpected --")},
    {"DashDashThenFlag",
     Config::kMake,
     {"a", "--", "--help"},
     1,
     "",
     MakeError("path '--help' does not exist")},
    {"DashDashThenArgFile",
     Config::kMake,
     {"--", "@list", "b", "p"},
     1,
     "",
     MakeError("path '@list' does not exist")},

    // Argument files.
    {"ArgFile",
     Config::kMake,
     {"@list"},
     kRuns,
     "",
     "",
     {"a", "b", "p"},
     kPatchCreated},
    {"ArgFileThenSurplus",
     Config::kMake,
     {"@list", "extra"},
     1,
     "",
     MakeError("unexpected extra"),
     {},
     kPatchCreated},
    {"ArgFileEmptyLine",
     Config::kMake,
     {"@blank"},
     1,
     "",
     MakeError("path '' does not exist")},
    {"ArgFileDashDash",
     Config::kMake,
     {"@dashes", "p"},
     kRuns,
     "",
     "",
     {"-old", "b", "p"}},
    {"ArgFileFlag", Config::kMake, {"@flags"}, 0, kMakeMan, ""},
    {"ArgFileInArgFile",
     Config::kMake,
     {"@nested"},
     kRuns,
     "",
     "",
     {"a", "b", "p"}},
    {"ArgFileCarriageReturnWithoutLineFeedKept",
     Config::kMake,
     {"@nolf"},
     kRuns,
     "",
     "",
     {"a", "b", "p\r"}},
    {"ArgFileTenDeep",
     Config::kMake,
     {"@deep1"},
     kRuns,
     "",
     "",
     {"a", "b", "p"}},
    {"ArgFileElevenDeep",
     Config::kMake,
     {"@deep0"},
     1,
     "",
     MakeError("argument files nested too deeply at '@deep10'")},
    {"ArgFilesNamingEachOtherManyTimes",
     Config::kMake,
     {"@wide0"},
     1,
     "",
     MakeError("more than 1000 argument files on the command line")},
    {"ArgFileNamesItself",
     Config::kMake,
     {"@self"},
     1,
     "",
     MakeError("argument files nested too deeply at '@self'")},
    {"ArgFileMissing",
     Config::kMake,
     {"@missing"},
     1,
     "",
     MakeError("open missing: no such file or directory")},
    {"ArgFileEmptyName",
     Config::kMake,
     {"@"},
     1,
     "",
     MakeError("open : no such file or directory")},
    {"ArgFileDirectory",
     Config::kMake,
     {"@d"},
     1,
     "",
     MakeError("read d: is a directory")},
    {"ArgFileErrorBeatsHelp",
     Config::kMake,
     {"--help", "@missing"},
     1,
     "",
     MakeError("open missing: no such file or directory")},
    {"ArgFileErrorAfterOpenedPath",
     Config::kMake,
     {"a", "b", "p", "@missing"},
     1,
     "",
     MakeError("open missing: no such file or directory"),
     {},
     kPatchCreated},
    {"ManBeatsArgFileError",
     Config::kMake,
     {"--help-man", "@missing"},
     0,
     kMakeMan,
     ""},

    // Texts on standard output, and which one wins.
    {"HelpLong", Config::kMake, {"--help-long"}, 0, kMakeUsage, ""},
    {"NegatedHelpLong", Config::kMake, {"--no-help-long"}, 0, kMakeUsage, ""},
    {"HelpMan", Config::kMake, {"--help-man"}, 0, kMakeMan, ""},
    {"MendHelpLong", Config::kMend, {"--help-long"}, 0, kMendUsage, ""},
    {"MendHelpMan", Config::kMend, {"--help-man"}, 0, kMendMan, ""},
    {"ManBeatsSurplus",
     Config::kMake,
     {"--help-man", "a", "b", "c", "e"},
     0,
     kMakeMan,
     "",
     {},
     {{"c", ""}, {"e", std::nullopt}}},
    {"ManAfterUnknownFlagIsNotRead",
     Config::kMake,
     {"--bogus", "--help-man"},
     1,
     "",
     MakeError("unknown long flag '--bogus'")},
    {"ManBeatsHelp", Config::kMake, {"--help", "--help-man"}, 0, kMakeMan, ""},
    {"FirstTextWins",
     Config::kMake,
     {"--completion-script-zsh", "--help-man", "--help-long"},
     0,
     kMakeZsh,
     ""},
    {"TextBeatsRepeatedFlag",
     Config::kMake,
     {"--completion-script-bash", "--no-completion-script-bash"},
     0,
     kMakeBash,
     ""},
    {"BashScript",
     Config::kMake,
     {"--completion-script-bash"},
     0,
     kMakeBash,
     ""},
    {"ZshScript", Config::kMake, {"--completion-script-zsh"}, 0, kMakeZsh, ""},
    {"MendBashScript",
     Config::kMend,
     {"--completion-script-bash"},
     0,
     kMendBash,
     ""},
    {"MendZshScript",
     Config::kMend,
     {"--completion-script-zsh"},
     0,
     kMendZsh,
     ""},

    // Completion candidates.
    {"CompleteFlagPrefix",
     Config::kMake,
     {"--completion-bash", "--he"},
     0,
     "--help",
     ""},
    {"CompleteDashes",
     Config::kMake,
     {"--completion-bash", "--"},
     0,
     "--help",
     ""},
    {"CompleteAfterValue",
     Config::kMake,
     {"--completion-bash", "a", "--he"},
     0,
     "--help",
     ""},
    {"CompleteAfterUnknownFlag",
     Config::kMake,
     {"--completion-bash", "--bogus", ""},
     0,
     "--help",
     ""},
    {"CompletePositional",
     Config::kMake,
     {"--completion-bash", "a"},
     0,
     "",
     ""},
    {"CompleteNothingTyped",
     Config::kMake,
     {"--completion-bash", ""},
     0,
     "",
     ""},
    {"CompleteAlone", Config::kMake, {"--completion-bash"}, 0, "", ""},
    {"CompleteWholeFlag",
     Config::kMake,
     {"--completion-bash", "--help"},
     0,
     "",
     ""},
    {"CompleteWholeUnlistedFlag",
     Config::kMake,
     {"--completion-bash", "--help-man"},
     0,
     "",
     ""},
    {"CompleteAfterWholeFlag",
     Config::kMake,
     {"--completion-bash", "--help", ""},
     0,
     "",
     ""},
    {"CompleteNegatedForm",
     Config::kMake,
     {"--completion-bash", "--no-completion-bash"},
     0,
     "--help",
     ""},
    {"CompleteWithParseError",
     Config::kMake,
     {"a", "--completion-bash", "-x"},
     0,
     "",
     ""},
    {"CompletionDoesNotCreateFiles",
     Config::kMake,
     {"--completion-bash", "a", "b", "p"},
     0,
     "",
     "",
     {},
     kPatchAbsent},
    {"CompletionOffWhenApplyingStoppedBefore",
     Config::kMake,
     {"missing", "--completion-bash", "x"},
     1,
     "",
     MakeError("path 'missing' does not exist")},

    // Width of the help text.
    {"Columns40",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage40,
     {},
     {},
     Columns("40")},
    {"ColumnsWithPlus",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage40,
     {},
     {},
     Columns("+40")},
    {"Columns76",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage,
     {},
     {},
     Columns("76")},
    {"Columns75",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage75,
     {},
     {},
     Columns("75")},
    {"ColumnsZero",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage0,
     {},
     {},
     Columns("0")},
    {"ColumnsNegative",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage0,
     {},
     {},
     Columns("-5")},
    {"ColumnsBeatTerminal",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage,
     {},
     {},
     Terminals(40, 40, "80")},
    {"ColumnsNotANumber",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage40,
     {},
     {},
     Terminals(40, std::nullopt, "40x")},
    {"StderrTerminal",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage40,
     {},
     {},
     Terminals(40, std::nullopt)},
    {"StderrTerminalZero",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage0,
     {},
     {},
     Terminals(0, std::nullopt)},
    {"HelpIgnoresStdoutTerminal",
     Config::kMend,
     {"--help"},
     0,
     "",
     kMendUsage,
     {},
     {},
     Terminals(std::nullopt, 40)},
    {"HelpLongUsesStdoutTerminal",
     Config::kMend,
     {"--help-long"},
     0,
     kMendUsage40,
     "",
     {},
     {},
     Terminals(std::nullopt, 40)},
    {"HelpLongIgnoresStderrTerminal",
     Config::kMend,
     {"--help-long"},
     0,
     kMendUsage,
     "",
     {},
     {},
     Terminals(40, std::nullopt)},
    {"HelpLongColumns",
     Config::kMend,
     {"--help-long"},
     0,
     kMendUsage40,
     "",
     {},
     {},
     Columns("40")},
    {"ManIgnoresWidth",
     Config::kMake,
     {"--help-man"},
     0,
     kMakeMan,
     "",
     {},
     {},
     Columns("10")},

    // The program's file name in error lines.
    {"ProgramPathDirectories",
     Config::kMake,
     {},
     1,
     "",
     MakeError("required argument 'old' not provided"),
     {},
     {},
     {},
     "./bin/vornmake/"},
    {"ProgramOtherName",
     Config::kMake,
     {"-h"},
     1,
     "",
     "vm: error: unknown short flag '-h', try --help\n",
     {},
     {},
     {},
     "/usr/local/bin/vm"},
    {"ProgramOtherNameUsage",
     Config::kMake,
     {"--help"},
     0,
     "",
     kMakeUsage,
     {},
     {},
     {},
     "vm"},
    {"ProgramOnlySlashes",
     Config::kMend,
     {},
     1,
     "",
     "/: error: required argument 'old' not provided, try --help\n",
     {},
     {},
     {},
     "//"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The row's name becomes part of the test's name, so it must be unique
                           // in the table and consist of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// Outcome puts the application's name in place of an empty program path, so a row cannot reach
// this case. Without words no file is touched, and the fixture is not needed.
TEST(CliProgramNameTest, EmptyProgramPathUsesApplicationName) {
  Configured c = Configure(Config::kMend);
  std::optional<Exit> exit = c.app->Run("", {}, {});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->err, MendError("required argument 'old' not provided"));
}

// A line of an argument file is read whole, however long.
TEST_F(CliTest, ArgFileLongLine) {
  // Far longer than a file name may be, so the open must fail and the message must repeat all
  // 100000 characters. As "a" and "b" take the first two places, the name lands on the output
  // argument, and the error comes from "open" and not from "stat".
  std::string name(100000, 'x');
  WriteText("long", "a\nb\n" + name + "\n");
  Configured c = Configure(Config::kMake);
  std::optional<Exit> exit = c.app->Run("vornmake", {"@long"}, {});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->err, MakeError("open " + name + ": file name too long"));
}

// An output that names an input, by any path or link, is left unopened for
// the program to replace; any other output is opened.
TEST_F(CliTest, OutputThatNamesAnInputIsNotOpened) {
  // "hard" is a second name for the same inode and "sym" leads to it, so a comparison of path
  // strings would miss both.
  ASSERT_EQ(link("a", "hard"), 0);
  ASSERT_EQ(symlink("a", "sym"), 0);
  struct {
    Config config;
    std::vector<std::string> words;
    // The expected answer; it also decides whether Take must return a file.
    bool names_input;
  } cases[] = {
      {Config::kMake, {"a", "b", "a"}, true},
      {Config::kMake, {"a", "b", "b"}, true},
      {Config::kMake, {"a", "b", "./d/../a"}, true},
      {Config::kMake, {"a", "b", "hard"}, true},
      {Config::kMake, {"a", "b", "sym"}, true},
      {Config::kMend, {"a", "a", "b"}, true},
      {Config::kMend, {"sym", "hard", "b"}, true},
      // The patch comes after the new file on the command line.
      {Config::kMend, {"a", "b", "b"}, true},
      {Config::kMend, {"a", "b", "--", "b"}, true},
      {Config::kMake, {"a", "b", "keep"}, false},
      {Config::kMend, {"a", "p", "b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words[2]);
    // A new application for each row, so that no value or open file is carried over from the row
    // before.
    Configured configured = Configure(c.config);
    // Naming an input is not an error: the run goes ahead and the program learns of it from
    // names_input().
    ASSERT_FALSE(configured.app->Run("vorn", c.words, {}).has_value());
    EXPECT_EQ(configured.opened->names_input(), c.names_input);
    EXPECT_EQ(configured.opened->Take() == nullptr, c.names_input);
    // Checked after each row, because an output opened by mistake on an input could change it.
    // "keep" is really opened in one row and must keep its contents all the same.
    EXPECT_EQ(ReadText("a"), "old bytes");
    EXPECT_EQ(ReadText("b"), "new bytes");
    EXPECT_EQ(ReadText("keep"), "keep");
  }
  fs::remove("p");
}

// The parser keeps no state from one run to the next.
TEST_F(CliTest, RunAgainStartsAfresh) {
  Configured c = Configure(Config::kMake);
  // The file opened here is deliberately not taken, so the application still holds it when the
  // second run begins.
  ASSERT_FALSE(c.app->Run("vornmake", {"a", "b", "p"}, {}).has_value());
  std::optional<Exit> exit = c.app->Run("vornmake", {"a"}, {});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->err, MakeError("required argument 'new' not provided"));
  // The second run stops before it reaches the output argument, so a file or a path left from the
  // first run would show here and in the next check.
  EXPECT_EQ(c.opened->Take(), nullptr);
  EXPECT_EQ(*c.paths[1], "");
}

// Paths with a NUL byte can come only from argument files; the system would
// see a shorter path, so they name nothing.
TEST_F(CliTest, ArgFileNulInPath) {
  // The length is given because the constructor would otherwise stop at the NUL: a, NUL, x, line
  // feed, b, line feed, p, line feed make 8 bytes. "a" exists, so if the path were cut at the NUL
  // the check would pass and the program would run.
  WriteText("nul", std::string("a\0x\nb\np\n", 8));
  Configured c = Configure(Config::kMake);
  std::optional<Exit> exit = c.app->Run("vornmake", {"@nul"}, {});
  ASSERT_TRUE(exit.has_value());
  // The path appears in the message with its NUL, so this literal needs its length too: 9 bytes up
  // to the colon and 17 for the rest make 26.
  EXPECT_EQ(exit->err,
            MakeError(std::string("stat a\0x: invalid argument", 26)));
}

}  // namespace
}  // namespace vorn::cli
