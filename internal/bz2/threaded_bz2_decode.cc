// Decoding: the blocks queued for the decoder threads, each decoded in place
// as a stream of its own into mapped pieces, within the memory budget.
#include <bzlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>

#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/threaded_bz2_state.h"

namespace vorn::bz2 {

using threaded::kPiece;
using threaded::State;

namespace {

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

// Pieces reserved for a block when it is queued: blocks that decode to no
// more never grow their list on a decoder thread.
constexpr size_t kPiecesAhead = 4;

}  // namespace

void* ThreadedBz2Reader::MapForLibbz2(void* self, int items, int size) {
  if (static_cast<ThreadedBz2Reader*>(self)->AllocationFails()) return nullptr;
  const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size) + 16;
  auto* p = static_cast<uint8_t*>(Map(n));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + 16;
}

void ThreadedBz2Reader::UnmapForLibbz2(void*, void* block) {
  auto* p = static_cast<uint8_t*>(block) - 16;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  munmap(p, n);
}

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

size_t ThreadedBz2Reader::StateCost() const {
  // libbz2's decoder: four bytes per symbol of the block, and its tables.
  return static_cast<size_t>(digit_) * 400000 + (size_t{80} << 10);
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
    // Whether it fits and a thread is free for it, looked at again after a
    // thread is started: the lock is let go for that, and the decoders may
    // take memory (or queued blocks) meanwhile. It is charged below without
    // letting go of the lock in between.
    bool go = false;
    for (bool started = false;;) {
      const size_t limit = head ? Limit() : Limit() - 2 * kPiece;
      if (head && used_ + cost > limit) {
        // A first block given back by a decoder that ran short takes the
        // memory of newer ones, as it would for its pieces.
        while (used_ + cost > limit && Evict(b) == Eviction::kFreed) {
        }
        queued = 0;
        for (const auto& q : blocks_) {
          if (q->state == State::kQueued) queued++;
        }
      }
      if (used_ + cost > limit) break;
      if (queued < static_cast<size_t>(idle_)) {
        go = true;
        break;
      }
      if (started || static_cast<int>(threads_.size()) >= max_threads_ ||
          broken_) {
        break;
      }
      lock.unlock();
      StartThread();
      if (unlocked_) unlocked_();
      lock.lock();
      started = true;
      // The threads may have taken queued blocks meanwhile.
      queued = 0;
      for (const auto& q : blocks_) {
        if (q->state == State::kQueued) queued++;
      }
    }
    if (!go) break;
    b->spans.clear();
    try {
      if (AllocationFails()) throw std::bad_alloc();
      b->spans.reserve((last - first) / kChunk + 2);
      b->pieces.reserve(kPiecesAhead);
    } catch (const std::bad_alloc&) {
      Break();
      break;
    }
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
    try {
      // The lead-in (made once for each phase) and the input's parts.
      if (AllocationFails()) throw std::bad_alloc();
      b->lead = LeadInFor(static_cast<int>(b->begin & 7));
      if (b->lead == nullptr) throw std::bad_alloc();
      b->input = Input();
      Assemble(*b, *b->lead, &b->input);
    } catch (const std::bad_alloc&) {
      Break();
      break;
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
  bool started = false;
  try {
    threads_.reserve(static_cast<size_t>(max_threads_));
    const bool refused =
        thread_starts_.fetch_add(1, std::memory_order_relaxed) + 1 ==
        fail_thread_start_;
    // The stack is the reader's own: unmapped once the thread is joined,
    // where the C library would keep it for threads to come.
    void* stack = refused ? nullptr : Map(kStack);
    pthread_attr_t attr;
    if (stack != nullptr && pthread_attr_init(&attr) == 0) {
      mprotect(stack, kPage, PROT_NONE);  // a guard below it
      std::lock_guard lock(mu_);
      pthread_t t;
      if (pthread_attr_setstack(&attr, stack, kStack) == 0 &&
          pthread_create(&t, &attr, &ThreadedBz2Reader::RunThread, this) == 0) {
        threads_.push_back({t, stack});  // reserved: cannot fail
        idle_++;
        started = true;
      }
      pthread_attr_destroy(&attr);
    }
    if (stack != nullptr && !started) munmap(stack, kStack);
  } catch (const std::bad_alloc&) {
  }
  if (started) return;
  // Those that started decode on; with none, the serial decoder takes over.
  max_threads_ = static_cast<int>(threads_.size());
  if (threads_.empty()) broken_ = true;
}

void* ThreadedBz2Reader::RunThread(void* self) {
  static_cast<ThreadedBz2Reader*>(self)->Run();
  return nullptr;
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
    const size_t limit = head ? Limit() : Limit() - 2 * kPiece;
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
  // Room for the first pieces, reserved when the block was queued.
  std::vector<Piece> pieces = std::move(b->pieces);
  lock.unlock();
  bool ok = false;
  bool no_memory = false;
  size_t size = 0;
  size_t taken = 0;  // pieces accounted for
  try {
    ok = Inflate(b, b->input, b->lead->decoded, &pieces, &size, &taken,
                 &no_memory, lock);
  } catch (const std::bad_alloc&) {
    ok = false;
    no_memory = true;
  }
  lock.lock();
  Settle(b, ok, no_memory, std::move(pieces), size, taken);
}

void ThreadedBz2Reader::Assemble(const Block& b, const LeadIn& lead,
                                 Input* in) {
  // The block decoded in place: libbz2 reads its bytes straight from the
  // chunks, behind a lead-in (a stream header and a block of its own that
  // ends at the bit offset where this one starts) and before a tail (this
  // block's last bits, the end magic and the combined checksum of the two
  // blocks). The lead-in block's bytes are not kept.
  const int phase = static_cast<int>(b.begin & 7);
  in->head = lead.bytes;
  const uint8_t* first = b.spans.front().first;
  uint64_t skip_bytes = 0;  // of the block's bytes, in the lead-in
  if (phase > 0) {
    in->head.back() |= static_cast<uint8_t>(*first & (0xff >> phase));
    skip_bytes = 1;
  }
  in->parts.emplace_back(in->head.data(), in->head.size());
  // The block's whole bytes after the first, up to the one its end is in.
  uint64_t whole = b.end / 8 - (b.begin / 8 + skip_bytes);
  for (auto [p, len] : b.spans) {
    if (skip_bytes > 0) {
      p += skip_bytes;
      len -= skip_bytes;
      skip_bytes = 0;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, whole));
    if (take > 0) in->parts.emplace_back(p, take);
    whole -= take;
  }
  BitAppender out(in->tail, 0);
  if (const int rest = static_cast<int>(b.end & 7); rest > 0) {
    const auto& [p, len] = b.spans.back();
    out.Put(p[len - 1] >> (8 - rest), rest);
  }
  out.Put(kEndMagic, 48);
  out.Put(CombineCrc(lead.crc, b.crc), 32);
  in->parts.emplace_back(in->tail, out.bytes());
}

bool ThreadedBz2Reader::Inflate(Block* b, const Input& in, size_t lead_bytes,
                                std::vector<Piece>* pieces, size_t* size,
                                size_t* taken, bool* no_memory,
                                std::unique_lock<std::mutex>& lock) {
  const auto& input = in.parts;
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  strm.bzalloc = MapForLibbz2;
  strm.bzfree = UnmapForLibbz2;
  strm.opaque = this;
  if (int rc = BZ2_bzDecompressInit(&strm, 0, 0); rc != BZ_OK) {
    *no_memory = rc == BZ_MEM_ERROR;
    return false;
  }
  // The decoder's state is given back however this ends, a throw included.
  struct End {
    bz_stream* strm;
    ~End() { BZ2_bzDecompressEnd(strm); }
  } end{&strm};
  bool ok = false;
  size_t next = 0;  // input piece
  // A lead-in decodes to a few hundred bytes.
  std::array<uint8_t, 1024> discard_buffer;
  if (lead_bytes > discard_buffer.size()) return false;
  const std::span<uint8_t> discard(discard_buffer.data(), lead_bytes);
  size_t discarded = 0;
  for (;;) {
    if (strm.avail_in == 0 && next < input.size()) {
      strm.next_in =
          const_cast<char*>(reinterpret_cast<const char*>(input[next].first));
      strm.avail_in = static_cast<unsigned>(input[next].second);
      next++;
    }
    size_t at = 0;
    if (discarded < discard.size()) {
      strm.next_out = reinterpret_cast<char*>(discard.data() + discarded);
      strm.avail_out = static_cast<unsigned>(discard.size() - discarded);
    } else {
      if (*size == pieces->size() * kPiece) {
        lock.lock();
        bool got = GetPiece(b, lock);
        lock.unlock();
        if (!got) break;
        ++*taken;
        auto* p =
            AllocationFails() ? nullptr : static_cast<uint8_t*>(Map(kPiece));
        if (p == nullptr) {
          *no_memory = true;
          break;
        }
        Piece piece(p, kPiece);  // unmapped should the next line throw
        pieces->push_back(std::move(piece));
      }
      at = *size % kPiece;
      strm.next_out = reinterpret_cast<char*>(pieces->back().get() + at);
      strm.avail_out = static_cast<unsigned>(kPiece - at);
    }
    const unsigned out_before = strm.avail_out;
    const unsigned in_before = strm.avail_in;
    const int rc = BZ2_bzDecompress(&strm);
    const size_t made = out_before - strm.avail_out;
    if (discarded < discard.size()) {
      discarded += made;
    } else {
      *size += made;
    }
    if (rc == BZ_STREAM_END) {
      ok = strm.avail_in == 0 && next == input.size() &&
           discarded == discard.size();
      break;
    }
    if (rc != BZ_OK) {
      *no_memory = rc == BZ_MEM_ERROR;
      break;
    }
    if (made == 0 && strm.avail_in == in_before && next == input.size()) {
      break;  // cut short
    }
    if (stopping_.load(std::memory_order_relaxed) ||
        b->cancel.load(std::memory_order_relaxed)) {
      break;
    }
  }
  return ok;
}

void ThreadedBz2Reader::Settle(Block* b, bool ok, bool no_memory,
                               std::vector<Piece> pieces, size_t size,
                               size_t taken) {
  if (!ok && no_memory && !b->cancel && !stop_ && blocks_.front().get() != b &&
      Limit() > MinBudget()) {
    // Less memory than the budget: one decoder fewer than were held, and
    // the block decoded again later.
    room_ = std::max(MinBudget(), std::min(Limit(), used_) - StateCost());
    used_ -= b->cost + taken * kPiece;
    b->cost = 0;
    b->state = State::kWaiting;
    return;
  }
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
