// How much memory a run may take: fixed for a given machine and its limits,
// never taken from the load of the moment, so that the same pair of files
// on the same machine always gets the same patch.
//
// The budget is the smallest of
//   - the soft RLIMIT_AS and RLIMIT_DATA, less what the run's thread stacks
//     take of them (each a mapping of the default stack size and a guard
//     page, written to, so counted by both), and of RLIMIT_AS also the
//     allocator arenas its threads may make: the C library maps 64 MiB of
//     address space for each, kept to the end of the process, in the first
//     allocation of each thread, until there are eight per processor or a
//     program caps them (M_ARENA_MAX);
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
  uint64_t thread_stack;   // a new thread's stack: the C library's default
  uint64_t cgroup;         // the tightest control group's limit
  uint64_t ram_and_swap;   // MemTotal + SwapTotal
  // The allocator arenas besides the main one that the run's threads may
  // make: memory_unlimited for one each (the C library's way), or what a
  // program that caps them allows (0 under M_ARENA_MAX 1).
  uint64_t arenas;
};

// Reads the limits of the calling process: its resource limits, the stack
// size its next thread gets (RLIMIT_STACK as the process started, 2 MiB if
// none, or what it set since), and the files /proc/self/cgroup,
// /proc/meminfo and those of /sys/fs/cgroup under `root` ("" for the
// system's own, a folder of made-up files for tests). `arenas` is left
// memory_unlimited: the C library tells no cap.
void memory_limits_read(const char* root, struct memory_limits* limits);

// What a run of `threads` threads (the caller's and every other one the run
// starts) takes of RLIMIT_AS besides the blocks it allocates: a stack each,
// and an arena for each thread but the caller's, as far as `arenas` allows.
uint64_t memory_reserve(const struct memory_limits* limits, int threads);

// What it takes of RLIMIT_DATA: the stacks (an arena's address space counts
// only as far as its blocks, which the run's own figures hold).
uint64_t memory_reserve_data(const struct memory_limits* limits, int threads);

// The budget of a run of `threads` threads under `limits` (0 where a
// reserve alone passes its limit).
uint64_t memory_budget(const struct memory_limits* limits, int threads);

#endif  // BSDIFF_MEMORY_BUDGET_H_
