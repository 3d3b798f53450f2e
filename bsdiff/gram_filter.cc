#include "bsdiff/gram_filter.h"

#include <atomic>

#include "bsdiff/run_parts.h"

namespace {

// Old strings per thread, at least.
constexpr int64_t kMinPart = int64_t{1} << 20;

}  // namespace

int32_t gram_filter_build(struct gram_filter* filter, const uint8_t* old,
                          int64_t oldsize, int threads,
                          struct bsdiff_stream* stream) {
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
  // Strings of the filter's length in the old bytes (none in a shorter file).
  const int64_t strings =
      oldsize >= gram_filter_length ? oldsize - gram_filter_length + 1 : 0;
  threads = threads < 1 ? 1 : (threads > kMaxParts ? kMaxParts : threads);
  if (strings < kMinPart * threads) {
    threads = strings > kMinPart ? static_cast<int>(strings / kMinPart) : 1;
  }
  RunParts(threads, [&](int t) {
    const int64_t w0 = PartStart(static_cast<int64_t>(nwords), t, threads);
    const int64_t w1 = PartStart(static_cast<int64_t>(nwords), t + 1, threads);
    std::memset(filter->words + w0, 0, (w1 - w0) * sizeof(uint64_t));
  });
  // Each part sets the bits of its own strings, in words anywhere: the
  // words are ORed in whole, so the filter is the same on any number of
  // threads.
  RunParts(threads, [&](int t) {
    const int64_t from = PartStart(strings, t, threads);
    const int64_t to = PartStart(strings, t + 1, threads);
    // Ask for the words well before they are set, so that their cache
    // misses overlap.
    constexpr int64_t kAhead = 16;
    for (int64_t q = from; q < to && q < from + kAhead; q++) {
      gram_filter_prefetch(filter, gram_filter_hash(old + q));
    }
    for (int64_t q = from; q < to; q++) {
      if (q + kAhead < to) {
        gram_filter_prefetch(filter, gram_filter_hash(old + q + kAhead));
      }
      const uint64_t hash = gram_filter_hash(old + q);
      uint64_t& word = filter->words[gram_filter_word(filter, hash)];
      if (threads == 1) {
        word |= gram_filter_bits(hash);
      } else {
        std::atomic_ref<uint64_t>(word).fetch_or(gram_filter_bits(hash),
                                                 std::memory_order_relaxed);
      }
    }
  });
  return 0;
}

void gram_filter_free(struct gram_filter* filter,
                      struct bsdiff_stream* stream) {
  if (filter->words != nullptr) stream->free(filter->words);
  filter->words = nullptr;
  filter->nwords = 0;
}
