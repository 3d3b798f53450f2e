/*
 * Runs child processes with their output captured, and supplies the files, patch bytes and log
 * filter that tests compare with. A RunningProgram forks in its constructor, keeps the child's pid
 * and the read ends of two pipes, and returns the output from Wait, which also reaps the child and
 * sets pid_ to -1. That value marks an object with nothing left to signal or wait for, whether the
 * start failed or Wait is done. ADD_FAILURE fails the test without stopping it, so callers go on
 * with default results.
 */
#include "tests/program_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace vorn::testing {

std::string VornmakePath() { return VORNMAKE_PATH; }
std::string VornmendPath() { return VORNMEND_PATH; }

RunningProgram::RunningProgram(const std::string& program,
                               const std::vector<std::string>& args,
                               const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors, and those of other running children, out of the new
  // program. The copies that dup2 puts on 1 and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }

  std::vector<std::string> words = options.prefix;
  size_t program_index = words.size();
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string argv0 = options.argv0;
  // With a prefix, argv[0] is the wrapper's own name, so argv0 applies only without one, where
  // program_index is 0.
  if (!argv0.empty() && options.prefix.empty())
    argv[program_index] = argv0.data();

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // A test runner started in the background may ignore these, and the
    // child would inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    // execv does no PATH search, so the program or wrapper must be given as a path; a relative one
    // resolves against the new cwd.
    execv(options.prefix.empty() ? program.c_str() : argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and Wait would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  pid_ = pid;
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void RunningProgram::Signal(int sig) {
  // kill with -1 would signal every process this user may signal, so a finished object must not
  // reach it.
  if (pid_ > 0) kill(pid_, sig);
}

RunResult RunningProgram::Wait(int timeout_seconds) {
  RunResult result;
  if (pid_ <= 0) return result;
  struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Both pipes are drained together, since a child blocked on one full pipe would never close the
  // other. The loop ends when both are at end of file, not when the child exits.
  while (open_count > 0) {
    int wait_ms = -1;
    if (timeout_seconds >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Recomputed each turn, so steady output does not extend the deadline. Clamped at 0 because
      // poll takes a negative wait as no limit.
      wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      ADD_FAILURE() << "the program still runs after " << timeout_seconds
                    << " s; killed";
      kill(pid_, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; i++) {
      // POLLHUP can arrive with data still in the pipe, so reading goes on until read returns 0;
      // poll then skips the entry because its fd is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  return RunningProgram(program, args, options).Wait(-1);
}

TempDir::TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> PatchHeader(uint64_t size) {
  std::string magic = "QUORLEN/BSDIFF43";
  std::vector<uint8_t> h(magic.begin(), magic.end());
  // Big-endian: 100000 is 0x0186A0 and gives 00 00 00 00 00 01 86 A0.
  for (int i = 7; i >= 0; i--) {
    h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
  return h;
}

void PutRecordInt(std::vector<uint8_t>* out, int64_t x) {
  // Unsigned negation also holds for INT64_MIN. The magnitude goes out low byte first, with the
  // sign in the top bit of the last byte: -2 becomes 02 00 00 00 00 00 00 80.
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++) {
    out->push_back(static_cast<uint8_t>(mag >> (8 * i)));
  }
  if (x < 0) out->back() |= 0x80;
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return out;
}

std::string StripLogStamps(const std::string& text) {
  // "YYYY/MM/DD HH:MM:SS ": digits everywhere but at these offsets.
  auto stamped = [](const std::string& line) {
    static const char kShape[] = "0000/00/00 00:00:00 ";
    if (line.size() < sizeof kShape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kShape; i++) {
      bool ok = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9'
                                 : line[i] == kShape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // "0000/00/00 00:00:00 x" becomes "x" and a bare "x" becomes "!x". getline drops the newline,
    // so one is added back, also to a last line that had none.
    out += stamped(line) ? line.substr(20) + "\n" : "!" + line + "\n";
  }
  return out;
}

}  // namespace vorn::testing
