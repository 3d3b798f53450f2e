#include "internal/bz2/threaded_bz2_reader.h"

#include <bzlib.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "internal/bz2/bz2_blocks.h"

namespace vorn::bz2 {

namespace {

// Decoded bytes are kept in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;
// Bytes of the previous chunk kept in front of the next for the scan.
constexpr size_t kOverlap = 32;

enum class State { kWaiting, kQueued, kRunning, kDone, kFailed };

// The decoders' states and the decoded pieces are mapped and unmapped
// whole: freed memory goes back to the system at once instead of staying
// in the heaps of the threads that took it, so what the process holds is
// what the budget counts.
void* Map(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

constexpr size_t kPage = 4096;

void* MapForLibbz2(void*, int items, int size) {
  const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size) + 16;
  auto* p = static_cast<uint8_t*>(Map(n));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + 16;
}

void UnmapForLibbz2(void*, void* block) {
  auto* p = static_cast<uint8_t*>(block) - 16;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  munmap(p, n);
}

}  // namespace

ThreadedBz2Reader::Piece& ThreadedBz2Reader::Piece::operator=(
    Piece&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
  }
  return *this;
}

void ThreadedBz2Reader::Piece::Trim(size_t keep) {
  if (data_ != nullptr && keep < size_) {
    munmap(data_ + keep, size_ - keep);
    size_ = keep;
  }
}

void ThreadedBz2Reader::Piece::reset() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
}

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

  State state = State::kWaiting;
  std::atomic<bool> cancel{false};
  size_t cost = 0;  // budget taken while queued or running
  // The chunk bytes that hold the block, from byte begin / 8 on; set when
  // it is queued (the chunks stay while the block is not decoded).
  std::vector<std::pair<const uint8_t*, size_t>> spans;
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

  Status Read(std::span<uint8_t> dst, size_t* n) override {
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

 private:
  Reader& source_;
  std::vector<uint8_t> lead_in_;
  size_t lead_pos_ = 0;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  size_t offset_;
  bool ended_;
  Status error_;
};

int ThreadedBz2Reader::DefaultThreads() {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = CPU_COUNT(&set);
  } else {
    cpus = static_cast<int>(std::thread::hardware_concurrency());
  }
  if (cpus <= 1) return 0;
  return std::min(cpus, kMaxThreads);
}

ThreadedBz2Reader::ThreadedBz2Reader(Reader& source, Options options)
    : source_(source),
      threads_wanted_(
          std::min(options.threads < 0 ? DefaultThreads() : options.threads,
                   kMaxThreads)),
      budget_(options.budget),
      false_starts_(std::move(options.false_starts)) {
  std::sort(false_starts_.begin(), false_starts_.end());
}

ThreadedBz2Reader::~ThreadedBz2Reader() { StopThreads(); }

size_t ThreadedBz2Reader::peak_memory() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t ThreadedBz2Reader::evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

size_t ThreadedBz2Reader::StateCost() const {
  // libbz2's decoder: four bytes per symbol of the block, and its tables.
  return static_cast<size_t>(digit_) * 400000 + (size_t{80} << 10);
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

void ThreadedBz2Reader::Notify() {
  events_++;
  work_.notify_all();
  done_.notify_all();
}

Status ThreadedBz2Reader::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  try {
    return ReadSome(dst, n);
  } catch (const std::bad_alloc&) {
    // Only the small allocations of this thread get here (the large ones
    // fall back to the serial decoder), and the source may be part read.
    StopThreads();
    serial_.reset();
    serial_error_ = Status::OutOfMemory("bzip2: out of memory");
    *n = 0;
    return serial_error_;
  }
}

Status ThreadedBz2Reader::ReadSome(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (threads_wanted_ < 1 && serial_ == nullptr) {
    replay_ = std::make_unique<Replay>(source_, std::vector<uint8_t>(),
                                       std::deque<std::unique_ptr<Chunk>>(), 0,
                                       false, Status());
    serial_ = std::make_unique<Bz2Reader>(*replay_);
    serial_from_ = 0;
  }
  if (serial_error_) return serial_error_;
  if (serial_ != nullptr) return serial_->Read(dst, n);
  if (dst.empty()) return Status();
  if (finished_) return ErrEOF;

  size_t got = 0;
  while (got < dst.size()) {
    if (serial_error_) {
      if (got == 0) return serial_error_;
      break;
    }
    if (serial_ != nullptr) {
      size_t m = 0;
      Status s = serial_->Read(dst.subspan(got), &m);
      got += m;
      if (s && got == 0) return s;
      break;  // it fills dst unless it ends or fails, and then says so next
    }
    // The block being handed out stays put until it is done with: only this
    // thread takes blocks off the front, and no thread touches a decoded
    // one at the front.
    Block* head = current_;
    uint64_t seen = 0;
    if (head == nullptr) {
      std::lock_guard lock(mu_);
      seen = events_;
      if (!blocks_.empty() && (blocks_.front()->state == State::kDone ||
                               blocks_.front()->state == State::kFailed)) {
        head = blocks_.front().get();
      }
    }
    if (head != nullptr && head->state == State::kFailed) {
      GoSerial();
      continue;
    }
    if (head != nullptr) {
      if (!head->counted) {
        // The last block's bytes go out only once the combined checksum
        // holds; else the serial decoder hands them out and fails as
        // Bz2Reader does.
        uint32_t c = CombineCrc(combined_, head->crc);
        if (head->last && c != head->stored_combined) {
          GoSerial();
          continue;
        }
        combined_ = c;
        head->counted = true;
      }
      size_t freed = 0;  // budget given back
      while (got < dst.size() && head->out < head->size) {
        size_t piece = head->out / kPiece;
        size_t at = head->out % kPiece;
        size_t take =
            std::min({dst.size() - got, kPiece - at, head->size - head->out});
        std::memcpy(dst.data() + got, head->pieces[piece].get() + at, take);
        got += take;
        head->out += take;
        if (head->out % kPiece == 0 || head->out == head->size) {
          head->pieces[piece].reset();
          const size_t bytes = std::min(kPiece, head->held);
          head->held -= bytes;
          freed += bytes;
        }
      }
      current_ = head;
      const bool whole = head->out == head->size;
      const bool last = head->last;
      if (whole) current_ = nullptr;
      if (freed > 0 || whole) {
        std::lock_guard lock(mu_);
        used_ -= freed;
        if (whole) blocks_.pop_front();
        Notify();
      }
      if (whole) {
        blocks_out_++;
        if (last) {
          finished_ = true;
          StopThreads();
          if (got == 0) return ErrEOF;
          break;
        }
        DropKeptChunks();
        Pump();
      }
      continue;
    }
    // Nothing to hand out yet: read on and queue work, or wait for it.
    if (Pump()) continue;
    std::unique_lock lock(mu_);
    bool busy = false, waiting = false;
    for (const auto& b : blocks_) {
      if (b->state == State::kQueued || b->state == State::kRunning) {
        busy = true;
      } else if (b->state == State::kWaiting) {
        waiting = true;
      }
    }
    if (!busy && waiting && idle_ > 0) {
      // A thread became free after Pump looked: queue again.
      continue;
    }
    if (!busy && events_ != seen) {
      // A thread finished a block since the head was looked at, maybe the
      // head itself: look again before giving up on the threads.
      continue;
    }
    if (!busy) {
      lock.unlock();
      GoSerial();
      continue;
    }
    done_.wait(lock, [&] { return events_ != seen; });
  }
  *n = got;
  return Status();
}

bool ThreadedBz2Reader::Pump() {
  bool changed = false;
  for (;;) {
    size_t waiting = 0;
    bool fits;
    {
      std::lock_guard lock(mu_);
      for (const auto& b : blocks_) {
        if (b->state == State::kWaiting || b->state == State::kQueued) {
          waiting++;
        }
      }
      // Room for one more chunk, and still for the first block to be
      // decoded whatever the others hold.
      // The header comes first, whatever the budget.
      fits = !started_ ||
             used_ + kChunk + StateCost() + 2 * MaxBlockBytes() + 2 * kPiece <=
                 budget_;
    }
    if (!reading_ || !fits || waiting >= static_cast<size_t>(threads_wanted_)) {
      break;
    }
    if (!ReadChunk()) break;
    changed = true;
    Scan();
  }
  std::unique_lock lock(mu_);
  if (blocks_out_ == 0 && blocks_.size() == 1 && blocks_.front()->last &&
      blocks_.front()->state == State::kWaiting) {
    // A stream of one block: no thread would help, the serial decoder
    // takes it from the start.
    broken_ = true;
    return false;
  }
  if (Queue(lock)) changed = true;
  return changed;
}

size_t ThreadedBz2Reader::MaxBlockBytes() const {
  // libbz2 packs a block of 100000 * digit bytes into about as many or
  // fewer; a longer stretch is left to the serial decoder.
  return static_cast<size_t>(digit_) * 125000 + 4096;
}

size_t ThreadedBz2Reader::MinBudget() const {
  return StateCost() + 6 * MaxBlockBytes() + 4 * kPiece + 4 * kChunk;
}

bool ThreadedBz2Reader::ReadChunk() {
  auto c = std::unique_ptr<Chunk>(new (std::nothrow) Chunk);
  if (c != nullptr) c->data.reset(new (std::nothrow) uint8_t[kChunk]);
  if (c == nullptr || c->data == nullptr) {
    broken_ = true;
    reading_ = false;
    return false;
  }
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
  chunks_.push_back(std::move(c));
  std::lock_guard lock(mu_);
  used_ += kChunk;
  peak_ = std::max(peak_, used_);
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
  for (uint64_t k = pair_; !eos_found_ && !too_long_; k += 2) {
    if (final ? k + 1 >= end : k + 12 > end) break;
    pair_ = k + 2;
    if (!MayHoldMagic(buf[k - base], buf[k + 1 - base])) continue;
    for (uint64_t bit = std::max(check_from_, 8 * (k - 4));
         bit <= 8 * k + 7 && bit + 80 <= avail && !eos_found_ && !too_long_;
         bit++) {
      PlantBefore(bit);
      int m = MagicAt(buf, bit - 8 * base);
      if (m != 0) AddStart(bit, m == 2);
      check_from_ = bit + 1;
    }
  }
  if (!eos_found_ && !too_long_) {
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
        !too_long_) {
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
  auto b = std::make_unique<Block>();
  b->begin = last_start_;
  b->end = bit;
  b->crc = static_cast<uint32_t>(BitsAt(last_start_ + 48, 32));
  b->last = end_of_stream;
  if (end_of_stream) {
    b->stored_combined = static_cast<uint32_t>(BitsAt(bit + 48, 32));
    eos_found_ = true;
    reading_ = false;
  }
  last_start_ = bit;
  std::lock_guard lock(mu_);
  blocks_.push_back(std::move(b));
}

bool ThreadedBz2Reader::Queue(std::unique_lock<std::mutex>& lock) {
  bool changed = false;
  size_t queued = 0;
  for (const auto& b : blocks_) {
    if (b->state == State::kQueued) queued++;
  }
  for (auto& bp : blocks_) {
    Block* b = bp.get();
    if (b->state != State::kWaiting) continue;
    const bool head = b == blocks_.front().get();
    const uint64_t first = b->begin / 8;
    const uint64_t last = (b->end + 7) / 8;
    // The decoder; it reads the block where it is.
    const size_t cost = StateCost();
    const size_t limit = head ? budget_ : budget_ - 2 * kPiece;
    if (used_ + cost > limit) break;
    if (queued >= static_cast<size_t>(idle_)) {
      if (static_cast<int>(threads_.size()) >= threads_wanted_ || broken_) {
        break;
      }
      lock.unlock();
      StartThread();
      lock.lock();
      // The threads may have taken queued blocks meanwhile.
      queued = 0;
      for (const auto& q : blocks_) {
        if (q->state == State::kQueued) queued++;
      }
      if (queued >= static_cast<size_t>(idle_)) break;
    }
    b->spans.clear();
    for (uint64_t at = first; at < last;) {
      // chunks_ belongs to this thread; the blocks' spans point into it.
      size_t lo = 0, hi = chunks_.size();
      while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (chunks_[mid]->begin <= at)
          lo = mid;
        else
          hi = mid;
      }
      const Chunk& c = *chunks_[lo];
      size_t take = std::min<uint64_t>(c.begin + c.size - at, last - at);
      b->spans.emplace_back(c.data.get() + (at - c.begin), take);
      at += take;
    }
    b->cost = cost;
    used_ += cost;
    peak_ = std::max(peak_, used_);
    b->state = State::kQueued;
    queued++;
    changed = true;
    work_.notify_all();
  }
  return changed;
}

void ThreadedBz2Reader::StartThread() {
  try {
    std::lock_guard lock(mu_);
    threads_.emplace_back(&ThreadedBz2Reader::Run, this);
    idle_++;
  } catch (const std::system_error&) {
    if (threads_.empty()) broken_ = true;
  }
}

void ThreadedBz2Reader::DropKeptChunks() {
  // Kept: from the first block not handed out on, for the serial decoder.
  uint64_t keep_from = last_start_ / 8;
  {
    std::lock_guard lock(mu_);
    if (!blocks_.empty()) keep_from = blocks_.front()->begin / 8;
  }
  size_t dropped = 0;
  while (chunks_.size() > 1 && chunks_[1]->begin <= keep_from) {
    chunks_.pop_front();
    dropped++;
  }
  if (dropped > 0) {
    std::lock_guard lock(mu_);
    used_ -= dropped * kChunk;
    Notify();
  }
}

void ThreadedBz2Reader::StopThreads() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopping_ = true;
    Notify();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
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

void ThreadedBz2Reader::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Block* b = nullptr;
    work_.wait(lock, [&] {
      if (stop_) return true;
      for (auto& bp : blocks_) {
        if (bp->state == State::kQueued) {
          b = bp.get();
          return true;
        }
      }
      return false;
    });
    if (stop_) return;
    b->state = State::kRunning;
    idle_--;
    Decode(b, lock);
    idle_++;
    Notify();
  }
}

bool ThreadedBz2Reader::GetPiece(Block* b, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stop_ || b->cancel.load(std::memory_order_relaxed)) return false;
    const bool head = blocks_.front().get() == b;
    const size_t limit = head ? budget_ : budget_ - 2 * kPiece;
    if (used_ + kPiece <= limit) {
      used_ += kPiece;
      peak_ = std::max(peak_, used_);
      return true;
    }
    if (head) {
      Eviction e = Evict(b);
      if (e == Eviction::kNone) return false;
      if (e == Eviction::kFreed) continue;
    }
    work_.wait(lock);
  }
}

ThreadedBz2Reader::Eviction ThreadedBz2Reader::Evict(Block* head) {
  // The newest block that holds memory gives it back and is decoded again
  // later; one being decoded is asked to stop and does so soon.
  bool pending = false;
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    Block* v = it->get();
    if (v == head) break;
    if (v->state == State::kDone || v->state == State::kQueued) {
      used_ -= v->cost + v->held;
      v->cost = 0;
      v->held = 0;
      v->pieces.clear();
      v->size = 0;
      v->state = State::kWaiting;
      evictions_++;
      Notify();
      return Eviction::kFreed;
    }
    if (v->state == State::kRunning) {
      if (!v->cancel) {
        v->cancel = true;
        evictions_++;
        work_.notify_all();
        return Eviction::kPending;
      }
      pending = true;
    }
  }
  return pending ? Eviction::kPending : Eviction::kNone;
}

const ThreadedBz2Reader::LeadIn* ThreadedBz2Reader::LeadInFor(int phase) {
  std::lock_guard lock(lead_in_mu_);
  LeadIn& l = lead_ins_[phase];
  if (!l.made) {
    if (!MakeLeadIn(digit_, 0, phase, &l.bytes, &l.decoded)) return nullptr;
    l.crc = 0;
    l.made = true;
  }
  return &l;
}

void ThreadedBz2Reader::Decode(Block* b, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  bool ok = false;
  std::vector<Piece> pieces;
  size_t size = 0;
  size_t taken = 0;  // pieces accounted for
  try {
    // The block decoded in place: libbz2 reads its bytes straight from the
    // chunks, behind a lead-in (a stream header and a block of its own that
    // ends at the bit offset where this one starts) and before a tail
    // (this block's last bits, the end magic and the combined checksum of
    // the two blocks). The lead-in block's bytes are not kept.
    const int phase = static_cast<int>(b->begin & 7);
    const LeadIn* lead = LeadInFor(phase);
    if (lead == nullptr) throw std::bad_alloc();
    std::vector<std::pair<const uint8_t*, size_t>> input;
    std::vector<uint8_t> head = lead->bytes;
    const uint8_t* first = b->spans.front().first;
    uint64_t skip_bytes = 0;  // of the block's bytes, in the lead-in
    if (phase > 0) {
      head.back() |= static_cast<uint8_t>(*first & (0xff >> phase));
      skip_bytes = 1;
    }
    input.emplace_back(head.data(), head.size());
    // The block's whole bytes after the first, up to the one its end is in.
    uint64_t whole = b->end / 8 - (b->begin / 8 + skip_bytes);
    for (auto [p, len] : b->spans) {
      if (skip_bytes > 0) {
        p += skip_bytes;
        len -= skip_bytes;
        skip_bytes = 0;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(len, whole));
      if (take > 0) input.emplace_back(p, take);
      whole -= take;
    }
    uint8_t tail[16] = {};
    BitAppender out(tail, 0);
    if (const int rest = static_cast<int>(b->end & 7); rest > 0) {
      const auto& [p, len] = b->spans.back();
      out.Put(p[len - 1] >> (8 - rest), rest);
    }
    out.Put(kEndMagic, 48);
    out.Put(CombineCrc(lead->crc, b->crc), 32);
    input.emplace_back(tail, out.bytes());

    bz_stream strm;
    std::memset(&strm, 0, sizeof strm);
    strm.bzalloc = MapForLibbz2;
    strm.bzfree = UnmapForLibbz2;
    if (BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK) {
      size_t next = 0;  // input piece
      std::vector<uint8_t> discard(lead->decoded);
      size_t discarded = 0;
      for (;;) {
        if (strm.avail_in == 0 && next < input.size()) {
          strm.next_in = const_cast<char*>(
              reinterpret_cast<const char*>(input[next].first));
          strm.avail_in = static_cast<unsigned>(input[next].second);
          next++;
        }
        size_t at = 0;
        if (discarded < discard.size()) {
          strm.next_out = reinterpret_cast<char*>(discard.data() + discarded);
          strm.avail_out = static_cast<unsigned>(discard.size() - discarded);
        } else {
          if (size == pieces.size() * kPiece) {
            lock.lock();
            bool got = GetPiece(b, lock);
            lock.unlock();
            if (!got) break;
            taken++;
            auto* p = static_cast<uint8_t*>(Map(kPiece));
            if (p == nullptr) break;
            pieces.emplace_back(p, kPiece);
          }
          at = size % kPiece;
          strm.next_out = reinterpret_cast<char*>(pieces.back().get() + at);
          strm.avail_out = static_cast<unsigned>(kPiece - at);
        }
        const unsigned out_before = strm.avail_out;
        const unsigned in_before = strm.avail_in;
        const int rc = BZ2_bzDecompress(&strm);
        const size_t made = out_before - strm.avail_out;
        if (discarded < discard.size()) {
          discarded += made;
        } else {
          size += made;
        }
        if (rc == BZ_STREAM_END) {
          ok = strm.avail_in == 0 && next == input.size() &&
               discarded == discard.size();
          break;
        }
        if (rc != BZ_OK) break;
        if (made == 0 && strm.avail_in == in_before && next == input.size()) {
          break;  // cut short
        }
        if (stopping_.load(std::memory_order_relaxed) ||
            b->cancel.load(std::memory_order_relaxed)) {
          break;
        }
      }
      BZ2_bzDecompressEnd(&strm);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  lock.lock();
  used_ -= b->cost;
  b->cost = 0;
  if (b->cancel || stop_) {
    used_ -= taken * kPiece;
    b->cancel = false;
    b->state = State::kWaiting;
  } else if (ok) {
    // The budget of what the pieces hold: pages never written are not
    // part of the process.
    while (!pieces.empty() && (pieces.size() - 1) * kPiece >= size) {
      pieces.pop_back();
      taken--;
      used_ -= kPiece;
    }
    const size_t tail = size - (pieces.size() - 1) * kPiece;
    const size_t kept = (tail + kPage - 1) / kPage * kPage;
    if (kept < kPiece) {
      pieces.back().Trim(kept);
      used_ -= kPiece - kept;
    }
    b->held = (pieces.size() - 1) * kPiece + std::min(kept, kPiece);
    b->pieces = std::move(pieces);
    b->size = size;
    b->state = State::kDone;
  } else {
    used_ -= taken * kPiece;
    b->state = State::kFailed;
  }
}

}  // namespace vorn::bz2
