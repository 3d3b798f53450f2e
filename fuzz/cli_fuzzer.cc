// The command-line parser on arbitrary word lists and argument files, in the
// configuration of either program. Every path the parser sees lies inside a
// private temporary directory: the words are rewritten so that they cannot
// leave it, since the parser creates the file of its opened argument. The
// directory is emptied after every input and removed at exit.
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

// A path the parser may use: inside the directory, one level deep. Slashes
// become underscores, so "." and ".." are the only ways out of a file name,
// and both name directories (which the parser must refuse).
std::string Confine(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  return Dir() + "/" + s;
}

// Words that the parser reads as paths are confined; flags, "--" and empty
// words stay as they are. After "--" every word is a value, so the caller
// says when that has happened (a guess for words inside argument files,
// which is safe: a confined flag is just an odd file name).
std::string ConfineWord(const std::string& word, bool values_only) {
  if (word.empty()) return word;
  if (!values_only && word[0] == '-') return word;
  if (!values_only && word[0] == '@') {
    return "@" + Confine(std::string_view(word).substr(1));
  }
  return Confine(word);
}

std::string ConfineLines(const std::string& contents) {
  std::string out;
  size_t pos = 0;
  while (pos <= contents.size()) {
    size_t end = contents.find('\n', pos);
    bool last = end == std::string::npos;
    if (last) end = contents.size();
    std::string line = contents.substr(pos, end - pos);
    if (!line.empty() && line[0] != '#') {
      bool cr = line.back() == '\r';
      if (cr) line.pop_back();
      line = ConfineWord(line, false);
      if (cr) line += '\r';
    }
    out += line;
    if (last) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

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
// existing files exist and are no directories, the opened one is open.
void CheckRunnable(Args& args) {
  for (const vorn::cli::ExistingFileArg* e : args.existing) {
    struct stat st;
    if (stat(e->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      Fail("an existing-file argument that is missing or a directory");
    }
  }
  if (args.opened->Take() == nullptr) Fail("the opened argument is not open");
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
  bool values_only = false;
  for (size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    if (!p.empty() && p[0] == vorn::fuzz::kCliFileMark) {
      size_t nl = p.find('\n');
      std::string name = p.substr(1, nl == std::string::npos ? nl : nl - 1);
      std::string contents = nl == std::string::npos ? "" : p.substr(nl + 1);
      std::string path = Confine(name);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        std::string lines = ConfineLines(contents);
        if (write(fd, lines.data(), lines.size()) < 0) Fail("write");
        close(fd);
      }
      continue;
    }
    words.push_back(ConfineWord(p, values_only));
    if (p == "--") values_only = true;
  }

  bool mend = mode & vorn::fuzz::kCliMend;
  const std::string program = mend ? "vornmend" : "vornmake";
  {
    vorn::cli::Application app(program, mend ? "Applies." : "Generates.");
    Args args = Configure(app, mend);
    std::optional<vorn::cli::Exit> exit =
        app.Run("/usr/bin/" + program, words, env);
    if (!exit) {
      CheckRunnable(args);
    } else {
      if (exit->status == 0) {
        if (!exit->err.empty() && !exit->out.empty()) Fail("help on both streams");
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
  EmptyDir();
  return 0;
}
