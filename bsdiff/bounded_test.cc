#include "bsdiff/bounded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bsdiff/bspatch.h"
#include "bsdiff/memory_need.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stream that holds what it is given to at most `cap` bytes at once,
// refusing the rest, and keeps the records.
struct Capped {
  static inline uint64_t cap = 0, live = 0, peak = 0;
  static inline std::map<void*, uint64_t> blocks;
  static inline Bytes out;
  static void* Malloc(bsdiff_stream*, uint64_t size) {
    if (live + size > cap) return nullptr;
    void* p = std::malloc(size > 0 ? size : 1);
    blocks[p] = size;
    live += size;
    peak = std::max(peak, live);
    return p;
  }
  static void Free(bsdiff_stream*, void* p) {
    live -= blocks[p];
    blocks.erase(p);
    std::free(p);
  }
  static int32_t Write(bsdiff_stream*, const void* b, int32_t n) {
    const auto* p = static_cast<const uint8_t*>(b);
    out.insert(out.end(), p, p + n);
    return 0;
  }
  static bsdiff_stream Stream(uint64_t budget) {
    cap = budget;
    live = peak = 0;
    out.clear();
    return bsdiff_stream{nullptr, Malloc, Free, Write};
  }
};

struct MemoryReader {
  const Bytes* data;
  size_t pos;
};

int32_t ReadMemory(const struct bspatch_stream* stream, void* buffer,
                   int32_t length) {
  auto* r = static_cast<MemoryReader*>(stream->opaque);
  if (r->data->size() - r->pos < static_cast<size_t>(length)) return -1;
  if (length > 0) std::memcpy(buffer, r->data->data() + r->pos, length);
  r->pos += static_cast<size_t>(length);
  return 0;
}

int64_t RecordInteger(const uint8_t* b) {
  uint64_t y = 0;
  for (int i = 7; i >= 0; i--) y = (y << 8) | b[i];
  const int64_t m = static_cast<int64_t>(y & ~(uint64_t{1} << 63));
  return (y >> 63) ? -m : m;
}

Bytes Random(size_t n, std::mt19937_64& rng, int alphabet = 256) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// An image-like pair: pieces of the old file kept, moved, changed, removed,
// new pieces added, and runs of zeros.
void ImagePair(size_t pieces, size_t piece, uint64_t seed, Bytes* old,
               Bytes* nw) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> parts;
  for (size_t i = 0; i < pieces; i++) {
    parts.push_back(i % 5 == 4 ? Bytes(piece, 0) : Random(piece, rng, 40));
  }
  old->clear();
  for (const Bytes& p : parts) old->insert(old->end(), p.begin(), p.end());
  std::shuffle(parts.begin(), parts.end(), rng);
  parts.erase(parts.begin());                     // removed
  parts.push_back(Random(piece / 2, rng));        // added
  for (size_t i = 0; i < parts.size(); i += 3) {  // updated
    for (size_t j = 0; j < parts[i].size(); j += 331) parts[i][j] ^= 1;
  }
  nw->clear();
  for (const Bytes& p : parts) nw->insert(nw->end(), p.begin(), p.end());
}

// On a table of pairs and budgets far below the exact engine's need, the
// bounded run stays within its budget, writes add sections inside the old
// file only, and its records rebuild the new file.
TEST(BoundedTest, PatchesRebuildWithinTheBudget) {
  struct Case {
    const char* name;
    size_t pieces, piece;
    int threads;
    uint64_t budget;
    int copy_share;  // copy bytes at most 1 / copy_share of the new file
  };
  const Case cases[] = {
      {"two windows", 8, 40000, 1, 1000000, 4},
      // Pieces shuffled finer than a chunk come from all over the old
      // file: the window holds blocks of each.
      {"many small windows", 40, 12000, 1, 1000000, 16},
      {"a window of most, new in chunks", 4, 40000, 1, 900000, 4},
      {"threads searching ahead", 10, 200000, 4, 8 << 20, 4},
      {"image of 6 MiB, parallel sort", 48, 128 << 10, 8, 24 << 20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old, nw;
    ImagePair(c.pieces, c.piece, c.pieces, &old, &nw);
    bsdiff_options options;
    bsdiff_default_options(&options);
    options.threads = c.threads;
    bsdiff_need need;
    bsdiff_memory_need(old.size(), nw.size(), &options, &need);
    ASSERT_GT(need.peak, c.budget) << "the exact engine would fit";
    bounded_layout layout;
    ASSERT_EQ(
        bounded_layout_for(old.size(), nw.size(), &options, c.budget, &layout),
        0);
    EXPECT_LT(layout.window, static_cast<int64_t>(old.size()));
    EXPECT_LE(layout.peak, c.budget);

    bsdiff_stream stream = Capped::Stream(c.budget);
    ASSERT_EQ(bsdiff_bounded(old.data(), old.size(), nw.data(), nw.size(),
                             &stream, &options, c.budget),
              0);
    EXPECT_LE(Capped::peak, c.budget);
    EXPECT_EQ(Capped::live, 0u);
    const Bytes records = Capped::out;

    int64_t oldpos = 0, newpos = 0;
    for (size_t at = 0; at < records.size();) {
      ASSERT_LE(at + 24, records.size());
      const int64_t add = RecordInteger(&records[at]);
      const int64_t copy = RecordInteger(&records[at + 8]);
      ASSERT_GE(add, 0);
      ASSERT_GE(copy, 0);
      if (add > 0) {
        ASSERT_GE(oldpos, 0);
        ASSERT_LE(oldpos + add, static_cast<int64_t>(old.size()));
      }
      oldpos += add + RecordInteger(&records[at + 16]);
      newpos += add + copy;
      at += 24 + add + copy;
    }
    ASSERT_EQ(newpos, static_cast<int64_t>(nw.size()));

    MemoryReader reader{&records, 0};
    bspatch_stream in{&reader, ReadMemory};
    Bytes rebuilt(nw.size(), 0);
    ASSERT_EQ(
        bspatch(old.data(), old.size(), rebuilt.data(), rebuilt.size(), &in),
        0);
    EXPECT_TRUE(rebuilt == nw);
    // Most of the new file is found in the old one: fewer copy bytes than
    // new bytes.
    int64_t copied = 0;
    for (size_t at = 0; at < records.size();) {
      const int64_t add = RecordInteger(&records[at]);
      const int64_t copy = RecordInteger(&records[at + 8]);
      copied += copy;
      at += 24 + add + copy;
    }
    EXPECT_LT(copied, static_cast<int64_t>(nw.size()) / c.copy_share) << copied;
  }
}

// A file read through bsdiff_source::read: every read within the file, at
// most `fail_from` bytes into it (the read that passes it fails).
struct Pieces {
  const Bytes* bytes;
  int64_t fail_from = INT64_MAX;
  int64_t longest = 0;  // the longest read
  int64_t total = 0;    // bytes read in all
};

int32_t ReadPieces(const struct bsdiff_source* source, int64_t offset,
                   uint8_t* buffer, int64_t length) {
  auto* p = static_cast<Pieces*>(source->opaque);
  EXPECT_GE(offset, 0);
  EXPECT_GE(length, 1);
  EXPECT_LE(offset + length, static_cast<int64_t>(p->bytes->size()));
  if (offset + length > p->fail_from) return -1;
  std::memcpy(buffer, p->bytes->data() + offset, static_cast<size_t>(length));
  p->longest = std::max(p->longest, length);
  p->total += length;
  return 0;
}

bsdiff_source Read(Pieces* p) {
  return bsdiff_source{nullptr, static_cast<int64_t>(p->bytes->size()),
                       ReadPieces, p};
}

bsdiff_source InMemory(const Bytes& b) {
  return bsdiff_source{b.data(), static_cast<int64_t>(b.size()), nullptr,
                       nullptr};
}

// Files read in pieces give the records of the same files in memory, on
// layouts of many windows, of one window of the whole old file, and of the
// budget's own choice; no read is longer than the window or the chunk, and
// the new file is read about once.
TEST(BoundedTest, FilesReadInPiecesGiveTheRecordsOfFilesInMemory) {
  Bytes old, nw;
  ImagePair(24, 20000, 5, &old, &nw);
  // A run of zeros longer than a chunk, read past the chunk's buffer.
  nw.insert(nw.begin() + 100000, 300000, 0);
  const auto at = [](int64_t window, int64_t chunk, int shift) {
    bounded_layout l = {};
    l.window = window;
    l.chunk = chunk;
    l.anchor_shift = shift;
    l.table_entries = 1 << 12;
    l.hits = 4 * (static_cast<uint64_t>(chunk) >> shift) + 64;
    return l;
  };
  struct Case {
    const char* name;
    bounded_layout layout;  // window 0: the budget's choice
    uint64_t budget;
  };
  const Case cases[] = {
      {"many windows", at(60000, 30000, 8), 0},
      {"windows of tiny blocks, short chunks", at(2048, 700, 5), 0},
      {"the whole old file, short chunks", at(1 << 30, 50000, 8), 0},
      {"the budget's", {}, 5 << 20},
  };
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bsdiff_source o = InMemory(old), n = InMemory(nw);
    Pieces old_pieces{&old}, new_pieces{&nw};
    const bsdiff_source ro = Read(&old_pieces), rn = Read(&new_pieces);
    bounded_layout layout = c.layout;
    if (c.budget != 0) {
      ASSERT_EQ(bounded_layout_read_for(old.size(), nw.size(), &options,
                                        c.budget, &layout),
                0);
    }
    bsdiff_stream stream = Capped::Stream(UINT64_MAX);
    ASSERT_EQ(bsdiff_bounded_read_layout(&o, &n, &stream, &options, &layout),
              0);
    const Bytes in_memory = Capped::out;
    stream = Capped::Stream(c.budget != 0 ? c.budget : UINT64_MAX);
    ASSERT_EQ(bsdiff_bounded_read_layout(&ro, &rn, &stream, &options, &layout),
              0);
    EXPECT_TRUE(Capped::out == in_memory);
    EXPECT_EQ(Capped::live, 0u);
    EXPECT_LE(old_pieces.longest, layout.window);
    EXPECT_LE(new_pieces.longest, layout.chunk);
    // The zeros past a chunk are read once to count them, and once more
    // where a chunk starts within them.
    EXPECT_LE(new_pieces.total, 2 * static_cast<int64_t>(nw.size()));

    MemoryReader reader{&in_memory, 0};
    bspatch_stream in{&reader, ReadMemory};
    Bytes rebuilt(nw.size(), 0);
    ASSERT_EQ(
        bspatch(old.data(), old.size(), rebuilt.data(), rebuilt.size(), &in),
        0);
    EXPECT_TRUE(rebuilt == nw);
  }
}

// A read that fails, of either file, early or late, fails the run, which
// gives back all it took.
TEST(BoundedTest, AReadThatFailsFailsTheRun) {
  Bytes old, nw;
  ImagePair(8, 40000, 9, &old, &nw);
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = 1;
  bounded_layout layout;
  ASSERT_EQ(
      bounded_layout_for(old.size(), nw.size(), &options, 1000000, &layout), 0);
  for (const bool old_fails : {true, false}) {
    for (const int64_t from : {int64_t{0}, int64_t{1}, int64_t{100000},
                               static_cast<int64_t>(nw.size()) - 1}) {
      SCOPED_TRACE(testing::Message()
                   << (old_fails ? "old" : "new") << " " << from);
      Pieces old_pieces{&old}, new_pieces{&nw};
      (old_fails ? old_pieces : new_pieces).fail_from = from;
      const bsdiff_source o = Read(&old_pieces), n = Read(&new_pieces);
      bsdiff_stream stream = Capped::Stream(1000000);
      EXPECT_EQ(bsdiff_bounded_read(&o, &n, &stream, &options, 1000000), -1);
      EXPECT_EQ(Capped::live, 0u);
    }
  }
}

// Counts the blocks of one size taken through a Capped stream.
struct Arrays {
  static inline uint64_t size = 0;
  static inline int taken = 0;
  static void* Malloc(bsdiff_stream* s, uint64_t n) {
    if (n == size) taken++;
    return Capped::Malloc(s, n);
  }
};

// Where the window holds the whole old file, it is sorted once, whatever
// the number of chunks: one suffix array is taken in all.
TEST(BoundedTest, AWindowOfTheWholeOldFileIsSortedOnce) {
  std::mt19937_64 rng(13);
  const Bytes old = Random(1 << 20, rng);
  Bytes nw;
  for (int i = 0; i < 8; i++) {
    Bytes copy = old;
    for (size_t j = i; j < copy.size(); j += 4099) copy[j] ^= 0x40;
    nw.insert(nw.end(), copy.begin(), copy.end());
  }
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = 1;
  bsdiff_need need;
  bsdiff_memory_need(old.size(), nw.size(), &options, &need);
  // Room for a window of the whole old file, not for a chunk of the whole
  // new one.
  const uint64_t budget = need.peak * 7 / 5;
  bounded_layout layout;
  ASSERT_EQ(
      bounded_layout_for(old.size(), nw.size(), &options, budget, &layout), 0);
  EXPECT_EQ(layout.window, static_cast<int64_t>(old.size()));
  EXPECT_LT(layout.chunk, static_cast<int64_t>(nw.size()) / 2);
  EXPECT_LE(layout.peak, budget);

  Arrays::size = 4 * (old.size() + 1);
  Arrays::taken = 0;
  bsdiff_stream stream = Capped::Stream(budget);
  stream.malloc = Arrays::Malloc;
  ASSERT_EQ(bsdiff_bounded(old.data(), old.size(), nw.data(), nw.size(),
                           &stream, &options, budget),
            0);
  EXPECT_EQ(Arrays::taken, 1);
  EXPECT_LE(Capped::peak, budget);
  MemoryReader reader{&Capped::out, 0};
  bspatch_stream in{&reader, ReadMemory};
  Bytes rebuilt(nw.size(), 0);
  ASSERT_EQ(
      bspatch(old.data(), old.size(), rebuilt.data(), rebuilt.size(), &in), 0);
  EXPECT_TRUE(rebuilt == nw);
}

// A budget below the smallest window fails before anything is written.
TEST(BoundedTest, TooSmallABudgetFails) {
  std::mt19937_64 rng(7);
  const Bytes old = Random(1 << 20, rng), nw = Random(1 << 20, rng);
  bsdiff_options options;
  bsdiff_default_options(&options);
  bounded_layout layout;
  EXPECT_EQ(
      bounded_layout_for(old.size(), nw.size(), &options, 100000, &layout), -1);
  bsdiff_stream stream = Capped::Stream(100000);
  EXPECT_EQ(bsdiff_bounded(old.data(), old.size(), nw.data(), nw.size(),
                           &stream, &options, 100000),
            -1);
  EXPECT_TRUE(Capped::out.empty());
}

// The progress of a bounded run is one sort (the anchors) and one scan over
// the whole new file, whatever the windows: stages in order, each from 0 to
// its total, never falling; a stop fails the run.
TEST(BoundedTest, ProgressCoversTheWholeRun) {
  Bytes old, nw;
  ImagePair(8, 40000, 3, &old, &nw);
  struct Seen {
    std::vector<std::array<int64_t, 3>> calls;
    size_t stop_at = SIZE_MAX;
  };
  const auto progress = [](void* opaque, int32_t stage, int64_t done,
                           int64_t total) -> int32_t {
    auto* seen = static_cast<Seen*>(opaque);
    seen->calls.push_back({stage, done, total});
    return seen->calls.size() >= seen->stop_at ? 1 : 0;
  };
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = 1;
  options.progress = progress;
  Seen seen;
  options.progress_opaque = &seen;
  bsdiff_stream stream = Capped::Stream(1000000);
  ASSERT_EQ(bsdiff_bounded(old.data(), old.size(), nw.data(), nw.size(),
                           &stream, &options, 1000000),
            0);
  ASSERT_GE(seen.calls.size(), 4u);
  const std::array<int64_t, 3> first_sort = {bsdiff_stage_sorting, 0,
                                             static_cast<int64_t>(old.size())};
  EXPECT_EQ(seen.calls.front(), first_sort);
  const std::array<int64_t, 3> last_scan = {bsdiff_stage_scanning,
                                            static_cast<int64_t>(nw.size()),
                                            static_cast<int64_t>(nw.size())};
  EXPECT_EQ(seen.calls.back(), last_scan);
  for (size_t i = 1; i < seen.calls.size(); i++) {
    const auto& a = seen.calls[i - 1];
    const auto& b = seen.calls[i];
    ASSERT_GE(b[0], a[0]) << i;
    if (a[0] == b[0]) {
      ASSERT_GE(b[1], a[1]) << i;
      ASSERT_EQ(b[2], a[2]) << i;
    } else {
      ASSERT_EQ(a[1], a[2]) << i;
      ASSERT_EQ(b[1], 0) << i;
    }
  }
  // Stopped half way through, the run fails and gives back what it took.
  const size_t all = seen.calls.size();
  seen = Seen{{}, all / 2};
  stream = Capped::Stream(1000000);
  EXPECT_EQ(bsdiff_bounded(old.data(), old.size(), nw.data(), nw.size(),
                           &stream, &options, 1000000),
            -1);
  EXPECT_EQ(seen.calls.size(), all / 2);
  EXPECT_EQ(Capped::live, 0u);
}

}  // namespace
