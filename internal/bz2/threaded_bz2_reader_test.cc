#include "internal/bz2/threaded_bz2_reader.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/bz2_reader.h"

namespace vorn::bz2 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& data, int level) {
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 50 + 1024);
  Bytes out(len);
  int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out.data()), &len,
      const_cast<char*>(reinterpret_cast<const char*>(data.data())),
      static_cast<unsigned>(data.size()), level, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(len);
  return out;
}

// Noise, text and runs in stretches, so that blocks differ in length and
// in what they decode to.
Bytes Sample(size_t n, uint64_t seed) {
  Bytes v(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    switch ((i / 1500 + seed) % 3) {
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

// A stream of many small blocks: each piece compressed on its own, its
// block spliced in after the others, the combined checksum at the end.
struct Spliced {
  Bytes stream;
  Bytes data;
  std::vector<uint64_t> starts;  // bit of each block's magic, then the end's
};

Spliced Splice(const std::vector<Bytes>& pieces, int digit) {
  Spliced s;
  std::vector<Bytes> parts;
  for (const Bytes& piece : pieces) {
    parts.push_back(Compress(piece, digit));
    s.data.insert(s.data.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(JoinBlocks(parts, digit, &s.stream, &s.starts));
  return s;
}

Spliced Many(int blocks, int digit, uint64_t seed, size_t size = 3000) {
  std::vector<Bytes> pieces;
  for (int i = 0; i < blocks; i++) {
    pieces.push_back(Sample(size + (i * 977 + seed * 31) % 2000, seed + i));
  }
  return Splice(pieces, digit);
}

// A source over memory that delivers at most `step` bytes a call and fails
// once `fail_at` bytes are out.
class Source : public Reader {
 public:
  Source(const Bytes& data, size_t step = SIZE_MAX, size_t fail_at = SIZE_MAX)
      : data_(data), step_(step), fail_at_(fail_at) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    if (pos_ >= fail_at_)
      return Status::SystemError("read patch: input/output error", EIO);
    size_t take =
        std::min({dst.size(), step_, data_.size() - pos_, fail_at_ - pos_});
    std::copy_n(data_.begin() + pos_, take, dst.begin());
    pos_ += take;
    *n = take;
    return take == 0 && pos_ == data_.size() ? ErrEOF : Status();
  }

 private:
  const Bytes& data_;
  size_t step_, fail_at_, pos_ = 0;
};

// Every call's count and outcome, and the bytes, until the first error or
// end and one call after it.
struct Transcript {
  Bytes bytes;
  std::string calls;
  bool operator==(const Transcript&) const = default;
};

Transcript Drain(Reader& r, const std::vector<size_t>& sizes) {
  Transcript t;
  Bytes buf;
  bool ended = false;
  for (size_t i = 0; i < 20000000; i++) {
    buf.resize(sizes[i % sizes.size()]);
    size_t n = 0;
    Status s = r.Read(buf, &n);
    t.bytes.insert(t.bytes.end(), buf.begin(), buf.begin() + n);
    if (s || n != buf.size()) {
      t.calls += std::to_string(t.bytes.size()) + ":" + std::to_string(n) +
                 ":" + (s == ErrEOF ? "<EOF>" : s.message()) + "\n";
    }
    if (ended) break;
    if (s) ended = true;
  }
  return t;
}

const std::vector<std::vector<size_t>> kSizes = {
    {1}, {13, 1, 4000}, {65536}, {size_t{1} << 22}};

struct Outcome {
  bool serial;
  int64_t serial_from;
  uint64_t parallel;
  uint64_t evictions;
};

// Reads `stream` with both readers, by every size sequence and through a
// source of whole and of short reads; they must agree call for call.
Outcome ExpectSame(const Bytes& stream, const std::string& what,
                   ThreadedBz2Reader::Options options = {},
                   size_t fail_at = SIZE_MAX, bool bytewise = true) {
  if (options.threads < 0) options.threads = 4;
  Outcome o{};
  for (size_t step : {SIZE_MAX, size_t{1000}}) {
    for (const auto& sizes : kSizes) {
      if (sizes[0] == 1 && (!bytewise || step != SIZE_MAX)) continue;
      Source a(stream, step, fail_at), b(stream, step, fail_at);
      Bz2Reader plain(a);
      ThreadedBz2Reader threaded(b, options);
      Transcript want = Drain(plain, sizes);
      Transcript got = Drain(threaded, sizes);
      EXPECT_EQ(got.calls, want.calls)
          << what << ", sizes from " << sizes[0] << ", step " << step;
      EXPECT_TRUE(got.bytes == want.bytes)
          << what << ", sizes from " << sizes[0] << ", step " << step;
      EXPECT_LE(threaded.peak_memory(), threaded.budget()) << what;
      o = {threaded.serial(), threaded.serial_from(),
           threaded.blocks_in_parallel(),
           std::max(o.evictions, threaded.evictions())};
    }
  }
  return o;
}

TEST(ThreadedBz2ReaderTest, WholeStreamsInParallel) {
  struct Case {
    std::string name;
    Bytes stream;
    uint64_t blocks;
  };
  std::vector<Case> cases;
  for (int digit = 1; digit <= 9; digit++) {
    Spliced s = Many(3 + digit % 3, digit, digit);
    cases.push_back(
        {"digit " + std::to_string(digit), s.stream, s.starts.size() - 1});
  }
  cases.push_back({"one block", Many(1, 9, 11).stream, 1});
  cases.push_back({"two blocks", Many(2, 9, 12).stream, 2});
  Spliced many = Many(40, 9, 13);
  std::set<int> phases;
  for (uint64_t b : many.starts) phases.insert(b & 7);
  EXPECT_EQ(phases.size(), 8u) << "every bit offset of a magic";
  cases.push_back({"many blocks", many.stream, 40});
  // libbz2's own blocks, several of them.
  Bytes real = Compress(Sample(700000, 14), 1);
  cases.push_back({"libbz2 blocks", real, 0});
  Bytes junk = many.stream;
  junk.insert(junk.end(), 100000, 0x5a);
  cases.push_back({"junk after the end", junk, 40});
  Bytes second = many.stream;
  Bytes other = Many(3, 9, 15).stream;
  second.insert(second.end(), other.begin(), other.end());
  cases.push_back({"a second stream", second, 40});

  for (const Case& c : cases) {
    Outcome o =
        ExpectSame(c.stream, c.name, {}, SIZE_MAX, c.stream.size() < 100000);
    // One block alone goes to the serial decoder straight away.
    EXPECT_EQ(o.serial, c.blocks == 1) << c.name;
    if (c.blocks > 1) {
      EXPECT_EQ(o.parallel, c.blocks) << c.name;
    }
  }
}

TEST(ThreadedBz2ReaderTest, StreamsWithoutBlocksOrHeader) {
  const Bytes empty = {'B',  'Z',  'h',  '9', 0x17, 0x72, 0x45,
                       0x38, 0x50, 0x90, 0,   0,    0,    0};
  Bytes bad_crc = empty;
  bad_crc[12] = 1;
  const std::string text = "this is not bzip2 data at all";
  for (const auto& [name, stream] : std::vector<std::pair<std::string, Bytes>>{
           {"no blocks", empty},
           {"no blocks, bad checksum", bad_crc},
           {"nothing", {}},
           {"not bzip2", Bytes(text.begin(), text.end())},
           {"header only", {'B', 'Z', 'h', '5'}},
           {"bad digit",
            {'B', 'Z', 'h', '0', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1, 2, 3,
             4}}}) {
    Outcome o = ExpectSame(stream, name);
    EXPECT_TRUE(o.serial) << name;
    EXPECT_EQ(o.serial_from, 0) << name;
  }
}

// Flips bit `bit` of the stream.
Bytes Flip(Bytes s, uint64_t bit) {
  s[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit & 7));
  return s;
}

TEST(ThreadedBz2ReaderTest, DamageGoesSerialFromTheBlockItIsIn) {
  Spliced s = Many(20, 9, 21);
  std::set<int> phases;
  for (size_t i = 0; i + 1 < s.starts.size(); i++) {
    const uint64_t begin = s.starts[i], end = s.starts[i + 1];
    const int64_t from = i == 0 ? 0 : static_cast<int64_t>(begin);
    for (const auto& [where, bit] :
         std::vector<std::pair<std::string, uint64_t>>{
             {"checksum", begin + 60},
             {"data", (begin + end) / 2},
             {"last bit", end - 1}}) {
      const std::string name = "block " + std::to_string(i) + " " + where;
      Outcome o =
          ExpectSame(Flip(s.stream, bit), name, {}, SIZE_MAX, i % 5 == 0);
      EXPECT_TRUE(o.serial) << name;
      EXPECT_EQ(o.serial_from, from) << name;
      EXPECT_EQ(o.parallel, i) << name;
    }
    phases.insert(begin & 7);
  }
  EXPECT_EQ(phases.size(), 8u) << "the serial decoder took over at every phase";

  // The combined checksum: every block goes out, then the error.
  Outcome o = ExpectSame(Flip(s.stream, s.starts.back() + 60), "combined");
  EXPECT_EQ(o.serial_from, static_cast<int64_t>(s.starts[s.starts.size() - 2]));
  // The end magic itself.
  o = ExpectSame(Flip(s.stream, s.starts.back() + 10), "end magic");
  EXPECT_TRUE(o.serial);
}

TEST(ThreadedBz2ReaderTest, CutStreams) {
  Spliced s = Many(9, 9, 31);
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < s.starts.size(); i++) {
    cuts.push_back((s.starts[i] + s.starts[i + 1]) / 16);  // inside
    cuts.push_back(s.starts[i] / 8);                       // at the start
    cuts.push_back(s.starts[i] / 8 + 1);
    cuts.push_back(s.starts[i] / 8 + 11);
  }
  for (size_t back : {1, 4, 6, 10, 11}) cuts.push_back(s.stream.size() - back);
  for (size_t cut : cuts) {
    Bytes cut_stream(s.stream.begin(), s.stream.begin() + cut);
    ExpectSame(cut_stream, "cut at " + std::to_string(cut), {}, SIZE_MAX,
               false);
  }
}

TEST(ThreadedBz2ReaderTest, SourceFailures) {
  Spliced s = Many(9, 9, 41);
  std::vector<size_t> offsets = {0, 3, 4, 10, 11, 40};
  for (size_t i = 1; i < s.starts.size(); i++) {
    for (int d : {-12, -8, -7, -1, 0, 1, 6, 7, 10, 11, 100}) {
      offsets.push_back(
          static_cast<size_t>(static_cast<int64_t>(s.starts[i] / 8) + d));
    }
  }
  offsets.push_back(s.stream.size());
  for (size_t at : offsets) {
    ExpectSame(s.stream, "failing at " + std::to_string(at), {}, at, false);
  }
  // libbz2's own blocks, failing in the middle of the stream.
  Bytes real = Compress(Sample(600000, 42), 1);
  for (size_t at : {real.size() / 3, real.size() / 2 + 7}) {
    ExpectSame(real, "libbz2 blocks failing at " + std::to_string(at), {}, at,
               false);
  }
}

TEST(ThreadedBz2ReaderTest, MagicInsideABlockIsNoStart) {
  Spliced s = Many(8, 9, 51);
  for (size_t i : {0, 3, 7}) {
    ThreadedBz2Reader::Options options;
    options.false_starts = {(s.starts[i] + s.starts[i + 1]) / 2 + 3};
    Outcome o = ExpectSame(
        s.stream, "false start in block " + std::to_string(i), options);
    EXPECT_TRUE(o.serial);
    EXPECT_EQ(o.serial_from, i == 0 ? 0 : static_cast<int64_t>(s.starts[i]));
  }
}

TEST(ThreadedBz2ReaderTest, LongRunsStayWithinTheBudget) {
  // Blocks of runs decode to megabytes each: with the smallest budget only
  // a few fit at once, and newer ones are pushed out for the oldest.
  std::vector<Bytes> pieces;
  for (int i = 0; i < 8; i++) {
    Bytes p(3000000 + i * 100000, static_cast<uint8_t>(i));
    for (size_t k = 0; k < p.size(); k += 4099) p[k] = static_cast<uint8_t>(k);
    pieces.push_back(p);
  }
  Spliced s = Splice(pieces, 1);
  for (int threads : {1, 2, 8}) {
    ThreadedBz2Reader::Options options;
    options.threads = threads;
    options.budget = 1;  // the least it takes
    Outcome o = ExpectSame(s.stream, "threads " + std::to_string(threads),
                           options, SIZE_MAX, false);
    EXPECT_FALSE(o.serial);
    EXPECT_EQ(o.parallel, 8u);
    if (threads == 8) {
      EXPECT_GT(o.evictions, 0u);
    }
  }
  // The caller's thread slow where it lets go of the lock (starting a
  // thread, reading the source): the decoders take pieces meanwhile, and
  // what it takes after must still fit beside them.
  ThreadedBz2Reader::Options options;
  options.threads = 8;
  options.budget = 1;
  options.unlocked = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  Outcome o =
      ExpectSame(s.stream, "threads 8, slow caller", options, SIZE_MAX, false);
  EXPECT_FALSE(o.serial);
  EXPECT_EQ(o.parallel, 8u);
}

TEST(ThreadedBz2ReaderTest, FailedAllocationsAndThreadStartsGoOnWithLess) {
  // Each allocation and each thread start of the parallel decoding fails in
  // turn (one more than a clean run counts, so none too): the bytes and the
  // calls stay the serial reader's, whole, damaged or cut.
  Spliced s = Many(12, 9, 71);
  const Bytes damaged = Flip(s.stream, (s.starts[6] + s.starts[7]) / 2);
  const Bytes cut(s.stream.begin(),
                  s.stream.begin() + (s.starts[8] + s.starts[9]) / 16);
  for (const auto& [name, stream] : std::vector<std::pair<std::string, Bytes>>{
           {"whole", s.stream}, {"damaged", damaged}, {"cut", cut}}) {
    ThreadedBz2Reader::Options options;
    options.threads = 4;
    Source source(stream);
    ThreadedBz2Reader clean(source, options);
    Drain(clean, {65536});
    ASSERT_GT(clean.allocations(), 12u) << name;
    ASSERT_EQ(clean.thread_starts(), 4u) << name;

    size_t still_parallel = 0;
    for (uint64_t k = 1; k <= clean.allocations() + 1; k++) {
      ThreadedBz2Reader::Options failing = options;
      failing.fail_allocation = k;
      Outcome o = ExpectSame(stream, name + ", allocation " + std::to_string(k),
                             failing);
      if (!o.serial) still_parallel++;
    }
    if (name == "whole") {
      // A decoder that ran short gave its block back for a later try.
      EXPECT_GT(still_parallel, 0u);
    }
    for (uint64_t k = 1; k <= 5; k++) {
      ThreadedBz2Reader::Options failing = options;
      failing.fail_thread_start = k;
      Outcome o = ExpectSame(
          stream, name + ", thread start " + std::to_string(k), failing);
      if (name == "whole") {
        // Without a first thread the serial decoder takes it all; after it,
        // the threads that started decode every block.
        EXPECT_EQ(o.serial, k == 1) << k;
        EXPECT_EQ(o.parallel, k == 1 ? 0u : 12u) << k;
      }
    }
  }
}

TEST(ThreadedBz2ReaderTest, NoThreadsIsTheSerialReader) {
  Spliced s = Many(4, 9, 61);
  ThreadedBz2Reader::Options options;
  options.threads = 0;
  Outcome o = ExpectSame(s.stream, "no threads", options);
  EXPECT_TRUE(o.serial);
  EXPECT_EQ(o.parallel, 0u);
}

}  // namespace
}  // namespace vorn::bz2
