#include "internal/cli/cli_text.h"

#include <algorithm>
#include <climits>

namespace vorn::cli {
namespace {

// Width on screen, counted in UTF-8 code points: every byte but the
// continuation bytes starts one.
int64_t TextWidth(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Rows of a section: the entries in a column as wide as the longest, then the
// help text wrapped to what is left of the width.
std::string Rows(const std::vector<std::pair<std::string, std::string>>& rows,
                 int64_t width) {
  int64_t column = 0;
  for (const auto& [entry, help] : rows) {
    column = std::max(column, TextWidth(entry));
  }
  std::string out;
  for (const auto& [entry, help] : rows) {
    std::vector<std::string> lines = WrapText(help, width - 4 - column);
    out += "  " + entry;
    if (lines.empty()) {
      out += "\n";
      continue;
    }
    out.append(static_cast<size_t>(column - TextWidth(entry)) + 2, ' ');
    out += lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); i++) {
      out.append(static_cast<size_t>(column) + 4, ' ');
      out += lines[i] + "\n";
    }
  }
  return out;
}

// Text for roff: a backslash is written as roff's escape character, and a
// line that would start with a control character is guarded.
std::string RoffText(std::string_view text, bool line_start) {
  std::string out;
  if (line_start && !text.empty() && (text[0] == '.' || text[0] == '\'')) {
    out += "\\&";
  }
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The function and its registration, shared by both scripts. The function
// runs the command word as typed (a leading "~/" stands for the home
// directory, as it would on the command line) in completion mode with the
// words typed so far, up to and including the one under the cursor, and
// offers the candidates that begin with that word. The candidates are one a
// line, so lines, not blanks, separate them. Errors of the command are not
// shown in the middle of the line being edited. With no candidate, "-o
// default" lets the shell complete file names.
std::string CompletionFunction(const std::string& name) {
  const std::string function = "_" + name + "_bash_autocomplete";
  return function +
         "() {\n"
         "    local cur cmd opts IFS=$'\\n'\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    cmd=\"${COMP_WORDS[0]}\"\n"
         "    case \"${cmd}\" in\n"
         "        \"~/\"*) cmd=\"${HOME}${cmd:1}\" ;;\n"
         "    esac\n"
         "    opts=\"$(\"${cmd}\" --completion-bash"
         " \"${COMP_WORDS[@]:1:$COMP_CWORD}\" 2>/dev/null)\"\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         function + " -o default " + name + "\n";
}

}  // namespace

std::vector<std::string> WrapText(std::string_view text, int64_t width) {
  std::vector<std::string> lines;
  std::string line;
  int64_t line_width = 0;
  bool have_line = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      pos++;
      continue;
    }
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    int64_t word_width = TextWidth(word);
    if (have_line && line_width + 1 + word_width <= width) {
      line += ' ';
      line += word;
      line_width += 1 + word_width;
      continue;
    }
    if (have_line) lines.push_back(std::move(line));
    line.assign(word);
    line_width = word_width;
    have_line = true;
  }
  if (have_line) lines.push_back(std::move(line));
  return lines;
}

std::optional<int> ParseColumns(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    i++;
  }
  if (i == value.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < value.size(); i++) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
    // Saturate instead of overflowing; the digits must still all be checked.
    n = std::min<int64_t>(n * 10 + (value[i] - '0'), int64_t{INT_MAX} + 1);
  }
  if (negative) n = -n;
  return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

std::string UsageLine(const HelpModel& model) {
  std::string line = model.name;
  if (model.has_flags) line += " [<flags>]";
  for (const auto& arg : model.args) line += " <" + arg.name + ">";
  return line;
}

std::string UsageText(const HelpModel& model, int64_t width) {
  std::string out = "usage: " + UsageLine(model) + "\n\n";
  for (const std::string& line : WrapText(model.help, width)) {
    out += line + "\n";
  }
  out += "\n";
  if (!model.usage_flags.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& flag : model.usage_flags) {
      rows.emplace_back("--" + flag.name, flag.help);
    }
    out += "Flags:\n" + Rows(rows, width) + "\n";
  }
  if (!model.args.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& arg : model.args) {
      rows.emplace_back("<" + arg.name + ">", arg.help);
    }
    out += "Args:\n" + Rows(rows, width) + "\n";
  }
  return out;
}

std::string ManPage(const HelpModel& model) {
  std::string out = ".TH " + RoffText(model.name, false) + " 1  \"\"\n";
  out += ".SH \"NAME\"\n" + RoffText(model.name, true) + "\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + RoffText(UsageLine(model), false) +
         "\\fR\n\n";
  out += ".SH \"DESCRIPTION\"\n" + RoffText(model.help, true) + "\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& flag : model.usage_flags) {
    out += ".TP\n\\fB--" + RoffText(flag.name, false) + "\\fR\n" +
           RoffText(flag.help, true) + "\n";
  }
  return out;
}

std::string BashCompletionScript(const std::string& name) {
  // Built by appending: g++ 12 warns (wrongly) about "literal" + string.
  std::string out = "\n";
  out += CompletionFunction(name);
  out += "\n";
  return out;
}

std::string ZshCompletionScript(const std::string& name) {
  return "\n#compdef " + name +
         "\n"
         "autoload -U compinit && compinit\n"
         "autoload -U bashcompinit && bashcompinit\n"
         "\n" +
         CompletionFunction(name);
}

}  // namespace vorn::cli
