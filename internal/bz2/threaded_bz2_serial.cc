// The serial decoder's take-over: from the first block not handed out, a
// Bz2Reader over the bytes kept and the rest of the source, behind a lead-in
// that leaves it where a Bz2Reader over the whole stream would stand.
#include <algorithm>
#include <cstring>
#include <new>

#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/threaded_bz2_state.h"

namespace vorn::bz2 {

Status ThreadedBz2Reader::Replay::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (!lead_in_.empty()) {
    size_t take = std::min(dst.size(), lead_in_.size() - lead_pos_);
    std::memcpy(dst.data(), lead_in_.data() + lead_pos_, take);
    lead_pos_ += take;
    if (lead_pos_ == lead_in_.size()) lead_in_.clear();
    *n = take;
    return Status();
  }
  if (!chunks_.empty()) {
    Chunk& c = *chunks_.front();
    size_t take = std::min(dst.size(), c.size - offset_);
    if (take > 0) std::memcpy(dst.data(), c.data.get() + offset_, take);
    offset_ += take;
    *n = take;
    if (offset_ < c.size) return Status();
    bool eof = c.eof;
    chunks_.pop_front();
    offset_ = 0;
    return eof ? ErrEOF : Status();
  }
  if (error_) return error_;
  if (ended_) return ErrEOF;
  return source_.Read(dst, n);
}

void ThreadedBz2Reader::GoSerial() {
  StopThreads();
  // From the first block not handed out; from the stream's first byte when
  // none was.
  uint64_t from = 0;
  if (started_ && blocks_out_ > 0) {
    std::lock_guard lock(mu_);
    from = blocks_.empty() ? last_start_ : blocks_.front()->begin;
  }
  {
    std::lock_guard lock(mu_);
    blocks_.clear();
    used_ = chunks_.size() * kChunk;
  }
  std::vector<uint8_t> lead_in;
  size_t skip = 0;
  uint64_t start = 0;
  if (from > 0) {
    const int phase = static_cast<int>(from & 7);
    bool made = false;
    try {
      made = MakeLeadIn(digit_, combined_, phase, &lead_in, &skip);
    } catch (const std::bad_alloc&) {
    }
    if (!made) {
      serial_error_ = Status::OutOfMemory("bzip2: out of memory");
      return;
    }
    start = from / 8;
    if (phase > 0) {
      // The byte the block starts in: the lead-in's last bits, then the
      // block's first ones.
      lead_in.back() |= static_cast<uint8_t>(ByteAt(start) & (0xff >> phase));
      start++;
    }
    while (chunks_.size() > 1 &&
           chunks_.front()->begin + chunks_.front()->size <= start) {
      chunks_.pop_front();
    }
  }
  const size_t offset =
      chunks_.empty() ? 0 : static_cast<size_t>(start - chunks_.front()->begin);
  serial_from_ = static_cast<int64_t>(from);
  replay_ =
      std::make_unique<Replay>(source_, std::move(lead_in), std::move(chunks_),
                               offset, source_ended_, source_error_);
  chunks_.clear();
  serial_ = std::make_unique<Bz2Reader>(*replay_);
  // The lead-in's own bytes are not the stream's.
  std::vector<uint8_t> scratch(skip);
  size_t seen = 0;
  while (seen < skip) {
    size_t m = 0;
    Status s = serial_->Read(std::span(scratch.data() + seen, skip - seen), &m);
    seen += m;
    if (s) break;
  }
}

}  // namespace vorn::bz2
