// The writing of record bytes through the stream.
#include "bsdiff/stream.h"

#include <cstdint>

namespace {

// The largest count one write call can carry.
constexpr int64_t kMaxWrite = INT32_MAX;

}  // namespace

int64_t writedata(struct bsdiff_stream* stream, const void* buffer,
                  int64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  int64_t result = 0;
  bool failed = false;
  while (length > 0) {
    const int64_t smallsize = length < kMaxWrite ? length : kMaxWrite;
    const int32_t writeresult =
        stream->write(stream, p, static_cast<int32_t>(smallsize));
    if (writeresult == -1) return -1;
    failed |= writeresult != 0;
    result += writeresult;
    length -= smallsize;
    p += smallsize;
  }
  // Results of several chunks could cancel out; a failure must still show.
  if (failed && result == 0) return 1;
  return result;
}
