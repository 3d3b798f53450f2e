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
  bool failed = false;
  while (length > 0) {
    const int64_t smallsize = length < kMaxWrite ? length : kMaxWrite;
    const int32_t writeresult =
        stream->write(stream, p, static_cast<int32_t>(smallsize));
    if (writeresult == -1) return -1;
    failed |= writeresult != 0;
    length -= smallsize;
    p += smallsize;
  }
  return failed ? 1 : 0;
}
