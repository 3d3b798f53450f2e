#include "bsdiff/search_zeros.h"

#include <cstdint>
#include <cstring>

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

template void set_zero_runs(search_context<int32_t>*);
template void set_zero_runs(search_context<int64_t>*);
template void set_zero_runs(search_context<index40>*);
