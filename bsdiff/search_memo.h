// The memo of a searching thread: the results of its recent searches, kept
// for the positions whose new bytes agree with those each result depends
// on, so that repeated new bytes are answered without a search.
#ifndef BSDIFF_SEARCH_MEMO_H_
#define BSDIFF_SEARCH_MEMO_H_

#include <cstdint>
#include <cstring>

#include "bsdiff/search_context.h"

// A result kept for the positions whose new bytes agree with those it
// depends on (found.reach): where it was found, and what.
struct memo_entry {
  int64_t at, reach;
  int64_t len, pos, ref, ref_len;
};

// Entries in the memo of one searching thread (192 KiB), found by a hash of
// the first 8 new bytes at a position; results that depend on more than
// kMemoReach bytes are not kept.
constexpr int kMemoBits = 12;
constexpr int64_t kMemoEntries = int64_t{1} << kMemoBits;
constexpr int64_t kMemoReach = 256;
// Out of every kMemoWindow positions it is asked about, the memo must answer
// one in kMemoRate, or it is set aside for the next kMemoPause positions.
constexpr int64_t kMemoWindow = 4096;
constexpr int64_t kMemoRate = 8;
constexpr int64_t kMemoPause = 15 * kMemoWindow;

// Marks every entry of a memo of kMemoEntries entries empty.
inline void clear_memo(struct memo_entry* memo) {
  for (int64_t i = 0; i < kMemoEntries; i++) memo[i].at = -1;
}

// The memo's slot for the new bytes at p (8 of them readable).
inline uint64_t memo_slot(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w * 0x9E3779B97F4A7C15u) >> (64 - kMemoBits);
}

// The result at s from the memo, when it holds one that applies there.
// Where the memo answers too few of the positions it is asked about, it is
// set aside for a while, then tried again.
inline bool memo_find(const uint8_t* new_bytes, int64_t newsize, int64_t s,
                      struct searcher* run, struct found* out) {
  if (run->memo == nullptr) return false;
  if (run->memo_paused > 0) {
    run->memo_paused--;
    return false;
  }
  if (++run->memo_asked == kMemoWindow) {
    if (run->memo_gated && run->memo_hits * kMemoRate < kMemoWindow) {
      run->memo_paused = kMemoPause;
    }
    run->memo_asked = 0;
    run->memo_hits = 0;
  }
  if (newsize - s < 8) return false;
  const struct memo_entry& e = run->memo[memo_slot(new_bytes + s)];
  if (e.at < 0 || newsize - s < e.reach ||
      std::memcmp(new_bytes + e.at, new_bytes + s,
                  static_cast<size_t>(e.reach)) != 0) {
    return false;
  }
  out->len = e.len;
  out->pos = e.pos;
  out->ref = e.ref;
  out->ref_len = e.ref_len;
  out->compared = e.reach;
  out->reach = e.reach;
  out->remembered = true;
  run->memo_hits++;
  return true;
}

// Keeps the result f of the search at s, where it depends on few enough
// bytes and the memo is in use.
inline void memo_keep(const uint8_t* new_bytes, int64_t newsize, int64_t s,
                      const struct found& f, struct searcher* run) {
  if (run->memo == nullptr || run->memo_paused > 0 || f.reach < 0 ||
      f.reach > kMemoReach || newsize - s < 8) {
    return;
  }
  struct memo_entry& e = run->memo[memo_slot(new_bytes + s)];
  e = {s, f.reach, f.len, f.pos, f.ref, f.ref_len};
}

#endif  // BSDIFF_SEARCH_MEMO_H_
