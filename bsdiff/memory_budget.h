// How much memory a run may take: fixed for a given machine and its limits,
// never taken from the load of the moment, so that the same pair of files
// on the same machine always gets the same patch.
//
// The budget is the smallest of
//   - the soft RLIMIT_AS and RLIMIT_DATA, less what the run's thread stacks
//     and one allocator arena take of them (the C library reserves 64 MiB
//     of address space for each arena; further threads share the arenas
//     there are once the address space runs short), but at most a
//     sixteenth of the limit (under a tight one, threads that get no stack
//     do not start and the run goes on with fewer);
//   - the memory limit of the process's control group and of every group
//     above it (memory.max, or memory.limit_in_bytes under cgroup v1), not
//     what they use;
//   - MemTotal + SwapTotal of /proc/meminfo.
// A limit that cannot be read counts as no limit. Plain C-style code like
// the rest of the engine.
#ifndef BSDIFF_MEMORY_BUDGET_H_
#define BSDIFF_MEMORY_BUDGET_H_

#include <cstdint>

// No limit.
constexpr uint64_t memory_unlimited = UINT64_MAX;

// The limits a budget is made of, in bytes; memory_unlimited where there is
// none.
struct memory_limits {
  uint64_t address_space;  // RLIMIT_AS
  uint64_t data;           // RLIMIT_DATA
  uint64_t thread_stack;   // a thread's stack: RLIMIT_STACK, 2 MiB if none
  uint64_t cgroup;         // the tightest control group's limit
  uint64_t ram_and_swap;   // MemTotal + SwapTotal
};

// Reads the limits of the calling process: its resource limits, and the
// files /proc/self/cgroup, /proc/meminfo and those of /sys/fs/cgroup under
// `root` ("" for the system's own, a folder of made-up files for tests).
void memory_limits_read(const char* root, struct memory_limits* limits);

// The address space a run of `threads` threads (the caller's and any other
// one the run starts) leaves for the rest: the stacks, and one arena.
uint64_t memory_reserve(const struct memory_limits* limits, int threads);

// The budget of a run of `threads` threads under `limits`.
uint64_t memory_budget(const struct memory_limits* limits, int threads);

#endif  // BSDIFF_MEMORY_BUDGET_H_
