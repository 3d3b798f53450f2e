#include "bsdiff/gram_filter.h"

#include <atomic>

#include "bsdiff/run_parts.h"

namespace {

// Old strings per thread, at least.
constexpr int64_t kMinPart = int64_t{1} << 20;

// Strings between two reports (and two looks at a stop) of a part.
constexpr int64_t kReportPiece = int64_t{1} << 20;

}  // namespace

int32_t gram_filter_build(struct gram_filter* filter, const uint8_t* old,
                          int64_t oldsize, int threads,
                          struct bsdiff_stream* stream,
                          const struct build_report* report) {
  // Eight bits per string: three of them set in a word of 64 leave about one
  // query in thirty wrongly answered yes.
  const uint64_t nwords = gram_filter_bytes(oldsize) / sizeof(uint64_t);
  filter->words = static_cast<uint64_t*>(
      stream->malloc(stream, gram_filter_bytes(oldsize)));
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
  std::atomic<bool> stop{false};
  RunParts(threads, [&](int t) {
    const int64_t from = PartStart(strings, t, threads);
    const int64_t to = PartStart(strings, t + 1, threads);
    // Ask for the words, to be written, well before they are set, so that
    // their cache misses (mostly misses of the page table too) overlap and
    // an atomic or finds its line at hand; the hashes wait in a ring for
    // their turn.
    constexpr int64_t kAhead = 64;
    uint64_t ahead[kAhead];
    for (int64_t q = from; q < to && q < from + kAhead; q++) {
      ahead[q & (kAhead - 1)] = gram_filter_hash(old + q);
      __builtin_prefetch(
          &filter->words[gram_filter_word(filter, ahead[q & (kAhead - 1)])], 1);
    }
    for (int64_t piece = from; piece < to; piece += kReportPiece) {
      const int64_t end = to - piece > kReportPiece ? piece + kReportPiece : to;
      for (int64_t q = piece; q < end; q++) {
        const uint64_t hash = ahead[q & (kAhead - 1)];
        if (q + kAhead < to) {
          const uint64_t next = gram_filter_hash(old + q + kAhead);
          ahead[q & (kAhead - 1)] = next;
          __builtin_prefetch(&filter->words[gram_filter_word(filter, next)], 1);
        }
        uint64_t& word = filter->words[gram_filter_word(filter, hash)];
        const uint64_t bits = gram_filter_bits(hash);
        if (threads == 1) {
          word |= bits;
        } else {
          // Text that repeats sets the same few words over and over: where
          // the bits are there already, the word is only read, and its line
          // stays in every thread's cache instead of going from one to the
          // next.
          std::atomic_ref<uint64_t> shared(word);
          if ((shared.load(std::memory_order_relaxed) & bits) != bits) {
            shared.fetch_or(bits, std::memory_order_relaxed);
          }
        }
      }
      if (report == nullptr) continue;
      if (t == 0 && report_stops(report)) stop.store(true);
      if (stop.load(std::memory_order_relaxed)) return;
    }
  });
  if (stop.load()) {
    gram_filter_free(filter, stream);
    return -1;
  }
  return 0;
}

void gram_filter_free(struct gram_filter* filter,
                      struct bsdiff_stream* stream) {
  if (filter->words != nullptr) stream->free(stream, filter->words);
  filter->words = nullptr;
  filter->nwords = 0;
}
