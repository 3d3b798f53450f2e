#include "bsdiff/memory_budget.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A folder of made-up /proc and /sys files.
class FakeRoot {
 public:
  FakeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "budget-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~FakeRoot() { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    const fs::path p = root_ + path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  memory_limits Read() const {
    memory_limits limits;
    memory_limits_read(root_.c_str(), &limits);
    return limits;
  }

 private:
  std::string root_;
};

const char kMeminfo[] =
    "MemTotal:       24000000 kB\n"
    "MemFree:         1000000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:              0 kB\n";

// Each row: the files of a machine, and the limit of its groups.
TEST(MemoryBudgetTest, ReadsTheTightestGroupAndTheMachine) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t cgroup;
    uint64_t ram_and_swap;
  };
  const uint64_t ram = (24000000ull + 2000000ull) * 1024;
  const Case cases[] = {
      {"nothing readable", {}, memory_unlimited, memory_unlimited},
      {"v2 without a limit",
       {{"/proc/self/cgroup", "0::/user.slice/run.scope\n"},
        {"/sys/fs/cgroup/user.slice/run.scope/memory.max", "max\n"},
        {"/proc/meminfo", kMeminfo}},
       memory_unlimited,
       ram},
      {"v2, the group's own limit and usage ignored",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/a/b/memory.current", "1000\n"},
        {"/proc/meminfo", kMeminfo}},
       kGiB,
       ram},
      {"v2, a parent's limit tighter",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "4294967296\n"},
        {"/sys/fs/cgroup/a/memory.max", "2147483648\n"}},
       2 * kGiB,
       memory_unlimited},
      {"v2 at the root of a namespace",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "536870912\n"}},
       512 * kMiB,
       memory_unlimited},
      {"v1 among other controllers, no limit written as a huge count",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/x\n3:memory:/docker/c1\n"},
        {"/sys/fs/cgroup/memory/docker/c1/memory.limit_in_bytes",
         "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/docker/memory.limit_in_bytes", "3221225472\n"}},
       3 * kGiB,
       memory_unlimited},
      {"v1 memory beside another controller, v2 line too",
       {{"/proc/self/cgroup", "5:memory,hugetlb:/g\n0::/h\n"},
        {"/sys/fs/cgroup/memory/g/memory.limit_in_bytes", "8589934592\n"},
        {"/sys/fs/cgroup/h/memory.max", "6442450944\n"}},
       6 * kGiB,
       memory_unlimited},
      {"a limit file that is no number",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/memory.max", "12x\n"},
        {"/proc/meminfo", "MemTotal: 1000 kB\n"}},
       memory_unlimited,
       1000 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    for (const auto& [path, text] : c.files) root.Write(path, text);
    const memory_limits limits = root.Read();
    EXPECT_EQ(limits.cgroup, c.cgroup);
    EXPECT_EQ(limits.ram_and_swap, c.ram_and_swap);
  }
}

// The smallest limit wins; the resource limits lose the stacks of the
// run's threads (each with its guard page), and the address space also an
// arena for each thread but the caller's, as far as their cap allows.
TEST(MemoryBudgetTest, TakesTheSmallestLimit) {
  const uint64_t u = memory_unlimited;
  struct Case {
    memory_limits limits;
    int threads;
    uint64_t budget;
  };
  const uint64_t arena = 64 * kMiB;
  const uint64_t guard = 4096;
  const Case cases[] = {
      {{u, u, 8 * kMiB, u, u, u}, 4, u},
      {{u, u, 8 * kMiB, u, 24 * kGiB, u}, 4, 24 * kGiB},
      {{u, u, 8 * kMiB, 2 * kGiB, 24 * kGiB, u}, 4, 2 * kGiB},
      {{4 * kGiB, u, 8 * kMiB, u, 24 * kGiB, u},
       4,
       4 * kGiB - 4 * (8 * kMiB + guard) - 3 * arena},
      {{4 * kGiB, u, 8 * kMiB, u, 24 * kGiB, u},
       1,
       4 * kGiB - 8 * kMiB - guard},
      // Arenas take address space only where they are written to, which
      // the run's figures hold.
      {{u, 4 * kGiB, 2 * kMiB, 8 * kGiB, u, u},
       16,
       4 * kGiB - 16 * (2 * kMiB + guard)},
      {{8 * kGiB, 4 * kGiB, 2 * kMiB, u, u, u}, 0, 4 * kGiB - 2 * kMiB - guard},
      {{256 * kMiB, u, 8 * kMiB, u, u, u},
       2,
       256 * kMiB - 2 * (8 * kMiB + guard) - arena},
      // A program that holds its threads to the main arena and to small
      // stacks.
      {{256 * kMiB, u, kMiB, u, u, 0}, 24, 256 * kMiB - 24 * (kMiB + guard)},
      {{256 * kMiB, u, kMiB, u, u, 2},
       24,
       256 * kMiB - 24 * (kMiB + guard) - 2 * arena},
      // The reserve alone passes the limit.
      {{64 * kMiB, u, 8 * kMiB, u, u, u}, 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_budget(&c.limits, c.threads), c.budget)
        << c.limits.address_space << " " << c.limits.data << " " << c.threads;
  }
}

// The resource limits are the process's own: set in a child, they are what
// the child reads, whatever the files say.
TEST(MemoryBudgetTest, ReadsTheResourceLimitsOfTheProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit as = {3 * kGiB, RLIM_INFINITY};
    struct rlimit data = {5 * kGiB, RLIM_INFINITY};
    // A thread's stack is the default the C library gives the next one.
    pthread_attr_t attr;
    if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_DATA, &data) != 0 ||
        pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, 4 * kMiB) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
      _exit(2);
    }
    memory_limits limits;
    memory_limits_read("/nonexistent-root", &limits);
    const bool ok =
        limits.address_space == 3 * kGiB && limits.data == 5 * kGiB &&
        limits.thread_stack == 4 * kMiB && limits.cgroup == memory_unlimited &&
        limits.ram_and_swap == memory_unlimited &&
        limits.arenas == memory_unlimited &&
        memory_budget(&limits, 3) ==
            3 * kGiB - 3 * (4 * kMiB + 4096) - 2 * 64 * kMiB;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
