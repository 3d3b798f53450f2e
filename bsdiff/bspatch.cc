#include "bsdiff/bspatch.h"

#include <algorithm>

#include "bsdiff/record.h"

namespace {

// The largest count one read call can carry.
constexpr int64_t kMaxRead = INT32_MAX;

// Reads one section of `length` bytes into `dst`. A section that does not fit
// a 32-bit count goes in several calls; an empty one is still one call, so
// every record costs its stream the same sequence of calls.
int32_t read_section(struct bspatch_stream* stream, uint8_t* dst,
                     int64_t length) {
  do {
    int64_t chunk = std::min(length, kMaxRead);
    if (stream->read(stream, dst, static_cast<int32_t>(chunk)) != 0) return -1;
    dst += chunk;
    length -= chunk;
  } while (length > 0);
  return 0;
}

}  // namespace

int32_t bspatch(const uint8_t* old, int64_t oldsize, uint8_t* new_bytes,
                int64_t newsize, struct bspatch_stream* stream) {
  if (newsize <= 0) return 0;
  uint8_t buf[8];
  int64_t ctrl[3];
  // The old cursor may wander anywhere, so it lives in unsigned arithmetic
  // and wraps instead of overflowing.
  uint64_t oldpos = 0;
  int64_t newpos = 0;
  while (newpos < newsize) {
    for (int i = 0; i < 3; i++) {
      if (stream->read(stream, buf, 8) != 0) return -1;
      ctrl[i] = offtin(buf);
    }

    if (ctrl[0] < 0 || ctrl[0] > newsize - newpos) return -1;
    if (read_section(stream, new_bytes + newpos, ctrl[0]) != 0) return -1;

    // Add the old bytes under the section; positions outside the old file
    // leave the add byte as it is. The section cannot wrap back into the old
    // file, so the overlap is one contiguous range.
    __int128 start = static_cast<int64_t>(oldpos);
    __int128 lo = std::max<__int128>(start, 0);
    __int128 hi = std::min<__int128>(start + ctrl[0], oldsize);
    if (lo < hi) {
      uint8_t* dst = new_bytes + newpos + static_cast<int64_t>(lo - start);
      const uint8_t* src = old + static_cast<int64_t>(lo);
      int64_t n = static_cast<int64_t>(hi - lo);
      for (int64_t i = 0; i < n; i++) dst[i] += src[i];
    }
    newpos += ctrl[0];
    oldpos += static_cast<uint64_t>(ctrl[0]);

    if (ctrl[1] < 0 || ctrl[1] > newsize - newpos) return -1;
    if (read_section(stream, new_bytes + newpos, ctrl[1]) != 0) return -1;
    newpos += ctrl[1];
    oldpos += static_cast<uint64_t>(ctrl[2]);
  }
  return 0;
}
