// The command-line parser shared by both programs: an application with
// required positional file arguments and the built-in help, manual-page and
// completion flags, with argument files named by "@".
#ifndef INTERNAL_CLI_CLI_H_
#define INTERNAL_CLI_CLI_H_

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/status.h"

namespace vorn::cli {

// A positional argument whose value must name an existing file that is not a
// directory. The value is the path as typed.
class ExistingFileArg {
 public:
  const std::string& path() const { return path_; }

 private:
  friend class Application;
  std::string path_;
};

// A positional argument that the parser opens for writing
// (File::OpenForOverwrite) when it applies the value. Once --completion-bash
// has been applied the value is not opened: that run only prints completion
// candidates, and pressing the completion key must not create files.
//
// A value that names the same regular file (device and inode, through any
// spelling, hard link or symlink) as the value of an existing-file argument
// anywhere on the command line names an input of the run. It is not opened:
// a running program cannot be opened for writing, and the program is to
// replace the input only once its run has succeeded (ReplacementFile). The
// parser then checks only that the file may be written, and reports the
// failure as the open would.
class OpenedFileArg {
 public:
  // The open file; empty until parsing has applied the value, after it has
  // been taken, and when the value names an input.
  std::unique_ptr<File> Take() { return std::move(file_); }
  const std::string& path() const { return path_; }
  // Whether the applied value names an input, and was therefore not opened.
  bool names_input() const { return names_input_; }

 private:
  friend class Application;
  std::string path_;
  std::unique_ptr<File> file_;
  bool names_input_ = false;
};

// What the environment tells the parser, gathered by Parse; tests give their
// own.
struct Environment {
  // The value of COLUMNS, when set.
  std::optional<std::string> columns;
  // Columns of the terminal on standard error and on standard output, when
  // that stream is a terminal.
  std::optional<int> stderr_terminal_columns;
  std::optional<int> stdout_terminal_columns;

  // Reads COLUMNS and the terminals of this process.
  static Environment FromProcess();
};

// The outcome of parsing when the program is not to start its work.
struct Exit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class Application {
 public:
  Application(std::string name, std::string help);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Declare the positional arguments in command-line order. The references
  // stay valid for the life of the application.
  ExistingFileArg& ExistingFile(std::string name, std::string help);
  OpenedFileArg& OpenedFile(std::string name, std::string help);

  // Parses the words after the program name (argv[1..]). Returns when the
  // program is to run, with every argument applied. Otherwise prints what the
  // parser has to say (help, manual page, completion, or the error line) and
  // ends the process with its status.
  void Parse(int argc, char** argv);

  // The core of Parse without printing or exiting: `program_path` is argv[0],
  // `words` the rest. Returns nothing when the program is to run.
  std::optional<Exit> Run(const std::string& program_path,
                          const std::vector<std::string>& words,
                          const Environment& env);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::cli

#endif  // INTERNAL_CLI_CLI_H_
