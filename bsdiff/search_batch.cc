// The searches in batches.
//
// Each search of a batch gives exactly the result of `search` over the whole
// suffix array; they run in step so that the cache misses of one probe into
// I and into the old bytes overlap with those of the others instead of
// following each other.
//
// A probe needs the length l of the match between its suffix and the new
// bytes, and the order of the first bytes after it: the search goes up
// exactly when the suffix goes on past l and its byte there is the smaller.
// Every suffix between st and en shares at least min(l(st), l(en)) bytes with
// the new bytes, because the suffixes are sorted, so a probe compares from
// there on. Slot 0 is the empty suffix (l = 0); l(en) is unknown until en
// has been probed. The final l of st and en are the two candidates' lengths.
#include "bsdiff/search_batch.h"

#include <cstdint>
#include <cstring>

#include "bsdiff/run_parts.h"
#include "bsdiff/stream.h"

namespace {

// The first 8 bytes at p (of n available), most significant first.
inline uint64_t leading_bytes(const uint8_t* p, int64_t n) {
  uint64_t key = 0;
  if (n >= 8) {
    std::memcpy(&key, p, 8);
    return __builtin_bswap64(key);
  }
  for (int64_t i = 0; i < n; i++) key |= uint64_t{p[i]} << (56 - 8 * i);
  return key;
}

// Follows the probes of the table for every pair of first bytes, as
// search_batch makes them for new bytes that start with the pair and go on
// for 8 bytes or more, for as long as the pair decides them: a node's suffix
// that differs from the pair within it sends the search by the first byte
// that differs, or down where it ends first; one that holds the pair and
// ends there (two bytes or fewer) sends it down; one that holds the pair and
// goes on would need the bytes after it, and the start ends there.
void build_starts(struct top_table* top, int64_t oldsize) {
  for (uint32_t pair = 0; pair < kTopStarts; pair++) {
    int64_t st = 0, en = oldsize, lst = 0, len = -1;
    int64_t best = 0, best_len = -1, probes = 0, node = 1;
    while (node < top->count && en - st >= 2) {
      const struct top_node& tn = top->nodes[node];
      const uint32_t head = static_cast<uint32_t>(tn.key >> 48);
      const int64_t rest = oldsize - tn.pos;
      const uint32_t diff = head ^ pair;
      int64_t l;
      bool up;
      if (diff != 0) {
        const int64_t same = diff >> 8 != 0 ? 0 : 1;
        const int shift = same == 0 ? 8 : 0;
        if (same < rest) {
          l = same;
          up = ((head >> shift) & 0xFF) < ((pair >> shift) & 0xFF);
        } else {
          l = rest;
          up = false;
        }
      } else if (rest <= 2) {
        l = rest;
        up = false;
      } else {
        break;
      }
      const int64_t x = st + (en - st) / 2;
      probes++;
      if (l > best_len) {
        best = tn.pos;
        best_len = l;
      }
      if (up) {
        st = x;
        lst = l;
      } else {
        en = x;
        len = l;
      }
      node = 2 * node + up;
    }
    top->starts[pair] = {st,
                         en,
                         best,
                         static_cast<int32_t>(node),
                         static_cast<int8_t>(lst),
                         static_cast<int8_t>(len),
                         static_cast<int8_t>(best_len),
                         static_cast<int8_t>(probes)};
  }
}

}  // namespace

// The fewest nodes of the table of first probes that a thread of its own
// fills: the table of kTopLevels levels stays on the calling thread.
constexpr int64_t kTopNodesPerThread = int64_t{1} << 14;

// The nodes [first, last) of the table of first probes: first the slot of
// every node, then its suffix, then its key, each pass fetching a little
// ahead of itself, the slots and the old bytes being far apart.
template <typename Index>
void fill_top_nodes(const Index* I, const uint8_t* old, int64_t oldsize,
                    struct top_node* table, int64_t first, int64_t last) {
  for (int64_t node = first; node < last; node++) {
    // Replay the path to the node from the root.
    int64_t st = 0, en = oldsize;
    const int depth = 63 - __builtin_clzll(static_cast<uint64_t>(node));
    for (int d = depth - 1; d >= 0 && en - st >= 2; d--) {
      const int64_t x = st + (en - st) / 2;
      if ((node >> d) & 1) {
        st = x;
      } else {
        en = x;
      }
    }
    table[node].pos = en - st < 2 ? -1 : st + (en - st) / 2;
  }
  for (int64_t node = first; node < last; node++) {
    if (node + kPrefetchAhead < last && table[node + kPrefetchAhead].pos >= 0) {
      __builtin_prefetch(&I[table[node + kPrefetchAhead].pos]);
    }
    if (table[node].pos >= 0) table[node].pos = I[table[node].pos];
  }
  for (int64_t node = first; node < last; node++) {
    if (node + kPrefetchAhead < last && table[node + kPrefetchAhead].pos >= 0) {
      __builtin_prefetch(old + table[node + kPrefetchAhead].pos);
    }
    const int64_t q = table[node].pos;
    table[node].key = q < 0 ? 0 : leading_bytes(old + q, oldsize - q);
  }
}

template <typename Index>
void build_top(const Index* I, const uint8_t* old, int64_t oldsize,
               struct bsdiff_stream* stream, int threads,
               struct top_node* nodes, struct top_table* top) {
  top->nodes = nodes;
  top->count = int64_t{1} << kTopLevels;
  top->from_stream = false;
  if (stream != nullptr && oldsize >= kDeepTopFrom) {
    const uint64_t bytes = top_deep_bytes(oldsize);
    const int64_t count = static_cast<int64_t>(bytes / sizeof(struct top_node));
    void* deep = stream->malloc(stream, bytes);
    if (deep != nullptr) {
      top->nodes = static_cast<struct top_node*>(deep);
      top->count = count;
      top->from_stream = true;
    }
  }
  // The nodes in ranges side by side, one per thread, with at least
  // kTopNodesPerThread nodes each.
  struct top_node* const table = top->nodes;
  const int64_t count = top->count;
  int parts = threads < kMaxParts ? threads : kMaxParts;
  if (parts > count / kTopNodesPerThread) parts = count / kTopNodesPerThread;
  if (parts < 1) parts = 1;
  RunParts(parts, [&](int t) {
    fill_top_nodes(I, old, oldsize, table,
                   t == 0 ? 1 : PartStart(count, t, parts),
                   PartStart(count, t + 1, parts));
  });
  top->starts = nullptr;
  if (stream != nullptr && oldsize >= kDeepTopFrom) {
    top->starts = static_cast<struct top_start*>(
        stream->malloc(stream, top_starts_bytes(oldsize)));
    if (top->starts != nullptr) build_starts(top, oldsize);
  }
}

void free_top(struct top_table* top, struct bsdiff_stream* stream) {
  if (top->from_stream) stream->free(stream, top->nodes);
  top->from_stream = false;
  if (top->starts != nullptr) stream->free(stream, top->starts);
  top->starts = nullptr;
}

namespace {

// What the searches of one batch read.
template <typename Index>
struct batch_input {
  const Index* I;
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* new_bytes;
  int64_t newsize;
  const int64_t* positions;
  int count;
  const struct top_table* top;
};

// The searches of one batch, in step: each one's state by its index k, over
// the batch_input that every step reads.
template <typename Index>
struct batch {
  int64_t st[kMaxBatch], en[kMaxBatch];
  int64_t lst[kMaxBatch], len[kMaxBatch];        // l at st and at en, or -1
  int64_t best[kMaxBatch], best_len[kMaxBatch];  // the longest probe
  int64_t compared[kMaxBatch];
  int64_t node[kMaxBatch];   // the table's node of the next probe
  uint64_t word[kMaxBatch];  // the first 8 new bytes, as the keys hold them

  // Whether search k is still in the table.
  bool in_table(const batch_input<Index>& in, int k) const {
    return node[k] < in.top->count && en[k] - st[k] >= 2;
  }

  // One probe of search k at its node of the table.
  void table_probe(const batch_input<Index>& in, int k) {
    const struct top_node& tn = in.top->nodes[node[k]];
    const uint8_t* at = in.new_bytes + in.positions[k];
    const int64_t avail = in.newsize - in.positions[k];
    const int64_t x = st[k] + (en[k] - st[k]) / 2;
    const int64_t rest = in.oldsize - tn.pos;
    const int64_t t = rest < avail ? rest : avail;
    const uint64_t diff = tn.key ^ word[k];
    const int64_t same = diff == 0 ? 8 : __builtin_clzll(diff) >> 3;
    int64_t l;
    bool up;
    if (same < 8 && same < t) {
      l = same;
      up = ((tn.key >> (56 - 8 * same)) & 0xFF) <
           ((word[k] >> (56 - 8 * same)) & 0xFF);
    } else if (t <= 8) {
      l = t;
      up = false;
    } else {
      const int64_t floor = lst[k] < len[k] ? lst[k] : len[k];
      const int64_t from = floor > 8 ? floor : 8;
      l = from +
          matchlen(in.old + tn.pos + from, t - from, at + from, t - from);
      compared[k] += l - from;
      up = l < t && in.old[tn.pos + l] < at[l];
    }
    compared[k]++;
    if (l > best_len[k]) {
      best[k] = tn.pos;
      best_len[k] = l;
    }
    if (up) {
      st[k] = x;
      lst[k] = l;
    } else {
      en[k] = x;
      len[k] = l;
    }
    node[k] = 2 * node[k] + up;
  }

  // Starts every search: where the starts are built, below the probes its
  // first two bytes decide; then through the upper levels of the table,
  // which stay in cache, one search after the other.
  void start_searches(const batch_input<Index>& in) {
    constexpr int64_t kNearNodes = 1 << 10;
    const struct top_start* const starts = in.top->starts;
    for (int k = 0; k < in.count; k++) {
      word[k] = leading_bytes(in.new_bytes + in.positions[k],
                              in.newsize - in.positions[k]);
      if (starts != nullptr) __builtin_prefetch(&starts[word[k] >> 48]);
    }
    for (int k = 0; k < in.count; k++) {
      if (starts != nullptr && in.newsize - in.positions[k] >= 8) {
        const struct top_start& from = starts[word[k] >> 48];
        st[k] = from.st;
        en[k] = from.en;
        lst[k] = from.lst;
        len[k] = from.len;
        best[k] = from.best;
        best_len[k] = from.best_len;
        compared[k] = from.probes;
        node[k] = from.node;
      } else {
        st[k] = 0;
        en[k] = in.oldsize;
        lst[k] = 0;
        len[k] = -1;
        best[k] = 0;
        best_len[k] = -1;
        compared[k] = 0;
        node[k] = 1;
      }
      while (node[k] < kNearNodes && in_table(in, k)) table_probe(in, k);
    }
  }

  // Deeper in the table, the searches take a node each in turn, and each
  // fetches the line of the four nodes two levels below its own: the one it
  // probes next was fetched the round before.
  void through_table(const batch_input<Index>& in) {
    for (bool active = true; active;) {
      active = false;
      for (int k = 0; k < in.count; k++) {
        if (!in_table(in, k)) continue;
        if (4 * node[k] < in.top->count) {
          __builtin_prefetch(&in.top->nodes[4 * node[k]]);
        }
        table_probe(in, k);
        active |= in_table(in, k);
      }
    }
  }

  // Below the table, each round fetches the slots two levels below every
  // probe and the suffixes of the two probes that may follow it, so that a
  // probe finds its slot and its bytes in cache. These are the probes of
  // the first round, and the slots of their children. Both fetches are
  // inlined whatever the compiler weighs: a function that only fetches has
  // no effect it can see, and it drops the call.
  [[gnu::always_inline]] void fetch_first_round(
      const batch_input<Index>& in) const {
    for (int k = 0; k < in.count; k++) {
      if (en[k] - st[k] >= 2) {
        const int64_t x = st[k] + (en[k] - st[k]) / 2;
        __builtin_prefetch(&in.I[x]);
        __builtin_prefetch(&in.I[st[k] + (x - st[k]) / 2]);
        __builtin_prefetch(&in.I[x + (en[k] - x) / 2]);
      }
    }
    for (int k = 0; k < in.count; k++) {
      if (en[k] - st[k] >= 2)
        __builtin_prefetch(in.old + in.I[st[k] + (en[k] - st[k]) / 2]);
    }
  }

  // Those of the round after this one.
  [[gnu::always_inline]] void fetch_next_round(
      const batch_input<Index>& in) const {
    for (int k = 0; k < in.count; k++) {
      if (en[k] - st[k] >= 4) {
        const int64_t x = st[k] + (en[k] - st[k]) / 2;
        const int64_t a = st[k] + (x - st[k]) / 2;
        const int64_t b = x + (en[k] - x) / 2;
        __builtin_prefetch(&in.I[st[k] + (a - st[k]) / 2]);
        __builtin_prefetch(&in.I[a + (x - a) / 2]);
        __builtin_prefetch(&in.I[x + (b - x) / 2]);
        __builtin_prefetch(&in.I[b + (en[k] - b) / 2]);
      }
    }
    for (int k = 0; k < in.count; k++) {
      if (en[k] - st[k] >= 3) {
        const int64_t x = st[k] + (en[k] - st[k]) / 2;
        if (x - st[k] >= 2) {
          __builtin_prefetch(in.old + in.I[st[k] + (x - st[k]) / 2]);
        }
        if (en[k] - x >= 2) {
          __builtin_prefetch(in.old + in.I[x + (en[k] - x) / 2]);
        }
      }
    }
  }

  // One probe of every search still going below the table; false once none
  // is.
  bool probe_round(const batch_input<Index>& in) {
    bool active = false;
    for (int k = 0; k < in.count; k++) {
      if (en[k] - st[k] < 2) continue;
      const int64_t x = st[k] + (en[k] - st[k]) / 2;
      const int64_t q = in.I[x];
      const uint8_t* at = in.new_bytes + in.positions[k];
      const int64_t rest = in.oldsize - q;
      const int64_t avail = in.newsize - in.positions[k];
      const int64_t t = rest < avail ? rest : avail;
      const int64_t floor = lst[k] < len[k] ? lst[k] : len[k];
      const int64_t from = floor > 0 ? floor : 0;
      const int64_t l =
          from + matchlen(in.old + q + from, t - from, at + from, t - from);
      compared[k] += l - from + 1;
      if (l > best_len[k]) {
        best[k] = q;
        best_len[k] = l;
      }
      if (l < t && in.old[q + l] < at[l]) {
        st[k] = x;
        lst[k] = l;
      } else {
        en[k] = x;
        len[k] = l;
      }
      active |= en[k] - st[k] >= 2;
    }
    return active;
  }

  // Ends search k: its result, from its two candidates.
  void finish(const batch_input<Index>& in, int k, struct found* out) {
    const int64_t x = lst[k];
    int64_t y = len[k];
    if (y < 0) {
      y = matchlen(in.old + in.I[en[k]], in.oldsize - in.I[en[k]],
                   in.new_bytes + in.positions[k],
                   in.newsize - in.positions[k]);
      compared[k] += y;
    }
    // Every comparison matched at most `most` bytes and read at most one
    // more; unless one of them ran to the end of the new bytes, no other
    // new byte counts.
    const int64_t most = best_len[k] > y ? best_len[k] : y;
    const int64_t reach = most + 1;
    out->ref = best[k];
    out->ref_len = best_len[k];
    out->compared = compared[k];
    out->reach = reach <= in.newsize - in.positions[k] ? reach : -1;
    out->remembered = false;
    if (x > y) {
      out->pos = in.I[st[k]];
      out->len = x;
    } else {
      out->pos = in.I[en[k]];
      out->len = y;
    }
  }
};

}  // namespace

template <typename Index>
void search_batch(const Index* I, const uint8_t* old, int64_t oldsize,
                  const uint8_t* new_bytes, int64_t newsize,
                  const int64_t* positions, int count,
                  const struct top_table* top, struct found* out) {
  const batch_input<Index> in = {I,       old,       oldsize, new_bytes,
                                 newsize, positions, count,   top};
  struct batch<Index> b;
  b.start_searches(in);
  b.through_table(in);
  b.fetch_first_round(in);
  do {
    b.fetch_next_round(in);
  } while (b.probe_round(in));
  for (int k = 0; k < count; k++) b.finish(in, k, &out[k]);
}

template void build_top(const int32_t*, const uint8_t*, int64_t,
                        struct bsdiff_stream*, int, struct top_node*,
                        struct top_table*);
template void build_top(const int64_t*, const uint8_t*, int64_t,
                        struct bsdiff_stream*, int, struct top_node*,
                        struct top_table*);
template void build_top(const index40*, const uint8_t*, int64_t,
                        struct bsdiff_stream*, int, struct top_node*,
                        struct top_table*);
template void search_batch(const int32_t*, const uint8_t*, int64_t,
                           const uint8_t*, int64_t, const int64_t*, int,
                           const struct top_table*, struct found*);
template void search_batch(const int64_t*, const uint8_t*, int64_t,
                           const uint8_t*, int64_t, const int64_t*, int,
                           const struct top_table*, struct found*);
template void search_batch(const index40*, const uint8_t*, int64_t,
                           const uint8_t*, int64_t, const int64_t*, int,
                           const struct top_table*, struct found*);
