// The texts that the command-line parser prints: the usage text and its
// wrapping, the manual page and the shell completion scripts. They depend
// only on what they are given, so they can be checked on their own.
#ifndef INTERNAL_CLI_CLI_TEXT_H_
#define INTERNAL_CLI_CLI_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// What the texts show of an application.
struct HelpModel {
  struct Entry {
    std::string name;  // without dashes or angle brackets
    std::string help;
  };
  std::string name;
  std::string help;
  // The flags listed in usage, in order.
  std::vector<Entry> usage_flags;
  // Whether the application has flags besides --help; shows "[<flags>]".
  bool has_flags = false;
  // The positional arguments, in command-line order.
  std::vector<Entry> args;
};

// Breaks `text` into lines of at most `width` characters (UTF-8 code points).
// Words are the runs between blanks and are joined by single blanks; a word
// longer than `width` stands alone on its line. Any width is accepted,
// including 0 and negative ones (every word alone).
std::vector<std::string> WrapText(std::string_view text, int64_t width);

// The width that COLUMNS gives, when `value` is a decimal integer (an
// optional sign, then digits); values beyond the range of int are clamped.
std::optional<int> ParseColumns(std::string_view value);

// "NAME [<flags>] <arg>...": the usage line without "usage: ".
std::string UsageLine(const HelpModel& model);

// The usage text printed by --help, wrapped to `width`.
std::string UsageText(const HelpModel& model, int64_t width);

// The roff source printed by --help-man.
std::string ManPage(const HelpModel& model);

// The scripts printed by --completion-script-bash and
// --completion-script-zsh for the command `name`.
std::string BashCompletionScript(const std::string& name);
std::string ZshCompletionScript(const std::string& name);

}  // namespace vorn::cli

#endif  // INTERNAL_CLI_CLI_TEXT_H_
