// The searches that the scan asks for, made ahead of it: on its own thread
// in windows of the positions it is likely to ask for next, and on worker
// threads that fill a ring of results ahead of it. The scan (scan.cc) calls
// start() once and then find() at each position it stops at; the results are
// those of search_run() (search.h) at that position whoever makes them, so
// the records never depend on the number of threads.
#ifndef BSDIFF_LOOKAHEAD_H_
#define BSDIFF_LOOKAHEAD_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "bsdiff/gram_filter.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/result_ring.h"
#include "bsdiff/search.h"
#include "bsdiff/stream.h"

// At most this many threads search ahead of the scan.
constexpr int kMaxWorkers = 63;

// The positions a worker claims at a time.
constexpr int64_t kChunk = 256;
// The shortest new file the workers search: a MiB, or one chunk when the
// caller set the number of threads (so that tests reach them on small
// files).
inline int64_t lookahead_min_parallel(bool threads_asked) {
  return threads_asked ? kChunk : int64_t{1} << 20;
}
// The bytes of the ring (taken once, at the start of the scan, where
// workers search) and of the scan's memo (on new files as long as those
// the workers search), from the stream; `min_parallel` as above.
inline uint64_t lookahead_ring_bytes(int threads, int64_t min_parallel,
                                     int64_t newsize) {
  return threads >= 2 && newsize >= min_parallel ? result_ring::bytes() : 0;
}
inline uint64_t lookahead_memo_bytes(int64_t min_parallel, int64_t newsize) {
  return newsize >= min_parallel ? kMemoEntries * sizeof(struct memo_entry) : 0;
}
// How far ahead of the scan its slots of the ring are fetched.
constexpr int64_t kRingAhead = 8;

// The filter of old strings and the lcp index, where several scans search
// the same old file side by side (scan_segments.cc). They are built through
// the stream, so on the caller's thread only, by the scan that owns them,
// when it wants one or another scan asks for it (build_wanted); each scan
// takes them up once they are there. Until then the scans search without,
// which changes only their speed.
struct shared_builds {
  struct gram_filter grams = {nullptr, 0};
  struct lcp_index index = {};
  std::atomic<bool> grams_wanted{false}, index_wanted{false};
  bool grams_tried = false, index_tried = false;  // the owner's
  int threads = 1;  // that build them, the owner's included
  std::atomic<const struct gram_filter*> grams_ready{nullptr};
  std::atomic<const struct lcp_index*> index_ready{nullptr};
};

// The results of the searches the scan asks for.
//
// On one thread: the scan mostly moves on one position at a time, but after
// a match it jumps; the searches are therefore made in windows of positions
// the scan is likely to ask for next (see search_window), so that several
// run as one batch and little work is thrown away when the scan goes
// elsewhere.
//
// With more threads, workers search the positions ahead of the scan, a chunk
// at a time in order, into a ring of results, and the scan takes a result
// from the ring when it is there; otherwise it searches itself and moves the
// workers on to where it is. A worker never runs more than the ring ahead of
// the scan, so it never overwrites a result the scan may still take. A search
// is a pure function of its position, so whoever makes it, the result is the
// same. A worker starts each chunk from the reference of the scan's last
// result, carried to the chunk, so that searches by reference stay cheap.
// While the scan jumps along an alignment, stopping at few positions, the
// workers search only the positions such jumps would reach, as the scan's
// own windows do on one thread.
//
// Once the searches whose results the scan took have compared far more
// bytes than the scan has moved, the scan builds the lcp index, on every
// processor, and from then on every search whose reference is long goes by
// reference; a failed allocation leaves them as they were.
//
// The members fall in three groups, each on cache lines of its own: what
// the searches read and nobody writes once it is built; what the scan alone
// writes, often; and what the scan and the workers tell each other. A line
// that held both the index and a counter of the scan's would be taken from
// every worker's cache at each of the scan's steps.
template <typename Index>
class lookahead {
 public:
  // Sets the searches up over the suffix array I of `old` and `new_bytes`
  // and starts the workers: the table of first probes first (a deeper one
  // through the stream when the old file is long), then the ring through the
  // stream, unless the call has one thread or a short new file (shorter than
  // a chunk when `threads_asked`, than a MiB otherwise); without the ring the
  // scan searches alone. `index_ratio`, `grams_after`, `grams_after_alone`
  // and `zero_runs` are those of bsdiff_request (scan.h); without the ring,
  // every search the filter would have spared counts towards building it,
  // with it only those where nothing was counted. Everything the workers read
  // must outlive them: the destructor stops and joins them and gives every
  // block back.
  void start(const Index* I, const uint8_t* old, int64_t oldsize,
             const uint8_t* new_bytes, int64_t newsize,
             struct bsdiff_stream* stream, int threads, bool threads_asked,
             int64_t index_ratio, int64_t grams_after,
             int64_t grams_after_alone, bool zero_runs);
  // Sets up a scan of its own from position `from` on, searching alone over
  // what `first` (started, and outliving this one) has set up, with the
  // filter and the index of `shared`, which `first` uses too (share_builds),
  // and the memo `memo` (kMemoEntries entries, null for none), which stays
  // the caller's: this takes nothing through the stream, so it may start on
  // any thread.
  void start_beside(const lookahead& first, struct shared_builds* shared,
                    struct memo_entry* memo, int64_t from);
  // Makes this scan build the filter and the index into `shared`, for
  // itself and for the scans started beside it; before the first search.
  void share_builds(struct shared_builds* shared) {
    this->shared = shared;
    owns_builds = true;
  }
  // On the owner: builds what another scan asked for and this one has not
  // built yet.
  void build_wanted() {
    if (shared->grams_wanted.load(std::memory_order_relaxed) &&
        !shared->grams_tried) {
      build_grams();
    }
    if (shared->index_wanted.load(std::memory_order_relaxed) &&
        !shared->index_tried) {
      build_index();
    }
  }
  // Readies the scan to go on from `from`, which may lie behind where it
  // was: what it kept of its last searches no longer holds there. Alone
  // only (no ring).
  void move_to(int64_t from) {
    cursor = count;
    window_end = -1;
    jumping = false;
    jumps = 1;
    size = 1;
    taken = 0;
    moved += last_at > scan_from ? last_at - scan_from : 0;
    last = {0, 0, 0, -1, 0, -1};
    last_at = from;
    scan_from = from;
  }
  ~lookahead();

  // The result at `scan`; `offset` is the scan's alignment.
  const struct found& find(int64_t scan, int64_t offset) {
    while (cursor < count && small_pos[cursor] < scan) cursor++;
    if (cursor < count && small_pos[cursor] == scan) {
      last = small[cursor];
      taken++;
    } else {
      if (ring.is_open()) {
        scan_offset.store(offset, std::memory_order_relaxed);
        scan_at.store(scan, std::memory_order_release);
        // The slots ahead were written on other processors: fetch them
        // before the scan gets there.
        ring.prefetch(scan + kRingAhead);
      }
      if (!index_tried) maybe_index(scan);
      if (!ring.is_open() || !ring.take(scan, &last)) {
        if (ring.is_open() && scan == last_at + 1 &&
            leaping.load(std::memory_order_relaxed)) {
          leaping.store(false, std::memory_order_relaxed);
          span_finds = 0;
          span_from = scan;
        }
        search_window(scan, offset);
        last = small[0];
        if (ring.is_open()) {
          // Send the workers past what was searched here: the whole window
          // while the scan steps or passes by positions, the position alone
          // after a jump.
          const bool covers =
              count > 1 && (small_pos[1] == scan + 1 ||
                            context.grams.load(std::memory_order_relaxed));
          const int64_t past = covers ? small_pos[count - 1] + 1 : scan + 1;
          int64_t n = next.load(std::memory_order_relaxed);
          while (n < past && !next.compare_exchange_weak(
                                 n, past, std::memory_order_relaxed)) {
          }
        }
      }
      if (ring.is_open()) publish_seed(last.ref, last.ref_len, scan);
    }
    if (ring.is_open() && ++span_finds == kSpan) {
      // Jumping: fewer than one position in eight taken.
      const bool jumps = scan - span_from > 8 * kSpan;
      if (jumps != leaping.load(std::memory_order_relaxed)) {
        leaping.store(jumps, std::memory_order_relaxed);
      }
      span_finds = 0;
      span_from = scan;
    }
    last_at = scan;
    compared += last.compared;
    return last;
  }

  // Whether the new byte at p agrees with the old one under `offset`.
  bool agrees(int64_t p, int64_t offset) const {
    const int64_t q = p + offset;
    return q >= 0 && q < context.oldsize &&
           context.old[q] == context.new_bytes[p];
  }

  // Whether the filter rules out a match of gram_filter_length bytes or more
  // at p.
  bool can_pass(const struct gram_filter* g, int64_t p) const {
    return p + gram_filter_length <= context.newsize &&
           !gram_filter_may_hold(g, gram_filter_hash(context.new_bytes + p));
  }

  // Whether the scan passes p by once the filter `g` is built (see
  // write_records): the filter rules out a match of gram_filter_length bytes
  // at p, and either `quiet` (nothing counted, and no byte agrees under
  // `offset` within that length from p on) or the byte at p does not agree
  // and the old file's last bytes do not start the new bytes there
  // (old_end_at). The one rule for the scan, its windows and the workers.
  bool passes(const struct gram_filter* g, int64_t p, int64_t offset,
              bool quiet = false) const {
    return can_pass(g, p) &&
           (quiet || (!agrees(p, offset) && !old_end_at(p, kOldEnd)));
  }

  // Whether the old file's last l bytes start the new bytes at p, for some
  // l <= `most` (search_context.h).
  bool old_end_at(int64_t p, int64_t most) const {
    return ::old_end_at(&context, p, most);
  }

  // The bytes the searches whose results the scan took have compared.
  int64_t bytes_compared() const { return compared; }

  // The filter of old strings, or null until it is built.
  const struct gram_filter* grams_built() const {
    return context.grams.load(std::memory_order_relaxed);
  }

  // Where the builds of the lcp index and of the filter report, on the
  // scan's thread, as they go (null: nowhere). A build the report stops
  // leaves the searches as a failed allocation does.
  void report_builds(const struct build_report* r) { builds_report = r; }

  // How many zeros the suffix in slot 1 starts with; -1 when not known.
  int64_t slot1_zeros() const { return context.slot1_zeros; }

  // The result at p, searched on the scan's thread whatever the windows and
  // the ring hold; for the rare position the scan passed by and must know
  // after all.
  struct found search_alone(int64_t p) const {
    struct found f;
    search_batch(context.I, context.old, context.oldsize, context.new_bytes,
                 context.newsize, &p, 1, context.top, &f);
    return f;
  }

  // The scan passes p by without a search: a window that ends at p goes on
  // after it.
  void pass(int64_t p) {
    if (p == window_end) window_end = p + 1;
  }

  // Counts a search that the filter could have spared the scan, and builds
  // the filter when enough have been. A failed allocation leaves the scan
  // as it was.
  void count_short(bool quiet) {
    if (grams_after == kNever || (ring.is_open() && !quiet)) return;
    if (++short_searches < grams_after) return;
    build_grams();
  }

 private:
  void start_workers();
  // A worker's loop: claims chunks of positions ahead of the scan, searches
  // them and puts the results in the ring, until the scan is done.
  void work();

  // Makes the scan's last reference the one the workers start from.
  void publish_seed(int64_t r, int64_t L, int64_t at) {
    const uint64_t v = seed_version.load(std::memory_order_relaxed);
    seed_version.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    seed_ref.store(r, std::memory_order_relaxed);
    seed_len.store(L, std::memory_order_relaxed);
    seed_at.store(at, std::memory_order_relaxed);
    seed_version.store(v + 2, std::memory_order_release);
  }

  // The scan publishes a seed at nearly every position, so a read often
  // meets a write. It waits for the write rather than start without a
  // reference, which on long matches makes a search compare them whole at
  // every probe. A write is a few stores, but each waits for the line while
  // the workers read it, so the wait is counted in pauses, not in loads.
  bool read_seed(int64_t* r, int64_t* L, int64_t* at);

  // Waits while the scan builds the lcp index on every processor.
  void stand_aside();

  // Builds the lcp index once the searches whose results the scan took have
  // compared more than index_ratio bytes per byte it moved, and besides a
  // MiB or kIndexAllowance bytes per old byte, whichever is more: the build
  // costs about as much as comparing a few hundred bytes per old byte, so a
  // few long searches (a run of zeros at the start of an image) never pay
  // for it.
  static constexpr int64_t kIndexAllowance = 1;
  void maybe_index(int64_t scan) {
    const int64_t allowance =
        kIndexAllowance * context.oldsize > (int64_t{1} << 20)
            ? kIndexAllowance * context.oldsize
            : int64_t{1} << 20;
    if (index_ratio > 0 &&
        compared <= index_ratio * (scan - scan_from + moved + 1) + allowance) {
      return;
    }
    build_index();
  }
  void build_index();
  void build_grams();

  // How many bytes from position p on agree under the alignment `offset`,
  // counting no further than `most`.
  int64_t agreeing(int64_t p, int64_t offset, int64_t most) const;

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
  void search_window(int64_t scan, int64_t offset);

  // Where the scan goes on from p if it stops at p with the result f and
  // nothing counted under the alignment *offset: past the match where its
  // bytes all agree under the alignment or where it beats them by more
  // than 8 (the match's alignment then goes to *offset), and otherwise over
  // the bytes that agree (counted no further than `end`), or by one
  // position where none does. A guess for the workers: the scan need not
  // come to p so.
  int64_t follow(int64_t p, const struct found& f, int64_t end,
                 int64_t* offset) const;

  // Lists in `positions`, up to `max` of them, the positions from *p on
  // (below `end`) that the scan reaches when it jumps along the alignment
  // `offset`: over the bytes that agree under it, or by one position where
  // none does; with the filter `g`, none after the first that passes()
  // lets the scan pass by. Moves *p past the last one, unless `past_last`
  // is false and `max` positions were listed: *p is then the last of them,
  // and the bytes that agree from there on, which can run long, are not
  // counted.
  int64_t along(int64_t* p, int64_t end, int64_t offset, int64_t* positions,
                int64_t max, bool past_last = true,
                const struct gram_filter* g = nullptr) const;

  // Once the filter is built, the scan passes by most positions without a
  // search. While it steps, the window then holds the next positions it
  // may stop at, up to `size` of them within kReach: where the filter does
  // not rule a long match out, where a byte of the string there agrees under
  // the alignment and either the first does too or the old file's last bytes
  // start the new ones there, or where no whole string is left.
  static constexpr int64_t kReach = 1024;  // positions looked at, at most
  void filtered_window(const struct gram_filter* g, int64_t scan,
                       int64_t offset);

  // Lists in `positions`, up to `max` of them, the positions from *p on
  // (below `end`) that the scan may stop at under the alignment `offset`, as
  // filtered_window tells them. Moves *p past the last position looked at.
  int64_t stops(const struct gram_filter* g, int64_t* p, int64_t end,
                int64_t offset, int64_t* positions, int64_t max = kMaxBatch);

  alignas(64) search_context<Index> context;
  struct lcp_index index;
  struct gram_filter grams = {nullptr, 0};
  struct top_table top = {nullptr, 1, false, nullptr};
  struct top_node top_nodes[1 << kTopLevels];

  alignas(64) struct bsdiff_stream* stream;
  int threads;  // how many may search, the scan's included
  const struct build_report* builds_report = nullptr;
  int64_t min_parallel;  // the shortest new file the workers search
  int64_t index_ratio;   // bytes compared per byte moved before indexing
  int64_t compared = 0;  // by the searches the scan took
  // Where the scan started, and how far it moved before it last moved to a
  // new start (move_to).
  int64_t scan_from = 0, moved = 0;
  // Where the filter and the index are built and taken from, when several
  // scans share them; null when this scan owns its own.
  struct shared_builds* shared = nullptr;
  bool owns_builds = false;
  bool index_tried = false;
  // The filter of old strings, built once the scan has searched this many
  // positions that the filter could have let it pass by, or kNever.
  int64_t grams_after = kNever;
  int64_t short_searches = 0;
  // The scan's own window: the positions searched on its thread, ascending,
  // their results, and the next one to look at.
  int64_t small_pos[kMaxBatch];
  struct found small[kMaxBatch];
  int64_t count = 0;
  int64_t cursor = 0;
  int64_t size = 1;
  int64_t window_end = -1;     // one past the window's last position
  struct searcher own_search;  // the scan's own, for search_run
  bool jumping = false;        // the window follows jumps
  int64_t jumps = 1;           // how many positions such a window holds
  int64_t taken = 0;           // positions of the window the scan took
  // The last result the scan took, and where.
  struct found last = {0, 0, 0, -1, 0, -1};
  int64_t last_at = 0;
  // Results taken and where the scan was at the first of them, since
  // `leaping` was last decided.
  int64_t span_finds = 0, span_from = 0;

  // The workers, their ring (through the stream's allocator) and what they
  // share with the scan.
  std::thread workers[kMaxWorkers];
  int nworkers = 0;
  alignas(64) result_ring ring;
  // The scan's memo, kMemoEntries entries through the stream; null without.
  struct memo_entry* memo = nullptr;
  bool owns_memo = true;
  std::atomic<int64_t> scan_at{0};      // where the scan is
  std::atomic<int64_t> scan_offset{0};  // and its alignment there
  std::atomic<int64_t> next{0};         // the next position a worker claims
  std::atomic<bool> quit{false};
  // Set while the scan builds the lcp index on every processor: the workers
  // then stand aside.
  std::atomic<bool> indexing{false};
  // Whether the scan has lately been jumping: the workers then search only
  // the positions its jumps would reach (see along). Decided every kSpan
  // results, and undone at once when the scan steps to a position they did
  // not search.
  static constexpr int64_t kSpan = 64;
  std::atomic<bool> leaping{false};
  // The scan's last reference, under a sequence lock (odd while written).
  std::atomic<uint64_t> seed_version{0};
  std::atomic<int64_t> seed_ref{0}, seed_len{-1}, seed_at{0};
};

#endif  // BSDIFF_LOOKAHEAD_H_
