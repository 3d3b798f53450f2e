// A bzip2 decompressor as a byte-stream reader.
#ifndef INTERNAL_BZ2_BZ2_READER_H_
#define INTERNAL_BZ2_BZ2_READER_H_

#include <bzlib.h>

#include <memory>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::bz2 {

// Decompresses one bzip2 stream (any block size) read from `source`.
// Building it reads nothing; the source is read only when bytes are asked
// for, at most kChunk bytes ahead of what the decompressor needs. The end of
// the stream is ErrEOF; whatever follows it in the source is ignored.
// Errors: a source that is not bzip2, damaged data, a source that ends
// before the stream does, or the source's own read error. Errors stick.
class Bz2Reader : public Reader {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  // REQUIRES: `source` outlives this reader.
  explicit Bz2Reader(Reader& source);
  ~Bz2Reader() override;
  Bz2Reader(const Bz2Reader&) = delete;
  Bz2Reader& operator=(const Bz2Reader&) = delete;

  Status Read(std::span<uint8_t> dst, size_t* n) override;

 private:
  Reader& source_;
  bz_stream strm_;
  bool started_ = false;
  bool finished_ = false;
  bool source_done_ = false;
  Status error_;
  std::unique_ptr<uint8_t[]> in_;
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_BZ2_READER_H_
