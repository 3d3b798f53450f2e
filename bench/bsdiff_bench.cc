// Speed and memory of the difference engine on generated inputs.
//
//   bsdiff_bench [--sizes=1,16,64] [--kinds=random,text,binary] [--seed=N]
//
// For every kind and size (in MiB) it builds an old file, makes the new file
// from it by scattered small edits, runs bsdiff once through a counting
// stream and prints one line. The stream's malloc and free calls mark the
// stages: the sort runs between the return of the third malloc (the rank
// array) and its free, the scan from there to the free of the output buffer.
// Memory is what the engine holds through its stream: the peak of live bytes
// while sorting and while scanning, checked against the sizes the engine
// promises. The output hash lets two builds be compared byte for byte.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bsdiff/bsdiff.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

Bytes RandomBytes(size_t n, std::mt19937_64& rng) {
  Bytes b(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t r = rng();
    std::memcpy(&b[i], &r, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; i++)
    b[i] = static_cast<uint8_t>(rng());
  return b;
}

// Prose and source-like lines: a vocabulary with a skewed word frequency,
// punctuation, indentation and line breaks.
Bytes TextBytes(size_t n, std::mt19937_64& rng) {
  static const char* const kWords[] = {
      "the",    "of",     "and",    "to",       "in",      "a",      "is",
      "that",   "for",    "it",     "with",     "as",      "was",    "on",
      "return", "int",    "const",  "if",       "else",    "while",  "for",
      "static", "void",   "struct", "buffer",   "length",  "offset", "stream",
      "record", "engine", "suffix", "pointer",  "result",  "error",  "file",
      "memory", "search", "match",  "position", "control", "sorted", "bytes"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::geometric_distribution<size_t> pick(0.12);
  Bytes b;
  b.reserve(n + 64);
  size_t line = 0;
  while (b.size() < n) {
    if (line == 0) b.insert(b.end(), 2 * (rng() % 4), ' ');
    const char* w = kWords[pick(rng) % kCount];
    b.insert(b.end(), w, w + std::strlen(w));
    line++;
    const uint64_t r = rng() % 100;
    if (r < 8 || line > 12) {
      b.push_back(r < 4 ? '.' : ';');
      b.push_back('\n');
      line = 0;
    } else if (r < 14) {
      b.insert(b.end(), {',', ' '});
    } else if (r < 17) {
      const std::string num = std::to_string(rng() % 1000);
      b.push_back(' ');
      b.insert(b.end(), num.begin(), num.end());
      b.push_back(' ');
    } else {
      b.push_back(' ');
    }
  }
  b.resize(n);
  return b;
}

// Low-entropy binary, shaped like an executable: instruction-like runs drawn
// from a small set of sequences, tables of small little-endian integers,
// arrays of fixed-size records with counting fields, zero padding, strings.
Bytes BinaryBytes(size_t n, std::mt19937_64& rng) {
  std::vector<Bytes> ops;
  for (int i = 0; i < 64; i++) ops.push_back(RandomBytes(2 + rng() % 6, rng));
  Bytes b;
  b.reserve(n + 4096);
  uint32_t counter = 0;
  while (b.size() < n) {
    switch (rng() % 5) {
      case 0:  // code
        for (int i = 0, k = 64 + rng() % 512; i < k; i++) {
          const Bytes& op = ops[rng() % (rng() % 2 ? 8 : ops.size())];
          b.insert(b.end(), op.begin(), op.end());
          if (rng() % 4 == 0) {  // a relative address
            const uint32_t rel = static_cast<uint32_t>(rng() % 65536);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&rel);
            b.insert(b.end(), p, p + 4);
          }
        }
        break;
      case 1:  // table of small integers
        for (int i = 0, k = 16 + rng() % 256; i < k; i++) {
          const uint32_t v = static_cast<uint32_t>(rng() % 300);
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
          b.insert(b.end(), p, p + 4);
        }
        break;
      case 2:  // records with counting fields
        for (int i = 0, k = 8 + rng() % 128; i < k; i++) {
          uint32_t rec[8] = {counter++, 0x10, counter * 16u, 0, 0, 7, 0, 1};
          const uint8_t* p = reinterpret_cast<const uint8_t*>(rec);
          b.insert(b.end(), p, p + sizeof(rec));
        }
        break;
      case 3:  // padding
        b.insert(b.end(), 16 + rng() % 2048, 0);
        break;
      default: {  // strings
        const Bytes text = TextBytes(32 + rng() % 256, rng);
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        break;
      }
    }
  }
  b.resize(n);
  return b;
}

// The new file: the old one with an edit every few KiB on average, each a
// change of one to four bytes, or an insertion or deletion of up to 16.
Bytes ScatteredEdits(const Bytes& old, std::mt19937_64& rng) {
  Bytes nb;
  nb.reserve(old.size() + old.size() / 256 + 64);
  std::geometric_distribution<size_t> gap(1.0 / 4096);
  size_t at = 0;
  while (at < old.size()) {
    const size_t keep = std::min(gap(rng), old.size() - at);
    nb.insert(nb.end(), old.begin() + at, old.begin() + at + keep);
    at += keep;
    if (at >= old.size()) break;
    const uint64_t kind = rng() % 4;
    const size_t len = kind == 0 ? 1 + rng() % 4 : 1 + rng() % 16;
    if (kind <= 1) {  // change
      for (size_t i = 0; i < len && at < old.size(); i++, at++) {
        nb.push_back(static_cast<uint8_t>(old[at] + 1 + rng() % 255));
      }
    } else if (kind == 2) {  // insert
      for (size_t i = 0; i < len; i++)
        nb.push_back(static_cast<uint8_t>(rng()));
    } else {  // delete
      at = std::min(old.size(), at + len);
    }
  }
  return nb;
}

// ---------------------------------------------------------------------------
// The counting stream
// ---------------------------------------------------------------------------

// malloc and free carry no context, so the counters are the program's.
struct Counters {
  uint64_t live = 0;
  uint64_t peak = 0;
  uint64_t peak_sort = 0;  // while the rank array is held
  uint64_t peak_scan = 0;  // after the rank array is given back
  int mallocs = 0;
  bool sorting = false, scanning = false;
  Clock::time_point sort_start, sort_end, scan_end;
  std::vector<std::pair<void*, uint64_t>> blocks;
  uint64_t written = 0;
  uint64_t writes = 0;
  uint64_t hash = 1469598103934665603u;  // FNV-1a over the record stream
} counters;

void Note() {
  Counters& c = counters;
  if (c.live > c.peak) c.peak = c.live;
  if (c.sorting && c.live > c.peak_sort) c.peak_sort = c.live;
  if (c.scanning && c.live > c.peak_scan) c.peak_scan = c.live;
}

void* CountingMalloc(uint64_t size) {
  Counters& c = counters;
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  c.blocks.emplace_back(p, size);
  c.live += size;
  if (++c.mallocs == 3) {
    c.sorting = true;
    Note();
    c.sort_start = Clock::now();
  } else {
    Note();
  }
  return p;
}

void CountingFree(void* ptr) {
  Counters& c = counters;
  const auto now = Clock::now();
  for (size_t i = 0; i < c.blocks.size(); i++) {
    if (c.blocks[i].first != ptr) continue;
    if (i == 2) {  // the rank array: the sort is done
      c.sort_end = now;
      c.sorting = false;
      c.scanning = true;
    } else if (i == 1) {  // the output buffer: the scan is done
      c.scan_end = now;
      c.scanning = false;
    }
    c.live -= c.blocks[i].second;
    c.blocks[i].first = nullptr;
    Note();
    break;
  }
  std::free(ptr);
}

int32_t CountingWrite(struct bsdiff_stream*, const void* buffer, int32_t size) {
  Counters& c = counters;
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (int32_t i = 0; i < size; i++) c.hash = (c.hash ^ p[i]) * 1099511628211u;
  c.written += static_cast<uint64_t>(size);
  c.writes++;
  return 0;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"1", "16", "64"};
  std::vector<std::string> kinds = {"random", "text", "binary"};
  uint64_t seed = 1;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) {
      sizes = SplitList(arg.substr(8));
    } else if (arg.rfind("--kinds=", 0) == 0) {
      kinds = SplitList(arg.substr(8));
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sizes=1,16,64] [--kinds=random,text,binary] "
                   "[--seed=N]\n",
                   argv[0]);
      return 2;
    }
  }

  std::printf(
      "old MiB = size of the old file; new = old with scattered small edits.\n"
      "sort = qsufsort inside the call; total = the whole bsdiff call.\n"
      "Rates are MB/s (10^6 bytes) of old file. Memory is what the engine\n"
      "holds through its stream (MiB), peak while sorting and while "
      "scanning.\n\n");
  std::printf("%-7s %7s %8s %8s %9s %8s %10s %10s %10s %4s %8s %8s %16s\n",
              "kind", "old MiB", "new MiB", "sort s", "sort MB/s", "total s",
              "total MB/s", "sort MiB", "scan MiB", "ok", "writes", "out MiB",
              "output hash");
  bool all_ok = true;
  for (const std::string& kind : kinds) {
    for (const std::string& size : sizes) {
      const size_t n = static_cast<size_t>(std::stoull(size)) << 20;
      std::mt19937_64 rng(seed);
      Bytes old;
      if (kind == "random") {
        old = RandomBytes(n, rng);
      } else if (kind == "text") {
        old = TextBytes(n, rng);
      } else if (kind == "binary") {
        old = BinaryBytes(n, rng);
      } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
      }
      const Bytes nb = ScatteredEdits(old, rng);

      counters = Counters();
      bsdiff_stream stream{nullptr, CountingMalloc, CountingFree,
                           CountingWrite};
      const auto start = Clock::now();
      const int32_t rc =
          bsdiff(old.data(), static_cast<int64_t>(old.size()), nb.data(),
                 static_cast<int64_t>(nb.size()), &stream);
      const auto end = Clock::now();
      const Counters& c = counters;

      const uint64_t oldsize = old.size(), newsize = nb.size();
      const uint64_t want_sort = 16 * (oldsize + 1) + newsize + 1;
      const uint64_t want_scan = 8 * (oldsize + 1) + newsize + 1;
      const bool ok = rc == 0 && c.peak == want_sort &&
                      c.peak_sort == want_sort && c.peak_scan == want_scan &&
                      c.live == 0;
      all_ok &= ok;
      const double sort_s = Seconds(c.sort_start, c.sort_end);
      const double total_s = Seconds(start, end);
      const double mb = static_cast<double>(oldsize) / 1e6;
      std::printf(
          "%-7s %7.0f %8.2f %8.2f %9.2f %8.2f %10.2f %10.1f %10.1f %4s %8llu "
          "%8.2f %016llx\n",
          kind.c_str(), MiB(oldsize), MiB(newsize), sort_s, mb / sort_s,
          total_s, mb / total_s, MiB(c.peak_sort), MiB(c.peak_scan),
          ok ? "yes" : "NO", static_cast<unsigned long long>(c.writes),
          MiB(c.written), static_cast<unsigned long long>(c.hash));
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nok = result 0, peak while sorting = 16 * (oldsize + 1) + newsize + 1,"
      "\n     peak while scanning = 8 * (oldsize + 1) + newsize + 1, all freed."
      "\n");
  return all_ok ? 0 : 1;
}
