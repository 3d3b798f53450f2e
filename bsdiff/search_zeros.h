// The searches at runs of zero new bytes that need no probe: those that go
// on to the end of the new file or past every run of zeros in the old one
// (the free space of a disk image).
#ifndef BSDIFF_SEARCH_ZEROS_H_
#define BSDIFF_SEARCH_ZEROS_H_

#include <cstdint>
#include <cstring>

#include "bsdiff/search_context.h"

// The number of zero bytes from p on, at most n.
inline int64_t zeros_at(const uint8_t* p, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) break;
  }
  while (i < n && p[i] == 0) i++;
  return i;
}

// Fills in c->old_zero_run and c->slot1_zeros, reading the old file once.
template <typename Index>
void set_zero_runs(search_context<Index>* c);

// The search at s, without a probe, where the new bytes from s on are zeros
// up to the end of the new file or over more bytes than any run of zeros in
// the old file: every suffix then compares at least equal to them (no byte is
// below zero, and none holds zeros that far), so every probe sends the search
// down, to slots 0 and 1, and the match is that of slot 1 (its zeros, or the
// new ones if they end first). Returns whether it applied; *out is then
// exactly what search() finds, with slot 1 as reference.
template <typename Index>
inline bool search_zeros(const search_context<Index>* c, int64_t s,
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

#endif  // BSDIFF_SEARCH_ZEROS_H_
