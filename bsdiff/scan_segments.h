// The scan on two to six threads: the new file cut into segments, each
// scanned on a thread of its own from a guessed start, and the scans joined
// where they come to stand alike (scan_loop.h, scan_state). The records are
// those of one scan from the start of the new file, whatever the threads.
#ifndef BSDIFF_SCAN_SEGMENTS_H_
#define BSDIFF_SCAN_SEGMENTS_H_

#include <cstdint>

#include "bsdiff/scan.h"

// The most threads the scan runs in segments on; from one more, workers
// search ahead of a single scan instead (lookahead.h). The figures behind
// it are in doc/engine.md.
constexpr int kMaxSegmentThreads = 6;

// The length of the segments, for a new file of `newsize` bytes scanned on
// `threads` threads; shorter when the caller set the number of threads, so
// that tests reach the segments on small files.
inline int64_t scan_segment_bytes(int64_t newsize, int threads,
                                  bool threads_asked) {
  const int64_t least = threads_asked ? 1024 : int64_t{256} << 10;
  const int64_t most = int64_t{1} << 20;
  const int64_t want = newsize / (16 * static_cast<int64_t>(threads));
  const int64_t bytes = want < least ? least : want > most ? most : want;
  // A power of two from 1024 to 4096, then whole multiples of 4096, so
  // that a checkpoint falls on every segment's first byte.
  if (bytes >= 4096) return bytes & ~int64_t{4095};
  return bytes >= 2048 ? 2048 : 1024;
}

// The logs of the segments' scans, taken once through the stream: two
// segments ahead per thread, one more for each thread's own and one spare.
inline int64_t scan_segment_logs(int threads) {
  return 2 * threads + threads + 1;
}

// Whether write_records scans a new file of `newsize` bytes in segments,
// on `threads` threads: on two to kMaxSegmentThreads, and a new file of at
// least four segments.
inline bool scan_in_segments(int64_t newsize, int threads, bool threads_asked) {
  return threads >= 2 && threads <= kMaxSegmentThreads &&
         newsize >= 4 * scan_segment_bytes(newsize, threads, threads_asked);
}
inline bool scan_in_segments(const struct bsdiff_request& req) {
  return scan_in_segments(req.newsize, req.threads, req.threads_asked);
}

// What the scan in segments takes through the stream, on the caller's
// thread before the scan, beside the first scan's memo and tables: the
// segments, their logs and the memos of the other threads. In place of the
// ring, which it never opens.
uint64_t scan_segments_bytes(int64_t newsize, int threads, bool threads_asked);

// As write_records, in segments; the records go out on the caller's thread
// only, in order. Returns 1, with nothing written and nothing held, when the
// stream has no room for the segments' logs: write_records then scans alone.
template <typename Index>
int32_t write_records_in_segments(const struct bsdiff_request& req,
                                  const Index* I);

#endif  // BSDIFF_SCAN_SEGMENTS_H_
