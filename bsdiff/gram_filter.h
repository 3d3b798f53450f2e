// Which strings of gram_filter_length bytes the old bytes may hold.
//
// A Bloom filter over every string of that length in the old bytes, with
// three bits per string in one 64-bit word of the filter, so that a query is
// one load: when gram_filter_may_hold says no, no old string of that length
// equals the bytes asked about; when it says yes, one may (about one query in
// thirty says yes wrongly on unrelated data). The filter takes one byte per
// old byte, from the stream's allocator. Plain C-style code like the rest of
// the engine.
#ifndef BSDIFF_GRAM_FILTER_H_
#define BSDIFF_GRAM_FILTER_H_

#include <cstdint>
#include <cstring>

#include "bsdiff/stream.h"

struct build_report;  // run_parts.h

// The length of the strings the filter holds: one more than the longest
// match that the scan can pass by without knowing its exact length.
constexpr int64_t gram_filter_length = 9;

struct gram_filter {
  uint64_t* words;
  uint64_t nwords;
};

// The filter's block for `oldsize` old bytes: eight bits per string, in
// 64-bit words.
inline uint64_t gram_filter_bytes(int64_t oldsize) {
  return static_cast<uint64_t>(oldsize / 8 + 1) * sizeof(uint64_t);
}

// Builds the filter of the old bytes into `filter`, on `threads` threads,
// the caller's included (at most 64, and one per MiB of old bytes), all
// joined before it returns; the filter is the same whatever their number.
// Returns 0, or -1 when the stream's allocator refuses its block or
// `report` (null for none), made on the calling thread every MiB or so of
// its part, asks to stop (the filter is then empty and needs no freeing).
int32_t gram_filter_build(struct gram_filter* filter, const uint8_t* old,
                          int64_t oldsize, int threads,
                          struct bsdiff_stream* stream,
                          const struct build_report* report = nullptr);

// Gives the filter's block back to the stream.
void gram_filter_free(struct gram_filter* filter, struct bsdiff_stream* stream);

// The hash of the gram_filter_length bytes at p.
inline uint64_t gram_filter_hash(const uint8_t* p) {
  uint64_t head;
  std::memcpy(&head, p, 8);
  uint64_t h =
      head * 0x9E3779B97F4A7C15ull ^ (p[8] + 1) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// The word of the filter that a hash falls in: the high bits of the hash,
// scaled to the number of words.
inline uint64_t gram_filter_word(const struct gram_filter* filter,
                                 uint64_t hash) {
  return static_cast<uint64_t>(
      (static_cast<unsigned __int128>(hash) * filter->nwords) >> 64);
}

// The three bits of the word that a hash sets, from its low bits.
inline uint64_t gram_filter_bits(uint64_t hash) {
  return (uint64_t{1} << (hash & 63)) | (uint64_t{1} << ((hash >> 6) & 63)) |
         (uint64_t{1} << ((hash >> 12) & 63));
}

inline void gram_filter_prefetch(const struct gram_filter* filter,
                                 uint64_t hash) {
  __builtin_prefetch(&filter->words[gram_filter_word(filter, hash)]);
}

// Whether the old bytes may hold the string whose hash this is.
inline bool gram_filter_may_hold(const struct gram_filter* filter,
                                 uint64_t hash) {
  const uint64_t bits = gram_filter_bits(hash);
  return (filter->words[gram_filter_word(filter, hash)] & bits) == bits;
}

#endif  // BSDIFF_GRAM_FILTER_H_
