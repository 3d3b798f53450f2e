// The weighing of an alignment, byte by byte: how far a record's
// extensions pay, and how many bytes agree under an alignment.
#include "bsdiff/extend.h"

#include <cstdint>
#include <cstring>

namespace {

// Eight bytes at p, in memory order.
inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The high bit of each byte of d that is not zero: adding 0x7F to a byte's
// low seven bits carries into its high bit unless they are all zero, and
// or'ing the byte back in sets it where the high bit itself is.
constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHighBits = ~kLowBits;
inline uint64_t nonzero_bytes(uint64_t d) {
  return (((d & kLowBits) + kLowBits) | d) & kHighBits;
}

}  // namespace

// The extensions weigh, byte by byte, the bytes that agree against those
// that do not, and keep the first length at which the balance is highest.
// Eight bytes that all agree raise the balance at each of them, so the
// highest within them is at their end; eight that all differ lower it from
// a balance that is not above the highest, so none of them is kept. Only
// words that mix the two are weighed byte by byte.

// How far the record's alignment, new bytes from lastscan on against old
// bytes from lastpos on, pays forwards towards `scan`: the length at which
// twice the bytes that agree, less the length, is first the largest.
int64_t extend_forward(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t lastscan,
                       int64_t lastpos, int64_t scan) {
  const uint8_t* const o = old + lastpos;
  const uint8_t* const n = new_bytes + lastscan;
  const int64_t most =
      scan - lastscan < oldsize - lastpos ? scan - lastscan : oldsize - lastpos;
  int64_t balance = 0, best = 0, lenf = 0;
  int64_t i = 0;
  for (; i + 8 <= most; i += 8) {
    const uint64_t d = load8(o + i) ^ load8(n + i);
    if (d == 0) {
      balance += 8;
      if (balance > best) {
        best = balance;
        lenf = i + 8;
      }
    } else if (nonzero_bytes(d) == kHighBits) {
      balance -= 8;
    } else {
      for (int64_t j = i; j < i + 8; j++) {
        balance += o[j] == n[j] ? 1 : -1;
        if (balance > best) {
          best = balance;
          lenf = j + 1;
        }
      }
    }
  }
  for (; i < most; i++) {
    balance += o[i] == n[i] ? 1 : -1;
    if (balance > best) {
      best = balance;
      lenf = i + 1;
    }
  }
  return lenf;
}

// How far the match at `scan` (old position `pos`) pays backwards towards
// lastscan, by the same balance.
int64_t extend_backward(const uint8_t* old, const uint8_t* new_bytes,
                        int64_t lastscan, int64_t scan, int64_t pos) {
  // Byte i back (i = 1, 2, ...) is o[-i] against n[-i].
  const uint8_t* const o = old + pos;
  const uint8_t* const n = new_bytes + scan;
  const int64_t most = scan - lastscan < pos ? scan - lastscan : pos;
  int64_t balance = 0, best = 0, lenb = 0;
  int64_t i = 0;  // bytes weighed
  for (; i + 8 <= most; i += 8) {
    const uint64_t d = load8(o - i - 8) ^ load8(n - i - 8);
    if (d == 0) {
      balance += 8;
      if (balance > best) {
        best = balance;
        lenb = i + 8;
      }
    } else if (nonzero_bytes(d) == kHighBits) {
      balance -= 8;
    } else {
      for (int64_t j = i + 1; j <= i + 8; j++) {
        balance += o[-j] == n[-j] ? 1 : -1;
        if (balance > best) {
          best = balance;
          lenb = j;
        }
      }
    }
  }
  for (i++; i <= most; i++) {
    balance += o[-i] == n[-i] ? 1 : -1;
    if (balance > best) {
      best = balance;
      lenb = i;
    }
  }
  return lenb;
}

// How many new bytes from `from` up to `to` agree with the old ones under
// the alignment `offset` (old position = new position + offset), counting
// only old positions below oldsize.
// REQUIRES: from + offset >= 0 when from < to.
int64_t count_agreeing(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t from, int64_t to,
                       int64_t offset) {
  if (to > oldsize - offset) to = oldsize - offset;
  int64_t count = 0;
  int64_t i = from;
  for (; i + 8 <= to; i += 8) {
    const uint64_t d = load8(old + i + offset) ^ load8(new_bytes + i);
    count += 8 - __builtin_popcountll(nonzero_bytes(d));
  }
  for (; i < to; i++) count += old[i + offset] == new_bytes[i];
  return count;
}
