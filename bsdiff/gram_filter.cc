#include "bsdiff/gram_filter.h"

int32_t gram_filter_build(struct gram_filter* filter, const uint8_t* old,
                          int64_t oldsize, struct bsdiff_stream* stream) {
  // Eight bits per string: three of them set in a word of 64 leave about one
  // query in thirty wrongly answered yes.
  const uint64_t nwords = static_cast<uint64_t>(oldsize / 8 + 1);
  filter->words =
      static_cast<uint64_t*>(stream->malloc(nwords * sizeof(uint64_t)));
  if (filter->words == nullptr) {
    filter->nwords = 0;
    return -1;
  }
  filter->nwords = nwords;
  std::memset(filter->words, 0, nwords * sizeof(uint64_t));
  const int64_t last = oldsize - gram_filter_length;  // the last string's start
  // The words land anywhere in the filter: ask for them well before they
  // are set, so that their cache misses overlap.
  constexpr int64_t kAhead = 16;
  for (int64_t q = 0; q <= last && q < kAhead; q++) {
    gram_filter_prefetch(filter, gram_filter_hash(old + q));
  }
  for (int64_t q = 0; q <= last; q++) {
    if (q + kAhead <= last) {
      gram_filter_prefetch(filter, gram_filter_hash(old + q + kAhead));
    }
    const uint64_t hash = gram_filter_hash(old + q);
    filter->words[gram_filter_word(filter, hash)] |= gram_filter_bits(hash);
  }
  return 0;
}

void gram_filter_free(struct gram_filter* filter,
                      struct bsdiff_stream* stream) {
  if (filter->words != nullptr) stream->free(filter->words);
  filter->words = nullptr;
  filter->nwords = 0;
}
