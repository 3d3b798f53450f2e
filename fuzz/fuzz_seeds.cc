// Writes the seed corpus of the fuzz targets: fuzz_seeds OUTDIR makes
// OUTDIR/patch, OUTDIR/roundtrip, OUTDIR/cli, OUTDIR/engines and OUTDIR/api
// (the patch seeds again, for libvorn's apply calls) and fills
// them with small inputs of every shape the targets know. The committed corpus
// under fuzz/corpus was made with it (fuzz/make_corpus.sh).
#include <bzlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "fuzz/fuzz_common.h"
#include "internal/base/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vorn::fuzz::CliFile;
using vorn::fuzz::CliInput;
using vorn::fuzz::RoundTripInput;

std::string out_dir;

void WriteOne(const std::string& target, const std::string& name,
              const Bytes& bytes) {
  std::string path = out_dir + "/" + target + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // Closing is checked as well, because buffered bytes may reach the disk only then, and a full
  // disk would otherwise leave a short seed unnoticed.
  if (f == nullptr ||
      std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The patch seeds serve libvorn's apply target too.
void Write(const std::string& target, const std::string& name,
           const Bytes& bytes) {
  WriteOne(target, name, bytes);
  if (target == "patch") WriteOne("api", name, bytes);
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// splitmix64
Bytes Random(size_t n, uint64_t seed) {
  // The bytes depend on n and seed alone, so every run gives the same ones.
  Bytes out(n);
  for (size_t i = 0; i < n; i++) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    out[i] = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return out;
}

// Runs the real Diff, so the result is a whole patch, header included; the malformed seeds are put
// together from Header, Record and Compress instead.
Bytes MakePatch(const Bytes& old_file, const Bytes& new_file) {
  vorn::MemoryReader o(old_file), n(new_file);
  vorn::MemoryWriter p;
  if (vorn::diff::Diff(o, n, p)) {
    std::fprintf(stderr, "fuzz_seeds: Diff failed\n");
    std::exit(1);
  }
  return p.data();
}

// 16 bytes of magic, then the new file's length in 8 bytes, highest byte first: 24 bytes in all.
Bytes Header(uint64_t size) {
  Bytes h = Str("QUORLEN/BSDIFF43");
  for (int i = 7; i >= 0; i--)
    h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}

// Sign and magnitude, lowest byte first, with the sign in the top bit of the last byte: -1000
// becomes E8 03 00 00 00 00 00 80.
void PutInt(Bytes* out, int64_t x) {
  // Negating after the cast is defined even for the smallest int64_t, where -x would overflow.
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++)
    out->push_back(static_cast<uint8_t>(mag >> (8 * i)));
  if (x < 0) out->back() |= 0x80;
}

// The lengths are written as given and not held against the byte vectors, which lets negative-add
// declare a length of -1.
Bytes Record(int64_t add, int64_t copy, int64_t seek, const Bytes& add_bytes,
             const Bytes& copy_bytes) {
  Bytes r;
  PutInt(&r, add);
  PutInt(&r, copy);
  PutInt(&r, seek);
  return Cat(Cat(r, add_bytes), copy_bytes);
}

Bytes Compress(const Bytes& data, int level) {
  // len goes in as the room in out and comes back as the compressed size. The extra fiftieth and
  // 1024 bytes leave room for data that grows when compressed.
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 50 + 1024);
  Bytes out(len);
  if (BZ2_bzBuffToBuffCompress(
          reinterpret_cast<char*>(out.data()), &len,
          const_cast<char*>(reinterpret_cast<const char*>(data.data())),
          static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK) {
    std::exit(1);
  }
  out.resize(len);
  return out;
}

void PatchSeeds() {
  const Bytes old = vorn::fuzz::PatchTargetOld();
  Bytes edited = old;
  edited[10] ^= 0x20;
  edited[200] = 0;
  // The old file with its first 100 bytes moved to the end, so a diff that reuses both parts has
  // to seek backwards.
  Bytes moved(old.begin() + 100, old.end());
  moved.insert(moved.end(), old.begin(), old.begin() + 100);
  Write("patch", "identical", MakePatch(old, old));
  Write("patch", "edited", MakePatch(old, edited));
  Write("patch", "moved", MakePatch(old, moved));
  Write("patch", "grown", MakePatch(old, Cat(Cat(old, Random(300, 1)), old)));
  Write("patch", "unrelated", MakePatch(old, Random(500, 2)));
  Write("patch", "empty-new", MakePatch(old, {}));
  Write("patch", "header-only", Header(0));
  Write("patch", "short-magic", Str("QUORLEN/BSD"));
  Write("patch", "wrong-magic", Cat(Str("QUORLEN/BSDIFF40"), Header(0)));
  Bytes cut_length = Header(5);
  // Leaves the 16 bytes of magic and only 5 of the 8 length bytes.
  cut_length.resize(21);
  Write("patch", "cut-length", cut_length);
  // Hand-made records: a seek before the old file, a section at the very
  // end of the new file, a body at another block size, a cut body.
  Bytes records = Cat(Record(4, 2, -1000, {1, 2, 3, 4}, Str("xy")),
                      Record(3, 0, 5, {0, 0, 0xFF}, {}));
  // Header(9) matches the sections, 4 + 2 + 3 + 0 bytes. After 4 added bytes the old position is
  // 4, and the seek takes it to -996, so the second record adds to positions before the old file.
  Write("patch", "seek-outside", Cat(Header(9), Compress(records, 1)));
  Bytes cut = Compress(records, 9);
  // A bzip2 stream ends in a 48-bit end marker, a 32-bit checksum and at most 7 bits of padding,
  // so losing 5 bytes takes the whole checksum and a little of the marker.
  cut.resize(cut.size() - 5);
  Write("patch", "cut-body", Cat(Header(9), cut));
  Write("patch", "negative-add",
        Cat(Header(9), Compress(Record(-1, 0, 0, {}, {}), 6)));
  // The first record makes no output and only seeks; the second copies 2 bytes, the whole length
  // in Header(2).
  Write("patch", "empty-records",
        Cat(Header(2), Compress(Cat(Record(0, 0, 7, {}, {}),
                                    Record(0, 2, 0, {}, Str("ok"))),
                                6)));
}

void RoundTripSeeds() {
  const Bytes text =
      Str("one two three four five six seven eight nine ten eleven twelve");
  Bytes edited = text;
  edited[5] = 'X';
  edited.insert(edited.begin() + 30, {'n', 'e', 'w', ' '});
  Bytes r = Random(400, 3);
  Bytes r2 = r;
  for (size_t i = 0; i < r2.size(); i += 37) r2[i] ^= 1;
  Write("roundtrip", "text-edit", RoundTripInput(0, text, edited));
  Write("roundtrip", "text-edit-drivers",
        RoundTripInput(vorn::fuzz::kRoundTripDrivers, text, edited));
  Write("roundtrip", "random-edit", RoundTripInput(0, r, r2));
  Write("roundtrip", "empty-old", RoundTripInput(0, {}, text));
  Write("roundtrip", "empty-new", RoundTripInput(0, text, {}));
  Write("roundtrip", "repeats",
        RoundTripInput(0, Bytes(300, 'a'),
                       Cat(Bytes(200, 'a'), Bytes(150, 'b'))));
  // The high four bits hold 1, which picks the second malloc, since 0 stands for the first;
  // fail-write picks the second write the same way.
  Write("roundtrip", "fail-alloc",
        RoundTripInput(vorn::fuzz::kRoundTripFailAlloc | 0x10, text, edited));
  Write("roundtrip", "fail-write",
        RoundTripInput(vorn::fuzz::kRoundTripFailWrite | 0x10, text, edited));
}

void EnginesSeeds() {
  using vorn::fuzz::kEnginesByReference;
  const Bytes text =
      Str("the quick brown fox jumps over the lazy dog; the quick brown fox "
          "jumps over the lazy dog again, and the lazy dog sleeps on");
  Bytes edited = text;
  edited[7] = 'Q';
  edited.insert(edited.begin() + 50, {'1', '2', '3'});
  Bytes r = Random(600, 5);
  Bytes r2 =
      Cat(Bytes(r.begin() + 300, r.end()), Bytes(r.begin(), r.begin() + 300));
  for (size_t i = 0; i < r2.size(); i += 41) r2[i] ^= 4;
  // Bits 4-5 pick the fast engine's threads: 0x10 gives 2, 0x20 gives 3 and 0x30 gives
  // kMaxSegmentThreads + 1.
  Write("engines", "text-edit", RoundTripInput(0x30, text, edited));
  Write("engines", "text-edit-by-reference",
        RoundTripInput(kEnginesByReference | 0x10, text, edited));
  Write("engines", "random-moved", RoundTripInput(0x20, r, r2));
  Write("engines", "random-moved-passing",
        RoundTripInput(vorn::fuzz::kEnginesPassing | 0x10, r, r2));
  Write(
      "engines", "zeros-grown",
      RoundTripInput(kEnginesByReference | 0x30, Bytes(500, 0), Bytes(600, 0)));
  Write("engines", "wide", RoundTripInput(vorn::fuzz::kEnginesWide, r, r2));
  // With both bits set the target leaves packed_limit alone, so this seed gets a 5-byte suffix
  // array where the wide one gets 64-bit entries.
  Write("engines", "packed",
        RoundTripInput(vorn::fuzz::kEnginesWide | kEnginesByReference | 0x10, r,
                       r2));
  Write("engines", "fallback",
        RoundTripInput(vorn::fuzz::kEnginesFallback | 0x10, text, edited));
  Write("engines", "empty-old", RoundTripInput(0x10, {}, text));
  // The bounded engine too, on windows of half and of a sixteenth.
  Write("engines", "text-edit-bounded",
        RoundTripInput(0x40 | 0x10, text, edited));
  // The top two bits hold 3, so the windows are 600 / 16 = 37 bytes and the chunks 18.
  Write("engines", "random-moved-bounded", RoundTripInput(0xc0 | 0x20, r, r2));
  // Blocks of the old file shuffled: the window holds pieces from all over,
  // and adds cross from one to the next.
  Bytes b = Random(6000, 9);
  Bytes shuffled;
  // In this order no block is followed by its old neighbour, so each block boundary is a jump in
  // the old file.
  for (size_t k : {3, 0, 5, 1, 4, 2}) {
    shuffled.insert(shuffled.end(), b.begin() + k * 1000,
                    b.begin() + (k + 1) * 1000);
  }
  for (size_t i = 0; i < shuffled.size(); i += 97) shuffled[i] ^= 8;
  Write("engines", "shuffled-bounded",
        RoundTripInput(0x80 | 0x10, b, shuffled));
}

void CliSeeds() {
  using vorn::fuzz::kCliColumns;
  using vorn::fuzz::kCliMend;
  const std::vector<CliFile> files = {{"a", "aaa"}, {"b", "bbb"}};
  // Both programs take old, new and patch in that order. The one file not made beforehand is the
  // output: p for vornmake here, n for vornmend below.
  Write("cli", "make-files", CliInput(0, 0, "", {"a", "b", "p"}, files));
  Write("cli", "mend-files", CliInput(kCliMend, 0, "", {"a", "n", "b"}, files));
  Write("cli", "missing", CliInput(0, 0, "", {"missing", "b", "p"}, files));
  Write("cli", "directory", CliInput(0, 0, "", {".", "b", "p"}, files));
  Write("cli", "surplus", CliInput(0, 0, "", {"a", "b", "p", "extra"}, files));
  Write("cli", "help-narrow", CliInput(kCliColumns, 0, "40", {"--help"}));
  Write("cli", "help-long-terminal",
        CliInput(vorn::fuzz::kCliStdoutTerminal, 33, "", {"--help-long"}));
  Write("cli", "help-man",
        CliInput(kCliMend, 0, "", {"--help-man", "a", "b", "c", "d"}));
  Write("cli", "scripts",
        CliInput(0, 0, "",
                 {"--completion-script-bash", "--completion-script-zsh"}));
  Write("cli", "completion",
        CliInput(0, 0, "", {"--completion-bash", "a", "--he"}));
  Write("cli", "negated-repeated", CliInput(0, 0, "", {"--no-help", "--help"}));
  Write("cli", "unknown-flags", CliInput(0, 0, "", {"--bogus=x", "-h", "-"}));
  Write("cli", "dashdash",
        CliInput(0, 0, "", {"--", "-old", "b", "p"},
                 {{"-old", "x"}, {"b", "y"}}));
  Write("cli", "argfile",
        CliInput(kCliMend, 0, "", {"@list"},
                 {{"list", "# comment\r\na\r\nnew\nb"}, {"a", ""}, {"b", ""}}));
  // Read in order, the two files name a, b and p, with an empty line on the way; p is not created,
  // as it is the output.
  Write(
      "cli", "argfile-nested",
      CliInput(0, 0, "", {"@one"},
               {{"one", "@two\np"}, {"two", "a\n\nb"}, {"a", ""}, {"b", ""}}));
  Write("cli", "argfile-missing", CliInput(0, 0, "", {"@nothing"}));
  // Found in review: argument files that name each other many times were
  // read an exponential number of times (10^9 here) before a limit.
  std::vector<CliFile> wide;
  for (int i = 0; i < 9; i++) {
    std::string lines;
    for (int k = 0; k < 10; k++)
      lines += "@wide" + std::to_string(i + 1) + "\n";
    wide.push_back({"wide" + std::to_string(i), lines});
  }
  // Empty, so the chain of files ends here.
  wide.push_back({"wide9", ""});
  Write("cli", "regress-argfiles-named-many-times",
        CliInput(0, 0, "", {"@wide0"}, wide));
}

// The sort target: byte 0 the threads and width, then the text.
void SortSeeds() {
  auto seed = [](uint8_t mode, Bytes text) {
    text.insert(text.begin(), mode);
    return text;
  };
  // The random texts draw from this one generator in turn, so adding, removing or moving a draw
  // changes every text made after it.
  std::mt19937 rng(7);
  Bytes random(3000), small(3000), periodic(3000), runs;
  for (auto& c : random) c = static_cast<uint8_t>(rng());
  for (auto& c : small) c = static_cast<uint8_t>(rng() % 3);
  // Suffixes that start 5 apart agree up to the end of the text, for as many as 2995 bytes, which
  // makes for very long comparisons.
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = "abcab"[i % 5];
  while (runs.size() < 3000) runs.insert(runs.end(), 1 + rng() % 40, rng() % 4);
  Write("sort", "random", seed(0x03, random));
  Write("sort", "three-symbols-wide", seed(0x0b, small));
  Write("sort", "periodic", seed(0x07, periodic));
  Write("sort", "periodic-packed", seed(0x13, periodic));
  // Whole runs of 1 to 40 equal bytes are added until 3000 is reached, so this text has 3000 to
  // 3039 bytes.
  Write("sort", "runs", seed(0x01, runs));
  Write("sort", "one-byte", seed(0x00, {9}));
}

}  // namespace

// The bzip2 readers' input: the header bytes, then the payload.
Bytes Bz2Input(uint8_t mode, uint8_t pieces_level, uint16_t fail_at,
               uint8_t sizes, uint16_t flip, uint8_t cut, uint8_t false_start,
               const Bytes& payload) {
  // The order is the one the bzip2 target reads by index. These 9 bytes must stay equal in number
  // to kBz2Header, or the payload would begin in the wrong place.
  Bytes in = {mode,
              pieces_level,
              static_cast<uint8_t>(fail_at >> 8),
              static_cast<uint8_t>(fail_at),
              sizes,
              static_cast<uint8_t>(flip >> 8),
              static_cast<uint8_t>(flip),
              cut,
              false_start};
  return Cat(in, payload);
}

void Bz2Seeds() {
  using vorn::fuzz::kBz2FailingSource;
  using vorn::fuzz::kBz2Join;
  using vorn::fuzz::kBz2ShortReads;
  Bytes text = Str("a few words, then a run: ");
  text.insert(text.end(), 300, 'z');
  text = Cat(Cat(text, Random(400, 7)), text);
  // Without kBz2Join the target reads the payload as it is, so it has to be a bzip2 stream
  // already; the joined seeds pass plain text, which the target compresses itself.
  Write("bz2", "stream", Bz2Input(0x02, 0, 0, 3, 0, 0, 0, Compress(text, 9)));
  // 0x58 is 88: 88 % 9 + 1 gives level 8, and 5 + 1 gives 6 pieces, of 175 bytes each.
  Write("bz2", "joined", Bz2Input(kBz2Join | 0x04, 0x58, 0, 9, 0, 0, 0, text));
  Write("bz2", "joined-flipped",
        Bz2Input(kBz2Join | 0x02, 0x38, 0, 1, 900, 0, 0, text));
  Write("bz2", "joined-cut", Bz2Input(kBz2Join, 0x72, 0, 200, 0, 40, 0, text));
  // Four threads, 5 pieces at level 7, and a source that gives at most 1 + 5 * 7 = 36 bytes a call
  // and fails after 150.
  Write("bz2", "joined-failing",
        Bz2Input(kBz2Join | kBz2FailingSource | kBz2ShortReads | 0x06, 0x45,
                 150, 5, 0, 0, 0, text));
  Write("bz2", "joined-false-start",
        Bz2Input(kBz2Join | 0x02, 0x30, 0, 17, 0, 0, 128, text));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 1;
  }
  out_dir = argv[1];
  // The empty string comes first, because OUTDIR itself must exist before its subdirectories can
  // be made.
  for (const char* t : {"", "/patch", "/roundtrip", "/cli", "/engines", "/api",
                        "/sort", "/bz2"}) {
    // The result is not looked at: a directory left from an earlier run is fine, and one that
    // could not be made shows up when WriteOne fails to open a file in it.
    mkdir((out_dir + t).c_str(), 0777);
  }
  PatchSeeds();
  RoundTripSeeds();
  CliSeeds();
  EnginesSeeds();
  SortSeeds();
  Bz2Seeds();
  return 0;
}
