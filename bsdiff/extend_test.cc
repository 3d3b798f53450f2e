#include "bsdiff/extend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The weighing one byte at a time, as the scan states it.
int64_t ForwardByBytes(const Bytes& old, const Bytes& now, int64_t lastscan,
                       int64_t lastpos, int64_t scan) {
  const int64_t oldsize = static_cast<int64_t>(old.size());
  int64_t s = 0, Sf = 0, lenf = 0;
  for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
    if (old[lastpos + i] == now[lastscan + i]) s++;
    i++;
    if (s * 2 - i > Sf * 2 - lenf) {
      Sf = s;
      lenf = i;
    }
  }
  return lenf;
}

int64_t BackwardByBytes(const Bytes& old, const Bytes& now, int64_t lastscan,
                        int64_t scan, int64_t pos) {
  int64_t s = 0, Sb = 0, lenb = 0;
  for (int64_t i = 1; scan >= lastscan + i && pos >= i; i++) {
    if (old[pos - i] == now[scan - i]) s++;
    if (s * 2 - i > Sb * 2 - lenb) {
      Sb = s;
      lenb = i;
    }
  }
  return lenb;
}

int64_t AgreeingByBytes(const Bytes& old, const Bytes& now, int64_t from,
                        int64_t to, int64_t offset) {
  int64_t count = 0;
  for (int64_t p = from; p < to; p++) {
    if (p + offset < static_cast<int64_t>(old.size()) &&
        old[p + offset] == now[p]) {
      count++;
    }
  }
  return count;
}

// A new file that agrees with the old one, under the alignment `offset`, in
// runs: long ones of agreeing bytes, of differing bytes, and of bytes that
// agree about half the time, so that whole words agree, whole words differ
// and words mix the two at every phase.
Bytes Aligned(const Bytes& old, int64_t size, int64_t offset,
              std::mt19937_64& rng) {
  Bytes now(size);
  int64_t p = 0;
  while (p < size) {
    const int kind = static_cast<int>(rng() % 3);
    const int64_t run = 1 + static_cast<int64_t>(rng() % 40);
    for (int64_t i = 0; i < run && p < size; i++, p++) {
      const int64_t q = p + offset;
      const uint8_t agree =
          q >= 0 && q < static_cast<int64_t>(old.size()) ? old[q] : 0;
      const bool same = kind == 0 || (kind == 2 && rng() % 2 == 0);
      now[p] = same ? agree : static_cast<uint8_t>(agree + 1 + rng() % 255);
    }
  }
  return now;
}

// Word at a time or byte at a time, the extensions and the count are the
// same: at every start and end, aligned or not, up to the ends of both
// files.
TEST(ExtendTest, EqualsWeighingByteByByte) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 300; round++) {
    Bytes old(1 + rng() % 300);
    for (auto& b : old) b = static_cast<uint8_t>(rng() % 4);
    const int64_t oldsize = static_cast<int64_t>(old.size());
    const int64_t offset = static_cast<int64_t>(rng() % 41) - 20;
    const Bytes now = Aligned(old, 1 + rng() % 300, offset, rng);
    const int64_t newsize = static_cast<int64_t>(now.size());
    for (int k = 0; k < 20; k++) {
      const int64_t a = static_cast<int64_t>(rng() % (newsize + 1));
      const int64_t b = static_cast<int64_t>(rng() % (newsize + 1));
      const int64_t lastscan = a < b ? a : b, scan = a < b ? b : a;
      // Mostly under the alignment the new file was made with, where whole
      // words agree; otherwise anywhere.
      const bool aligned = rng() % 4 != 0;
      int64_t lastpos = static_cast<int64_t>(rng() % (oldsize + 1));
      int64_t pos = static_cast<int64_t>(rng() % oldsize);
      if (aligned && lastscan + offset >= 0 && lastscan + offset <= oldsize) {
        lastpos = lastscan + offset;
      }
      if (aligned && scan + offset >= 0 && scan + offset < oldsize) {
        pos = scan + offset;
      }
      SCOPED_TRACE(::testing::Message() << "round " << round << " lastscan "
                                        << lastscan << " scan " << scan);
      ASSERT_EQ(extend_forward(old.data(), oldsize, now.data(), lastscan,
                               lastpos, scan),
                ForwardByBytes(old, now, lastscan, lastpos, scan));
      ASSERT_EQ(extend_backward(old.data(), now.data(), lastscan, scan, pos),
                BackwardByBytes(old, now, lastscan, scan, pos));
      // Under the alignment the new file was made with, from a position
      // whose old byte exists.
      const int64_t from = lastscan + offset >= 0 ? lastscan : -offset;
      ASSERT_EQ(
          count_agreeing(old.data(), oldsize, now.data(), from, scan, offset),
          AgreeingByBytes(old, now, from, scan, offset));
    }
  }
}

}  // namespace
