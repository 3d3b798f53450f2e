// The ring of search results that the lookahead's workers fill ahead of the
// scan (lookahead.h): one slot per position, modulo kRing, each written by
// one worker and read by the scan and by the workers under a sequence lock.
#ifndef BSDIFF_RESULT_RING_H_
#define BSDIFF_RESULT_RING_H_

#include <atomic>
#include <cstdint>
#include <new>

#include "bsdiff/search_context.h"
#include "bsdiff/stream.h"

// The positions the ring holds.
constexpr int64_t kRing = 1 << 16;

class result_ring {
 public:
  // The bytes the ring takes from the stream.
  static constexpr uint64_t bytes() { return kRing * sizeof(struct entry); }

  // Takes the ring from the stream, every slot empty; false when the
  // allocation failed (the ring then stays closed).
  bool open(struct bsdiff_stream* stream) {
    slots_ = static_cast<struct entry*>(stream->malloc(stream, bytes()));
    if (slots_ == nullptr) return false;
    for (int64_t i = 0; i < kRing; i++) {
      new (&slots_[i]) entry();
      slots_[i].at.store(-1, std::memory_order_relaxed);
    }
    return true;
  }
  // Gives an open ring back to the stream.
  void close(struct bsdiff_stream* stream) {
    if (slots_ != nullptr) stream->free(stream, slots_);
    slots_ = nullptr;
  }
  bool is_open() const { return slots_ != nullptr; }

  // Writes the result at s into its slot, over the one kRing positions
  // before it.
  void put(int64_t s, const struct found& f) {
    struct entry& slot = slots_[s & (kRing - 1)];
    slot.at.store(-1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.len.store(f.len, std::memory_order_relaxed);
    slot.pos.store(f.pos, std::memory_order_relaxed);
    slot.ref.store(f.ref, std::memory_order_relaxed);
    slot.ref_len.store(f.ref_len, std::memory_order_relaxed);
    slot.compared.store(f.compared, std::memory_order_relaxed);
    slot.at.store(s, std::memory_order_release);
  }

  // Reads the result at s into *f when its slot holds it whole; false
  // otherwise (*f is then undefined).
  bool take(int64_t s, struct found* f) const {
    const struct entry& slot = slots_[s & (kRing - 1)];
    if (slot.at.load(std::memory_order_acquire) != s) return false;
    f->len = slot.len.load(std::memory_order_relaxed);
    f->pos = slot.pos.load(std::memory_order_relaxed);
    f->ref = slot.ref.load(std::memory_order_relaxed);
    f->ref_len = slot.ref_len.load(std::memory_order_relaxed);
    f->compared = slot.compared.load(std::memory_order_relaxed);
    f->reach = -1;
    f->remembered = false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.at.load(std::memory_order_relaxed) == s;
  }

  // Fetches the slot of s into this processor's cache (inlined: a call that
  // only fetches has no effect the compiler sees, and may be dropped).
  [[gnu::always_inline]] void prefetch(int64_t s) const {
    __builtin_prefetch(&slots_[s & (kRing - 1)]);
  }

 private:
  // `at` names the position the slot holds, -1 while it is being written;
  // a reader takes the fields only when `at` reads the same before and
  // after.
  struct entry {
    std::atomic<int64_t> at;
    std::atomic<int64_t> len, pos, ref, ref_len, compared;
  };

  struct entry* slots_ = nullptr;
};

#endif  // BSDIFF_RESULT_RING_H_
