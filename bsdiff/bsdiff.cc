#include "bsdiff/bsdiff.h"

#include <divsufsort.h>
#include <divsufsort64.h>
#include <sched.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "bsdiff/gram_filter.h"
#include "bsdiff/lcp_index.h"

namespace {

// The largest count one write call can carry.
constexpr int64_t kMaxWrite = INT32_MAX;

// At most this many threads search ahead of the scan.
constexpr int kMaxWorkers = 63;

// The number of processors this process may run on (its affinity mask).
int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// The lcp index is built once the searches have compared this many bytes
// per byte the scan has moved (and a MiB besides).
constexpr int64_t kIndexRatio = 256;

// Old files shorter than this get a suffix array of 32-bit entries: every
// position, the empty suffix's included, then fits in 31 bits.
constexpr int64_t kNarrowLimit = int64_t{1} << 31;

// Groups of more members than this are split by the ternary partition,
// smaller ones by repeated selection of the smallest key.
constexpr int64_t kSelectionMax = 15;

// ---------------------------------------------------------------------------
// Suffix sorting.
//
// split() refines one group of the current pass. The partition path must
// refine the below part completely before it numbers the equal part, and only
// then go on with the greater part, because every number written lands in V
// at once and is seen by every later key read. Nesting a call for the below
// part would make the machine stack grow with the size of the group on an
// unfavourable order of keys, so the nesting is unrolled into a loop with a
// stack of pending continuations, one per below part being refined: the
// equal part [jj, kk) and the greater part [kk, end) that follow it.
//
// That stack can be as deep as the group is large, so it does not live on the
// machine stack, and it takes no memory of its own either. It is threaded
// through V. While a frame is pending, every member of its equal and greater
// parts still carries the group's original number G (all members of the
// range split() was called on share it, and only members of finished parts
// are renumbered), so their V entries hold no information and can lend their
// 64 bits to the frame:
//
//   V[I[jj]] = ~(kk << 1 | g)  where g is 1 when the greater part is not
//                              empty;
//   V[I[kk]] = ~end            only when g is 1.
//
// Both values are negative and every real group number is at least 0, so a
// key read maps a negative entry back to G (see key()). The frame's jj needs
// no storage: a nested range always ends where its frame's equal part begins,
// so when the range being refined ends at `end` and `end` is not the end of
// the whole call, the innermost pending frame has jj == end. A nested range
// ends strictly before the range that nested it, so `end` equals the end of
// the whole call exactly when no frame is pending. Resuming a frame gives
// V[I[kk]] its G back and numbers the equal part over V[I[jj]], so no lent
// entry outlives its frame or the call. The extra test in key() costs no
// measurable time: the sort waits on the loads, not on the compare.
//
// kk << 1 cannot overflow: I and V each hold oldsize + 1 entries of 8 bytes in
// one address space, so kk <= oldsize + 1 < 2^61.
// ---------------------------------------------------------------------------

// The key of member p: the group number of the suffix h bytes further on, with
// an entry lent to a pending frame read as the number it stands for.
inline int64_t key(const int64_t* Vh, int64_t p, int64_t group) {
  const int64_t v = Vh[p];
  return v < 0 ? group : v;
}

// Gives the members in slots [from, to) the group number to - 1, and settles
// the slot when the group has one member.
inline void number_group(int64_t* I, int64_t* V, int64_t from, int64_t to) {
  for (int64_t i = from; i < to; i++) V[I[i]] = to - 1;
  if (to - from == 1) I[from] = -1;
}

// Refines the slots [start, end) by selecting the smallest key again and
// again. Every range handled here has at most kSelectionMax members.
void select_sort(int64_t* I, int64_t* V, const int64_t* Vh, int64_t start,
                 int64_t end, int64_t group) {
  int64_t j;
  for (int64_t k = start; k < end; k += j) {
    j = 1;
    int64_t x = key(Vh, I[k], group);
    for (int64_t i = 1; k + i < end; i++) {
      const int64_t y = key(Vh, I[k + i], group);
      if (y < x) {
        x = y;
        j = 0;
      }
      if (y == x) {
        std::swap(I[k + j], I[k + i]);
        j++;
      }
    }
    for (int64_t i = 0; i < j; i++) V[I[k + i]] = k + j - 1;
    if (j == 1) I[k] = -1;
  }
}

void split(int64_t* I, int64_t* V, int64_t start, int64_t len, int64_t h) {
  if (len <= 0) return;
  const int64_t top_end = start + len;
  const int64_t group = V[I[start]];
  const int64_t* Vh = V + h;
  int64_t end = top_end;

  for (;;) {
    // Refine [start, end). Leaves the loop body by `continue` with a nested
    // range, or falls through once [start, end) is done.
    if (end - start > kSelectionMax) {
      const int64_t x = key(Vh, I[start + (end - start) / 2], group);
      int64_t jj = 0, kk = 0;
      for (int64_t i = start; i < end; i++) {
        const int64_t y = key(Vh, I[i], group);
        jj += y < x;
        kk += y == x;
      }
      jj += start;
      kk += jj;

      int64_t i = start, j = 0, k = 0;
      while (i < jj) {
        const int64_t y = key(Vh, I[i], group);
        if (y < x) {
          i++;
        } else if (y == x) {
          std::swap(I[i], I[jj + j]);
          j++;
        } else {
          std::swap(I[i], I[kk + k]);
          k++;
        }
      }
      while (jj + j < kk) {
        if (key(Vh, I[jj + j], group) == x) {
          j++;
        } else {
          std::swap(I[jj + j], I[kk + k]);
          k++;
        }
      }

      if (jj > start) {
        // Push the continuation and refine the below part first.
        const int64_t has_greater = kk < end;
        V[I[jj]] = ~static_cast<int64_t>(static_cast<uint64_t>(kk) << 1 |
                                         static_cast<uint64_t>(has_greater));
        if (has_greater) V[I[kk]] = ~end;
        end = jj;
        continue;
      }
      number_group(I, V, jj, kk);
      start = kk;
      if (start < end) continue;
    } else {
      select_sort(I, V, Vh, start, end, group);
    }

    // [start, end) is done: resume the innermost pending frame, whose equal
    // part begins at `end`, until one leaves a greater part to refine.
    for (;;) {
      if (end == top_end) return;
      const int64_t jj = end;
      const uint64_t frame = static_cast<uint64_t>(~V[I[jj]]);
      const int64_t kk = static_cast<int64_t>(frame >> 1);
      int64_t frame_end = kk;
      if (frame & 1) {
        frame_end = ~V[I[kk]];
        V[I[kk]] = group;
      }
      number_group(I, V, jj, kk);
      start = kk;
      end = frame_end;
      if (start < end) break;
    }
  }
}

}  // namespace

void qsufsort(int64_t* I, int64_t* V, const uint8_t* old, int64_t oldsize) {
  int64_t buckets[256];

  for (int64_t& b : buckets) b = 0;
  for (int64_t i = 0; i < oldsize; i++) buckets[old[i]]++;
  for (int c = 1; c < 256; c++) buckets[c] += buckets[c - 1];
  for (int c = 255; c > 0; c--) buckets[c] = buckets[c - 1];
  buckets[0] = 0;

  for (int64_t i = 0; i < oldsize; i++) I[++buckets[old[i]]] = i;
  I[0] = oldsize;
  for (int64_t i = 0; i < oldsize; i++) V[i] = buckets[old[i]];
  V[oldsize] = 0;
  for (int c = 1; c < 256; c++) {
    if (buckets[c] == buckets[c - 1] + 1) I[buckets[c]] = -1;
  }
  I[0] = -1;

  for (int64_t h = 1; I[0] != -(oldsize + 1); h += h) {
    int64_t len = 0;
    int64_t i = 0;
    while (i < oldsize + 1) {
      if (I[i] < 0) {
        len -= I[i];
        i -= I[i];
      } else {
        if (len) I[i - len] = -len;
        const int64_t e = V[I[i]];
        split(I, V, i, e + 1 - i, h);
        i = e + 1;
        len = 0;
      }
    }
    if (len) I[i - len] = -len;
  }

  for (int64_t p = 0; p < oldsize + 1; p++) I[V[p]] = p;
}

int64_t matchlen(const uint8_t* old, int64_t oldsize, const uint8_t* new_bytes,
                 int64_t newsize) {
  const int64_t n = oldsize < newsize ? oldsize : newsize;
  int64_t i = 0;
  // Eight bytes at a time; the first differing byte is the lowest set byte of
  // the difference on a little-endian machine and the highest otherwise.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, old + i, 8);
    std::memcpy(&b, new_bytes + i, 8);
    const uint64_t d = a ^ b;
    if (d != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return i + (__builtin_ctzll(d) >> 3);
      } else {
        return i + (__builtin_clzll(d) >> 3);
      }
    }
  }
  while (i < n && old[i] == new_bytes[i]) i++;
  return i;
}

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

namespace {

// What a search found at one position: the match (`len` bytes at old
// position `pos`), the probed suffix that matched the new bytes longest
// (`ref_len` bytes at `ref`; -1 when not kept), from which the searches of
// the next positions can start, and how many bytes it compared.
struct found {
  int64_t len, pos;
  int64_t ref, ref_len;
  int64_t compared;
};

// Searches for the matches at several consecutive positions of the new file
// at once. Each search gives exactly the result of `search` over the whole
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
constexpr int kMaxBatch = 16;

// The slots that every search probes first, as an implicit tree: node 1 is
// the first probe (st = 0, en = oldsize), node 2i the probe after node i sent
// the search down and node 2i + 1 the one after it sent it up. Each node
// keeps the first 8 bytes of its suffix, most significant first and padded
// with zeros, so that most probes of the upper levels read neither I nor the
// old bytes. The table of kTopLevels levels (64 KiB) lives with the scan; on
// old files of kDeepTopFrom bytes or more, where the searches run deep into
// I and the old bytes and are many, a deeper one of up to kDeepTopLevels
// (4 MiB) is taken from the stream instead when it can be.
constexpr int kTopLevels = 12;
constexpr int kDeepTopLevels = 18;
constexpr int64_t kDeepTopFrom = int64_t{4} << 20;

struct top_node {
  uint64_t key;
  int64_t pos;  // I[x], or -1 where the search has ended above
};

struct top_table {
  struct top_node* nodes;  // nodes 1 to count - 1
  int64_t count;
  bool from_stream;
};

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

// Fills `top`: a deeper table from the stream where the old file is long
// enough and the allocation succeeds, otherwise the kTopLevels levels of
// `nodes` (1 << kTopLevels of them).
template <typename Index>
void build_top(const Index* I, const uint8_t* old, int64_t oldsize,
               struct bsdiff_stream* stream, struct top_node* nodes,
               struct top_table* top) {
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
  // First the slot of every node, then its suffix, then its key, each pass
  // fetching a little ahead of itself: the slots and the old bytes are far
  // apart.
  struct top_node* const table = top->nodes;
  const int64_t count = top->count;
  constexpr int64_t kAhead = 16;
  for (int64_t node = 1; node < count; node++) {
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
  for (int64_t node = 1; node < count; node++) {
    if (node + kAhead < count && table[node + kAhead].pos >= 0) {
      __builtin_prefetch(&I[table[node + kAhead].pos]);
    }
    if (table[node].pos >= 0) table[node].pos = I[table[node].pos];
  }
  for (int64_t node = 1; node < count; node++) {
    if (node + kAhead < count && table[node + kAhead].pos >= 0) {
      __builtin_prefetch(old + table[node + kAhead].pos);
    }
    const int64_t q = table[node].pos;
    table[node].key = q < 0 ? 0 : leading_bytes(old + q, oldsize - q);
  }
}

void free_top(struct top_table* top, struct bsdiff_stream* stream) {
  if (top->from_stream) stream->free(top->nodes);
  top->from_stream = false;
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
  for (int k = 0; k < count; k++) {
    st[k] = 0;
    en[k] = oldsize;
    lst[k] = 0;
    len[k] = -1;
    best[k] = 0;
    best_len[k] = -1;
    compared[k] = 0;
    node[k] = 1;
    word[k] = leading_bytes(new_bytes + positions[k], newsize - positions[k]);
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
    out[k].ref = best[k];
    out[k].ref_len = best_len[k];
    out[k].compared = compared[k];
    if (x > y) {
      out[k].pos = I[st[k]];
      out[k].len = x;
    } else {
      out[k].pos = I[en[k]];
      out[k].len = y;
    }
  }
}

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
      const int64_t M = x == rho ? INT64_MAX : lcp_index_between(index, x, rho);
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
}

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
};

// Searches the `count` positions listed in `positions` (ascending) into
// out[0..count), starting from the reference (r, L) that holds at position
// `at`. A position whose reference matches at least kLongReference bytes is
// searched by reference when there is an index; otherwise a batch of
// positions is searched plainly, which is quicker wherever matches are short.
constexpr int64_t kLongReference = 64;

template <typename Index>
void search_run(const search_context<Index>* c, const int64_t* positions,
                int64_t count, struct found* out, int64_t r, int64_t L,
                int64_t at) {
  const struct lcp_index* index = c->index.load(std::memory_order_acquire);
  for (int64_t i = 0; i < count;) {
    const int64_t s = positions[i];
    const int64_t k = s - at;
    int64_t n = 1;
    if (index != nullptr && L >= 0 && k >= 0 && L - k >= kLongReference) {
      search_chained(c->I, c->old, c->oldsize, c->new_bytes + s, c->newsize - s,
                     index, r + k, L - k, &out[i]);
    } else {
      n = count - i < kMaxBatch ? count - i : kMaxBatch;
      search_batch(c->I, c->old, c->oldsize, c->new_bytes, c->newsize,
                   positions + i, static_cast<int>(n), c->top, out + i);
    }
    i += n;
    r = out[i - 1].ref;
    L = out[i - 1].ref_len;
    at = positions[i - 1];
  }
}

// The positions first to first + count - 1, for search_run.
inline void consecutive(int64_t first, int64_t count, int64_t* positions) {
  for (int64_t i = 0; i < count; i++) positions[i] = first + i;
}

// Tells the processor that the thread spins on a value another one writes.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A result in the ring that the workers fill, read under a sequence lock:
// `at` names the position it holds, -1 while it is being written, and a
// reader takes the fields only when `at` reads the same before and after.
struct ring_slot {
  std::atomic<int64_t> at;
  std::atomic<int64_t> len, pos, ref, ref_len, compared;
};

// Positions the ring holds ahead of the scan, and the positions a worker
// claims at a time.
constexpr int64_t kRing = 1 << 16;
constexpr int64_t kChunk = 256;
// How far ahead of the scan its slots of the ring are fetched.
constexpr int64_t kRingAhead = 8;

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
// bytes than the scan has moved, the lcp index is built on the scan's thread
// and from then on every search whose reference is long goes by reference; a
// failed allocation leaves them as they were.
//
// The members fall in three groups, each on cache lines of its own: what
// the searches read and nobody writes once it is built; what the scan alone
// writes, often; and what the scan and the workers tell each other. A line
// that held both the index and a counter of the scan's would be taken from
// every worker's cache at each of the scan's steps.
template <typename Index>
struct lookahead {
  alignas(64) search_context<Index> context;
  struct lcp_index index;
  struct gram_filter grams = {nullptr, 0};
  struct top_table top = {nullptr, 1, false};
  struct top_node top_nodes[1 << kTopLevels];

  alignas(64) struct bsdiff_stream* stream;
  int threads;           // how many may search, the scan's included
  int64_t min_parallel;  // the shortest new file the workers search
  int64_t index_ratio;   // bytes compared per byte moved before indexing
  int64_t compared = 0;  // by the searches the scan took
  bool index_tried = false;
  // The filter of old strings, built once the scan has searched this many
  // positions that the filter could have let it pass by; -1 for never.
  int64_t grams_after = -1;
  int64_t short_searches = 0;
  // The scan's own window: the positions searched on its thread, ascending,
  // their results, and the next one to look at.
  int64_t small_pos[kMaxBatch];
  struct found small[kMaxBatch];
  int64_t count = 0;
  int64_t cursor = 0;
  int64_t size = 1;
  int64_t window_end = -1;  // one past the window's last position
  bool jumping = false;     // the window follows jumps
  int64_t jumps = 1;        // how many positions such a window holds
  int64_t taken = 0;        // positions of the window the scan took
  // The last result the scan took, and where.
  struct found last = {0, 0, 0, -1, 0};
  int64_t last_at = 0;
  // Results taken and where the scan was at the first of them, since
  // `leaping` was last decided.
  int64_t span_finds = 0, span_from = 0;

  // The workers, their ring (through the stream's allocator) and what they
  // share with the scan.
  std::thread workers[kMaxWorkers];
  int nworkers = 0;
  alignas(64) struct ring_slot* ring = nullptr;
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

  ~lookahead() {
    quit.store(true, std::memory_order_relaxed);
    for (int i = 0; i < nworkers; i++) workers[i].join();
    if (ring != nullptr) stream->free(ring);
    if (context.index.load() != nullptr) lcp_index_free(&index, stream);
    gram_filter_free(&grams, stream);
    free_top(&top, stream);
  }

  void start_workers() {
    if (threads < 2 || context.newsize < min_parallel) return;
    ring = static_cast<struct ring_slot*>(
        stream->malloc(kRing * sizeof(struct ring_slot)));
    if (ring == nullptr) return;
    for (int64_t i = 0; i < kRing; i++) {
      new (&ring[i]) ring_slot();
      ring[i].at.store(-1, std::memory_order_relaxed);
    }
    const int want = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
    for (int i = 0; i < want; i++) {
      try {
        workers[i] = std::thread(&lookahead::work, this);
      } catch (const std::system_error&) {
        break;  // go on with the workers there are
      }
      nworkers++;
    }
  }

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
  bool read_seed(int64_t* r, int64_t* L, int64_t* at) {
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

  void put(int64_t s, const struct found& f) {
    struct ring_slot& slot = ring[s & (kRing - 1)];
    slot.at.store(-1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.len.store(f.len, std::memory_order_relaxed);
    slot.pos.store(f.pos, std::memory_order_relaxed);
    slot.ref.store(f.ref, std::memory_order_relaxed);
    slot.ref_len.store(f.ref_len, std::memory_order_relaxed);
    slot.compared.store(f.compared, std::memory_order_relaxed);
    slot.at.store(s, std::memory_order_release);
  }

  bool take(int64_t s, struct found* f) {
    struct ring_slot& slot = ring[s & (kRing - 1)];
    if (slot.at.load(std::memory_order_acquire) != s) return false;
    f->len = slot.len.load(std::memory_order_relaxed);
    f->pos = slot.pos.load(std::memory_order_relaxed);
    f->ref = slot.ref.load(std::memory_order_relaxed);
    f->ref_len = slot.ref_len.load(std::memory_order_relaxed);
    f->compared = slot.compared.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.at.load(std::memory_order_relaxed) == s;
  }

  void stand_aside() {
    while (indexing.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void work() {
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
      for (int64_t p = c; p < end;) {
        stand_aside();
        const int64_t now = scan_at.load(std::memory_order_acquire);
        if (end <= now || quit.load(std::memory_order_relaxed)) break;
        if (p < now) {
          p = now;  // the scan has passed these
          L = -1;
        }
        // Only searches by reference need one: until the index exists,
        // waiting out the scan's writes of its seed would be time lost.
        if ((L < 0 || p - at > L) &&
            context.index.load(std::memory_order_relaxed) != nullptr) {
          // Start from the result just before, or from the scan's.
          struct found f;
          if (p > 0 && take(p - 1, &f) && f.ref_len >= 1) {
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
        if (g == nullptr && leaping.load(std::memory_order_relaxed)) {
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
        search_run(&context, positions, n, out, r, L, at);
        for (int64_t i = 0; i < n; i++) put(positions[i], out[i]);
        r = out[n - 1].ref;
        L = out[n - 1].ref_len;
        at = positions[n - 1];
      }
    }
  }

  void maybe_index(int64_t scan);

  // Whether the filter rules out a match of gram_filter_length bytes or more
  // at p.
  bool can_pass(const struct gram_filter* g, int64_t p) const {
    return p + gram_filter_length <= context.newsize &&
           !gram_filter_may_hold(g, gram_filter_hash(context.new_bytes + p));
  }

  // Counts a search that the filter could have spared the scan, and builds
  // the filter when enough have been. A failed allocation leaves the scan
  // as it was.
  void count_short() {
    if (grams_after < 0 || ++short_searches < grams_after) return;
    grams_after = -1;
    if (gram_filter_build(&grams, context.old, context.oldsize, stream) == 0) {
      context.grams.store(&grams, std::memory_order_release);
    }
  }

  // How many bytes from position p on agree under the alignment `offset`,
  // counting no further than `most`.
  int64_t agreeing(int64_t p, int64_t offset, int64_t most) const {
    const int64_t q = p + offset;
    if (q < 0 || q >= context.oldsize) return 0;
    const int64_t o = context.oldsize - q < most ? context.oldsize - q : most;
    const int64_t n = context.newsize - p < most ? context.newsize - p : most;
    return matchlen(context.old + q, o, context.new_bytes + p, n);
  }

  // Searches a window from `scan` on, on this thread. While the scan steps
  // through the windows one position at a time, they are runs of positions
  // that double up to a batch. After a jump, the scan will often jump again
  // along its alignment: over the bytes that agree under it, or by one
  // position where none does. The window then holds the positions that such
  // jumps would reach, so that their searches run as one batch; it holds
  // twice as many as the last one while the scan took every position of
  // the last one, and half as many otherwise.
  void search_window(int64_t scan, int64_t offset) {
    const int64_t left = context.newsize - scan;
    const struct gram_filter* g = context.grams.load(std::memory_order_relaxed);
    if (g != nullptr) {
      filtered_window(g, scan, offset);
    } else if (scan == window_end) {
      size = size < kMaxBatch ? 2 * size : kMaxBatch;
      count = left < size ? left : size;
      consecutive(scan, count, small_pos);
    } else {
      if (jumping) {
        jumps = taken == count ? (jumps < kMaxBatch ? 2 * jumps : kMaxBatch)
                               : (jumps > 1 ? jumps / 2 : 1);
      }
      size = 1;
      int64_t p = scan;
      count = along(&p, context.newsize, offset, small_pos, jumps);
    }
    jumping = g == nullptr && scan != window_end;
    search_run(&context, small_pos, count, small, last.ref, last.ref_len,
               last_at);
    cursor = 0;
    taken = 1;
    window_end = small_pos[count - 1] + 1;
  }

  // Lists in `positions`, up to `max` of them, the positions from *p on
  // (below `end`) that the scan reaches when it jumps along the alignment
  // `offset`: over the bytes that agree under it, or by one position where
  // none does. Moves *p past the last one.
  int64_t along(int64_t* p, int64_t end, int64_t offset, int64_t* positions,
                int64_t max) const {
    int64_t n = 0;
    while (*p < end && n < max) {
      positions[n++] = *p;
      // Agreement beyond `end` does not matter here; counting it would make
      // every chunk inside a long agreement pay for its whole length.
      const int64_t agree = agreeing(*p, offset, end - *p);
      *p += agree > 0 ? agree : 1;
    }
    return n;
  }

  // Once the filter is built, the scan passes by most positions without a
  // search. The window then holds the next positions it may stop at: where
  // the filter does not rule a long match out, where a byte of the string
  // there agrees under the alignment, or where no whole string is left.
  void filtered_window(const struct gram_filter* g, int64_t scan,
                       int64_t offset) {
    constexpr int64_t kReach = 1024;  // positions looked at, at most
    const int64_t newsize = context.newsize;
    small_pos[0] = scan;
    int64_t p = scan + 1;
    const int64_t end = newsize - scan > kReach ? scan + kReach : newsize;
    count = 1 + stops(g, &p, end, offset, small_pos + 1, kMaxBatch - 1);
  }

  // Lists in `positions`, up to `max` of them, the positions from *p on
  // (below `end`) that the scan may stop at under the alignment `offset`:
  // where the filter does not rule a long match out, where a byte of the
  // string there agrees, or where no whole string is left. Moves *p past
  // the last position looked at.
  int64_t stops(const struct gram_filter* g, int64_t* p, int64_t end,
                int64_t offset, int64_t* positions, int64_t max = kMaxBatch) {
    constexpr int64_t kAhead = 16;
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
      if (at + kAhead <= last) {
        gram_filter_prefetch(g,
                             gram_filter_hash(context.new_bytes + at + kAhead));
      }
      if (agrees_at >= at || !can_pass(g, at)) positions[n++] = at;
    }
    return n;
  }

  // Whether the new byte at p agrees with the old one under `offset`.
  bool agrees(int64_t p, int64_t offset) const {
    const int64_t q = p + offset;
    return q >= 0 && q < context.oldsize &&
           context.old[q] == context.new_bytes[p];
  }

  // The result at `scan`; `offset` is the scan's alignment.
  const struct found& find(int64_t scan, int64_t offset) {
    while (cursor < count && small_pos[cursor] < scan) cursor++;
    if (cursor < count && small_pos[cursor] == scan) {
      last = small[cursor];
      taken++;
    } else {
      if (ring != nullptr) {
        scan_offset.store(offset, std::memory_order_relaxed);
        scan_at.store(scan, std::memory_order_release);
        // The slots ahead were written on other processors: fetch them
        // before the scan gets there.
        __builtin_prefetch(&ring[(scan + kRingAhead) & (kRing - 1)]);
      }
      if (!index_tried) maybe_index(scan);
      if (ring == nullptr || !take(scan, &last)) {
        if (ring != nullptr && scan == last_at + 1 &&
            leaping.load(std::memory_order_relaxed)) {
          leaping.store(false, std::memory_order_relaxed);
          span_finds = 0;
          span_from = scan;
        }
        search_window(scan, offset);
        last = small[0];
        if (ring != nullptr) {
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
      if (ring != nullptr) publish_seed(last.ref, last.ref_len, scan);
    }
    if (ring != nullptr && ++span_finds == kSpan) {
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
};

template <typename Index>
void lookahead<Index>::maybe_index(int64_t) {}

template <>
void lookahead<int32_t>::maybe_index(int64_t scan) {
  if (index_ratio > 0 &&
      compared <= index_ratio * (scan + 1) + (int64_t{1} << 20)) {
    return;
  }
  index_tried = true;
  indexing.store(true, std::memory_order_relaxed);
  if (lcp_index_build(&index, context.I, context.old, context.oldsize, threads,
                      stream) == 0) {
    context.index.store(&index, std::memory_order_release);
  }
  indexing.store(false, std::memory_order_release);
}

}  // namespace

void offtout(int64_t x, uint8_t* buf) {
  // The magnitude in unsigned arithmetic, so that INT64_MIN does not
  // overflow; its bit 63 then merges with the sign bit.
  uint64_t y = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++) {
    buf[i] = static_cast<uint8_t>(y & 0xFF);
    y >>= 8;
  }
  if (x < 0) buf[7] |= 0x80;
}

int64_t writedata(struct bsdiff_stream* stream, const void* buffer,
                  int64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  int64_t result = 0;
  bool failed = false;
  while (length > 0) {
    const int64_t smallsize = length < kMaxWrite ? length : kMaxWrite;
    const int32_t writeresult =
        stream->write(stream, p, static_cast<int32_t>(smallsize));
    if (writeresult == -1) return -1;
    failed |= writeresult != 0;
    result += writeresult;
    length -= smallsize;
    p += smallsize;
  }
  // Results of several chunks could cancel out; a failure must still show.
  if (failed && result == 0) return 1;
  return result;
}

namespace {

// Everything one run of the scan works on.
struct bsdiff_request {
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* new_bytes;
  int64_t newsize;
  struct bsdiff_stream* stream;
  // The suffix array, of 32-bit entries when `narrow` is set and of 64-bit
  // ones otherwise. bsdiff_internal may replace it by a wider one; bsdiff
  // gives back whatever it holds at the end.
  void* I;
  bool narrow;
  uint8_t* buffer;
  // How many threads may search, and whether the caller set that number.
  int threads;
  bool threads_asked;
  // Bytes compared per byte the scan moves before the lcp index is built,
  // or -1 for never.
  int64_t index_ratio;
  // Searches the filter of old strings could have spared before it is
  // built, or -1 for never.
  int64_t grams_after;
};

// Scans the new bytes against the sorted old ones and writes the records.
template <typename Index>
int32_t write_records(const struct bsdiff_request& req, const Index* I) {
  const uint8_t* const old = req.old;
  const int64_t oldsize = req.oldsize;
  const uint8_t* const new_bytes = req.new_bytes;
  const int64_t newsize = req.newsize;
  uint8_t* const buffer = req.buffer;

  int64_t scan = 0, len = 0, pos = 0;
  int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
  uint8_t buf[24];
  struct lookahead<Index> la;
  la.context.I = I;
  la.context.old = old;
  la.context.oldsize = oldsize;
  la.context.new_bytes = new_bytes;
  la.context.newsize = newsize;
  la.context.index = nullptr;
  la.stream = req.stream;
  build_top(I, old, oldsize, la.stream, la.top_nodes, &la.top);
  la.context.top = &la.top;
  la.threads = req.threads;
  // Threads pay on files of a MiB or more; asked for, they run from one chunk
  // on, so that tests reach them on small files.
  la.min_parallel = req.threads_asked ? kChunk : int64_t{1} << 20;
  la.index_ratio = req.index_ratio;
  // Wide arrays have no index: it would take 16 bytes per old byte or more.
  la.index_tried = req.index_ratio < 0 || sizeof(Index) != sizeof(int32_t);
  la.grams_after = req.grams_after;
  la.start_workers();

  // Passing positions by. oldscore counts the bytes that agree under the
  // alignment from scan up to scsc, less those from scsc up to scan when
  // scsc is behind, so where it is 0 none agrees between the two. If none
  // agrees from scan to scan + 8 either, a match shorter than 9 bytes changes
  // nothing the scan does: counting its bytes adds nothing to oldscore, it
  // neither equals oldscore (it is not empty) nor beats it by more than 8,
  // and the byte at scan does not agree. Only where scsc ends up differs,
  // and that only within bytes that do not agree, so every later count is
  // the same. Such a position needs no search when the filter of old
  // strings rules out a match of 9 bytes there. The last positions, whose
  // search results the last record takes, always have one.
  const bool passing = req.grams_after >= 0;
  int64_t clean_from = 0, clean_to = 0;  // no byte in between agrees
  auto clean = [&](int64_t from, int64_t to) {
    if (from < clean_from || from > clean_to) clean_from = clean_to = from;
    while (clean_to < to && !la.agrees(clean_to, lastoffset)) clean_to++;
    return clean_to >= to;
  };

  while (scan < newsize) {
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    clean_from = clean_to = scan;
    for (; scan < newsize; scan++) {
      const bool quiet = passing && oldscore == 0 &&
                         scan + gram_filter_length <= newsize &&
                         clean(scan, scan + gram_filter_length);
      if (quiet) {
        const struct gram_filter* g =
            la.context.grams.load(std::memory_order_relaxed);
        if (g != nullptr) {
          constexpr int64_t kAhead = 16;
          if (scan + kAhead + gram_filter_length <= newsize) {
            gram_filter_prefetch(g,
                                 gram_filter_hash(new_bytes + scan + kAhead));
          }
          if (!gram_filter_may_hold(g, gram_filter_hash(new_bytes + scan))) {
            continue;
          }
        }
      }
      const struct found& f = la.find(scan, lastoffset);
      len = f.len;
      pos = f.pos;
      if (quiet && len < gram_filter_length) la.count_short();
      for (; scsc < scan + len; scsc++) {
        assert(scsc + lastoffset >= 0);
        if (scsc + lastoffset < oldsize &&
            old[scsc + lastoffset] == new_bytes[scsc]) {
          oldscore++;
        }
      }
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize &&
          old[scan + lastoffset] == new_bytes[scan]) {
        oldscore--;
      }
    }

    if (len == oldscore && scan != newsize) continue;

    // Forward extension of the record's alignment.
    int64_t s = 0, Sf = 0, lenf = 0;
    for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
      if (old[lastpos + i] == new_bytes[lastscan + i]) s++;
      i++;
      if (s * 2 - i > Sf * 2 - lenf) {
        Sf = s;
        lenf = i;
      }
    }

    // Backward extension of the match that closes it.
    int64_t lenb = 0;
    if (scan < newsize) {
      int64_t Sb = 0;
      s = 0;
      for (int64_t i = 1; scan >= lastscan + i && pos >= i; i++) {
        if (old[pos - i] == new_bytes[scan - i]) s++;
        if (s * 2 - i > Sb * 2 - lenb) {
          Sb = s;
          lenb = i;
        }
      }
    }

    // Where the two extensions overlap, cut at the best balance.
    if (lastscan + lenf > scan - lenb) {
      const int64_t overlap = (lastscan + lenf) - (scan - lenb);
      int64_t Ss = 0, lens = 0;
      s = 0;
      for (int64_t i = 0; i < overlap; i++) {
        if (new_bytes[lastscan + lenf - overlap + i] ==
            old[lastpos + lenf - overlap + i]) {
          s++;
        }
        if (new_bytes[scan - lenb + i] == old[pos - lenb + i]) s--;
        if (s > Ss) {
          Ss = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }

    const int64_t copylen = (scan - lenb) - (lastscan + lenf);
    offtout(lenf, buf);
    offtout(copylen, buf + 8);
    offtout((pos - lenb) - (lastpos + lenf), buf + 16);
    if (writedata(req.stream, buf, sizeof(buf)) != 0) return -1;

    const uint8_t* const na = new_bytes + lastscan;
    const uint8_t* const oa = old + lastpos;
    for (int64_t i = 0; i < lenf; i++) {
      buffer[i] = static_cast<uint8_t>(na[i] - oa[i]);
    }
    if (writedata(req.stream, buffer, lenf) != 0) return -1;

    // The extra bytes go out as they stand in the new file.
    if (writedata(req.stream, new_bytes + lastscan + lenf, copylen) != 0) {
      return -1;
    }

    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
  }
  return 0;
}

// The plain sort into 64-bit entries, with the rank array it needs.
int32_t plain_sort(struct bsdiff_request* req) {
  int64_t* V = static_cast<int64_t*>(req->stream->malloc(
      static_cast<uint64_t>(req->oldsize + 1) * sizeof(int64_t)));
  if (V == nullptr) return -1;
  qsufsort(static_cast<int64_t*>(req->I), V, req->old, req->oldsize);
  req->stream->free(V);
  return 0;
}

// Sorts the old suffixes into req->I and writes the records. The fast sort
// fills the array it is given; when it fails, the plain sort takes over, and
// a narrow array is first exchanged for a wide one, since the plain sort
// works on 64-bit entries only.
int32_t bsdiff_internal(struct bsdiff_request* req,
                        const struct bsdiff_options* options) {
  bool sorted = false;
  if (!options->plain_sort && !options->fail_fast_sort) {
    sorted =
        req->narrow
            ? suffix_sort(req->old, req->oldsize, static_cast<int32_t*>(req->I),
                          req->threads) == 0
            : suffix_sort(req->old, req->oldsize, static_cast<int64_t*>(req->I),
                          req->threads) == 0;
  }
  if (!sorted) {
    if (req->narrow) {
      req->stream->free(req->I);
      req->narrow = false;
      req->I = req->stream->malloc(static_cast<uint64_t>(req->oldsize + 1) *
                                   sizeof(int64_t));
      if (req->I == nullptr) return -1;
    }
    if (plain_sort(req) != 0) return -1;
  }
  if (req->narrow) {
    return write_records(*req, static_cast<const int32_t*>(req->I));
  }
  return write_records(*req, static_cast<const int64_t*>(req->I));
}

}  // namespace

// libdivsufsort sorts the suffixes of the old bytes without the empty one,
// into the slots after it.
int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                    int /*threads*/) {
  if (oldsize < 0 || oldsize > INT32_MAX) return -1;
  I[0] = static_cast<int32_t>(oldsize);
  if (oldsize == 0) return 0;
  return divsufsort(old, I + 1, static_cast<int32_t>(oldsize)) == 0 ? 0 : -1;
}

int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                    int /*threads*/) {
  if (oldsize < 0) return -1;
  I[0] = oldsize;
  if (oldsize == 0) return 0;
  return divsufsort64(old, I + 1, oldsize) == 0 ? 0 : -1;
}

int32_t search_every_position(const int32_t* I, const uint8_t* old,
                              int64_t oldsize, const uint8_t* new_bytes,
                              int64_t newsize, int by_reference,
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
  build_top(I, old, oldsize, nullptr, nodes, &top);
  context.top = &top;
  struct lcp_index index;
  if (by_reference) {
    if (lcp_index_build(&index, I, old, oldsize, 1, stream) != 0) return -1;
    context.index.store(&index);
  }
  // One position at a time, each from the reference of the one before, so
  // that every search by reference is reached however short the matches.
  struct found f = {0, 0, 0, -1, 0};
  for (int64_t s = 0; s < newsize; s++) {
    const int64_t k = by_reference ? 1 : 0;
    if (by_reference && f.ref_len >= k) {
      search_chained(I, old, oldsize, new_bytes + s, newsize - s, &index,
                     f.ref + k, f.ref_len - k, &f);
    } else {
      search_batch(I, old, oldsize, new_bytes, newsize, &s, 1, &top, &f);
    }
    len[s] = f.len;
    pos[s] = f.pos;
  }
  if (by_reference) lcp_index_free(&index, stream);
  return 0;
}

void bsdiff_default_options(struct bsdiff_options* options) {
  options->narrow_limit = kNarrowLimit;
  options->plain_sort = 0;
  options->fail_fast_sort = 0;
  options->threads = 0;
  options->index_ratio = 0;
  options->plain_search = 0;
  options->grams_after = 0;
}

int32_t bsdiff(const uint8_t* old, int64_t oldsize, const uint8_t* new_bytes,
               int64_t newsize, struct bsdiff_stream* stream) {
  struct bsdiff_options options;
  bsdiff_default_options(&options);
  return bsdiff_with_options(old, oldsize, new_bytes, newsize, stream,
                             &options);
}

int32_t bsdiff_with_options(const uint8_t* old, int64_t oldsize,
                            const uint8_t* new_bytes, int64_t newsize,
                            struct bsdiff_stream* stream,
                            const struct bsdiff_options* options) {
  const int64_t limit = options->narrow_limit < kNarrowLimit
                            ? options->narrow_limit
                            : kNarrowLimit;
  const bool narrow = !options->plain_sort && oldsize < limit;
  const uint64_t entry = narrow ? sizeof(int32_t) : sizeof(int64_t);
  void* I = stream->malloc(static_cast<uint64_t>(oldsize + 1) * entry);
  if (I == nullptr) return -1;
  uint8_t* buffer =
      static_cast<uint8_t*>(stream->malloc(static_cast<uint64_t>(newsize + 1)));
  if (buffer == nullptr) {
    stream->free(I);
    return -1;
  }

  struct bsdiff_request req;
  req.old = old;
  req.oldsize = oldsize;
  req.new_bytes = new_bytes;
  req.newsize = newsize;
  req.stream = stream;
  req.I = I;
  req.narrow = narrow;
  req.buffer = buffer;
  req.threads =
      options->threads > 0 ? options->threads : available_processors();
  req.threads_asked = options->threads > 0;
  req.index_ratio = options->plain_search       ? -1
                    : options->index_ratio > 0  ? options->index_ratio
                    : options->index_ratio == 0 ? kIndexRatio
                                                : 0;
  req.grams_after = options->plain_search       ? -1
                    : options->grams_after > 0  ? options->grams_after
                    : options->grams_after == 0 ? oldsize / 16 + 4096
                                                : 0;
  const int32_t result = bsdiff_internal(&req, options);

  stream->free(buffer);
  if (req.I != nullptr) stream->free(req.I);
  return result;
}
