#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bsdiff/bsdiff.h"
#include "bsdiff/memory_need.h"
#include "bsdiff/scan.h"
#include "internal/native/call.h"

namespace vorn::native {
namespace {

// Records every write call; fails them all when `fail` is set; reports
// `short_count` bytes written when it is set.
class RecordingWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    writes.emplace_back(src.begin(), src.end());
    *n = short_count ? 1 : src.size();
    if (fail) {
      return Status::SystemError("write p: no space left on device", ENOSPC);
    }
    return Status();
  }
  bool fail = false;
  bool short_count = false;
  std::vector<std::vector<uint8_t>> writes;
};

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Serves its bytes in pieces of `step`, the last together with ErrEOF when
// `eof_with_data` is set; then ErrEOF, or `error` if it is set.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t step, bool eof_with_data,
              Status error = Status())
      : data_(std::move(data)),
        step_(step),
        eof_with_data_(eof_with_data),
        error_(error) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    size_t count = std::min({dst.size(), step_, data_.size() - pos_});
    if (count > 0) std::memcpy(dst.data(), data_.data() + pos_, count);
    pos_ += count;
    *n = count;
    bool at_end = pos_ == data_.size();
    if (at_end && (count == 0 || eof_with_data_))
      return error_ ? error_ : ErrEOF;
    return Status();
  }

 private:
  std::string data_;
  size_t step_;
  bool eof_with_data_;
  Status error_;
  size_t pos_ = 0;
};

TEST(FillFromTest, Outcomes) {
  const Status boom = Status::Corruption("bzip2: boom");
  struct Case {
    const char* name;
    PieceReader reader;
    size_t length;
    int32_t rc;
    Status error;
  } cases[] = {
      {"pieces", PieceReader("abcdef", 2, false), 6, 0, Status()},
      {"end of input exactly at the count", PieceReader("abcdef", 4, true), 6,
       0, Status()},
      {"short", PieceReader("abc", 2, false), 6, 1, Status()},
      {"short with the end of input", PieceReader("abc", 5, true), 6, 1,
       Status()},
      {"other error", PieceReader("ab", 5, true, boom), 6, 1, boom},
  };
  for (Case& c : cases) {
    uint8_t buf[16] = {};
    Status error;
    EXPECT_EQ(FillFrom(c.reader, buf, c.length, &error), c.rc) << c.name;
    EXPECT_TRUE(error == c.error) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
    }
  }
}

TEST(NativeDiffTest, EachEngineWriteIsOneStreamWrite) {
  // Two records: the digits and letters with XY inserted after the 4. The
  // count a writer reports is not examined.
  std::vector<uint8_t> old = Bytes("0123456789ABCDEFGHIJ");
  std::vector<uint8_t> now = Bytes("01234XY56789ABCDEFGHIJ");
  for (bool short_count : {false, true}) {
    RecordingWriter w;
    w.short_count = short_count;
    DiffCall call;
    ASSERT_FALSE(Diff(old, now, w, &call));
    std::vector<size_t> sizes;
    for (auto& write : w.writes) sizes.push_back(write.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{24, 5, 2, 24, 15}));
    EXPECT_EQ(w.writes[2], Bytes("XY"));
  }
}

TEST(NativeDiffTest, FailingStreamGivesBsdiffFailed) {
  RecordingWriter w;
  w.fail = true;
  DiffCall call;
  ::testing::internal::CaptureStderr();
  Status s = Diff(Bytes("abc"), Bytes("abd"), w, &call);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.message(), "bsdiff failed");
  // The kind is the write error's, which the call keeps.
  EXPECT_TRUE(s.IsSystemError());
  EXPECT_EQ(s.errnum(), ENOSPC);
  EXPECT_EQ(call.write_error.message(), "write p: no space left on device");
  EXPECT_FALSE(call.alloc_failed);
  EXPECT_EQ(w.writes.size(), 1u);  // the first control triple, then nothing
}

// An allocator that counts its blocks; refuses every one with `refuse`.
struct Counting {
  int taken = 0;
  int live = 0;
  bool refuse = false;

  static void* Alloc(void* opaque, uint64_t size) {
    auto* c = static_cast<Counting*>(opaque);
    if (c->refuse) return nullptr;
    c->taken++;
    c->live++;
    return std::malloc(size > 0 ? size : 1);
  }
  static void Release(void* opaque, void* ptr) {
    static_cast<Counting*>(opaque)->live--;
    std::free(ptr);
  }
  void Lend(DiffCall* call) {
    call->alloc = Alloc;
    call->release = Release;
    call->opaque = this;
  }
};

TEST(NativeDiffTest, EveryBlockComesFromItsOwnCallsAllocator) {
  const std::vector<uint8_t> old = Bytes("the old text, and some more of it");
  const std::vector<uint8_t> now = Bytes("the new text, and some more of it!");

  // A writer that runs a call of its own, with another allocator, while the
  // outer call holds its blocks.
  struct Nesting : Writer {
    Counting inner;
    std::vector<uint8_t> old, now;
    Status Write(std::span<const uint8_t> src, size_t* n) override {
      *n = src.size();
      if (inner.taken > 0) return Status();
      DiffCall call;
      inner.Lend(&call);
      RecordingWriter sink;
      return Diff(old, now, sink, &call);
    }
  } nesting;
  nesting.old = old;
  nesting.now = now;
  Counting outer;
  DiffCall call;
  outer.Lend(&call);
  ASSERT_FALSE(Diff(old, now, nesting, &call));
  EXPECT_EQ(outer.taken, 2);  // the suffix array and the output buffer
  EXPECT_EQ(nesting.inner.taken, 2);
  EXPECT_EQ(outer.live, 0);
  EXPECT_EQ(nesting.inner.live, 0);

  // Calls on several threads at once, each with its own allocator.
  std::vector<Counting> counts(4);
  std::vector<std::thread> threads;
  for (Counting& c : counts) {
    threads.emplace_back([&] {
      DiffCall one;
      c.Lend(&one);
      RecordingWriter sink;
      EXPECT_FALSE(Diff(old, now, sink, &one));
    });
  }
  for (auto& t : threads) t.join();
  for (const Counting& c : counts) {
    EXPECT_EQ(c.taken, 2);
    EXPECT_EQ(c.live, 0);
  }

  // A refused block fails the call with the kind that says so.
  Counting refusing;
  refusing.refuse = true;
  DiffCall refused;
  refusing.Lend(&refused);
  RecordingWriter sink;
  Status s = Diff(old, now, sink, &refused);
  EXPECT_EQ(s.message(), "bsdiff failed");
  EXPECT_TRUE(s.IsOutOfMemory());
  EXPECT_TRUE(refused.alloc_failed);
  EXPECT_TRUE(sink.writes.empty());
}

// The bytes the blocks of a call hold, and their peak.
struct Held {
  std::map<void*, uint64_t> sizes;
  uint64_t live = 0, peak = 0;
  static void* Alloc(void* opaque, uint64_t size) {
    auto* h = static_cast<Held*>(opaque);
    void* p = std::malloc(size > 0 ? size : 1);
    if (p == nullptr) return nullptr;
    h->sizes[p] = size;
    h->live += size;
    h->peak = std::max(h->peak, h->live);
    return p;
  }
  static void Release(void* opaque, void* ptr) {
    auto* h = static_cast<Held*>(opaque);
    h->live -= h->sizes[ptr];
    h->sizes.erase(ptr);
    std::free(ptr);
  }
};

// Under caps of what the exact engine needs without the structures it
// builds only where they pay, a text repeated over and over (which builds
// the lcp index) gives the same records, the index done without; the cap
// of the scan holds from its start whatever the sort's was; a cap below the
// array and the buffer fails the run for want of memory.
TEST(NativeDiffTest, CapHoldsTheExactEnginesOptionalStructures) {
  const std::string line =
      "a line of text that comes back again and again, 61 bytes ...\n";
  std::vector<uint8_t> old;
  while (old.size() < (size_t{3} << 20)) {
    old.insert(old.end(), line.begin(), line.end());
  }
  std::vector<uint8_t> now = old;
  for (size_t i = 1000; i < now.size(); i += 40000) now[i] ^= 0x20;

  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = 2;
  bsdiff_need need;
  bsdiff_memory_need(static_cast<int64_t>(old.size()),
                     static_cast<int64_t>(now.size()), &options, &need);

  struct Run {
    Status status;
    std::vector<uint8_t> records;
    uint64_t peak = 0;
  };
  const auto run = [&](uint64_t sort_cap, uint64_t scan_cap) {
    Held held;
    DiffCall call;
    call.threads = 2;
    call.alloc = Held::Alloc;
    call.release = Held::Release;
    call.opaque = &held;
    RecordingWriter sink;
    Run r;
    r.status = DiffWithin(old, now, sink, &call, sort_cap, scan_cap);
    for (const auto& w : sink.writes) {
      r.records.insert(r.records.end(), w.begin(), w.end());
    }
    r.peak = held.peak;
    EXPECT_EQ(held.live, 0u);
    EXPECT_EQ(call.alloc_failed, static_cast<bool>(r.status));
    return r;
  };
  const Run free_run = run(0, 0);
  ASSERT_FALSE(free_run.status);
  ASSERT_GT(free_run.peak, need.peak) << "the index was not built";

  const uint64_t roomy = need.peak + need.lcp_index + (uint64_t{1} << 20);
  const uint64_t array_and_buffer =
      (old.size() + 1) * 4 + diff_buffer_bytes(now.size());
  const struct {
    uint64_t sort_cap, scan_cap;
    bool fails;
  } cases[] = {
      {need.peak, need.peak, false},
      {roomy, need.peak, false},
      {array_and_buffer - 1, array_and_buffer - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sort_cap << " " << c.scan_cap);
    const Run capped = run(c.sort_cap, c.scan_cap);
    if (c.fails) {
      EXPECT_TRUE(capped.status.IsOutOfMemory());
      EXPECT_EQ(capped.status.message(), "bsdiff failed");
      continue;
    }
    ASSERT_FALSE(capped.status);
    EXPECT_TRUE(capped.records == free_run.records);
    // Within the few bytes the call keeps before each block.
    EXPECT_LE(capped.peak, c.scan_cap + 1024);
  }
}

// One record: add 3 (00 00 01), copy 2 ("xy"), seek 1; then add 2 (00 FF).
std::string TwoRecords() {
  std::string records;
  auto put = [&](int64_t x) {
    for (int i = 0; i < 8; i++)
      records.push_back(static_cast<char>(x >> (8 * i)));
  };
  put(3), put(2), put(1);
  records += std::string("\x00\x00\x01xy", 5);
  put(2), put(0), put(0);
  records += std::string("\x00\xFF", 2);
  return records;
}

TEST(NativePatchTest, RebuildsAndReportsFailure) {
  const std::string records = TwoRecords();
  std::vector<uint8_t> old = Bytes("ABCDEF");

  PieceReader good(records, 7, false);
  std::vector<uint8_t> out(7);
  PatchCall call;
  ASSERT_FALSE(Patch(old, out, good, &call));
  EXPECT_EQ(out, Bytes("ABDxyEE"));
  EXPECT_FALSE(call.records_failed);

  // Records cut short: no read error, so nothing is logged even when asked.
  PieceReader cut(records.substr(0, 30), 7, false);
  std::vector<uint8_t> partial(7);
  PatchCall cut_call;
  cut_call.log_read_error = true;
  ::testing::internal::CaptureStderr();
  Status s = Patch(old, partial, cut, &cut_call);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.message(), "bspatch failed with code -1");
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_TRUE(cut_call.records_failed);
  EXPECT_FALSE(cut_call.read_error);
  EXPECT_EQ(partial, Bytes(std::string("ABDxy\0\0", 7)));
}

TEST(NativePatchTest, ReadErrorIsKeptAndLoggedWhenAsked) {
  const Status boom = Status::Corruption("bzip2: boom");
  for (bool log : {false, true}) {
    PieceReader reader(TwoRecords().substr(0, 20), 7, true, boom);
    std::vector<uint8_t> old = Bytes("ABCDEF"), out(7);
    PatchCall call;
    call.log_read_error = log;
    ::testing::internal::CaptureStderr();
    Status s = Patch(old, out, reader, &call);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(), "bspatch failed with code -1");
    EXPECT_TRUE(call.read_error == boom);
    if (log) {
      // After the time stamp "YYYY/MM/DD hh:mm:ss ".
      ASSERT_GE(err.size(), 20u);
      EXPECT_EQ(err.substr(20), "bridge_read_buffer failed: bzip2: boom\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace vorn::native
