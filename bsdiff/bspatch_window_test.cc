#include "bsdiff/bspatch_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bsdiff/bspatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutInt(Bytes* out, int64_t x) {
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++)
    out->push_back(static_cast<uint8_t>(mag >> (8 * i)));
  if (x < 0) out->back() |= 0x80;
}

// Appends a record whose sections hold `add` and `copy` bytes of `fill`.
void PutRecord(Bytes* out, int64_t add, int64_t copy, int64_t seek,
               uint8_t fill) {
  PutInt(out, add);
  PutInt(out, copy);
  PutInt(out, seek);
  for (int64_t i = 0; i < add + copy; i++) {
    out->push_back(static_cast<uint8_t>(fill + i * 7));
  }
}

// Records in memory, cut after `limit` bytes: a failed read leaves what
// arrived and zeros after it, as the engine requires.
struct Records {
  Bytes data;
  size_t limit = SIZE_MAX;
  size_t pos = 0;

  bspatch_stream Stream() { return bspatch_stream{this, &Read}; }
  static int32_t Read(const bspatch_stream* stream, void* buffer,
                      int32_t length) {
    auto* self = static_cast<Records*>(stream->opaque);
    size_t end = std::min(self->limit, self->data.size());
    size_t n = std::min<size_t>(length, end - self->pos);
    if (n > 0) std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    if (n == static_cast<size_t>(length)) return 0;
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, length - n);
    return -1;
  }
};

// The old bytes read at offsets; checks that every read is within the file.
struct Old {
  Bytes bytes;
  int64_t fail_at = -1;  // a read that covers this offset fails
  int reads = 0;

  bspatch_old Record() {
    return bspatch_old{this, static_cast<int64_t>(bytes.size()), &ReadAt};
  }
  static int32_t ReadAt(const bspatch_old* old, uint8_t* buffer, int64_t offset,
                        int64_t length) {
    auto* self = static_cast<Old*>(old->opaque);
    self->reads++;
    EXPECT_GE(offset, 0);
    EXPECT_GE(length, 1);
    EXPECT_LE(offset + length, static_cast<int64_t>(self->bytes.size()));
    if (self->fail_at >= offset && self->fail_at < offset + length) return 1;
    std::memcpy(buffer, self->bytes.data() + offset, length);
    return 0;
  }
};

struct Out {
  Bytes bytes;
  int64_t largest = 0;
  int64_t fail_after = -1;  // bytes taken before a write fails

  bspatch_new Record() { return bspatch_new{this, &Write}; }
  static int32_t Write(const bspatch_new* out, const uint8_t* data,
                       int64_t length) {
    auto* self = static_cast<Out*>(out->opaque);
    EXPECT_GE(length, 1);
    if (self->fail_after >= 0 &&
        static_cast<int64_t>(self->bytes.size()) + length > self->fail_after) {
      return 1;
    }
    self->largest = std::max(self->largest, length);
    self->bytes.insert(self->bytes.end(), data, data + length);
    return 0;
  }
};

struct Sizes {
  int64_t new_size, old_size, old_block;
};

struct Outcome {
  int32_t rc;
  Bytes out;  // what was written, zeros after it to the new size
  bspatch_window_result result;
  Out sink;
  int old_reads;
};

Outcome Windowed(Old old, Records records, int64_t newsize, Sizes sizes,
                 int64_t fail_write_after = -1) {
  Bytes new_buffer(sizes.new_size), old_buffer(sizes.old_size);
  std::vector<int64_t> tags(sizes.old_size / sizes.old_block);
  bspatch_window window{new_buffer.data(), sizes.new_size,  old_buffer.data(),
                        sizes.old_size,    sizes.old_block, tags.data()};
  bspatch_old o = old.Record();
  bspatch_stream s = records.Stream();
  Outcome run{};
  run.sink.fail_after = fail_write_after;
  bspatch_new n = run.sink.Record();
  run.rc = bspatch_window_apply(&o, newsize, &s, &n, &window, &run.result);
  run.out = run.sink.bytes;
  EXPECT_EQ(run.result.written, static_cast<int64_t>(run.out.size()));
  run.out.resize(newsize, 0);
  run.old_reads = old.reads;
  return run;
}

// bspatch over the whole file in memory, the reference.
std::pair<int32_t, Bytes> InMemory(const Bytes& old, Records records,
                                   int64_t newsize) {
  Bytes out(newsize, 0);
  bspatch_stream s = records.Stream();
  int32_t rc = bspatch(old.data(), static_cast<int64_t>(old.size()), out.data(),
                       newsize, &s);
  return {rc, out};
}

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

const Sizes kSizes[] = {
    {1, 1, 1}, {3, 5, 1}, {7, 4, 2}, {7, 6, 3}, {16, 64, 8}, {4096, 4096, 256},
};

TEST(BspatchWindowTest, SameBytesAsInMemory) {
  const Bytes old = Pattern(100, 1);
  struct Case {
    const char* name;
    Bytes records;
    int64_t newsize;
  };
  std::vector<Case> cases;
  {
    Case c{"sections longer than every buffer", {}, 0};
    PutRecord(&c.records, 90, 40, 0, 3);
    PutRecord(&c.records, 30, 0, 0, 9);  // old read past its end
    c.newsize = 160;
    cases.push_back(c);
  }
  {
    Case c{"seeks backwards, before the start and far ahead", {}, 0};
    PutRecord(&c.records, 20, 5, -15, 1);   // back to 5
    PutRecord(&c.records, 10, 0, -30, 2);   // back to -15
    PutRecord(&c.records, 25, 3, 1000, 4);  // from 10 to 1035
    PutRecord(&c.records, 8, 1, -1000, 5);  // back to 43
    PutRecord(&c.records, 12, 0, 0, 6);
    c.newsize = 84;
    cases.push_back(c);
  }
  {
    Case c{"empty sections and records", {}, 0};
    PutRecord(&c.records, 0, 0, 50, 1);
    PutRecord(&c.records, 0, 4, 10, 1);
    PutRecord(&c.records, 6, 0, 0, 1);
    c.newsize = 10;
    cases.push_back(c);
  }
  {
    // Random records over a small old file: lengths across every buffer
    // size, seeks anywhere around the file.
    Case c{"random records", {}, 0};
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
      int64_t add = rng() % 40, copy = rng() % 20;
      int64_t seek = static_cast<int64_t>(rng() % 301) - 150;
      PutRecord(&c.records, add, copy, seek, static_cast<uint8_t>(rng()));
      c.newsize += add + copy;
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    auto [rc, expected] = InMemory(old, Records{c.records}, c.newsize);
    ASSERT_EQ(rc, 0) << c.name;
    for (const Sizes& sizes : kSizes) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " +
                   std::to_string(sizes.new_size) + ", old window " +
                   std::to_string(sizes.old_size));
      Outcome run = Windowed(Old{old}, Records{c.records}, c.newsize, sizes);
      EXPECT_EQ(run.rc, 0);
      EXPECT_EQ(run.out, expected);
      EXPECT_LE(run.sink.largest, sizes.new_size);
    }
  }
}

TEST(BspatchWindowTest, OldBytesReadOnceWhileTheyServe) {
  const Bytes old = Pattern(4096, 2);
  // Records that move forward through the old file in small steps, and
  // back and forth within the slots' reach, find their bytes there.
  Bytes forward, around;
  for (int i = 0; i < 64; i++) PutRecord(&forward, 60, 2, 4, 0);
  for (int i = 0; i < 32; i++) {
    PutRecord(&around, 30, 0, 2000, 0);   // to the second half
    PutRecord(&around, 30, 0, -2030, 0);  // back to the first
  }
  Outcome a = Windowed(Old{old}, Records{forward}, 64 * 62, {512, 4096, 1024});
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.old_reads, 4);
  Outcome b = Windowed(Old{old}, Records{around}, 64 * 30, {512, 4096, 512});
  EXPECT_EQ(b.rc, 0);
  EXPECT_LE(b.old_reads, 5);  // blocks 0, 1, 3, 4 and 5, each once
  // A long add section reads its missing blocks at once.
  Bytes sweep;
  PutRecord(&sweep, 4096, 0, 0, 0);
  Outcome c = Windowed(Old{old}, Records{sweep}, 4096, {4096, 4096, 256});
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.old_reads, 1);
}

TEST(BspatchWindowTest, FailuresWriteWhatWasRebuilt) {
  const Bytes old = Pattern(100, 3);
  Bytes records;
  PutRecord(&records, 10, 5, 0, 1);
  PutRecord(&records, 40, 5, 0, 2);
  const int64_t newsize = 100;  // more than the records fill

  // Cut inside the second add section (24 + 15 bytes for the first record,
  // then its control triple and 30 of its 40 add bytes). The failing piece
  // keeps the bytes that came, without old bytes added, as in memory.
  const size_t cut = 24 + 15 + 24 + 30;
  auto [rc, expected] = InMemory(old, Records{records, cut}, newsize);
  ASSERT_EQ(rc, -1);
  Outcome whole =
      Windowed(Old{old}, Records{records, cut}, newsize, {64, 8, 8});
  EXPECT_EQ(whole.rc, -1);
  EXPECT_EQ(whole.out, expected);
  EXPECT_EQ(whole.result.written, 55);  // to the end of the failing piece
  // With a buffer shorter than the section, the pieces before the failing
  // one were written with their old bytes added.
  Outcome pieces =
      Windowed(Old{old}, Records{records, cut}, newsize, {8, 8, 8});
  EXPECT_EQ(pieces.rc, -1);
  EXPECT_EQ(Bytes(pieces.out.begin(), pieces.out.begin() + 15),
            Bytes(expected.begin(), expected.begin() + 15));
  EXPECT_EQ(pieces.out[15], static_cast<uint8_t>(2 + old[10]));
  EXPECT_EQ(Bytes(pieces.out.begin() + 40, pieces.out.end()),
            Bytes(expected.begin() + 40, expected.end()));

  // Cut in the second control triple: the first record is written whole.
  Outcome control =
      Windowed(Old{old}, Records{records, 24 + 15 + 4}, newsize, {64, 8, 8});
  EXPECT_EQ(control.rc, -1);
  EXPECT_EQ(control.result.written, 15);

  // The old file fails under the second add section: the first record is
  // written, and the failure is told apart.
  Old failing{old, 20};
  Outcome oldFail = Windowed(failing, Records{records}, newsize, {64, 8, 8});
  EXPECT_EQ(oldFail.rc, -1);
  EXPECT_TRUE(oldFail.result.old_failed);
  EXPECT_EQ(oldFail.result.written, 15);

  // A refused write ends the run.
  Outcome writeFail =
      Windowed(Old{old}, Records{records}, newsize, {8, 8, 8}, 20);
  EXPECT_EQ(writeFail.rc, -1);
  EXPECT_TRUE(writeFail.result.write_failed);
  EXPECT_EQ(writeFail.result.written, 16);
}

TEST(BspatchWindowTest, MalformedRecords) {
  const Bytes old = Pattern(10, 4);
  struct Case {
    const char* name;
    int64_t add, copy;
  } cases[] = {
      {"negative add", -1, 0},
      {"negative copy", 0, -1},
      {"add past the end", 11, 0},
      {"copy past the end", 4, 7},
  };
  for (const Case& c : cases) {
    Bytes records;
    PutInt(&records, c.add);
    PutInt(&records, c.copy);
    PutInt(&records, 0);
    records.resize(records.size() + 20, 1);
    Outcome run = Windowed(Old{old}, Records{records}, 10, {4, 4, 4});
    EXPECT_EQ(run.rc, -1) << c.name;
  }
  // No read at all for an empty new file.
  Outcome none = Windowed(Old{old}, Records{{}}, 0, {4, 4, 4});
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.result.written, 0);
}

}  // namespace
