#include "bsdiff/search_chained.h"

#include <cstdint>

#include "bsdiff/stream.h"

namespace {

// Where L is long, few slots around rho share L bytes with r, and the
// probes above them send the search down without a look, those below them
// up once their slot shows a suffix of L bytes or more: the search mostly
// follows the path of a search for slot rho itself. Fetches the slots on
// that path first, all at once, so that their cache misses overlap instead
// of coming one after another. Inlined whatever the compiler weighs: a
// function that only fetches has no effect it can see, and it drops the
// call.
template <typename Index>
[[gnu::always_inline]] inline void prefetch_path(const Index* I,
                                                 int64_t oldsize, int64_t rho) {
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

// The slots that share at least L bytes with r lie around rho, often only
// a few of them: those below *left and from *right on are known to share
// fewer (M < L), from the lcp array next to rho. A probe there needs no
// lookup to know where it sends the search: up below rho, unless its
// suffix ends within the M bytes (checked when it is shorter than L), and
// down above. Its match length is then M, left for the end and counted
// meanwhile as 0, a floor that holds for any suffix.
inline void near_bounds(const struct lcp_index* index, int64_t oldsize,
                        int64_t rho, int64_t L, int64_t* left, int64_t* right) {
  constexpr int64_t kNear = 64;  // lcp entries looked at on each side
  *left = 0;
  *right = oldsize + 1;
  if (L <= 0) return;
  for (int64_t j = rho; j >= 1 && j > rho - kNear; j--) {
    if (index->lcp[j] < L) {
      *left = j;
      break;
    }
  }
  for (int64_t k = rho + 1; k <= oldsize && k <= rho + kNear; k++) {
    if (index->lcp[k] < L) {
      *right = k;
      break;
    }
  }
}

// The probes of one search from the reference r (slot rho) that matches P
// over L bytes, and the bytes they compared.
template <typename Index>
struct chained_probes {
  chained_probes(const Index* I, const uint8_t* old, int64_t oldsize,
                 const uint8_t* P, int64_t plen, const struct lcp_index* index,
                 int64_t r, int64_t L, int64_t rho)
      : I(I),
        old(old),
        oldsize(oldsize),
        P(P),
        plen(plen),
        index(index),
        r(r),
        L(L),
        rho(rho),
        ref_up(L >= 0 && L < plen && L < oldsize - r && old[r + L] < P[L]),
        r_rest(L >= 0 ? oldsize - r : 0) {
    near_bounds(index, oldsize, rho, L, &left, &right);
  }

  const Index* I;
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* P;
  int64_t plen;
  const struct lcp_index* index;
  int64_t r, L, rho;
  int64_t left, right;  // near_bounds
  bool ref_up;  // how a suffix that agrees with r beyond byte L compares to P
  int64_t r_rest;
  int64_t compared = 0;

  // The prefix that the suffix at q, in slot x, shares with r. Most such
  // suffixes part from r within a few bytes: those are compared directly,
  // which costs one line of old bytes where the lookup reads several lines
  // of the index; only where they go on together is it looked up.
  static constexpr int64_t kDirect = 16;
  int64_t shared(int64_t x, int64_t q, int64_t rest) const {
    const int64_t n0 = rest < r_rest ? rest : r_rest;
    const int64_t n = n0 < kDirect ? n0 : kDirect;
    const int64_t m = matchlen(old + q, n, old + r, n);
    return m < n || n == n0 ? m : lcp_index_between(index, x, rho);
  }

  // The match length of the suffix in slot x, and whether it sends the
  // search up; *exact is false when the length returned is only a floor.
  int64_t probe(int64_t x, int64_t floor, bool* up, bool* exact) {
    *exact = true;
    if (L > floor && x >= right) {
      *up = false;
      *exact = false;
      return 0;
    }
    const int64_t q = I[x];
    const int64_t rest = oldsize - q;
    if (L > floor) {
      if (x < left && rest >= L) {
        *up = true;
        *exact = false;
        return 0;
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
  }
};

}  // namespace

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
  const int32_t* rank = index->rank;
  const int64_t rho = L >= 0 ? rank[r] : 0;
  // The search at the next position mostly starts from r + 1: fetch the lcp
  // entries it looks at first, far from these, while this one runs.
  if (L > 0 && r + 1 <= oldsize) __builtin_prefetch(&index->lcp[rank[r + 1]]);
  if (L >= kLongReference) prefetch_path(I, oldsize, rho);
  chained_probes<Index> c(I, old, oldsize, P, plen, index, r, L, rho);

  int64_t best = r, best_len = L;
  int64_t st = 0, en = oldsize, lst = 0, len = -1;
  bool st_exact = true, en_exact = true;
  while (en - st >= 2) {
    const int64_t x = st + (en - st) / 2;
    // The slots of the two probes that may come next.
    __builtin_prefetch(&I[st + (x - st) / 2]);
    __builtin_prefetch(&I[x + (en - x) / 2]);
    const int64_t floor = len < 0 ? 0 : (lst < len ? lst : len);
    bool up, exact;
    const int64_t l = c.probe(x, floor, &up, &exact);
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
    len = c.probe(en, 0, &up, &exact);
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
  out->compared = c.compared;
  out->reach = -1;
  out->remembered = false;
}

template void search_chained(const int32_t*, const uint8_t*, int64_t,
                             const uint8_t*, int64_t, const struct lcp_index*,
                             int64_t, int64_t, struct found*);
template void search_chained(const int64_t*, const uint8_t*, int64_t,
                             const uint8_t*, int64_t, const struct lcp_index*,
                             int64_t, int64_t, struct found*);
template void search_chained(const index40*, const uint8_t*, int64_t,
                             const uint8_t*, int64_t, const struct lcp_index*,
                             int64_t, int64_t, struct found*);
