// The searches: plain, in batches below the table of first probes, and by
// reference through the lcp index.
#include "bsdiff/search.h"

#include <cstdint>
#include <cstring>

#include "bsdiff/lcp_index.h"
#include "bsdiff/run_parts.h"
#include "bsdiff/stream.h"

namespace {

template <typename Index>
int64_t search_in(const Index* I, const uint8_t* old, int64_t oldsize,
                  const uint8_t* new_bytes, int64_t newsize, int64_t st,
                  int64_t en, int64_t* pos) {
  while (en - st >= 2) {
    const int64_t x = st + (en - st) / 2;
    const int64_t rest = oldsize - I[x];
    const int64_t n = rest < newsize ? rest : newsize;
    // A zero-length comparison is equal; memcmp is not asked to do it.
    if (n > 0 &&
        std::memcmp(old + I[x], new_bytes, static_cast<size_t>(n)) < 0) {
      st = x;
    } else {
      en = x;
    }
  }

  const int64_t x = matchlen(old + I[st], oldsize - I[st], new_bytes, newsize);
  const int64_t y = matchlen(old + I[en], oldsize - I[en], new_bytes, newsize);
  if (x > y) {
    *pos = I[st];
    return x;
  }
  *pos = I[en];
  return y;
}

}  // namespace

int64_t search(const int64_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos) {
  return search_in(I, old, oldsize, new_bytes, newsize, st, en, pos);
}

int64_t search(const int32_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos) {
  return search_in(I, old, oldsize, new_bytes, newsize, st, en, pos);
}

// ---------------------------------------------------------------------------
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
// ---------------------------------------------------------------------------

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
  constexpr int64_t kAhead = 16;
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
    if (node + kAhead < last && table[node + kAhead].pos >= 0) {
      __builtin_prefetch(&I[table[node + kAhead].pos]);
    }
    if (table[node].pos >= 0) table[node].pos = I[table[node].pos];
  }
  for (int64_t node = first; node < last; node++) {
    if (node + kAhead < last && table[node + kAhead].pos >= 0) {
      __builtin_prefetch(old + table[node + kAhead].pos);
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
    // Seven levels fewer than a search takes: the table then holds at
    // most a sixteenth of I's bytes.
    const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(oldsize));
    const int levels = bits - 7 < kDeepTopLevels ? bits - 7 : kDeepTopLevels;
    const int64_t count = int64_t{1} << levels;
    void* deep = stream->malloc(count * sizeof(struct top_node));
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
        stream->malloc(kTopStarts * sizeof(struct top_start)));
    if (top->starts != nullptr) build_starts(top, oldsize);
  }
}

void free_top(struct top_table* top, struct bsdiff_stream* stream) {
  if (top->from_stream) stream->free(top->nodes);
  top->from_stream = false;
  if (top->starts != nullptr) stream->free(top->starts);
  top->starts = nullptr;
}

template <typename Index>
void search_batch(const Index* I, const uint8_t* old, int64_t oldsize,
                  const uint8_t* new_bytes, int64_t newsize,
                  const int64_t* positions, int count,
                  const struct top_table* top, struct found* out) {
  int64_t st[kMaxBatch], en[kMaxBatch];
  int64_t lst[kMaxBatch], len[kMaxBatch];        // l at st and at en, or -1
  int64_t best[kMaxBatch], best_len[kMaxBatch];  // the longest probe
  int64_t compared[kMaxBatch];
  int64_t node[kMaxBatch];   // the table's node of the next probe
  uint64_t word[kMaxBatch];  // the first 8 new bytes, as the keys hold them
  // One probe of search k at its node of the table.
  auto table_probe = [&](int k) {
    const struct top_node& tn = top->nodes[node[k]];
    const uint8_t* at = new_bytes + positions[k];
    const int64_t avail = newsize - positions[k];
    const int64_t x = st[k] + (en[k] - st[k]) / 2;
    const int64_t rest = oldsize - tn.pos;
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
      l = from + matchlen(old + tn.pos + from, t - from, at + from, t - from);
      compared[k] += l - from;
      up = l < t && old[tn.pos + l] < at[l];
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
  };
  auto in_table = [&](int k) {
    return node[k] < top->count && en[k] - st[k] >= 2;
  };
  // The upper levels of the table stay in cache: one search after the
  // other.
  constexpr int64_t kNearNodes = 1 << 10;
  const struct top_start* const starts = top->starts;
  for (int k = 0; k < count; k++) {
    word[k] = leading_bytes(new_bytes + positions[k], newsize - positions[k]);
    if (starts != nullptr) __builtin_prefetch(&starts[word[k] >> 48]);
  }
  for (int k = 0; k < count; k++) {
    if (starts != nullptr && newsize - positions[k] >= 8) {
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
      en[k] = oldsize;
      lst[k] = 0;
      len[k] = -1;
      best[k] = 0;
      best_len[k] = -1;
      compared[k] = 0;
      node[k] = 1;
    }
    while (node[k] < kNearNodes && in_table(k)) table_probe(k);
  }
  // Deeper, the searches take a node each in turn, and each fetches the line
  // of the four nodes two levels below its own: the one it probes next was
  // fetched the round before.
  for (bool active = true; active;) {
    active = false;
    for (int k = 0; k < count; k++) {
      if (!in_table(k)) continue;
      if (4 * node[k] < top->count) {
        __builtin_prefetch(&top->nodes[4 * node[k]]);
      }
      table_probe(k);
      active |= in_table(k);
    }
  }
  // Below the table, each round fetches the slots two levels below every
  // probe and the suffixes of the two probes that may follow it, so that a
  // probe finds its slot and its bytes in cache. First the probes of the
  // first round, and the slots of their children.
  for (int k = 0; k < count; k++) {
    if (en[k] - st[k] >= 2) {
      const int64_t x = st[k] + (en[k] - st[k]) / 2;
      __builtin_prefetch(&I[x]);
      __builtin_prefetch(&I[st[k] + (x - st[k]) / 2]);
      __builtin_prefetch(&I[x + (en[k] - x) / 2]);
    }
  }
  for (int k = 0; k < count; k++) {
    if (en[k] - st[k] >= 2)
      __builtin_prefetch(old + I[st[k] + (en[k] - st[k]) / 2]);
  }
  for (bool active = true; active;) {
    for (int k = 0; k < count; k++) {
      if (en[k] - st[k] >= 4) {
        const int64_t x = st[k] + (en[k] - st[k]) / 2;
        const int64_t a = st[k] + (x - st[k]) / 2;
        const int64_t b = x + (en[k] - x) / 2;
        __builtin_prefetch(&I[st[k] + (a - st[k]) / 2]);
        __builtin_prefetch(&I[a + (x - a) / 2]);
        __builtin_prefetch(&I[x + (b - x) / 2]);
        __builtin_prefetch(&I[b + (en[k] - b) / 2]);
      }
    }
    for (int k = 0; k < count; k++) {
      if (en[k] - st[k] >= 3) {
        const int64_t x = st[k] + (en[k] - st[k]) / 2;
        if (x - st[k] >= 2) {
          __builtin_prefetch(old + I[st[k] + (x - st[k]) / 2]);
        }
        if (en[k] - x >= 2) {
          __builtin_prefetch(old + I[x + (en[k] - x) / 2]);
        }
      }
    }
    active = false;
    for (int k = 0; k < count; k++) {
      if (en[k] - st[k] < 2) continue;
      const int64_t x = st[k] + (en[k] - st[k]) / 2;
      const int64_t q = I[x];
      const uint8_t* at = new_bytes + positions[k];
      const int64_t rest = oldsize - q;
      const int64_t avail = newsize - positions[k];
      const int64_t t = rest < avail ? rest : avail;
      const int64_t floor = lst[k] < len[k] ? lst[k] : len[k];
      const int64_t from = floor > 0 ? floor : 0;
      const int64_t l =
          from + matchlen(old + q + from, t - from, at + from, t - from);
      compared[k] += l - from + 1;
      if (l > best_len[k]) {
        best[k] = q;
        best_len[k] = l;
      }
      if (l < t && old[q + l] < at[l]) {
        st[k] = x;
        lst[k] = l;
      } else {
        en[k] = x;
        len[k] = l;
      }
      active |= en[k] - st[k] >= 2;
    }
  }
  for (int k = 0; k < count; k++) {
    const int64_t x = lst[k];
    int64_t y = len[k];
    if (y < 0) {
      y = matchlen(old + I[en[k]], oldsize - I[en[k]], new_bytes + positions[k],
                   newsize - positions[k]);
      compared[k] += y;
    }
    // Every comparison matched at most `most` bytes and read at most one
    // more; unless one of them ran to the end of the new bytes, no other
    // new byte counts.
    const int64_t most = best_len[k] > y ? best_len[k] : y;
    const int64_t reach = most + 1;
    out[k].ref = best[k];
    out[k].ref_len = best_len[k];
    out[k].compared = compared[k];
    out[k].reach = reach <= newsize - positions[k] ? reach : -1;
    out[k].remembered = false;
    if (x > y) {
      out[k].pos = I[st[k]];
      out[k].len = x;
    } else {
      out[k].pos = I[en[k]];
      out[k].len = y;
    }
  }
}

// ---------------------------------------------------------------------------
// The search by reference.
// ---------------------------------------------------------------------------

// A position whose reference matches at least this many bytes is searched
// by reference when there is an index; otherwise a batch of positions is
// searched plainly, which is quicker wherever matches are short.
constexpr int64_t kLongReference = 64;

// A search that starts from a reference: an old suffix r whose match with
// the new bytes P is known to be L bytes long. For a probed suffix q, let M
// be the prefix it shares with r, looked up in the lcp index:
//   - M < L: q matches P over M bytes and compares to P as it compares to r;
//     it goes up exactly when it sorts below r and goes on past M.
//   - M > L: q matches P over L bytes and compares to P as r does at byte L.
//   - M = L: q matches at least L bytes; the bytes after them are compared.
// Only the last case reads old bytes, and a probe that matches past L
// becomes the reference. From one position to the next, r + 1 matches
// L - 1 bytes; after a step of k <= L, r + k matches L - k. So the bytes
// compared directly add up to about the distance the scan moves, plus a few
// per probe, where the plain search compares up to the whole match again at
// every probe. The reference is not used where the floor of the range
// already reaches it.
template <typename Index>
void search_chained(const Index* I, const uint8_t* old, int64_t oldsize,
                    const uint8_t* P, int64_t plen,
                    const struct lcp_index* index, int64_t r, int64_t L,
                    struct found* out) {
  int64_t compared = 0;
  const int32_t* rank = index->rank;
  const int64_t rho = L >= 0 ? rank[r] : 0;
  // The search at the next position mostly starts from r + 1: fetch the lcp
  // entries it looks at first, far from these, while this one runs.
  if (L > 0 && r + 1 <= oldsize) __builtin_prefetch(&index->lcp[rank[r + 1]]);
  // Where L is long, few slots around rho share L bytes with r, and the
  // probes above them send the search down without a look, those below
  // them up once their slot shows a suffix of L bytes or more: the search
  // mostly follows the path of a search for slot rho itself. Fetch the
  // slots on that path first, all at once, so that their cache misses
  // overlap instead of coming one after another.
  if (L >= kLongReference) {
    for (int64_t s = 0, e = oldsize; e - s >= 2;) {
      const int64_t x = s + (e - s) / 2;
      if (x == rho) break;
      __builtin_prefetch(&I[x]);
      if (x < rho) {
        s = x;
      } else {
        e = x;
      }
    }
  }
  // How a suffix that agrees with r beyond byte L compares to P.
  const bool ref_up =
      L >= 0 && L < plen && L < oldsize - r && old[r + L] < P[L];
  int64_t best = r, best_len = L;
  int64_t st = 0, en = oldsize, lst = 0, len = -1;

  // The slots that share at least L bytes with r lie around rho, often only
  // a few of them: those below `left` and from `right` on are known to share
  // fewer (M < L), from the lcp array next to rho. A probe there needs no
  // lookup to know where it sends the search: up below rho, unless its
  // suffix ends within the M bytes (checked when it is shorter than L), and
  // down above. Its match length is then M, left for the end and counted
  // meanwhile as 0, a floor that holds for any suffix.
  constexpr int64_t kNear = 64;  // lcp entries looked at on each side
  int64_t left = 0, right = oldsize + 1;
  if (L > 0) {
    for (int64_t j = rho; j >= 1 && j > rho - kNear; j--) {
      if (index->lcp[j] < L) {
        left = j;
        break;
      }
    }
    for (int64_t k = rho + 1; k <= oldsize && k <= rho + kNear; k++) {
      if (index->lcp[k] < L) {
        right = k;
        break;
      }
    }
  }
  bool st_exact = true, en_exact = true;

  // The prefix that the suffix at q, in slot x, shares with r. Most such
  // suffixes part from r within a few bytes: those are compared directly,
  // which costs one line of old bytes where the lookup reads several lines
  // of the index; only where they go on together is it looked up.
  constexpr int64_t kDirect = 16;
  const int64_t r_rest = L >= 0 ? oldsize - r : 0;
  auto shared = [&](int64_t x, int64_t q, int64_t rest) {
    const int64_t n0 = rest < r_rest ? rest : r_rest;
    const int64_t n = n0 < kDirect ? n0 : kDirect;
    const int64_t m = matchlen(old + q, n, old + r, n);
    return m < n || n == n0 ? m : lcp_index_between(index, x, rho);
  };

  // The match length of the suffix in slot x, and whether it sends the
  // search up; *exact is false when the length returned is only a floor.
  auto probe = [&](int64_t x, int64_t floor, bool* up, bool* exact) {
    *exact = true;
    if (L > floor && x >= right) {
      *up = false;
      *exact = false;
      return int64_t{0};
    }
    const int64_t q = I[x];
    const int64_t rest = oldsize - q;
    if (L > floor) {
      if (x < left && rest >= L) {
        *up = true;
        *exact = false;
        return int64_t{0};
      }
      const int64_t M = x == rho ? INT64_MAX : shared(x, q, rest);
      if (M < L) {
        *up = x < rho && M < rest;
        return M;
      }
      if (M > L) {
        *up = ref_up;
        return L;
      }
      floor = L;
    }
    const int64_t t = rest < plen ? rest : plen;
    const int64_t l =
        floor + matchlen(old + q + floor, t - floor, P + floor, t - floor);
    compared += l - floor + 1;
    *up = l < t && old[q + l] < P[l];
    return l;
  };

  while (en - st >= 2) {
    const int64_t x = st + (en - st) / 2;
    // The slots of the two probes that may come next.
    __builtin_prefetch(&I[st + (x - st) / 2]);
    __builtin_prefetch(&I[x + (en - x) / 2]);
    const int64_t floor = len < 0 ? 0 : (lst < len ? lst : len);
    bool up, exact;
    const int64_t l = probe(x, floor, &up, &exact);
    if (l > best_len) {
      best = I[x];
      best_len = l;
    }
    if (up) {
      st = x;
      lst = l;
      st_exact = exact;
    } else {
      en = x;
      len = l;
      en_exact = exact;
    }
  }
  // The two candidates' lengths, exactly: a floor left by a probe outside
  // the slots near rho is M there.
  if (!st_exact) lst = lcp_index_between(index, st, rho);
  if (len < 0) {
    bool up, exact;
    len = probe(en, 0, &up, &exact);
    en_exact = exact;
  }
  if (!en_exact) len = lcp_index_between(index, en, rho);
  if (lst > len) {
    out->pos = I[st];
    out->len = lst;
  } else {
    out->pos = I[en];
    out->len = len;
  }
  out->ref = best;
  out->ref_len = best_len;
  out->compared = compared;
  out->reach = -1;
  out->remembered = false;
}

// ---------------------------------------------------------------------------
// The choice between them.
// ---------------------------------------------------------------------------

namespace {

// The number of zero bytes from p on, at most n.
int64_t zeros_at(const uint8_t* p, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) break;
  }
  while (i < n && p[i] == 0) i++;
  return i;
}

}  // namespace

template <typename Index>
void set_zero_runs(search_context<Index>* c) {
  const uint8_t* const old = c->old;
  const int64_t n = c->oldsize;
  // Every run longer than `longest` that starts at i or later covers the
  // byte at i + longest, so the walk looks at one byte in longest + 1 until
  // it lands in a zero; while the runs found are short, memchr looks for
  // the next zero from i + longest on, faster on files with few zeros
  // (text). Before each step the byte before i is not zero.
  constexpr int64_t kProbeFrom = 16;
  int64_t longest = 0;
  for (int64_t i = 0; i + longest < n;) {
    int64_t probe = i + longest;
    if (longest < kProbeFrom) {
      const void* zero = std::memchr(old + probe, 0, n - probe);
      if (zero == nullptr) break;
      probe = static_cast<const uint8_t*>(zero) - old;
    } else if (old[probe] != 0) {
      i = probe + 1;
      continue;
    }
    int64_t from = probe;
    while (from > i && old[from - 1] == 0) from--;
    const int64_t to = probe + 1 + zeros_at(old + probe + 1, n - probe - 1);
    longest = to - from > longest ? to - from : longest;
    i = to + 1;
  }
  c->slot1_zeros = n > 0 ? zeros_at(old + c->I[1], n - c->I[1]) : 0;
  c->old_zero_run = longest;
}

template <typename Index>
bool search_zeros(const search_context<Index>* c, int64_t s,
                  struct searcher* run, struct found* out) {
  if (c->new_bytes[s] != 0 || c->old_zero_run < 0 || c->oldsize == 0) {
    return false;
  }
  if (s < run->from || s >= run->to) {
    run->from = s;
    run->to = s + zeros_at(c->new_bytes + s, c->newsize - s);
  }
  const int64_t z = run->to - s;
  if (run->to != c->newsize && z <= c->old_zero_run) return false;
  // Where slot 1 holds as many zeros as the new bytes, the new bytes end
  // there (z exceeds every old run otherwise), so the match ends there too.
  out->len = z < c->slot1_zeros ? z : c->slot1_zeros;
  out->pos = c->I[1];
  out->ref = out->pos;
  out->ref_len = out->len;
  out->compared = 0;
  out->reach = -1;
  out->remembered = false;
  return true;
}

void clear_memo(struct memo_entry* memo) {
  for (int64_t i = 0; i < kMemoEntries; i++) memo[i].at = -1;
}

namespace {

inline uint64_t memo_slot(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w * 0x9E3779B97F4A7C15u) >> (64 - kMemoBits);
}

// The result at s from the memo, when it holds one that applies there.
// Where the memo answers too few of the positions it is asked about, it is
// set aside for a while, then tried again.
bool memo_find(const uint8_t* new_bytes, int64_t newsize, int64_t s,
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

void memo_keep(const uint8_t* new_bytes, int64_t newsize, int64_t s,
               const struct found& f, struct searcher* run) {
  if (run->memo == nullptr || run->memo_paused > 0 || f.reach < 0 ||
      f.reach > kMemoReach || newsize - s < 8) {
    return;
  }
  struct memo_entry& e = run->memo[memo_slot(new_bytes + s)];
  e = {s, f.reach, f.len, f.pos, f.ref, f.ref_len};
}

}  // namespace

template <typename Index>
void search_run(const search_context<Index>* c, const int64_t* positions,
                int64_t count, struct found* out, int64_t r, int64_t L,
                int64_t at, struct searcher* run) {
  const struct lcp_index* index = c->index.load(std::memory_order_acquire);
  for (int64_t i = 0; i < count;) {
    const int64_t s = positions[i];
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
    r = out[i - 1].ref;
    L = out[i - 1].ref_len;
    at = positions[i - 1];
  }
}

int32_t search_every_position(const int32_t* I, const uint8_t* old,
                              int64_t oldsize, const uint8_t* new_bytes,
                              int64_t newsize, int by_reference, int with_memo,
                              struct bsdiff_stream* stream, int64_t* len,
                              int64_t* pos) {
  search_context<int32_t> context;
  context.I = I;
  context.old = old;
  context.oldsize = oldsize;
  context.new_bytes = new_bytes;
  context.newsize = newsize;
  struct top_node nodes[1 << kTopLevels];
  struct top_table top;
  build_top(I, old, oldsize, stream, 1, nodes, &top);
  context.top = &top;
  set_zero_runs(&context);
  struct lcp_index index;
  if (by_reference) {
    if (lcp_index_build(&index, I, old, oldsize, 1, stream) != 0) {
      free_top(&top, stream);
      return -1;
    }
    context.index.store(&index);
  }
  // The memo, when asked for, answers every position it can: it is never
  // set aside.
  struct searcher run;
  if (with_memo) {
    run.memo = static_cast<struct memo_entry*>(
        stream->malloc(kMemoEntries * sizeof(struct memo_entry)));
    if (run.memo != nullptr) clear_memo(run.memo);
    run.memo_gated = false;
  }
  // One position at a time, each from the reference of the one before, so
  // that every search by reference is reached however short the matches.
  struct found f = {0, 0, 0, -1, 0, -1};
  for (int64_t s = 0; s < newsize; s++) {
    const int64_t k = by_reference ? 1 : 0;
    if (search_zeros(&context, s, &run, &f) ||
        memo_find(new_bytes, newsize, s, &run, &f)) {
      // answered without a probe
    } else if (by_reference && f.ref_len >= k) {
      search_chained(I, old, oldsize, new_bytes + s, newsize - s, &index,
                     f.ref + k, f.ref_len - k, &f);
    } else {
      search_batch(I, old, oldsize, new_bytes, newsize, &s, 1, &top, &f);
      memo_keep(new_bytes, newsize, s, f, &run);
    }
    len[s] = f.len;
    pos[s] = f.pos;
  }
  if (by_reference) lcp_index_free(&index, stream);
  if (run.memo != nullptr) stream->free(run.memo);
  free_top(&top, stream);
  return 0;
}

template void build_top(const int32_t*, const uint8_t*, int64_t,
                        struct bsdiff_stream*, int, struct top_node*,
                        struct top_table*);
template void build_top(const int64_t*, const uint8_t*, int64_t,
                        struct bsdiff_stream*, int, struct top_node*,
                        struct top_table*);
template void search_batch(const int32_t*, const uint8_t*, int64_t,
                           const uint8_t*, int64_t, const int64_t*, int,
                           const struct top_table*, struct found*);
template void search_batch(const int64_t*, const uint8_t*, int64_t,
                           const uint8_t*, int64_t, const int64_t*, int,
                           const struct top_table*, struct found*);
template void search_chained(const int32_t*, const uint8_t*, int64_t,
                             const uint8_t*, int64_t, const struct lcp_index*,
                             int64_t, int64_t, struct found*);
template void search_chained(const int64_t*, const uint8_t*, int64_t,
                             const uint8_t*, int64_t, const struct lcp_index*,
                             int64_t, int64_t, struct found*);
template void search_run(const search_context<int32_t>*, const int64_t*,
                         int64_t, struct found*, int64_t, int64_t, int64_t,
                         struct searcher*);
template void search_run(const search_context<int64_t>*, const int64_t*,
                         int64_t, struct found*, int64_t, int64_t, int64_t,
                         struct searcher*);
template void set_zero_runs(search_context<int32_t>*);
template void set_zero_runs(search_context<int64_t>*);
template bool search_zeros(const search_context<int32_t>*, int64_t,
                           struct searcher*, struct found*);
template bool search_zeros(const search_context<int64_t>*, int64_t,
                           struct searcher*, struct found*);
