// What every search strategy works on and gives: the bytes and tables they
// read (search_context), what one found (found), and what one searching
// thread keeps from one search to the next (searcher).
#ifndef BSDIFF_SEARCH_CONTEXT_H_
#define BSDIFF_SEARCH_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "bsdiff/index40.h"

struct gram_filter;
struct lcp_index;
struct memo_entry;
struct top_table;

// What a search found at one position: the match (`len` bytes at old
// position `pos`), the probed suffix that matched the new bytes longest
// (`ref_len` bytes at `ref`; -1 when not kept), from which the searches of
// the next positions can start, and how many bytes it compared.
struct found {
  int64_t len, pos;
  int64_t ref, ref_len;
  int64_t compared;
  // How many new bytes from the position on the result depends on: at any
  // position whose bytes agree with these and go on at least as far, the
  // search gives the same result. -1 when it also depends on where the new
  // bytes end, or is not known.
  int64_t reach;
  // Whether the memo gave the result, with no search made.
  bool remembered = false;
};

// What the searches read.
template <typename Index>
struct search_context {
  const Index* I;
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* new_bytes;
  int64_t newsize;
  // Null until the lcp index is built; then the searches go by reference.
  std::atomic<const struct lcp_index*> index{nullptr};
  // Null until the filter of old strings is built; then the positions where
  // no old string of its length starts are passed by (see write_records).
  std::atomic<const struct gram_filter*> grams{nullptr};
  const struct top_table* top;
  // The longest run of zero bytes in the old file, and how many zeros the
  // suffix in slot 1 starts with (set_zero_runs); -1 until they are known,
  // and then search_zeros() answers nothing.
  int64_t old_zero_run = -1;
  int64_t slot1_zeros = -1;
  // The byte values among the old file's last kOldEnd bytes, one bit each
  // (set_old_end).
  uint64_t end_heads[4] = {0, 0, 0, 0};
};

// The plain search compares a suffix as equal to the new bytes, and goes
// down, where the new bytes go on past it and start with all of it: where
// the old file's last bytes start the new ones. Where no such suffix is
// there, every probe goes the way the two compare, and the search finds the
// longest match there is. Where one is, a probe of it can send the search
// down past longer matches above it; every probe that sends it down after
// that is such a suffix too, so the search ends on one, at most as long as
// the match it gives. So a search whose match is L bytes long found the
// longest one unless the old file's last l bytes, for some l <= L, start
// the new bytes there.
constexpr int64_t kOldEnd = 8;

// Fills in c->end_heads.
template <typename Index>
void set_old_end(search_context<Index>* c) {
  for (int64_t l = 1; l <= kOldEnd && l <= c->oldsize; l++) {
    const uint8_t b = c->old[c->oldsize - l];
    c->end_heads[b >> 6] |= uint64_t{1} << (b & 63);
  }
}

// Whether the old file's last l bytes start the new bytes at p, for some
// l <= `most` (and l <= kOldEnd).
template <typename Index>
bool old_end_at(const search_context<Index>* c, int64_t p, int64_t most) {
  const uint8_t b = c->new_bytes[p];
  if (((c->end_heads[b >> 6] >> (b & 63)) & 1) == 0) return false;
  int64_t n = most < kOldEnd ? most : kOldEnd;
  if (n > c->oldsize) n = c->oldsize;
  if (n > c->newsize - p) n = c->newsize - p;
  for (int64_t l = 1; l <= n; l++) {
    if (std::memcmp(c->old + c->oldsize - l, c->new_bytes + p,
                    static_cast<size_t>(l)) == 0) {
      return true;
    }
  }
  return false;
}

// What one searching thread keeps from one search to the next: the run of
// zero new bytes it last measured (the new bytes from `from` up to `to` are
// zeros, and the one at `to` is not, or `to` is the end of the new file),
// so that a run is measured once, not once per position; and its memo of
// results, kMemoEntries of them (null: none), with what decides whether it
// is used: the positions asked about and answered in the current window, and
// how many positions it still stands aside for (never, when not gated).
struct searcher {
  int64_t from = 0, to = 0;
  struct memo_entry* memo = nullptr;
  int64_t memo_asked = 0, memo_hits = 0, memo_paused = 0;
  bool memo_gated = true;
};

#endif  // BSDIFF_SEARCH_CONTEXT_H_
