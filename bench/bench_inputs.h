// Generated inputs shared by the benchmark programs.
#ifndef BENCH_BENCH_INPUTS_H_
#define BENCH_BENCH_INPUTS_H_

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// The whole file at `path`; exits with status 2 when it cannot be opened.
inline Bytes ReadFile(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    b.insert(b.end(), chunk, chunk + n);
  }
  std::fclose(f);
  return b;
}

inline Bytes RandomBytes(size_t n, std::mt19937_64& rng) {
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
inline Bytes TextBytes(size_t n, std::mt19937_64& rng) {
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

// The comma-separated items of a command-line value, empty ones left out.
inline std::vector<std::string> SplitList(const std::string& s) {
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

// How many processors the process may run on (its affinity mask).
inline int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The numbers of threads a --threads= list names; 0 stands for Processors().
inline std::vector<int> ThreadCounts(const std::string& list) {
  std::vector<int> threads;
  for (const std::string& t : SplitList(list)) {
    const int n = std::atoi(t.c_str());
    threads.push_back(n > 0 ? n : Processors());
  }
  return threads;
}

}  // namespace bench

#endif  // BENCH_BENCH_INPUTS_H_
