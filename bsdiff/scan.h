// The scan: walks the new bytes against the sorted old ones, decides where
// each record ends and writes it.
#ifndef BSDIFF_SCAN_H_
#define BSDIFF_SCAN_H_

#include <cstdint>

#include "bsdiff/index40.h"
#include "bsdiff/stream.h"

// Everything one run of the scan works on.
struct bsdiff_request {
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* new_bytes;
  int64_t newsize;
  struct bsdiff_stream* stream;
  // The suffix array, of entries of `entry_bytes` bytes: 4 (int32_t), 5
  // (index40) or 8 (int64_t). bsdiff_internal may replace it by one of
  // 64-bit entries; bsdiff gives back whatever it holds at the end.
  void* I;
  int entry_bytes;
  // Where each record's add bytes are formed, `buffer_bytes` of them at a
  // time (diff_buffer_bytes).
  uint8_t* buffer;
  int64_t buffer_bytes;
  // How many threads may search, and whether the caller set that number.
  int threads;
  bool threads_asked;
  // Bytes compared per byte the scan moves before the lcp index is built,
  // or kNever.
  int64_t index_ratio;
  // Searches the filter of old strings could have spared before it is
  // built, or kNever: while workers search ahead of the scan, and
  // while it searches alone.
  int64_t grams_after;
  int64_t grams_after_alone;
  // Whether a search at a run of zero new bytes may be answered without a
  // probe where search_zeros() (search.h) can.
  bool zero_runs;
  // As bsdiff_options.progress, or null.
  int32_t (*progress)(void* opaque, int32_t stage, int64_t done, int64_t total);
  void* progress_opaque;
};

// Reports how far the run is, where the caller asked; true when it asked to
// stop.
inline bool report_progress(const struct bsdiff_request& req, int32_t stage,
                            int64_t done, int64_t total) {
  return req.progress != nullptr &&
         req.progress(req.progress_opaque, stage, done, total) != 0;
}

// The add bytes of a record are formed and written this many at a time: a
// buffer that stays in the cache, and whose size does not grow with the new
// file.
constexpr int64_t kDiffBufferBytes = int64_t{256} << 10;

// The buffer a run over `newsize` new bytes takes for its add bytes: at most
// newsize + 1 bytes.
inline int64_t diff_buffer_bytes(int64_t newsize) {
  return newsize < kDiffBufferBytes ? newsize + 1 : kDiffBufferBytes;
}

// Scans the new bytes against the old ones, whose suffix array is `I`, and
// writes the records through req.stream, each as soon as it is decided: a
// record closes where a match beats the current alignment by more than 8
// bytes, after the alignment is extended forwards and the match backwards as
// far as they pay. Takes the searches' table, ring, lcp index and filter
// through the stream as bsdiff() describes and gives each back before it
// returns. Reports its progress every kScanReportEvery positions or so.
// Returns 0, or -1 when a write failed or the caller stopped the run.
// REQUIRES: req.buffer holds req.buffer_bytes >= 1 bytes; `I` is the suffix
// array of req.old, of 32-bit entries only when oldsize < 2^31.
template <typename Index>
int32_t write_records(const struct bsdiff_request& req, const Index* I);

#endif  // BSDIFF_SCAN_H_
