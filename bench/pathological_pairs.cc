// Writes one generated file pair that stresses the difference scan.
//
//   pathological_pairs KIND MIB OLD NEW
//
// KIND is one of
//   zeros     old is MIB MiB of zero bytes, new the same zeros 20 % longer
//   twins     old holds a long block twice, with different surroundings; the
//             second copy differs from the first in four bytes near its
//             ends. new is the first copy's surroundings around a block with
//             the second copy's four bytes, then fresh bytes. The running
//             alignment stays on the first copy while the search keeps
//             finding the second, whose match beats the alignment by two to
//             four bytes: never enough to close the record, so the scan
//             searches at every position of the block.
//   periodic  old is one 300-byte paragraph of text repeated; new is old
//             with an edit every 16 KiB on average
//   typical   old is text without a period; new is old with an edit every
//             4 KiB on average
// An edit changes, inserts or deletes 1 to 16 bytes. OLD is MIB MiB, NEW
// about as large (20 % larger for zeros). The bytes depend only on KIND and
// MIB: the generator has its own fixed-seed random numbers, so every build
// writes the same pair.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// splitmix64: fixed output on every platform, unlike the standard
// distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // A value in [0, n), n > 0.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

Bytes RandomBytes(size_t n, Rng& rng) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(rng.Next() >> 56);
  return b;
}

// Lines of words from a small vocabulary, the common ones more often.
Bytes Text(size_t n, Rng& rng) {
  static const char* const kWords[] = {
      "the",    "of",     "and",    "to",     "in",     "a",       "is",
      "that",   "for",    "it",     "with",   "as",     "was",     "on",
      "return", "int",    "const",  "if",     "else",   "while",   "static",
      "void",   "struct", "buffer", "length", "offset", "stream",  "record",
      "engine", "suffix", "result", "error",  "file",   "memory",  "search",
      "match",  "sorted", "bytes",  "old",    "new",    "control", "patch"};
  constexpr uint64_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  Bytes b;
  b.reserve(n + 16);
  int words = 0;
  while (b.size() < n) {
    // The minimum of two draws favours the front of the list.
    const uint64_t a = rng.Below(kCount), c = rng.Below(kCount);
    const char* w = kWords[a < c ? a : c];
    b.insert(b.end(), w, w + std::strlen(w));
    if (++words == 8 + static_cast<int>(rng.Below(6))) {
      b.push_back('.');
      b.push_back('\n');
      words = 0;
    } else if (rng.Below(10) == 0) {
      const std::string num = std::to_string(rng.Below(1000));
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

// old with an edit every `gap` bytes on average: a change, an insertion or a
// deletion of 1 to 16 bytes (inserted bytes are text-like letters).
Bytes Edited(const Bytes& old, size_t gap, Rng& rng) {
  Bytes nb;
  nb.reserve(old.size() + old.size() / 64 + 64);
  size_t at = 0;
  while (at < old.size()) {
    size_t keep = rng.Below(2 * gap);
    if (keep > old.size() - at) keep = old.size() - at;
    nb.insert(nb.end(), old.begin() + at, old.begin() + at + keep);
    at += keep;
    if (at >= old.size()) break;
    const size_t len = 1 + rng.Below(16);
    switch (rng.Below(3)) {
      case 0:  // change
        for (size_t i = 0; i < len && at < old.size(); i++, at++)
          nb.push_back(static_cast<uint8_t>(old[at] + 1 + rng.Below(255)));
        break;
      case 1:  // insert
        for (size_t i = 0; i < len; i++)
          nb.push_back(static_cast<uint8_t>('a' + rng.Below(26)));
        break;
      default:  // delete
        at = at + len < old.size() ? at + len : old.size();
        break;
    }
  }
  return nb;
}

void Append(Bytes& to, const Bytes& from) {
  to.insert(to.end(), from.begin(), from.end());
}

bool Make(const std::string& kind, size_t size, Bytes& old, Bytes& nb) {
  if (kind == "zeros") {
    old.assign(size, 0);
    nb.assign(size + size / 5, 0);
  } else if (kind == "twins") {
    // Short surroundings, long twins; the second copy differs near both ends
    // of the block, so the search prefers it over almost all of it.
    Rng rng(2);
    const size_t e = size / 16, b = (size - 3 * e) / 2;
    const Bytes before = RandomBytes(e, rng), block = RandomBytes(b, rng),
                between = RandomBytes(e, rng),
                after = RandomBytes(size - 2 * e - 2 * b, rng);
    Bytes twin = block;
    for (size_t k : {1, 2, 62, 63}) twin[k * b / 64] ^= 0x5a;
    Append(old, before);
    Append(old, block);
    Append(old, between);
    Append(old, twin);
    Append(old, after);
    Append(nb, before);
    Append(nb, twin);
    Append(nb, between);
    Append(nb, RandomBytes(size - nb.size(), rng));
  } else if (kind == "periodic") {
    Rng rng(3);
    const Bytes paragraph = Text(300, rng);
    while (old.size() < size) Append(old, paragraph);
    old.resize(size);
    nb = Edited(old, 16384, rng);
  } else if (kind == "typical") {
    Rng rng(4);
    old = Text(size, rng);
    nb = Edited(old, 4096, rng);
  } else {
    return false;
  }
  return true;
}

bool Write(const char* path, const Bytes& b) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = (b.empty() || std::fwrite(b.data(), b.size(), 1, f) == 1);
  return (std::fclose(f) == 0) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: pathological_pairs zeros|twins|periodic|typical MIB "
                 "OLD NEW\n");
    return 2;
  }
  const long mib = std::strtol(argv[2], nullptr, 10);
  if (mib <= 0 || mib > 4096) {
    std::fprintf(stderr, "pathological_pairs: bad size %s\n", argv[2]);
    return 2;
  }
  Bytes old, nb;
  if (!Make(argv[1], static_cast<size_t>(mib) << 20, old, nb)) {
    std::fprintf(stderr, "pathological_pairs: unknown kind %s\n", argv[1]);
    return 2;
  }
  if (!Write(argv[3], old) || !Write(argv[4], nb)) {
    std::perror("pathological_pairs: write");
    return 1;
  }
  return 0;
}
