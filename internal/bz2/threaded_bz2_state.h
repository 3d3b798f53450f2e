// What the steps of ThreadedBz2Reader share: the chunks of compressed bytes
// it keeps, the blocks it found in them, and what the serial decoder reads.
// Its scanning (threaded_bz2_scan.cc), decoding (threaded_bz2_decode.cc),
// hand-out (threaded_bz2_reader.cc) and the serial decoder's take-over
// (threaded_bz2_serial.cc) are one step a file.
#ifndef INTERNAL_BZ2_THREADED_BZ2_STATE_H_
#define INTERNAL_BZ2_THREADED_BZ2_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "internal/bz2/threaded_bz2_reader.h"

namespace vorn::bz2 {

namespace threaded {

// Decoded bytes are kept in pieces of this size.
inline constexpr size_t kPiece = size_t{1} << 20;

enum class State { kWaiting, kQueued, kRunning, kDone, kFailed };

}  // namespace threaded

struct ThreadedBz2Reader::Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  uint64_t begin = 0;  // offset in the source
  bool eof = false;    // the call that delivered it reported the end
};

struct ThreadedBz2Reader::Block {
  uint64_t begin = 0;            // bit of its magic
  uint64_t end = 0;              // bit of the next magic
  uint32_t crc = 0;              // as stored after its magic
  bool last = false;             // the next magic ends the stream
  uint32_t stored_combined = 0;  // after the end magic, when last

  threaded::State state = threaded::State::kWaiting;
  std::atomic<bool> cancel{false};
  size_t cost = 0;  // budget taken while queued or running
  // The chunk bytes that hold the block, from byte begin / 8 on; set when
  // it is queued (the chunks stay while the block is not decoded).
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  // What libbz2 reads, and the lead-in in front: made on the caller's
  // thread when the block is queued, so that the decoder threads allocate
  // nothing (each would get an allocator arena of its own, 64 MiB of
  // address space).
  Input input;
  const LeadIn* lead = nullptr;
  std::vector<Piece> pieces;
  size_t held = 0;       // budget the pieces take, once decoded
  size_t size = 0;       // decoded bytes
  size_t out = 0;        // handed out
  bool counted = false;  // in combined_
};

// What the serial decoder reads: a made-up lead-in, then the bytes the
// source delivered from the block it starts at on, in the calls that
// delivered them, then the source itself.
class ThreadedBz2Reader::Replay : public Reader {
 public:
  Replay(Reader& source, std::vector<uint8_t> lead_in,
         std::deque<std::unique_ptr<Chunk>> chunks, size_t first_offset,
         bool ended, Status error)
      : source_(source),
        lead_in_(std::move(lead_in)),
        chunks_(std::move(chunks)),
        offset_(first_offset),
        ended_(ended),
        error_(std::move(error)) {}

  Status Read(std::span<uint8_t> dst, size_t* n) override;

 private:
  Reader& source_;
  std::vector<uint8_t> lead_in_;
  size_t lead_pos_ = 0;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  size_t offset_;
  bool ended_;
  Status error_;
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_THREADED_BZ2_STATE_H_
