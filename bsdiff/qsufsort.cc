// The prefix-doubling suffix sort of Larsson and Sadakane, qsufsort()
// (qsufsort.h): a bucket sort on the first byte, then passes that
// double the length of the prefix compared, each refining the groups of
// suffixes that still tie with split(). It is the plain engine's sort, the
// reference the fast sort is tested against, and the fallback when the fast
// sort fails.
#include "bsdiff/qsufsort.h"

#include <cstdint>
#include <utility>

namespace {

// Groups of more members than this are split by the ternary partition,
// smaller ones by repeated selection of the smallest key.
constexpr int64_t kSelectionMax = 15;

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
