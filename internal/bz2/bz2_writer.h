// A bzip2 compressor as a byte-stream writer.
#ifndef INTERNAL_BZ2_BZ2_WRITER_H_
#define INTERNAL_BZ2_BZ2_WRITER_H_

#include <bzlib.h>

#include <memory>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::bz2 {

// What a bzip2 stream with no block consists of, as the writers write it for
// an empty input: the end-of-stream magic 0x177245385090, a combined
// checksum of 0, zero bits to the byte boundary.
inline constexpr uint8_t kEmptyStream[10] = {0x17, 0x72, 0x45, 0x38, 0x50,
                                             0x90, 0x00, 0x00, 0x00, 0x00};

// The error for a libbz2 compressor return code.
Status CompressError(int code);

// Compresses everything written into one bzip2 stream on `sink`, with block
// size `level` (x 100,000 bytes) and the default work factor. Compressed bytes
// reach the sink when a block is full and at Close, which writes the last
// block and the end of the stream. An empty input gives only the 10-byte
// end-of-stream trailer (no stream header). The first failed write to the sink
// is remembered: later writes are refused with it and Close reports it.
class Bz2Writer : public Writer {
 public:
  static constexpr int kDefaultLevel = 6;

  // REQUIRES: `sink` outlives this writer.
  explicit Bz2Writer(Writer& sink, int level = kDefaultLevel);
  ~Bz2Writer() override;
  Bz2Writer(const Bz2Writer&) = delete;
  Bz2Writer& operator=(const Bz2Writer&) = delete;

  Status Write(std::span<const uint8_t> src, size_t* n) override;

  // Finishes the stream. Returns the first error of the writer's life.
  Status Close();

 private:
  // Runs the compressor with `action` until it has taken all input (BZ_RUN)
  // or ended the stream (BZ_FINISH), handing output to the sink.
  Status Pump(int action);

  Writer& sink_;
  int level_;
  bz_stream strm_;
  bool started_ = false;
  bool closed_ = false;
  Status error_;
  std::unique_ptr<uint8_t[]> out_;
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_BZ2_WRITER_H_
