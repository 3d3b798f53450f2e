// The command-line parser on arbitrary word lists and argument files, in the
// configuration of either program. The parser creates the file of its opened
// argument, so it runs inside a private temporary directory, on words and
// argument files without slashes: no path can leave that directory. The
// directory is emptied after every input and removed at exit. A crash inside
// the parser leaves the current directory there: give libFuzzer an absolute
// -artifact_prefix (fuzz/run.sh does).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "internal/cli/cli.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "cli_fuzzer: %s\n", what);
  std::abort();
}

std::string& Dir() {
  static std::string dir;
  return dir;
}

void EmptyDir() {
  DIR* d = opendir(Dir().c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) unlink((Dir() + "/" + name).c_str());
}

void RemoveDir() {
  EmptyDir();
  rmdir(Dir().c_str());
}

// The words and the argument files hold no slash: every path the parser
// sees is then a name in the current directory, which is the private one
// while the parser runs, or "." or "..", which name directories (the parser
// refuses those without creating anything).
std::string NoSlashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  return s;
}

// The directory the process started in, restored after every input.
int start_dir = -1;

struct Args {
  std::vector<vorn::cli::ExistingFileArg*> existing;
  vorn::cli::OpenedFileArg* opened = nullptr;
};

Args Configure(vorn::cli::Application& app, bool mend) {
  Args a;
  a.existing.push_back(&app.ExistingFile("old", "The old file."));
  if (mend) {
    a.opened = &app.OpenedFile("new", "Where the new file will be written to.");
    a.existing.push_back(&app.ExistingFile("patch", "The patch file."));
  } else {
    a.existing.push_back(&app.ExistingFile("new", "The new file."));
    a.opened = &app.OpenedFile("patch", "Where to output the patch file.");
  }
  return a;
}

// When the parser lets the program run, every argument has its value: the
// existing files exist and are no directories, the opened one is open or
// else names one of the existing files.
void CheckRunnable(Args& args) {
  struct stat out;
  bool out_exists = stat(args.opened->path().c_str(), &out) == 0;
  bool input_named = false;
  for (const vorn::cli::ExistingFileArg* e : args.existing) {
    struct stat st;
    if (stat(e->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      Fail("an existing-file argument that is missing or a directory");
    }
    if (out_exists && st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
      input_named = true;
    }
  }
  // (A missing output that the parser created may be named as vornmend's
  // patch after it: then it is open and an input.)
  if (args.opened->names_input()) {
    if (!input_named) Fail("the opened argument names no input, yet unopened");
  } else if (args.opened->Take() == nullptr) {
    Fail("the opened argument is not open");
  }
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vorn-cli-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("cannot make a temporary directory");
  Dir() = tmpl;
  start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir < 0) Fail("cannot open the current directory");
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  uint8_t mode = data[0];
  std::vector<std::string> pieces(1);
  for (size_t i = 2; i < size; i++) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  if (pieces.size() > 200) return -1;

  vorn::cli::Environment env;
  if (mode & vorn::fuzz::kCliColumns) env.columns = pieces[0];
  if (mode & vorn::fuzz::kCliStderrTerminal) {
    env.stderr_terminal_columns = static_cast<int8_t>(data[1]);
  }
  if (mode & vorn::fuzz::kCliStdoutTerminal) {
    env.stdout_terminal_columns = data[1];
  }

  std::vector<std::string> words;
  for (size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    if (!p.empty() && p[0] == vorn::fuzz::kCliFileMark) {
      size_t nl = p.find('\n');
      std::string name = p.substr(1, nl == std::string::npos ? nl : nl - 1);
      std::string contents = nl == std::string::npos ? "" : p.substr(nl + 1);
      std::string path = Dir() + "/" + NoSlashes(name);
      int fd =
          open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        contents = NoSlashes(contents);
        if (write(fd, contents.data(), contents.size()) < 0) Fail("write");
        close(fd);
      }
      continue;
    }
    words.push_back(NoSlashes(p));
  }

  bool mend = mode & vorn::fuzz::kCliMend;
  const std::string program = mend ? "vornmend" : "vornmake";
  if (chdir(Dir().c_str()) != 0) Fail("cannot enter the temporary directory");
  {
    vorn::cli::Application app(program, mend ? "Applies." : "Generates.");
    Args args = Configure(app, mend);
    std::optional<vorn::cli::Exit> exit =
        app.Run("/usr/bin/" + program, words, env);
    if (!exit) {
      CheckRunnable(args);
    } else {
      if (exit->status == 0) {
        if (!exit->err.empty() && !exit->out.empty())
          Fail("help on both streams");
      } else if (exit->status == 1) {
        if (!exit->out.empty()) Fail("an error printed to standard output");
        if (exit->err.rfind(program + ": error: ", 0) != 0 ||
            !EndsWith(exit->err, ", try --help\n")) {
          Fail("an error line of the wrong shape");
        }
      } else {
        Fail("an exit status other than 0 and 1");
      }
    }
  }
  if (fchdir(start_dir) != 0) Fail("cannot return to the starting directory");
  EmptyDir();
  return 0;
}
