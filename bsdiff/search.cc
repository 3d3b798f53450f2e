// The choice between the searches for a list of positions.
#include "bsdiff/search.h"

#include <atomic>
#include <cstdint>

#include "bsdiff/lcp_index.h"

// Each turn of the loop settles one position, or one batch of up to kMaxBatch, and hands its last
// result on as the reference for the next turn.
template <typename Index>
void search_run(const search_context<Index>* c, const int64_t* positions,
                int64_t count, struct found* out, int64_t r, int64_t L,
                int64_t at, struct searcher* run) {
  // Read once, so the whole call keeps to one choice: while it is null, no position goes by
  // reference.
  const struct lcp_index* index = c->index.load(std::memory_order_acquire);
  for (int64_t i = 0; i < count;) {
    const int64_t s = positions[i];
    // A match stays a match when its first k bytes are dropped: with r = 5000 and L = 900 at 100,
    // position 130 starts from 5030 with 870 bytes.
    const int64_t k = s - at;
    int64_t n = 1;
    if (search_zeros(c, s, run, &out[i]) ||
        memo_find(c->new_bytes, c->newsize, s, run, &out[i])) {
      // answered
    } else if (index != nullptr && L >= 0 && k >= 0 &&
               L - k >= kLongReference) {
      search_chained(c->I, c->old, c->oldsize, c->new_bytes + s, c->newsize - s,
                     index, r + k, L - k, &out[i]);
    } else {
      n = count - i < kMaxBatch ? count - i : kMaxBatch;
      // The batch ends before a position answered without a search.
      for (int64_t j = 1; j < n; j++) {
        // A hit at j = 3 cuts the batch to three; the next turn starts at that position and asks
        // again.
        if (search_zeros(c, positions[i + j], run, &out[i + j]) ||
            memo_find(c->new_bytes, c->newsize, positions[i + j], run,
                      &out[i + j])) {
          n = j;
          break;
        }
      }
      search_batch(c->I, c->old, c->oldsize, c->new_bytes, c->newsize,
                   positions + i, static_cast<int>(n), c->top, out + i);
      for (int64_t j = 0; j < n; j++) {
        memo_keep(c->new_bytes, c->newsize, positions[i + j], out[i + j], run);
      }
    }
    i += n;
    // i has moved on, so i - 1 is the last position settled; n is at least 1.
    r = out[i - 1].ref;
    L = out[i - 1].ref_len;
    at = positions[i - 1];
  }
}

template void search_run(const search_context<int32_t>*, const int64_t*,
                         int64_t, struct found*, int64_t, int64_t, int64_t,
                         struct searcher*);
template void search_run(const search_context<int64_t>*, const int64_t*,
                         int64_t, struct found*, int64_t, int64_t, int64_t,
                         struct searcher*);
template void search_run(const search_context<index40>*, const int64_t*,
                         int64_t, struct found*, int64_t, int64_t, int64_t,
                         struct searcher*);
