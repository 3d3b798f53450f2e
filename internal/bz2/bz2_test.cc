#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/bz2_reader.h"
#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"

namespace vorn::bz2 {
namespace {

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, int level) {
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 50 + 1024);
  std::vector<uint8_t> out(len);
  int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out.data()), &len,
      const_cast<char*>(reinterpret_cast<const char*>(data.data())),
      static_cast<unsigned>(data.size()), level, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(len);
  return out;
}

// Mixed data: stretches of noise, text and zeros, so blocks differ.
std::vector<uint8_t> Sample(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    switch ((i / 4096) % 3) {
      case 0:
        v[i] = static_cast<uint8_t>(x >> 56);
        break;
      case 1:
        v[i] = "the quick brown fox "[i % 20];
        break;
      default:
        v[i] = 0;
    }
  }
  return v;
}

// Counts how far its source has been read.
class CountingReader : public Reader {
 public:
  explicit CountingReader(std::span<const uint8_t> data) : inner_(data) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    calls++;
    Status s = inner_.Read(dst, n);
    consumed += *n;
    return s;
  }
  int calls = 0;
  size_t consumed = 0;

 private:
  MemoryReader inner_;
};

std::vector<uint8_t> DecompressAll(Reader& r, size_t step, Status* err) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    size_t n = 0;
    Status s = r.Read(buf, &n);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (s) {
      *err = s;
      return out;
    }
  }
}

TEST(Bz2ReaderTest, AcceptsEveryBlockSizeAndSpansBlocks) {
  // 1.5 MB is several blocks at level 1 and one at level 9.
  std::vector<uint8_t> data = Sample(1500000, 1);
  for (int level : {1, 6, 9}) {
    std::vector<uint8_t> packed = Compress(data, level);
    for (size_t step : {1u << 0, 1u << 13, 1u << 22}) {
      if (step == 1 && level != 1) continue;  // byte by byte once is enough
      MemoryReader source(packed);
      Bz2Reader r(source);
      Status err;
      std::vector<uint8_t> out = DecompressAll(r, step, &err);
      EXPECT_TRUE(err == ErrEOF) << err.message();
      EXPECT_TRUE(out == data) << "level " << level << " step " << step;
    }
  }
}

TEST(Bz2ReaderTest, ReadsSourceOnlyWhenAskedAndBoundedAhead) {
  std::vector<uint8_t> packed = Compress(Sample(3000000, 2), 1);
  ASSERT_GT(packed.size(), 4 * Bz2Reader::kChunk);
  CountingReader source(packed);
  Bz2Reader r(source);
  EXPECT_EQ(source.calls, 0);
  uint8_t byte;
  size_t n;
  ASSERT_FALSE(r.Read(std::span(&byte, 1), &n));
  EXPECT_EQ(n, 1u);
  // One block of level 1 is at most about 100 kB compressed, plus one chunk.
  EXPECT_LE(source.consumed, 3 * Bz2Reader::kChunk);
}

TEST(Bz2ReaderTest, IgnoresWhatFollowsTheStream) {
  std::vector<uint8_t> data = Sample(10000, 3);
  std::vector<uint8_t> packed = Compress(data, 9);
  packed.insert(packed.end(), 1000, 'Z');
  MemoryReader source(packed);
  Bz2Reader r(source);
  Status err;
  EXPECT_TRUE(DecompressAll(r, 4096, &err) == data);
  EXPECT_TRUE(err == ErrEOF) << err.message();
}

TEST(Bz2ReaderTest, BadInputGivesClearErrors) {
  std::vector<uint8_t> packed = Compress(Sample(200000, 4), 9);
  std::vector<uint8_t> damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  std::vector<uint8_t> truncated(packed.begin(), packed.end() - 20);
  const std::string text = "this is not bzip2 data at all";
  std::vector<uint8_t> not_bzip2(text.begin(), text.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string message;
  } cases[] = {
      {"not bzip2", not_bzip2, "bzip2: not a bzip2 stream (bad magic)"},
      {"damaged", damaged, "bzip2: compressed data is damaged"},
      {"truncated", truncated,
       "bzip2: compressed data ends before the end of the stream"},
      {"empty", {}, "bzip2: compressed data ends before the end of the stream"},
  };
  for (const Case& c : cases) {
    MemoryReader source(c.input);
    Bz2Reader r(source);
    Status err;
    DecompressAll(r, 65536, &err);
    EXPECT_EQ(err.message(), c.message) << c.name;
    // The error sticks.
    uint8_t buf[4];
    size_t n;
    EXPECT_TRUE(r.Read(buf, &n) == err) << c.name;
  }
}

TEST(Bz2ReaderTest, PassesSourceErrorOn) {
  struct Broken : Reader {
    Status Read(std::span<uint8_t>, size_t* n) override {
      *n = 0;
      return Status::SystemError("read patch: input/output error", EIO);
    }
  } source;
  Bz2Reader r(source);
  uint8_t buf[4];
  size_t n;
  EXPECT_EQ(r.Read(buf, &n).message(), "read patch: input/output error");
}

// Four blocks of one byte each, the source cut in the byte that holds the end
// of the third block and the start of the fourth, then failing. libbz2 has
// decoded the third block by the time the second byte goes out; its byte
// still goes out before the error, whatever the sizes read.
TEST(Bz2ReaderTest, WhatIsDecodedGoesOutBeforeAFailingRead) {
  std::vector<std::vector<uint8_t>> parts;
  for (uint8_t c : {'a', 'b', 'c', 'd'}) parts.push_back(Compress({c}, 9));
  std::vector<uint8_t> stream;
  std::vector<uint64_t> starts;
  ASSERT_TRUE(JoinBlocks(parts, 9, &stream, &starts));
  ASSERT_EQ(starts.size(), 5u);
  const size_t cut = starts[3] / 8 + 1;
  ASSERT_EQ(starts[2] / 8 < cut - 1, true);
  struct CutSource : Reader {
    const std::vector<uint8_t>* data;
    size_t cut, pos = 0;
    Status Read(std::span<uint8_t> dst, size_t* n) override {
      *n = std::min(dst.size(), cut - pos);
      if (*n == 0)
        return Status::SystemError("read patch: input/output error", EIO);
      std::memcpy(dst.data(), data->data() + pos, *n);
      pos += *n;
      return Status();
    }
  };
  for (size_t first : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(first);
    CutSource source;
    source.data = &stream;
    source.cut = cut;
    Bz2Reader r(source);
    std::vector<uint8_t> got(first), rest(65536);
    size_t n = 0, m = 0;
    ASSERT_FALSE(r.Read(got, &n));
    got.resize(n);
    Status s = r.Read(rest, &m);
    if (!s) {
      got.insert(got.end(), rest.begin(), rest.begin() + m);
      s = r.Read(rest, &m);
      EXPECT_EQ(m, 0u);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    EXPECT_EQ(s.message(), "read patch: input/output error");
  }
}

// Records the sink writes; fails every write from `fail_from` on.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(int fail_from = INT32_MAX) : fail_from_(fail_from) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    writes++;
    if (writes > fail_from_) {
      *n = 0;
      return Status::SystemError("write p: no space left on device", ENOSPC);
    }
    data.insert(data.end(), src.begin(), src.end());
    *n = src.size();
    return Status();
  }
  int writes = 0;
  std::vector<uint8_t> data;

 private:
  int fail_from_;
};

TEST(Bz2WriterTest, RoundTripsAndStartsWithLevelSix) {
  std::vector<uint8_t> data = Sample(2000000, 5);
  RecordingWriter sink;
  Bz2Writer w(sink);
  size_t n;
  for (size_t off = 0; off < data.size(); off += 100003) {
    size_t len = std::min<size_t>(100003, data.size() - off);
    ASSERT_FALSE(w.Write(std::span(data).subspan(off, len), &n));
    EXPECT_EQ(n, len);
  }
  ASSERT_FALSE(w.Close());
  ASSERT_GE(sink.data.size(), 4u);
  EXPECT_EQ(std::string(sink.data.begin(), sink.data.begin() + 4), "BZh6");

  std::vector<uint8_t> back(data.size() + 1);
  unsigned back_len = static_cast<unsigned>(back.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(
                reinterpret_cast<char*>(back.data()), &back_len,
                reinterpret_cast<char*>(sink.data.data()),
                static_cast<unsigned>(sink.data.size()), 0, 0),
            BZ_OK);
  back.resize(back_len);
  EXPECT_TRUE(back == data);
}

TEST(Bz2WriterTest, HoldsASmallInputUntilClose) {
  RecordingWriter sink;
  Bz2Writer w(sink);
  std::vector<uint8_t> data = Sample(50000, 6);
  size_t n;
  ASSERT_FALSE(w.Write(data, &n));
  EXPECT_EQ(sink.writes, 0);
  ASSERT_FALSE(w.Close());
  EXPECT_GE(sink.writes, 1);
}

TEST(Bz2WriterTest, EmptyInputIsTheBareTrailer) {
  RecordingWriter sink;
  Bz2Writer w(sink);
  size_t n;
  ASSERT_FALSE(w.Write({}, &n));
  ASSERT_FALSE(w.Close());
  const std::vector<uint8_t> trailer = {0x17, 0x72, 0x45, 0x38, 0x50,
                                        0x90, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(sink.data, trailer);
}

TEST(Bz2WriterTest, RemembersTheFirstSinkError) {
  // 3 MB of noise fills several blocks, so the sink is written before Close.
  std::vector<uint8_t> data = Sample(3000000, 7);
  for (auto& b : data) b ^= static_cast<uint8_t>(&b - data.data());
  RecordingWriter sink(/*fail_from=*/0);
  Bz2Writer w(sink);
  size_t n;
  Status first;
  for (size_t off = 0; off < data.size() && !first; off += 65536) {
    first = w.Write(std::span(data).subspan(off, 65536), &n);
  }
  ASSERT_EQ(first.message(), "write p: no space left on device");
  int writes = sink.writes;
  EXPECT_TRUE(w.Write(std::span(data).subspan(0, 10), &n) == first);
  EXPECT_TRUE(w.Close() == first);
  EXPECT_EQ(sink.writes, writes);  // refused writes never reach the sink
}

TEST(Bz2WriterTest, CloseReportsAFailureOfTheLastBlock) {
  RecordingWriter sink(/*fail_from=*/0);
  Bz2Writer w(sink);
  std::vector<uint8_t> data = Sample(1000, 8);
  size_t n;
  ASSERT_FALSE(w.Write(data, &n));
  EXPECT_EQ(w.Close().message(), "write p: no space left on device");

  RecordingWriter empty_sink(0);
  Bz2Writer empty(empty_sink);
  EXPECT_EQ(empty.Close().message(), "write p: no space left on device");
}

// Noise with no two equal neighbours, so the compressor's run-length step
// keeps every byte and a block holds exactly 100000 * level - 19 of them.
std::vector<uint8_t> Runless(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v[i] = static_cast<uint8_t>(x >> 56);
    if (i > 0 && v[i] == v[i - 1]) v[i] ^= 1;
  }
  return v;
}

// Writes `data` in pieces whose sizes cycle through `steps`.
template <typename W>
void WriteInPieces(W& w, const std::vector<uint8_t>& data,
                   const std::vector<size_t>& steps) {
  size_t off = 0;
  for (size_t i = 0; off < data.size(); i++) {
    size_t len = std::min(steps[i % steps.size()], data.size() - off);
    size_t n;
    ASSERT_FALSE(w.Write(std::span(data).subspan(off, len), &n));
    ASSERT_EQ(n, len);
    off += len;
  }
}

std::vector<uint8_t> Synchronous(const std::vector<uint8_t>& data, int level) {
  MemoryWriter sink;
  Bz2Writer w(sink, level);
  size_t n;
  EXPECT_FALSE(w.Write(data, &n));
  EXPECT_FALSE(w.Close());
  return sink.data();
}

// Writes `data` through a ParallelBz2Writer in pieces of `steps`, closes it
// and checks that the sink got the bytes of the synchronous writer.
void ExpectSynchronousBytes(const std::vector<uint8_t>& data, int level,
                            int threads, const std::vector<size_t>& steps) {
  std::vector<uint8_t> want = Synchronous(data, level);
  RecordingWriter sink;
  ParallelBz2Writer w(sink, level, threads);
  WriteInPieces(w, data, steps);
  ASSERT_FALSE(w.Close());
  EXPECT_LE(w.threads_started(), threads);
  if (data.size() < 100000u * level - 19) {
    EXPECT_EQ(w.threads_started(), 0);
  }
  ASSERT_EQ(sink.data.size(), want.size());
  EXPECT_TRUE(sink.data == want);
}

// The reference is the synchronous writer, not a one-call compression: fed
// everything at once with BZ_FINISH, libbz2 puts one byte more in a block
// that the input ends right after, so "one block and a byte" differs there.
TEST(ParallelBz2WriterTest, WritesTheSynchronousBytesForEveryChunking) {
  const size_t kBlock6 = 600000 - 19;
  std::vector<uint8_t> one_block = Runless(kBlock6, 10);
  std::vector<uint8_t> block_and_byte = Runless(kBlock6 + 1, 11);
  std::vector<uint8_t> mixed = Sample(1300000, 12);  // 2 blocks at level 9
  std::vector<uint8_t> runs(2500000, 'a');  // runs of 255 over many blocks
  std::vector<uint8_t> tail = Sample(300000, 13);
  runs.insert(runs.end(), tail.begin(), tail.end());
  std::vector<uint8_t> small = Sample(5000, 14);
  std::vector<uint8_t> two_blocks_9 = Runless(2 * (900000 - 19), 15);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int level;
    int threads;
    std::vector<size_t> steps;
  } cases[] = {
      {"empty", {}, 6, 3, {1}},
      {"one byte", {'x'}, 6, 3, {1}},
      {"one byte, on the caller's thread", {'x'}, 6, 0, {1}},
      {"small, byte by byte", small, 6, 2, {3, 1, 24}},
      {"one block in one write", one_block, 6, 3, {kBlock6}},
      {"one block, small writes", one_block, 6, 2, {1, 7, 4096, 24}},
      {"one block and a byte", block_and_byte, 6, 3, {100003}},
      {"one block and a byte, one write", block_and_byte, 6, 2, {kBlock6 + 1}},
      {"one block and a byte, the byte alone",
       block_and_byte,
       6,
       2,
       {kBlock6, 1}},
      {"blocks, one thread", mixed, 6, 1, {24, 0, 65536}},
      {"blocks, odd writes", mixed, 6, 2, {24, 100003, 7}},
      {"blocks, one write", mixed, 6, 3, {mixed.size()}},
      {"blocks, level 1", mixed, 1, 3, {99981, 1}},
      {"blocks, level 1, on the caller's thread", mixed, 1, 0, {4096}},
      {"blocks, level 9", mixed, 9, 2, {512}},
      {"two full blocks, level 9", two_blocks_9, 9, 2, {1 << 20}},
      {"long runs", runs, 6, 2, {3, 4096}},
      {"long runs, level 1, many threads", runs, 1, 8, {1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSynchronousBytes(c.data, c.level, c.threads, c.steps);
  }
  RecordingWriter sink;
  ParallelBz2Writer w(sink, 6, 2);
  ASSERT_FALSE(w.Close());
  size_t n;
  EXPECT_EQ(w.Write(small, &n).message(), "bzip2: write after close");
}

// A block ends when its coded bytes reach 100000 * level - 19, before the
// byte that finds it full; the run in progress then begins the next block.
// Runs of every length from 1 to 300 start just before that point, with more
// input after them or none.
TEST(ParallelBz2WriterTest, EndsBlocksWhereLibbz2Does) {
  for (int level : {1, 9}) {
    const size_t full = 100000u * level - 19;
    for (int len = 1; len <= 300; len++) {
      if (level == 9 && len != 4 && len != 255 && len != 256 && len != 300) {
        continue;
      }
      const size_t before = len % 7;  // coded bytes left before full
      const bool at_end = (len / 7) % 2 == 0;
      SCOPED_TRACE("level " + std::to_string(level) + ", run of " +
                   std::to_string(len) + ", " + std::to_string(before) +
                   " short of full" + (at_end ? ", at the end" : ""));
      std::vector<uint8_t> data = Runless(full - before, len);
      data.insert(data.end(), len, static_cast<uint8_t>(data.back() ^ 0x80));
      if (!at_end) {
        std::vector<uint8_t> more = Runless(1000, len + 1);
        if (more[0] == data.back()) more[0] ^= 1;
        data.insert(data.end(), more.begin(), more.end());
      }
      ExpectSynchronousBytes(data, level, 2, {data.size()});
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

TEST(ParallelBz2WriterTest, FullBlocksAtTheEndOfTheInput) {
  const size_t full = 100000 - 19;
  std::vector<uint8_t> exact = Runless(full, 30);
  std::vector<uint8_t> two = Runless(2 * full, 31);
  // A run of 255, stored when its 256th byte comes, fills the block.
  std::vector<uint8_t> by_run = Runless(full - 5, 32);
  by_run.insert(by_run.end(), 256, static_cast<uint8_t>(by_run.back() ^ 1));
  std::vector<uint8_t> by_run_and_byte = by_run;
  by_run_and_byte.push_back(static_cast<uint8_t>(by_run.back() ^ 2));
  for (const auto* data : {&exact, &two, &by_run, &by_run_and_byte}) {
    SCOPED_TRACE(data->size());
    for (int threads : {0, 2}) {
      ExpectSynchronousBytes(*data, 1, threads, {data->size()});
      ExpectSynchronousBytes(*data, 1, threads, {full, 1});
    }
  }
}

// Random runs over small alphabets, written in random pieces, at levels 1
// and 2 and several thread counts.
TEST(ParallelBz2WriterTest, RandomRunsAndWrites) {
  for (uint64_t seed = 1; seed <= 24; seed++) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull;
    auto next = [&x](uint64_t bound) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return (x >> 33) % bound;
    };
    const int level = seed % 5 == 0 ? 2 : 1;
    // Up to three and a half blocks of coded bytes.
    const size_t coded = next(350000 * level);
    const int alphabet = 2 + static_cast<int>(next(seed % 2 ? 4 : 250));
    std::vector<uint8_t> data;
    for (size_t estimate = 0; estimate < coded;) {
      size_t len = 1;
      switch (next(10)) {
        case 0:
        case 1:
          len = 2 + next(5);
          break;
        case 2:
          len = 240 + next(40);
          break;
        case 3:
          len = next(10) == 0 ? 500 + next(2000) : 1;
          break;
      }
      data.insert(data.end(), len, static_cast<uint8_t>(next(alphabet)));
      estimate += len < 4 ? len : 5 * (len / 255 + 1);
    }
    std::vector<size_t> steps;
    for (int i = 0; i < 8; i++) steps.push_back(1 + next(i % 2 ? 300 : 70000));
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectSynchronousBytes(data, level, static_cast<int>(next(5)), steps);
  }
}

TEST(ParallelBz2WriterTest, SinkFailureOnAThreadReachesTheCaller) {
  // 3 MB of noise at level 1 is 31 blocks; with two threads the caller is
  // at most three blocks ahead of the sink, one write per block.
  std::vector<uint8_t> data = Runless(3000000, 20);
  auto run = [&](RecordingWriter& sink, Status* first, Status* again,
                 Status* close) {
    ParallelBz2Writer w(sink, 1, 2);
    size_t n;
    for (size_t off = 0; off < data.size() && !*first; off += 65536) {
      size_t len = std::min<size_t>(65536, data.size() - off);
      *first = w.Write(std::span(data).subspan(off, len), &n);
    }
    if (*first) *again = w.Write(std::span(data).subspan(0, 10), &n);
    *close = w.Close();
    EXPECT_EQ(w.threads_started(), 2);
  };
  RecordingWriter counting;
  Status ok, unused, close_ok;
  run(counting, &ok, &unused, &close_ok);
  ASSERT_FALSE(ok);
  ASSERT_FALSE(close_ok);
  ASSERT_EQ(counting.writes, 32);
  ASSERT_TRUE(counting.data == Synchronous(data, 1));

  struct Case {
    const char* name;
    int fail_from;
    bool write_fails;  // else the writes succeed and Close fails
  } cases[] = {
      {"first block", 0, true},
      {"later block", 5, true},
      {"end of the stream", counting.writes - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter sink(c.fail_from);
    Status first, again, close;
    run(sink, &first, &again, &close);
    const std::string full = "write p: no space left on device";
    if (c.write_fails) {
      EXPECT_EQ(first.message(), full);
      EXPECT_TRUE(again == first);
      EXPECT_TRUE(close == first);
    } else {
      EXPECT_FALSE(first);
      EXPECT_EQ(close.message(), full);
    }
    // Nothing reaches the sink after the refused write.
    EXPECT_EQ(sink.writes, c.fail_from + 1);
  }
}

TEST(ParallelBz2WriterTest, DestroyedWithoutCloseStopsTheThreads) {
  std::vector<uint8_t> data = Runless(1000000, 21);
  for (int fail_from : {INT32_MAX, 0}) {
    RecordingWriter sink(fail_from);
    {
      ParallelBz2Writer w(sink, 1, 3);
      size_t n;
      for (size_t off = 0; off < data.size(); off += 65536) {
        size_t len = std::min<size_t>(65536, data.size() - off);
        if (w.Write(std::span(data).subspan(off, len), &n)) break;
      }
      // Where the sink fails, the first block's failure can reach Write
      // before the third block is handed, and then no third thread starts.
      if (fail_from == INT32_MAX) {
        EXPECT_EQ(w.threads_started(), 3);
      } else {
        EXPECT_GE(w.threads_started(), 1);
      }
    }
    if (fail_from == 0) {
      EXPECT_EQ(sink.writes, 1);
    }
  }
}

}  // namespace
}  // namespace vorn::bz2
