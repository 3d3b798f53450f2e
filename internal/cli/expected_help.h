// The help texts and error lines both programs print, as their tests
// expect them: one copy for the parser's tests and the programs' tests.
#ifndef INTERNAL_CLI_EXPECTED_HELP_H_
#define INTERNAL_CLI_EXPECTED_HELP_H_

#include <string>

namespace vorn::testing {

// The --help row is the widest: 10 columns up to its text plus 66 of text make 76, so this layout
// holds from width 76 on. In the argument list the help starts at column 11 for all three, set by
// the longest name: 2 of indent, 7 for <patch> and 2 of gap.
inline constexpr char kMakeUsage[] =
    "usage: vornmake [<flags>] <old> <new> <patch>\n"
    "\n"
    "Generates binary patches.\n"
    "\n"
    "Flags:\n"
    "  --help  Show context-sensitive help (also try --help-long and "
    "--help-man).\n"
    "\n"
    "Args:\n"
    "  <old>    The old file.\n"
    "  <new>    The new file.\n"
    "  <patch>  Where to output the patch file.\n"
    "\n";

// One column short of the --help row.
inline constexpr char kMakeUsage75[] =
    "usage: vornmake [<flags>] <old> <new> <patch>\n"
    "\n"
    "Generates binary patches.\n"
    "\n"
    "Flags:\n"
    "  --help  Show context-sensitive help (also try --help-long and\n"
    "          --help-man).\n"
    "\n"
    "Args:\n"
    "  <old>    The old file.\n"
    "  <new>    The new file.\n"
    "  <patch>  Where to output the patch file.\n"
    "\n";

// Width 0 or less: every word alone.
inline constexpr char kMakeUsage0[] =
    "usage: vornmake [<flags>] <old> <new> <patch>\n"
    "\n"
    "Generates\n"
    "binary\n"
    "patches.\n"
    "\n"
    "Flags:\n"
    "  --help  Show\n"
    "          context-sensitive\n"
    "          help\n"
    "          (also\n"
    "          try\n"
    "          --help-long\n"
    "          and\n"
    "          --help-man).\n"
    "\n"
    "Args:\n"
    "  <old>    The\n"
    "           old\n"
    "           file.\n"
    "  <new>    The\n"
    "           new\n"
    "           file.\n"
    "  <patch>  Where\n"
    "           to\n"
    "           output\n"
    "           the\n"
    "           patch\n"
    "           file.\n"
    "\n";

// Differs from kMakeUsage in the program's name, its description and the help of <new> and
// <patch>, since here the patch is read and the new file written. The description takes 60
// columns, so the --help row still decides the width at which wrapping begins.
inline constexpr char kMendUsage[] =
    "usage: vornmend [<flags>] <old> <new> <patch>\n"
    "\n"
    "Applies binary patches generated using the bsdiff algorithm.\n"
    "\n"
    "Flags:\n"
    "  --help  Show context-sensitive help (also try --help-long and "
    "--help-man).\n"
    "\n"
    "Args:\n"
    "  <old>    The old file.\n"
    "  <new>    Where the new file will be written to.\n"
    "  <patch>  The patch file.\n"
    "\n";

// Wrapped to 40 columns. "Applies binary patches generated using" takes 38, and " the" would make
// it 42. The --help row breaks after 10 + 27 = 37 columns, and continuation lines are indented to
// the column where the help starts. The usage line stays whole although it has 45 columns.
inline constexpr char kMendUsage40[] =
    "usage: vornmend [<flags>] <old> <new> <patch>\n"
    "\n"
    "Applies binary patches generated using\n"
    "the bsdiff algorithm.\n"
    "\n"
    "Flags:\n"
    "  --help  Show context-sensitive help\n"
    "          (also try --help-long and\n"
    "          --help-man).\n"
    "\n"
    "Args:\n"
    "  <old>    The old file.\n"
    "  <new>    Where the new file will be\n"
    "           written to.\n"
    "  <patch>  The patch file.\n"
    "\n";

// The doubled backslashes reach the page as single ones: \fB switches to bold and \fR back to
// roman. Help texts stand on one line each because roff does its own filling. The positional
// arguments appear only in the synopsis, and --help is the only option listed.
inline constexpr char kMakeMan[] =
    ".TH vornmake 1  \"\"\n"
    ".SH \"NAME\"\n"
    "vornmake\n"
    ".SH \"SYNOPSIS\"\n"
    ".TP\n"
    "\\fBvornmake [<flags>] <old> <new> <patch>\\fR\n"
    "\n"
    ".SH \"DESCRIPTION\"\n"
    "Generates binary patches.\n"
    ".SH \"OPTIONS\"\n"
    ".TP\n"
    "\\fB--help\\fR\n"
    "Show context-sensitive help (also try --help-long and --help-man).\n";

// The same page as kMakeMan but for the program's name and description, so a change to the page's
// layout has to be made in both.
inline constexpr char kMendMan[] =
    ".TH vornmend 1  \"\"\n"
    ".SH \"NAME\"\n"
    "vornmend\n"
    ".SH \"SYNOPSIS\"\n"
    ".TP\n"
    "\\fBvornmend [<flags>] <old> <new> <patch>\\fR\n"
    "\n"
    ".SH \"DESCRIPTION\"\n"
    "Applies binary patches generated using the bsdiff algorithm.\n"
    ".SH \"OPTIONS\"\n"
    ".TP\n"
    "\\fB--help\\fR\n"
    "Show context-sensitive help (also try --help-long and --help-man).\n";

// The parser's error line for `message`.
inline std::string MakeError(const std::string& message) {
  // `message` comes without prefix or newline: "bad value" gives "vornmake: error: bad value, try
  // --help" and a newline.
  return "vornmake: error: " + message + ", try --help\n";
}
// Must keep the wording of MakeError apart from the program's name.
inline std::string MendError(const std::string& message) {
  return "vornmend: error: " + message + ", try --help\n";
}

}  // namespace vorn::testing

#endif  // INTERNAL_CLI_EXPECTED_HELP_H_
