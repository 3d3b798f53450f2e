// The limits read from the process and its files, and the budget they make.
#include "bsdiff/memory_budget.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The address space the C library reserves for an arena beyond the main one.
constexpr uint64_t kArena = uint64_t{64} << 20;
// A thread's stack where the C library tells none (its default where
// RLIMIT_STACK sets none).
constexpr uint64_t kDefaultStack = uint64_t{2} << 20;
// The guard page below each thread's stack.
constexpr uint64_t kGuard = 4096;
// Limits from here on mean none: cgroup v1 writes "no limit" as the largest
// multiple of the page size below 2^63.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

uint64_t soft_limit(int resource) {
  struct rlimit r;
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
    return memory_unlimited;
  }
  return static_cast<uint64_t>(r.rlim_cur);
}

// The whole of a small file, or "" when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 1 << 20) {
    text.append(buf, n);
  }
  std::fclose(f);
  return text;
}

// A limit file's value: a decimal count of bytes, or "max"; anything else,
// or a file that is missing, is no limit.
uint64_t limit_file(const std::string& path) {
  const std::string text = read_small_file(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return memory_unlimited;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || (*end != '\n' && *end != '\0')) return memory_unlimited;
  return v >= kNoLimitFrom ? memory_unlimited : static_cast<uint64_t>(v);
}

uint64_t min_of(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The tightest limit of the group at `group` (a path from the hierarchy's
// root, "/" for the root itself) and of those above it, in the file `name`
// of each group's folder under `mount`.
uint64_t group_limit(const std::string& mount, std::string group,
                     const char* name) {
  uint64_t limit = memory_unlimited;
  while (!group.empty() && group.back() == '/') group.pop_back();
  for (;;) {
    limit = min_of(limit, limit_file(mount + group + "/" + name));
    const size_t slash = group.rfind('/');
    if (group.empty() || slash == std::string::npos) break;
    group.resize(slash);
  }
  return limit;
}

// The limit of the process's control groups, v2 and v1 alike, as
// /proc/self/cgroup names them ("ID:CONTROLLERS:PATH" lines; v2's is
// "0::PATH").
uint64_t cgroup_limit(const std::string& root) {
  const std::string lines = read_small_file(root + "/proc/self/cgroup");
  uint64_t limit = memory_unlimited;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(':');
    const size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      limit = min_of(limit,
                     group_limit(root + "/sys/fs/cgroup", path, "memory.max"));
      continue;
    }
    // v1: the memory controller, alone or among others in its hierarchy.
    const std::string list = "," + controllers + ",";
    if (list.find(",memory,") == std::string::npos) continue;
    limit = min_of(limit, group_limit(root + "/sys/fs/cgroup/memory", path,
                                      "memory.limit_in_bytes"));
  }
  return limit;
}

// MemTotal + SwapTotal from /proc/meminfo (in kB there).
uint64_t ram_and_swap(const std::string& root) {
  const std::string text = read_small_file(root + "/proc/meminfo");
  uint64_t total = 0;
  bool found = false;
  for (const char* key : {"MemTotal:", "SwapTotal:"}) {
    const size_t at = text.find(key);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) continue;
    const unsigned long long kb =
        std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
    total += static_cast<uint64_t>(kb) * 1024;
    found |= std::strcmp(key, "MemTotal:") == 0 && kb > 0;
  }
  return found ? total : memory_unlimited;
}

}  // namespace

void memory_limits_read(const char* root, struct memory_limits* limits) {
  const std::string r = root != nullptr ? root : "";
  limits->address_space = soft_limit(RLIMIT_AS);
  limits->data = soft_limit(RLIMIT_DATA);
  // The stack the next thread gets: RLIMIT_STACK as the process started, or
  // what it set since.
  limits->thread_stack = kDefaultStack;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) {
      limits->thread_stack = size;
    }
    pthread_attr_destroy(&attr);
  }
  limits->arenas = memory_unlimited;
  limits->cgroup = cgroup_limit(r);
  limits->ram_and_swap = ram_and_swap(r);
}

uint64_t memory_reserve_data(const struct memory_limits* limits, int threads) {
  const uint64_t t = threads > 1 ? static_cast<uint64_t>(threads) : 1;
  return t * (limits->thread_stack + kGuard);
}

uint64_t memory_reserve(const struct memory_limits* limits, int threads) {
  const uint64_t t = threads > 1 ? static_cast<uint64_t>(threads) : 1;
  return memory_reserve_data(limits, threads) +
         min_of(t - 1, limits->arenas) * kArena;
}

uint64_t memory_budget(const struct memory_limits* limits, int threads) {
  uint64_t budget = min_of(limits->cgroup, limits->ram_and_swap);
  const uint64_t reserves[2] = {memory_reserve(limits, threads),
                                memory_reserve_data(limits, threads)};
  const uint64_t rlimits[2] = {limits->address_space, limits->data};
  for (int i = 0; i < 2; i++) {
    if (rlimits[i] == memory_unlimited) continue;
    budget =
        min_of(budget, rlimits[i] > reserves[i] ? rlimits[i] - reserves[i] : 0);
  }
  return budget;
}
