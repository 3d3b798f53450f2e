// The workers and their ring, and the scan's own windows of searches.
#include "bsdiff/lookahead.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "bsdiff/extend.h"
#include "bsdiff/gram_filter.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/result_ring.h"
#include "bsdiff/search.h"
#include "bsdiff/stream.h"

namespace {

// Tells the processor that the thread spins on a value another one writes.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

template <typename Index>
void lookahead<Index>::start(const Index* I, const uint8_t* old,
                             int64_t oldsize, const uint8_t* new_bytes,
                             int64_t newsize, struct bsdiff_stream* stream,
                             int threads, bool threads_asked,
                             int64_t index_ratio, int64_t grams_after,
                             int64_t grams_after_alone, bool zero_runs) {
  context.I = I;
  context.old = old;
  context.oldsize = oldsize;
  context.new_bytes = new_bytes;
  context.newsize = newsize;
  context.index = nullptr;
  this->stream = stream;
  build_top(I, old, oldsize, stream, threads, top_nodes, &top);
  context.top = &top;
  if (zero_runs) set_zero_runs(&context);
  set_old_end(&context);
  this->threads = threads;
  // Threads pay on files of a MiB or more; asked for, they run from one chunk
  // on, so that tests reach them on small files.
  min_parallel = lookahead_min_parallel(threads_asked);
  this->index_ratio = index_ratio;
  // Wide arrays have no index: it would take 16 bytes per old byte or more.
  index_tried = index_ratio == kNever || sizeof(Index) != sizeof(int32_t);
  start_workers();
  this->grams_after = ring.is_open() ? grams_after : grams_after_alone;
}

template <typename Index>
void lookahead<Index>::start_beside(const lookahead& first,
                                    struct shared_builds* shared,
                                    struct memo_entry* memo, int64_t from) {
  context.I = first.context.I;
  context.old = first.context.old;
  context.oldsize = first.context.oldsize;
  context.new_bytes = first.context.new_bytes;
  context.newsize = first.context.newsize;
  context.top = first.context.top;
  context.old_zero_run = first.context.old_zero_run;
  context.slot1_zeros = first.context.slot1_zeros;
  for (int i = 0; i < 4; i++) context.end_heads[i] = first.context.end_heads[i];
  context.index.store(shared->index_ready.load(std::memory_order_acquire),
                      std::memory_order_relaxed);
  context.grams.store(shared->grams_ready.load(std::memory_order_acquire),
                      std::memory_order_relaxed);
  stream = first.stream;
  threads = 1;
  min_parallel = first.min_parallel;
  index_ratio = first.index_ratio;
  index_tried = first.index_ratio == kNever || sizeof(Index) != sizeof(int32_t);
  grams_after = first.grams_after == kNever ? kNever : first.grams_after;
  this->shared = shared;
  scan_from = from;
  this->memo = memo;
  owns_memo = false;
  if (memo != nullptr) {
    clear_memo(memo);
    own_search.memo = memo;
  }
}

template <typename Index>
lookahead<Index>::~lookahead() {
  quit.store(true, std::memory_order_relaxed);
  for (int i = 0; i < nworkers; i++) workers[i].join();
  ring.close(stream);
  if (memo != nullptr && owns_memo) stream->free(stream, memo);
  if (shared == nullptr) {
    if (context.index.load() != nullptr) lcp_index_free(&index, stream);
    gram_filter_free(&grams, stream);
  }
  free_top(&top, stream);
}

template <typename Index>
void lookahead<Index>::start_workers() {
  int want = 0;
  const uint64_t ring_bytes =
      lookahead_ring_bytes(threads, min_parallel, context.newsize);
  if (ring_bytes > 0 && ring.open(stream)) {
    want = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
  }
  // A memo of the results of the scan's own searches, on new files as long
  // as those the workers search. With workers it answers where the scan
  // searches itself, for positions the ring does not hold (often on text
  // that repeats, where the scan jumps); where it answers too few, it is set
  // aside (see memo_find).
  const uint64_t memo_bytes =
      lookahead_memo_bytes(min_parallel, context.newsize);
  if (memo_bytes > 0) {
    memo = static_cast<struct memo_entry*>(stream->malloc(stream, memo_bytes));
  }
  if (memo != nullptr) {
    clear_memo(memo);
    own_search.memo = memo;
  }
  for (int i = 0; i < want; i++) {
    try {
      workers[i] = std::thread(&lookahead::work, this);
    } catch (const std::system_error&) {
      break;  // go on with the workers there are
    }
    nworkers++;
  }
}

// The scan publishes a seed at nearly every position, so a read often
// meets a write. It waits for the write rather than start without a
// reference, which on long matches makes a search compare them whole at
// every probe. A write is a few stores, but each waits for the line while
// the workers read it, so the wait is counted in pauses, not in loads.
template <typename Index>
bool lookahead<Index>::read_seed(int64_t* r, int64_t* L, int64_t* at) {
  for (int tries = 0; tries < 4096; tries++) {
    const uint64_t v1 = seed_version.load(std::memory_order_acquire);
    if (v1 & 1) {
      cpu_pause();
      continue;
    }
    *r = seed_ref.load(std::memory_order_relaxed);
    *L = seed_len.load(std::memory_order_relaxed);
    *at = seed_at.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seed_version.load(std::memory_order_relaxed) == v1) return true;
    cpu_pause();
  }
  return false;
}

template <typename Index>
void lookahead<Index>::stand_aside() {
  while (indexing.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

template <typename Index>
void lookahead<Index>::work() {
  struct searcher own_search;  // this worker's own
  const int64_t newsize = context.newsize;
  struct found out[kMaxBatch];
  int idle = 0;
  while (!quit.load(std::memory_order_relaxed)) {
    const int64_t c = next.load(std::memory_order_relaxed);
    if (c >= newsize) return;
    if (c + kChunk > scan_at.load(std::memory_order_acquire) + kRing) {
      // As far ahead as the ring allows: wait for the scan.
      if (++idle > 64)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    int64_t mine = c;
    if (!next.compare_exchange_weak(mine, c + kChunk,
                                    std::memory_order_relaxed)) {
      continue;
    }
    idle = 0;
    int64_t r = 0, L = -1, at = 0;
    const int64_t end = c + kChunk < newsize ? c + kChunk : newsize;
    // The alignment the positions of a chunk are followed under, while the
    // scan jumps: the scan's at first, then that of each match that would
    // close a record.
    int64_t offset = scan_offset.load(std::memory_order_relaxed);
    for (int64_t p = c; p < end;) {
      stand_aside();
      const int64_t now = scan_at.load(std::memory_order_acquire);
      if (end <= now || quit.load(std::memory_order_relaxed)) break;
      if (p < now) {
        p = now;  // the scan has passed these
        L = -1;
        offset = scan_offset.load(std::memory_order_relaxed);
      }
      // Only searches by reference need one: until the index exists,
      // waiting out the scan's writes of its seed would be time lost.
      if ((L < 0 || p - at > L) &&
          context.index.load(std::memory_order_relaxed) != nullptr) {
        // Start from the result just before, or from the scan's.
        struct found f;
        if (p > 0 && ring.take(p - 1, &f) && f.ref_len >= 1) {
          r = f.ref;
          L = f.ref_len;
          at = p - 1;
        } else if (!read_seed(&r, &L, &at) || at > p || p - at > L) {
          L = -1;
        }
      }
      int64_t positions[kMaxBatch];
      int64_t n = 0;
      const struct gram_filter* g =
          context.grams.load(std::memory_order_acquire);
      const bool leaps =
          g == nullptr && leaping.load(std::memory_order_relaxed);
      if (leaps && context.index.load(std::memory_order_relaxed) != nullptr) {
        // The scan jumps, and the searches go by reference, one at a time
        // anyway: each result tells where the scan goes on from there.
        positions[0] = p;
        search_run(&context, positions, 1, out, r, L, at, &own_search);
        ring.put(p, out[0]);
        r = out[0].ref;
        L = out[0].ref_len;
        at = p;
        p = follow(p, out[0], end, &offset);
        continue;
      }
      if (leaps) {
        // The scan jumps along its alignment: only the positions its
        // jumps would reach.
        n = along(&p, end, scan_offset.load(std::memory_order_relaxed),
                  positions, kMaxBatch);
      } else if (g == nullptr) {
        n = end - p < kMaxBatch ? end - p : kMaxBatch;
        consecutive(p, n, positions);
        p += n;
      } else {
        // Only the positions the scan may stop at, as far as its last
        // alignment tells; it searches any other itself.
        n = stops(g, &p, end, scan_offset.load(std::memory_order_relaxed),
                  positions);
        if (n == 0) continue;
      }
      search_run(&context, positions, n, out, r, L, at, &own_search);
      for (int64_t i = 0; i < n; i++) ring.put(positions[i], out[i]);
      r = out[n - 1].ref;
      L = out[n - 1].ref_len;
      at = positions[n - 1];
    }
  }
}

template <typename Index>
void lookahead<Index>::build_index() {}

template <>
void lookahead<int32_t>::build_index() {
  if (shared != nullptr) {
    if (const struct lcp_index* ready =
            shared->index_ready.load(std::memory_order_acquire)) {
      context.index.store(ready, std::memory_order_release);
      index_tried = true;
      return;
    }
    if (!owns_builds) {
      // Asked for; looked for again at the next search.
      if (!shared->index_wanted.load(std::memory_order_relaxed)) {
        shared->index_wanted.store(true, std::memory_order_relaxed);
      }
      return;
    }
    index_tried = true;
    if (shared->index_tried) return;
    shared->index_tried = true;
    if (lcp_index_build(&shared->index, context.I, context.old, context.oldsize,
                        shared->threads, stream, builds_report) == 0) {
      shared->index_ready.store(&shared->index, std::memory_order_release);
      context.index.store(&shared->index, std::memory_order_release);
    }
    return;
  }
  index_tried = true;
  indexing.store(true, std::memory_order_relaxed);
  if (lcp_index_build(&index, context.I, context.old, context.oldsize, threads,
                      stream, builds_report) == 0) {
    context.index.store(&index, std::memory_order_release);
  }
  indexing.store(false, std::memory_order_release);
}

template <typename Index>
void lookahead<Index>::build_grams() {
  if (shared != nullptr) {
    if (const struct gram_filter* ready =
            shared->grams_ready.load(std::memory_order_acquire)) {
      context.grams.store(ready, std::memory_order_release);
      grams_after = kNever;
      return;
    }
    if (!owns_builds) {
      // Asked for; looked for again some searches later.
      if (!shared->grams_wanted.load(std::memory_order_relaxed)) {
        shared->grams_wanted.store(true, std::memory_order_relaxed);
      }
      grams_after = short_searches + 4096;
      return;
    }
    grams_after = kNever;
    if (shared->grams_tried) return;
    shared->grams_tried = true;
    if (gram_filter_build(&shared->grams, context.old, context.oldsize,
                          shared->threads, stream, builds_report) == 0) {
      shared->grams_ready.store(&shared->grams, std::memory_order_release);
      context.grams.store(&shared->grams, std::memory_order_release);
    }
    return;
  }
  grams_after = kNever;
  if (gram_filter_build(&grams, context.old, context.oldsize, threads, stream,
                        builds_report) == 0) {
    context.grams.store(&grams, std::memory_order_release);
  }
}

// How many bytes from position p on agree under the alignment `offset`,
// counting no further than `most`.
template <typename Index>
int64_t lookahead<Index>::agreeing(int64_t p, int64_t offset,
                                   int64_t most) const {
  const int64_t q = p + offset;
  if (q < 0 || q >= context.oldsize) return 0;
  const int64_t o = context.oldsize - q < most ? context.oldsize - q : most;
  const int64_t n = context.newsize - p < most ? context.newsize - p : most;
  return matchlen(context.old + q, o, context.new_bytes + p, n);
}

template <typename Index>
int64_t lookahead<Index>::follow(int64_t p, const struct found& f, int64_t end,
                                 int64_t* offset) const {
  // As write_records decides, for a scan that comes to p with nothing
  // counted: the bytes of the match that agree under the alignment.
  const int64_t q = p + *offset;
  const int64_t score =
      f.len > 0 && q >= 0 && q < context.oldsize
          ? count_agreeing(context.old, context.oldsize, context.new_bytes, p,
                           p + f.len, *offset)
          : 0;
  if (f.len != 0 && f.len == score) return p + f.len;  // steps over it
  if (f.len > score + 8) {
    *offset = f.pos - p;  // the match closes the record
    return p + f.len;
  }
  const int64_t agree = agreeing(p, *offset, end - p);
  return p + (agree > 0 ? agree : 1);
}

// Searches a window from `scan` on, on this thread. While the scan steps
// through the windows one position at a time, they are runs of positions
// that double up to a batch. After a jump, the scan will often jump again
// along its alignment: over the bytes that agree under it, or by one
// position where none does. The window then holds the positions that such
// jumps would reach, so that their searches run as one batch; it holds
// twice as many as the last one while the scan took every position of
// the last one, and half as many otherwise. Once the filter is built,
// neither holds the positions the scan will pass by, as far as they are
// known.
template <typename Index>
void lookahead<Index>::search_window(int64_t scan, int64_t offset) {
  const int64_t left = context.newsize - scan;
  const struct gram_filter* g = context.grams.load(std::memory_order_relaxed);
  if (scan == window_end) {
    size = size < kMaxBatch ? 2 * size : kMaxBatch;
    if (g != nullptr) {
      filtered_window(g, scan, offset);
    } else {
      count = left < size ? left : size;
      consecutive(scan, count, small_pos);
    }
  } else {
    if (jumping) {
      jumps = taken == count ? (jumps < kMaxBatch ? 2 * jumps : kMaxBatch)
                             : (jumps > 1 ? jumps / 2 : 1);
    }
    size = 1;
    int64_t p = scan;
    const int64_t end =
        g != nullptr && left > kReach ? scan + kReach : context.newsize;
    count = along(&p, end, offset, small_pos, jumps, false, g);
  }
  jumping = scan != window_end;
  search_run(&context, small_pos, count, small, last.ref, last.ref_len, last_at,
             &own_search);
  cursor = 0;
  taken = 1;
  window_end = small_pos[count - 1] + 1;
}

// Lists in `positions`, up to `max` of them, the positions from *p on
// (below `end`) that the scan reaches when it jumps along the alignment
// `offset`: over the bytes that agree under it, or by one position where
// none does. Moves *p past the last one, unless `past_last` is false and
// `max` positions were listed: *p is then the last of them, and the bytes
// that agree from there on, which can run long, are not counted.
template <typename Index>
int64_t lookahead<Index>::along(int64_t* p, int64_t end, int64_t offset,
                                int64_t* positions, int64_t max, bool past_last,
                                const struct gram_filter* g) const {
  int64_t n = 0;
  while (*p < end && n < max) {
    if (g != nullptr && n > 0 && passes(g, *p, offset)) {
      ++*p;
      continue;
    }
    positions[n++] = *p;
    if (n == max && !past_last) break;
    // Agreement beyond `end` does not matter here; counting it would make
    // every chunk inside a long agreement pay for its whole length.
    const int64_t agree = agreeing(*p, offset, end - *p);
    *p += agree > 0 ? agree : 1;
  }
  return n;
}

// The window of a stepping scan once the filter is built (lookahead.h).
template <typename Index>
void lookahead<Index>::filtered_window(const struct gram_filter* g,
                                       int64_t scan, int64_t offset) {
  const int64_t newsize = context.newsize;
  small_pos[0] = scan;
  int64_t p = scan + 1;
  const int64_t end = newsize - scan > kReach ? scan + kReach : newsize;
  count = 1 + stops(g, &p, end, offset, small_pos + 1, size - 1);
}

// Lists in `positions`, up to `max` of them, the positions from *p on
// (below `end`) that the scan may stop at under the alignment `offset`.
// Moves *p past the last position looked at.
template <typename Index>
int64_t lookahead<Index>::stops(const struct gram_filter* g, int64_t* p,
                                int64_t end, int64_t offset, int64_t* positions,
                                int64_t max) {
  const int64_t newsize = context.newsize;
  const int64_t last = newsize - gram_filter_length;  // the last string
  int64_t agrees_at = -1;  // the last byte seen that agrees
  for (int64_t j = *p; j < *p + gram_filter_length - 1 && j < newsize; j++) {
    if (agrees(j, offset)) agrees_at = j;
  }
  int64_t n = 0;
  for (; *p < end && n < max; ++*p) {
    const int64_t at = *p;
    const int64_t j = at + gram_filter_length - 1;
    if (j < newsize && agrees(j, offset)) agrees_at = j;
    if (at + kPrefetchAhead <= last) {
      gram_filter_prefetch(
          g, gram_filter_hash(context.new_bytes + at + kPrefetchAhead));
    }
    // Passed by where nothing agrees from `at` on, or where the byte at
    // `at` does not and the old file's last bytes do not start the new ones.
    if (!passes(g, at, offset, agrees_at < at)) {
      positions[n++] = at;
    }
  }
  return n;
}

template class lookahead<int32_t>;
template class lookahead<int64_t>;
template class lookahead<index40>;
