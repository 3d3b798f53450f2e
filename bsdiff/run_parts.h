// Work cut into parts that run side by side, one thread each.
#ifndef BSDIFF_RUN_PARTS_H_
#define BSDIFF_RUN_PARTS_H_

#include <cstdint>
#include <system_error>
#include <thread>

// At most this many parts run at once.
constexpr int kMaxParts = 64;

// Runs part(0) to part(parts - 1), each on a thread of its own, part 0 on
// the caller's, and returns once all are done. A part whose thread cannot
// be started runs on the caller's. REQUIRES: 1 <= parts <= kMaxParts.
template <typename Part>
void RunParts(int parts, const Part& part) {
  std::thread threads[kMaxParts];
  int started = 0;
  for (int t = 1; t < parts; t++) {
    try {
      threads[started] = std::thread(part, t);
      started++;
    } catch (const std::system_error&) {
      part(t);
    }
  }
  part(0);
  for (int i = 0; i < started; i++) threads[i].join();
}

// How a long piece of work reports to its caller: `report(opaque)` on the
// caller's thread (part 0) now and then; a non-zero answer stops the work.
struct build_report {
  int32_t (*report)(void* opaque);
  void* opaque;
};

// Whether `r` (null for none) asks to stop.
inline bool report_stops(const struct build_report* r) {
  return r != nullptr && r->report(r->opaque) != 0;
}

// The start of part t of `parts` equal parts of [0, n).
inline int64_t PartStart(int64_t n, int t, int parts) { return n * t / parts; }

#endif  // BSDIFF_RUN_PARTS_H_
