// Step 4 of the parallel suffix sort: from the sorted LMS suffixes, the
// whole suffix array by the two induction passes, in blocks: while one
// thread writes the entries of a block into their buckets, the others read
// ahead in the next block the bytes and types that its entries lead to
// (the cache misses).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "bsdiff/parallel_sort_state.h"

namespace parallel_sort {
namespace {

// In an induction block, a slot that leads to no entry.
constexpr int64_t kNothing = -2;

// The pieces a block is read in: about kPiecesPerInducer per thread, of at
// least kMinPiece slots.
constexpr int64_t kPiecesPerInducer = 8;
constexpr int64_t kMinPiece = 1024;

// The two induction passes. A pass reads the array in blocks, left to right
// for the L-type suffixes, right to left for the S-type ones. While thread
// 0 writes out the entries of one block, the other threads read ahead in
// the next: for each slot, the suffix that its entry leads to (the one just
// before it, when of the pass's type) and that suffix's first byte, the
// loads that miss the cache. Once thread 0 has written its block, it reads
// with them: the pieces of the next block go to whichever thread is free,
// so that on two or three threads, where the reads take longer than the
// writes, no thread waits for long. A slot still empty when read ahead may
// be filled before thread 0 reaches it, and thread 0 then looks it up
// itself.
// Entries, once written, never change within a pass, so the slots are read
// and written as relaxed atomics and any value read ahead is final.

template <typename Idx>
inline Idx load_entry(const Idx* SA, int64_t j) {
  return std::atomic_ref<Idx>(const_cast<Idx&>(SA[j]))
      .load(std::memory_order_relaxed);
}

template <typename Idx>
inline void store_entry(Idx* SA, int64_t j, Idx v) {
  std::atomic_ref<Idx>(SA[j]).store(v, std::memory_order_relaxed);
}

// A 5-byte entry is written byte by byte, its top byte last (release), and
// read top byte first (acquire): a slot is only ever written over kEmpty,
// whose top byte is 0xff and every position's below 0x80, so a top byte of
// the position means the whole of it is there, and any other reads as
// empty (thread 0, the writer, then reads the slot itself).
// The bytes are gathered in a register: through a copy in memory, the
// 4-byte load of the low bytes would wait for the four byte stores to
// reach the cache, behind the stores of every slot read before it, whose
// cache misses would no longer overlap (the pass took 5 times as long).
inline int64_t load_entry(const index40* SA, int64_t j) {
  auto* b = const_cast<uint8_t*>(SA[j].b);
  const uint8_t top =
      std::atomic_ref<uint8_t>(b[4]).load(std::memory_order_acquire);
  if (top >= 0x80) return kEmpty;
  int64_t v = int64_t{top} << 32;
  for (int k = 0; k < 4; ++k) {
    v |= int64_t{std::atomic_ref<uint8_t>(b[k]).load(std::memory_order_relaxed)}
         << (8 * k);
  }
  return v;
}

inline void store_entry(index40* SA, int64_t j, index40 v) {
  uint8_t* b = SA[j].b;
  for (int k = 0; k < 4; ++k) {
    std::atomic_ref<uint8_t>(b[k]).store(v.b[k], std::memory_order_relaxed);
  }
  std::atomic_ref<uint8_t>(b[4]).store(v.b[4], std::memory_order_release);
}

// A slot as the passes read and write it: through the atomics above, but
// for 5-byte entries when one thread does the whole induction, which no
// other thread then reads (the byte by byte accesses cost that thread
// 0.3 s of 1.6 on mariadbd).
template <typename Idx>
inline int64_t load_slot(const Idx* SA, int64_t j, bool) {
  return load_entry(SA, j);
}
inline int64_t load_slot(const index40* SA, int64_t j, bool alone) {
  return alone ? int64_t{SA[j]} : load_entry(SA, j);
}
template <typename Idx>
inline void store_slot(Idx* SA, int64_t j, Idx v, bool) {
  store_entry(SA, j, v);
}
inline void store_slot(index40* SA, int64_t j, index40 v, bool alone) {
  if (alone) {
    SA[j] = v;
  } else {
    store_entry(SA, j, v);
  }
}

// Reads the slots [lo, hi) of SA into out and out_byte (indexed from
// `first`): for each, the suffix its entry leads to and its first byte,
// kEmpty for an empty slot, kNothing for an entry that leads to none.
template <typename Idx>
void read_slots(sort_state<Idx>& s, Idx* out, uint8_t* out_byte, int64_t first,
                int64_t lo, int64_t hi, bool want_s) {
  const Idx* SA = s.SA + first;
  const bool alone = s.inducers == 1;
  for (int64_t j = lo; j < hi; ++j) {
    const int64_t i = load_slot(SA, j, alone);
    if (i == kEmpty) {
      out[j] = static_cast<Idx>(kEmpty);
    } else if (i > 0 && s.s_type(i - 1) == want_s) {
      out[j] = static_cast<Idx>(i - 1);
      out_byte[j] = s.T[i - 1];
    } else {
      out[j] = static_cast<Idx>(kNothing);
    }
  }
}

// The slots [first, first + count) of one block, in pieces of `piece`
// slots that the threads take from `next` as they come free.
template <typename Idx>
void read_block(sort_state<Idx>& s, Idx* out, uint8_t* out_byte,
                std::atomic<int64_t>& next, int64_t piece, int64_t first,
                int64_t count, bool want_s) {
  for (;;) {
    const int64_t lo = next.fetch_add(piece, std::memory_order_relaxed);
    if (lo >= count) return;
    read_slots(s, out, out_byte, first, lo, std::min(lo + piece, count),
               want_s);
  }
}

template <typename Idx, typename Head>
void write_entries(sort_state<Idx>& s, Head* head, const Idx* in,
                   const uint8_t* in_byte, int64_t first, int64_t count,
                   bool want_s) {
  Idx* SA = s.SA;
  const bool alone = s.inducers == 1;
  if (!want_s) {
    for (int64_t j = 0; j < count; ++j) {
      const int64_t v = in[j];
      if (v >= 0) {
        store_slot(SA, head[in_byte[j]]++, static_cast<Idx>(v), alone);
      } else if (v == kEmpty) {
        const int64_t i = SA[first + j];
        if (i > 0 && !s.s_type(i - 1)) {
          store_slot(SA, head[s.T[i - 1]]++, static_cast<Idx>(i - 1), alone);
        }
      }
    }
  } else {
    for (int64_t j = count - 1; j >= 0; --j) {
      const int64_t v = in[j];
      if (v >= 0) {
        store_slot(SA, --head[in_byte[j]], static_cast<Idx>(v), alone);
      } else if (v == kEmpty) {
        const int64_t i = SA[first + j];
        if (i > 0 && s.s_type(i - 1)) {
          store_slot(SA, --head[s.T[i - 1]], static_cast<Idx>(i - 1), alone);
        }
      }
    }
  }
}

// For 5-byte entries, the write positions are counted in 64-bit ones while
// the block is written, off the chain of loads and stores of 5 bytes.
template <typename Idx>
void write_block(sort_state<Idx>& s, const Idx* in, const uint8_t* in_byte,
                 int64_t first, int64_t count, bool want_s) {
  if constexpr (sizeof(Idx) == sizeof(index40)) {
    int64_t head[256];
    for (int c = 0; c < 256; ++c) head[c] = s.head[c];
    write_entries(s, head, in, in_byte, first, count, want_s);
    for (int c = 0; c < 256; ++c) s.head[c] = static_cast<Idx>(head[c]);
  } else {
    write_entries(s, s.head, in, in_byte, first, count, want_s);
  }
}

// One pass: the L-type suffixes (from the sentinel and the sorted LMS
// suffixes at the ends of their buckets, head at the buckets' starts) or
// the S-type ones (from the L-type ones, head at the buckets' ends, the
// S-type parts of the buckets empty: the pass rewrites them before it
// reads them).
template <typename Idx>
void induce(sort_state<Idx>& s, int t, bool want_s, int first_step) {
  const int64_t total = s.n + 1;
  const int64_t kBlock = s.block_size;
  const int64_t blocks = (total + kBlock - 1) / kBlock;
  auto block_at = [&](int64_t b, int64_t* first, int64_t* count) {
    if (!want_s) {
      *first = b * kBlock;
      *count = std::min(kBlock, total - *first);
    } else {
      const int64_t end = total - b * kBlock;
      *first = std::max<int64_t>(0, end - kBlock);
      *count = end - *first;
    }
  };
  const int64_t piece =
      std::max<int64_t>(kMinPiece, kBlock / (kPiecesPerInducer * s.inducers));
  for (int64_t b = 0; b <= blocks; ++b) {
    int64_t first, count;
    if (t == 0) {
      // The counter of the block after this one, unused since the last
      // barrier.
      s.read_next[(b + 1) & 1].store(0, std::memory_order_relaxed);
      if (b > 0) {
        block_at(b - 1, &first, &count);
        write_block(s, s.block + ((b - 1) & 1) * kBlock,
                    s.block_byte + ((b - 1) & 1) * kBlock, first, count,
                    want_s);
        report_step(
            s, t, first_step + kInduceSteps * static_cast<double>(b) / blocks);
      }
    }
    if (b < blocks) {
      block_at(b, &first, &count);
      read_block(s, s.block + (b & 1) * kBlock, s.block_byte + (b & 1) * kBlock,
                 s.read_next[b & 1], piece, first, count, want_s);
    }
    s.barrier->arrive_and_wait();
    if (s.stopped) return;
  }
}

// The sorted LMS suffixes to the ends of their buckets: those of each byte
// are one stretch of SA[0, m), and moves, from the largest byte down, only
// ever go right. Also where each bucket starts (s.head) and ends
// (s.bucket_end); returns in lms_of_byte the LMS suffixes of each byte.
template <typename Idx>
void place_lms_suffixes(sort_state<Idx>& s, Idx* lms_of_byte) {
  Idx* SA = s.SA;
  int64_t at = 1;
  for (int c = 0; c < 256; ++c) {
    s.head[c] = static_cast<Idx>(at);
    for (int u = 0; u < s.threads; ++u) at += s.byte_count[256 * u + c];
    s.bucket_end[c] = static_cast<Idx>(at);
  }
  int64_t end = s.m;
  for (int c = 255; c >= 0; --c) {
    const Idx* from = std::lower_bound(
        SA, SA + end, c, [&s](Idx p, int byte) { return s.T[p] < byte; });
    const int64_t start = from - SA;
    lms_of_byte[c] = static_cast<Idx>(end - start);
    std::memmove(SA + s.bucket_end[c] - (end - start), SA + start,
                 sizeof(Idx) * (end - start));
    end = start;
  }
}

}  // namespace

template <typename Idx>
void induce_suffixes(sort_state<Idx>& s, int t) {
  // With the threads that leave before the induction.
  s.barrier->arrive_and_wait();
  Idx* SA = s.SA;
  const int64_t n = s.n;
  Idx* lms_of_byte = s.byte_count;  // after the buckets are placed
  if (t == 0) place_lms_suffixes(s, lms_of_byte);
  s.barrier->arrive_and_wait();
  // The rest of every bucket emptied, and the empty suffix in front.
  {
    int64_t lo, hi;
    slice(n + 1, t, s.inducers, &lo, &hi);
    for (int c = 0; c < 256; ++c) {
      clear(SA, std::max<int64_t>(lo, s.head[c]),
            std::min<int64_t>(hi, s.bucket_end[c] - lms_of_byte[c]));
    }
    if (lo == 0 && hi > 0) SA[0] = static_cast<Idx>(n);
  }
  if (t == 0) s.read_next[0].store(0, std::memory_order_relaxed);
  s.barrier->arrive_and_wait();
  report_step(s, t, 6);
  induce(s, t, false, 6);
  if (s.stopped) return;
  // Empty the S-type parts, [head, bucket end) of every byte.
  {
    int64_t lo, hi;
    slice(n + 1, t, s.inducers, &lo, &hi);
    for (int c = 0; c < 256; ++c) {
      clear(SA, std::max<int64_t>(lo, s.head[c]),
            std::min<int64_t>(hi, s.bucket_end[c]));
    }
  }
  s.barrier->arrive_and_wait();
  if (t == 0) {
    for (int c = 0; c < 256; ++c) s.head[c] = s.bucket_end[c];
    s.read_next[0].store(0, std::memory_order_relaxed);
  }
  s.barrier->arrive_and_wait();
  induce(s, t, true, 8);
}

template void induce_suffixes(sort_state<int32_t>&, int);
template void induce_suffixes(sort_state<int64_t>&, int);
template void induce_suffixes(sort_state<index40>&, int);

}  // namespace parallel_sort
