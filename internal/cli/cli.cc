#include "internal/cli/cli.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/stream.h"
#include "internal/cli/cli_text.h"

namespace vorn::cli {
namespace {

// The built-in flags, in the order in which they are declared.
enum FlagId {
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
  kFlagCount,
};

struct FlagSpec {
  const char* name;
  const char* help;
  bool in_usage;
};

constexpr FlagSpec kFlags[kFlagCount] = {
    {"help",
     "Show context-sensitive help (also try --help-long and --help-man).",
     true},
    {"help-long", "Generate long help.", false},
    {"help-man", "Generate a man page.", false},
    {"completion-bash", "Output possible completions for the given args.",
     false},
    {"completion-script-bash", "Generate completion script for bash.", false},
    {"completion-script-zsh", "Generate completion script for ZSH.", false},
};

// How many argument files may be open inside one another ("@a" naming a file
// that holds "@b", and so on). Files that name each other, or themselves,
// reach it quickly.
constexpr int kMaxArgFileDepth = 10;
// How many argument files one command line may read in all. Without it a
// few small files that each name the next one many times would be read an
// exponential number of times, and the program would never start.
constexpr int kMaxArgFiles = 1000;

int FindFlag(std::string_view name) {
  for (int i = 0; i < kFlagCount; i++) {
    if (name == kFlags[i].name) return i;
  }
  return -1;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The last element of `path` after trailing slashes are removed; "/" for a
// path of slashes only, and "." for an empty one.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// The character after the dash of a short flag, whole when it is encoded in
// several UTF-8 bytes.
std::string ShortFlagText(const std::string& word) {
  if (word.size() < 2) return word;
  unsigned char lead = static_cast<unsigned char>(word[1]);
  size_t len = 1;
  if (lead >= 0xC0 && lead < 0xE0) {
    len = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    len = 3;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    len = 4;
  }
  size_t n = 1;
  while (n < len && 1 + n < word.size() &&
         (static_cast<unsigned char>(word[1 + n]) & 0xC0) == 0x80) {
    n++;
  }
  if (n < len) n = 1;  // not a whole character: report the byte
  return word.substr(0, 1 + n);
}

// The words of an argument file: one a line, a carriage return before a line
// feed dropped, lines that begin with "#" skipped. A last line without a line
// feed still counts; an empty line is an empty word.
std::vector<std::string> ArgFileLines(const std::vector<uint8_t>& data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = pos;
    while (end < data.size() && data[end] != '\n') end++;
    bool terminated = end < data.size();
    std::string line(data.begin() + static_cast<ptrdiff_t>(pos),
                     data.begin() + static_cast<ptrdiff_t>(end));
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    pos = terminated ? end + 1 : end;
    if (!line.empty() && line[0] == '#') continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

Status ReadArgFile(const std::string& path, std::vector<std::string>* lines) {
  std::unique_ptr<File> file;
  Status s = File::OpenForReading(path, &file);
  if (!s.ok()) return s;
  std::vector<uint8_t> data;
  s = ReadAll(*file, &data);
  if (!s.ok()) return s;
  *lines = ArgFileLines(data);
  return Status();
}

// One item of the command line as read: a flag, or a value for a positional
// argument.
struct Element {
  bool is_flag = false;
  int flag = -1;
  bool negated = false;
  size_t arg = 0;
  std::string value;
};

struct ReadResult {
  std::vector<Element> elements;
  Status error;  // the parse error that stopped reading, if any
};

// A path with a NUL byte (possible only from an argument file) cannot name
// a file; the system would see a shorter path.
bool HasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

Status CheckExistingFile(const std::string& path) {
  struct stat st;
  if (HasNul(path)) return ErrnoError("stat", path, EINVAL);
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      // Appended piece by piece: g++ 12 warns (wrongly) about
      // "literal" + string here.
      std::string message = "path '";
      message += path;
      message += "' does not exist";
      return Status::InvalidArgument(std::move(message));
    }
    return ErrnoError("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    return Status::InvalidArgument("'" + BaseName(path) + "' is a directory");
  }
  return Status();
}

// What a positional argument offers for completion. Neither kind has a
// fixed set of values; the shell completes file names for them.
std::vector<std::string> ArgumentCandidates() { return {}; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += '\n';
    out += items[i];
  }
  return out;
}

// The candidates for the last word of `words`, looking at the word before it.
std::string CompletionCandidates(const std::vector<std::string>& words) {
  std::string last = words.empty() ? "" : words.back();
  std::string before = words.size() >= 2 ? words[words.size() - 2] : "";
  if (StartsWith(last, "--") || StartsWith(before, "--")) {
    const std::string& flag_word = StartsWith(last, "--") ? last : before;
    // A flag named exactly takes no value, so what follows it is the next
    // positional argument.
    if (FindFlag(std::string_view(flag_word).substr(2)) < 0) {
      std::vector<std::string> flags;
      for (const FlagSpec& flag : kFlags) {
        if (flag.in_usage) flags.push_back(std::string("--") + flag.name);
      }
      return Join(flags);
    }
  }
  return Join(ArgumentCandidates());
}

int Width(const Environment& env, const std::optional<int>& terminal) {
  if (env.columns) {
    if (std::optional<int> columns = ParseColumns(*env.columns)) {
      return *columns;
    }
  }
  if (terminal) return *terminal;
  return 80;
}

}  // namespace

struct Application::Impl {
  struct Arg {
    std::string name;
    std::string help;
    // Exactly one is set: the kind of the argument.
    std::unique_ptr<ExistingFileArg> existing;
    std::unique_ptr<OpenedFileArg> opened;
  };

  std::string name;
  std::string help;
  std::vector<Arg> args;

  HelpModel Model() const {
    HelpModel model;
    model.name = name;
    model.help = help;
    for (const FlagSpec& flag : kFlags) {
      if (flag.in_usage) model.usage_flags.push_back({flag.name, flag.help});
      if (flag.name != std::string_view("help")) model.has_flags = true;
    }
    for (const Arg& arg : args) model.args.push_back({arg.name, arg.help});
    return model;
  }

  // Reads the words from left to right, expanding argument files, until the
  // end or the first parse error.
  ReadResult Read(const std::vector<std::string>& words) const {
    struct Pending {
      std::string word;
      int depth;  // argument files around the word
    };
    std::deque<Pending> pending;
    for (const std::string& w : words) pending.push_back({w, 0});

    ReadResult result;
    bool values_only = false;
    size_t next_arg = 0;
    int files_read = 0;
    auto add_value = [&](std::string value) {
      if (next_arg == args.size()) {
        result.error = Status::InvalidArgument("unexpected " + value);
        return false;
      }
      Element e;
      e.arg = next_arg++;
      e.value = std::move(value);
      result.elements.push_back(std::move(e));
      return true;
    };

    while (!pending.empty()) {
      Pending p = std::move(pending.front());
      pending.pop_front();
      const std::string& word = p.word;
      if (values_only) {
        if (!add_value(word)) break;
        continue;
      }
      if (word == "--") {
        values_only = true;
        continue;
      }
      if (StartsWith(word, "--")) {
        size_t eq = word.find('=');
        std::string name = word.substr(
            2, eq == std::string::npos ? std::string::npos : eq - 2);
        Element e;
        e.is_flag = true;
        e.flag = FindFlag(name);
        if (e.flag < 0 && StartsWith(name, "no-")) {
          e.flag = FindFlag(std::string_view(name).substr(3));
          e.negated = e.flag >= 0;
        }
        if (e.flag < 0) {
          result.error =
              Status::InvalidArgument("unknown long flag '--" + name + "'");
          break;
        }
        result.elements.push_back(std::move(e));
        // The flags take no value: the text after "=" is a positional value.
        if (eq != std::string::npos && !add_value(word.substr(eq + 1))) break;
        continue;
      }
      if (StartsWith(word, "-")) {
        result.error = Status::InvalidArgument("unknown short flag '" +
                                               ShortFlagText(word) + "'");
        break;
      }
      if (StartsWith(word, "@")) {
        if (p.depth >= kMaxArgFileDepth) {
          result.error = Status::InvalidArgument(
              "argument files nested too deeply at '" + word + "'");
          break;
        }
        if (++files_read > kMaxArgFiles) {
          result.error = Status::InvalidArgument(
              "more than " + std::to_string(kMaxArgFiles) +
              " argument files on the command line");
          break;
        }
        std::vector<std::string> lines;
        Status s = ReadArgFile(word.substr(1), &lines);
        if (!s.ok()) {
          result.error = s;
          break;
        }
        for (size_t i = lines.size(); i-- > 0;) {
          pending.push_front({std::move(lines[i]), p.depth + 1});
        }
        continue;
      }
      if (!add_value(word)) break;
    }
    return result;
  }

  // Whether `path` names a regular file that the value of an existing-file
  // argument among `elements` names too, whether or not that value has been
  // applied yet (vornmend's new file comes before its patch).
  bool NamesInput(const std::string& path,
                  const std::vector<Element>& elements) const {
    std::vector<const char*> inputs;
    for (const Element& e : elements) {
      if (e.is_flag || !args[e.arg].existing || HasNul(e.value)) continue;
      inputs.push_back(e.value.c_str());
    }
    return vorn::NamesInput(path.c_str(), inputs);
  }

  // Validates or opens the value of a positional argument; `elements` are
  // all the items read. In completion mode a file is not opened: the run
  // only prints candidates, and pressing the completion key must not create
  // files.
  Status ApplyValue(const Element& e, bool completing,
                    const std::vector<Element>& elements) {
    Arg& arg = args[e.arg];
    if (arg.existing) {
      Status s = CheckExistingFile(e.value);
      if (!s.ok()) return s;
      arg.existing->path_ = e.value;
      return Status();
    }
    if (completing) return Status();
    if (HasNul(e.value)) return ErrnoError("open", e.value, EINVAL);
    if (NamesInput(e.value, elements)) {
      // The permission check of the open that is left out.
      if (::faccessat(AT_FDCWD, e.value.c_str(), W_OK, AT_EACCESS) != 0) {
        return ErrnoError("open", e.value, errno);
      }
      arg.opened->path_ = e.value;
      arg.opened->names_input_ = true;
      return Status();
    }
    std::unique_ptr<File> file;
    Status s = File::OpenForOverwrite(e.value, &file);
    if (!s.ok()) return s;
    arg.opened->path_ = e.value;
    arg.opened->file_ = std::move(file);
    return Status();
  }

  void Reset() {
    for (Arg& arg : args) {
      if (arg.existing) arg.existing->path_.clear();
      if (arg.opened) {
        arg.opened->path_.clear();
        arg.opened->file_.reset();
        arg.opened->names_input_ = false;
      }
    }
  }
};

Environment Environment::FromProcess() {
  Environment env;
  if (const char* columns = std::getenv("COLUMNS")) env.columns = columns;
  auto terminal_columns = [](int fd) -> std::optional<int> {
    struct winsize ws;
    if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
      return std::nullopt;
    }
    return ws.ws_col;
  };
  env.stderr_terminal_columns = terminal_columns(STDERR_FILENO);
  env.stdout_terminal_columns = terminal_columns(STDOUT_FILENO);
  return env;
}

Application::Application(std::string name, std::string help)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->help = std::move(help);
}

Application::~Application() = default;

ExistingFileArg& Application::ExistingFile(std::string name, std::string help) {
  Impl::Arg arg;
  arg.name = std::move(name);
  arg.help = std::move(help);
  arg.existing = std::make_unique<ExistingFileArg>();
  impl_->args.push_back(std::move(arg));
  return *impl_->args.back().existing;
}

OpenedFileArg& Application::OpenedFile(std::string name, std::string help) {
  Impl::Arg arg;
  arg.name = std::move(name);
  arg.help = std::move(help);
  arg.opened = std::make_unique<OpenedFileArg>();
  impl_->args.push_back(std::move(arg));
  return *impl_->args.back().opened;
}

std::optional<Exit> Application::Run(const std::string& program_path,
                                     const std::vector<std::string>& words,
                                     const Environment& env) {
  Impl& impl = *impl_;
  impl.Reset();
  ReadResult read = impl.Read(words);

  auto error = [&](const Status& s) {
    std::string program =
        program_path.empty() ? impl.name : BaseName(program_path);
    return Exit{1, "", program + ": error: " + s.message() + ", try --help\n"};
  };

  // Apply the words in command-line order, up to the first failure.
  bool given[kFlagCount] = {};
  bool completing = false;
  size_t applied_values = 0;
  Status failure;
  for (const Element& e : read.elements) {
    if (e.is_flag) {
      if (given[e.flag]) {
        failure = Status::InvalidArgument(std::string("flag '") +
                                          kFlags[e.flag].name +
                                          "' cannot be repeated");
        break;
      }
      given[e.flag] = true;
      if (e.flag == kCompletionBash && !e.negated) completing = true;
      continue;
    }
    failure = impl.ApplyValue(e, completing, read.elements);
    if (!failure.ok()) break;
    applied_values++;
  }

  if (completing) return Exit{0, CompletionCandidates(words), ""};

  bool help = false;
  for (const Element& e : read.elements) {
    if (!e.is_flag) continue;
    switch (e.flag) {
      case kHelpLong:
        return Exit{
            0, UsageText(impl.Model(), Width(env, env.stdout_terminal_columns)),
            ""};
      case kHelpMan:
        return Exit{0, ManPage(impl.Model()), ""};
      case kCompletionScriptBash:
        return Exit{0, BashCompletionScript(impl.name), ""};
      case kCompletionScriptZsh:
        return Exit{0, ZshCompletionScript(impl.name), ""};
      case kHelp:
        help = true;
        break;
      default:
        break;
    }
  }

  if (!read.error.ok()) return error(read.error);
  if (help) {
    return Exit{
        0, "",
        UsageText(impl.Model(), Width(env, env.stderr_terminal_columns))};
  }
  if (!failure.ok()) return error(failure);
  if (applied_values < impl.args.size()) {
    return error(Status::InvalidArgument("required argument '" +
                                         impl.args[applied_values].name +
                                         "' not provided"));
  }
  return std::nullopt;
}

void Application::Parse(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) words.emplace_back(argv[i]);
  std::optional<Exit> exit = Run(program, words, Environment::FromProcess());
  if (!exit) return;
  bool out_ok = std::fwrite(exit->out.data(), 1, exit->out.size(), stdout) ==
                    exit->out.size() &&
                std::fflush(stdout) == 0;
  int out_errno = errno;
  std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
  if (!out_ok) {
    // A manual page or script that did not reach its file is a failed run.
    std::string name = program.empty() ? impl_->name : BaseName(program);
    std::string line =
        name + ": error: " +
        ErrnoError("write", "standard output", out_errno).message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  std::exit(out_ok ? exit->status : 1);
}

}  // namespace vorn::cli
