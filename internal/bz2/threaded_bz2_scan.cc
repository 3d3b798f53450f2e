// Scanning: reading the source ahead in chunks and finding where each block
// starts (a block magic, or the end-of-stream magic, at any bit offset).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/threaded_bz2_state.h"

namespace vorn::bz2 {

using threaded::kPiece;

namespace {

// Bytes of the previous chunk kept in front of the next for the scan.
constexpr size_t kOverlap = 32;

// What is left of the process's address space under its limit (RLIMIT_AS),
// SIZE_MAX for no limit or none that can be told.
size_t AddressSpaceLeft() {
  rlimit r;
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  size_t pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return SIZE_MAX;
  const bool read = std::fscanf(f, "%zu", &pages) == 1;
  std::fclose(f);
  if (!read) return SIZE_MAX;
  const size_t used = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return r.rlim_cur > used ? static_cast<size_t>(r.rlim_cur - used) : 0;
}

}  // namespace

size_t ThreadedBz2Reader::MaxBlockBytes() const {
  // libbz2 packs a block of 100000 * digit bytes into about as many or
  // fewer; a longer stretch is left to the serial decoder.
  return static_cast<size_t>(digit_) * 125000 + 4096;
}

size_t ThreadedBz2Reader::MinBudget() const {
  return StateCost() + 6 * MaxBlockBytes() + 4 * kPiece + 4 * kChunk;
}

uint8_t ThreadedBz2Reader::ByteAt(uint64_t offset) const {
  // Chunks hold at most kChunk bytes; only the last may be short... or any,
  // for a source that delivers less: search.
  size_t lo = 0, hi = chunks_.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (chunks_[mid]->begin <= offset)
      lo = mid;
    else
      hi = mid;
  }
  const Chunk& c = *chunks_[lo];
  return c.data[offset - c.begin];
}

uint64_t ThreadedBz2Reader::BitsAt(uint64_t bit, int n) const {
  uint8_t bytes[9];
  const int count = static_cast<int>(((bit & 7) + n + 7) / 8);
  for (int i = 0; i < count; i++) bytes[i] = ByteAt((bit >> 3) + i);
  return bz2::BitsAt(bytes, bit & 7, n);
}

void ThreadedBz2Reader::GiveBackChunk() {
  std::lock_guard lock(mu_);
  used_ -= kChunk;
  Notify();
}

bool ThreadedBz2Reader::ReadChunk() {
  // Everything it takes is taken before the source is read: bytes read
  // are never dropped for want of memory.
  std::unique_ptr<Chunk> c;
  try {
    if (AllocationFails()) throw std::bad_alloc();
    c = std::make_unique<Chunk>();
    c->data.reset(new uint8_t[kChunk]);
    scan_buf_.reserve((started_ ? kOverlap : scan_buf_.size()) + kChunk);
    chunks_.emplace_back();  // its place, filled below
  } catch (const std::bad_alloc&) {
    GiveBackChunk();
    Break();
    return false;
  }
  if (unlocked_) unlocked_();
  size_t got = 0;
  Status s = source_.Read(std::span<uint8_t>(c->data.get(), kChunk), &got);
  if (s == ErrEOF) {
    source_ended_ = true;
    reading_ = false;
    c->eof = true;
  } else if (s) {
    // The bytes that came with an error are not used: Bz2Reader drops them.
    source_error_ = s;
    reading_ = false;
    chunks_.pop_back();
    GiveBackChunk();
    return true;
  }
  c->size = got;
  c->begin = read_bytes_;
  read_bytes_ += got;
  // The scan sees the end of the previous chunk and this one in one piece.
  if (started_ && scan_buf_.size() > kOverlap) {
    scan_base_ += scan_buf_.size() - kOverlap;
    scan_buf_.erase(scan_buf_.begin(), scan_buf_.end() - kOverlap);
  }
  scan_buf_.insert(scan_buf_.end(), c->data.get(), c->data.get() + got);
  chunks_.back() = std::move(c);
  return true;
}

void ThreadedBz2Reader::Scan() {
  const uint64_t avail = read_bytes_ * 8;
  if (!started_) {
    // The stream header, and the first block right behind it.
    if (read_bytes_ < 10 && reading_) return;
    const uint8_t* p = scan_buf_.data();
    if (read_bytes_ < 10 || p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' ||
        p[3] < '1' || p[3] > '9' || MagicAt(p, 32) != 1) {
      broken_ = true;
      reading_ = false;
      return;
    }
    digit_ = p[3] - '0';
    budget_ = std::max(budget_, MinBudget());
    // Under a limit on the address space the parallel work keeps to what
    // is left of it, less the decoders' stacks and what the serial decoder
    // takes should it take over (its state, its input, and room for the
    // lead-in's compressor and the allocator's rounding); with too little
    // for that, the serial decoder takes it all, as on one thread.
    if (const size_t left = AddressSpaceLeft(); left != SIZE_MAX) {
      const size_t reserve = static_cast<size_t>(max_threads_) * kStack +
                             StateCost() + kChunk + (size_t{1} << 20);
      if (left < reserve + MinBudget()) {
        Break();
        return;
      }
      std::lock_guard lock(mu_);
      room_ = left - reserve;
    }
    started_ = true;
    last_start_ = 32;
    check_from_ = 33;
    pair_ = 4;
  }
  const bool final = !reading_;
  const uint8_t* buf = scan_buf_.data();
  const uint64_t base = scan_base_;
  const uint64_t end = base + scan_buf_.size();
  // A magic that starts at bit 8 * j + r holds bytes j + 1 to j + 5 whole,
  // so a pair at an even k among them is looked up; it can belong to magics
  // from bit 8 * (k - 4) to 8 * k + 7, each checked whole once 80 bits (the
  // magic and the checksum after it) have come.
  for (uint64_t k = pair_; !eos_found_ && !too_long_ && !broken_; k += 2) {
    if (final ? k + 1 >= end : k + 12 > end) break;
    pair_ = k + 2;
    if (!MayHoldMagic(buf[k - base], buf[k + 1 - base])) continue;
    for (uint64_t bit = std::max(check_from_, 8 * (k - 4));
         bit <= 8 * k + 7 && bit + 80 <= avail && !eos_found_ && !too_long_ &&
         !broken_;
         bit++) {
      PlantBefore(bit);
      int m = MagicAt(buf, bit - 8 * base);
      if (m != 0) AddStart(bit, m == 2);
      check_from_ = bit + 1;
    }
  }
  if (!eos_found_ && !too_long_ && !broken_) {
    // Every start below 8 * (pair_ - 4) has been looked at.
    const uint64_t done = 8 * (pair_ - 4);
    PlantBefore(done);
    if (done > last_start_ + 8 * MaxBlockBytes()) {
      too_long_ = true;
      reading_ = false;
    }
  }
}

void ThreadedBz2Reader::PlantBefore(uint64_t bit) {
  while (false_next_ < false_starts_.size() &&
         false_starts_[false_next_] < bit) {
    uint64_t at = false_starts_[false_next_++];
    if (at > last_start_ && at + 80 <= read_bytes_ * 8 && !eos_found_ &&
        !too_long_ && !broken_) {
      AddStart(at, false);
    }
  }
}

void ThreadedBz2Reader::AddStart(uint64_t bit, bool end_of_stream) {
  // A block's magic and checksum take 80 bits: a magic inside them starts
  // nothing.
  if (bit < last_start_ + 80) return;
  if (bit - last_start_ > 8 * MaxBlockBytes()) {
    too_long_ = true;
    reading_ = false;
    return;
  }
  // Made and placed before anything changes: should that fail, the scan
  // stops where it is and the serial decoder starts at this block.
  try {
    if (AllocationFails()) throw std::bad_alloc();
    auto b = std::make_unique<Block>();
    b->begin = last_start_;
    b->end = bit;
    b->crc = static_cast<uint32_t>(BitsAt(last_start_ + 48, 32));
    b->last = end_of_stream;
    if (end_of_stream) {
      b->stored_combined = static_cast<uint32_t>(BitsAt(bit + 48, 32));
    }
    std::lock_guard lock(mu_);
    blocks_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    Break();
    return;
  }
  if (end_of_stream) {
    eos_found_ = true;
    reading_ = false;
  }
  last_start_ = bit;
}

}  // namespace vorn::bz2
