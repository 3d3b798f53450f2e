// Runs the built programs as child processes and captures what they print.
#ifndef TESTS_PROGRAM_RUNNER_H_
#define TESTS_PROGRAM_RUNNER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The sanitizers map terabytes of shadow memory: a program built with one
// does not start under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_TEST_SANITIZED 1
#endif
#endif

namespace vorn::testing {

// Paths of the programs under test, set by the build.
std::string VornmakePath();
std::string VornmendPath();

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  // Working directory of the child; empty for the current one.
  std::string cwd;
  // Variables to set (or, with no value, to remove) in the child's
  // environment, which otherwise is this process's.
  std::map<std::string, std::optional<std::string>> env;
  // The child's argv[0]; empty for the program path itself.
  std::string argv0;
  // Optional command to wrap the program with (for example setpriv words).
  std::vector<std::string> prefix;
};

// Runs `program` with `args` and waits for it. Standard input is /dev/null;
// SIGINT, SIGTERM and SIGHUP have their default actions, whatever this
// process does with them.
RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A program started as RunProgram starts it, left running until Wait.
class RunningProgram {
 public:
  RunningProgram(const std::string& program,
                 const std::vector<std::string>& args,
                 const RunOptions& options = {});
  // Kills the program if it still runs, and waits for it.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // Collects the output until the program ends and returns it. After
  // `timeout_seconds` (when not negative) the program is killed, and the
  // test fails.
  RunResult Wait(int timeout_seconds = 60);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers; they fail the current test on error.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFile(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);

// Patch pieces written by hand: the 24-byte header for a new file of
// `size` bytes, and one 8-byte record integer (sign and magnitude).
std::vector<uint8_t> PatchHeader(uint64_t size);
void PutRecordInt(std::vector<uint8_t>* out, int64_t x);

// Deterministic test data (splitmix64).
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed);

// Removes the "YYYY/MM/DD HH:MM:SS " stamp at the start of every line that
// has one, so log output can be compared exactly; a line without a stamp is
// kept as it is, prefixed with "!" to make the difference show.
std::string StripLogStamps(const std::string& text);

}  // namespace vorn::testing

#endif  // TESTS_PROGRAM_RUNNER_H_
