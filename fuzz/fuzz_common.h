// What the fuzz targets and the seed generator agree on: the old buffer the
// patch target applies patches to, and how the inputs of the round-trip and
// command-line targets are laid out.
#ifndef FUZZ_FUZZ_COMMON_H_
#define FUZZ_FUZZ_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::fuzz {

// The old file of the patch target: text with a few repeats, then every byte
// value once, so seeks and add sections find something different everywhere.
inline std::vector<uint8_t> PatchTargetOld() {
  std::string text =
      "The old file of the patch fuzzer. The old file of the patch fuzzer, "
      "with a repeat or two, and some bytes after it: ";
  std::vector<uint8_t> old(text.begin(), text.end());
  for (int i = 0; i < 256; i++) old.push_back(static_cast<uint8_t>(i));
  return old;
}

// The patch target skips patches that declare a new file longer than this,
// so that no input makes it allocate and write out more than 1 MiB; the
// driver's handling of lengths it cannot allocate is covered by its tests.
constexpr uint64_t kMaxPatchNewLength = uint64_t{1} << 20;

// Round-trip input: byte 0 chooses what runs (kRoundTrip* bits), bytes 1-2
// (big-endian) give the old file's length modulo the bytes that follow, and
// the rest is the old file followed by the new one.
constexpr uint8_t kRoundTripDrivers = 0x01;    // also Diff + Patch drivers
constexpr uint8_t kRoundTripFailAlloc = 0x02;  // engine: one malloc fails
constexpr uint8_t kRoundTripFailWrite = 0x04;  // engine: one write fails
// Bits 4-7: which malloc or write fails (0 = the first).
constexpr size_t kRoundTripHeader = 3;

// Engines input: laid out as the round-trip input; byte 0 sets the fast
// engine (kEngines* bits, and bits 4-5 the number of threads).
constexpr uint8_t kEnginesByReference = 0x01;  // lcp index from the start
// Wide: a 64-bit suffix array; with kEnginesByReference, whose lcp index
// serves only 32-bit entries, a 5-byte one.
constexpr uint8_t kEnginesWide = 0x02;
constexpr uint8_t kEnginesFallback = 0x04;  // the fast sort "fails"
constexpr uint8_t kEnginesPassing = 0x08;   // filter of old strings too
// Bits 6-7: also the bounded engine, on small windows, whose records must
// rebuild the new file (1: windows of half the old file, 2: a quarter,
// 3: a sixteenth).
constexpr int kEnginesBoundedShift = 6;

inline std::vector<uint8_t> RoundTripInput(
    uint8_t mode, const std::vector<uint8_t>& old_file,
    const std::vector<uint8_t>& new_file) {
  std::vector<uint8_t> in = {mode, static_cast<uint8_t>(old_file.size() >> 8),
                             static_cast<uint8_t>(old_file.size())};
  in.insert(in.end(), old_file.begin(), old_file.end());
  in.insert(in.end(), new_file.begin(), new_file.end());
  return in;
}

// Command-line input: byte 0 chooses the program and the environment
// (kCli* bits), byte 1 gives the terminal width when one is set. The rest is
// split at NUL bytes into pieces: the first piece is the value of COLUMNS
// (used when kCliColumns is set); every later piece is one command-line word,
// except that a piece beginning with kCliFileMark names an argument file to
// create: its name up to the first line feed, its contents after it.
constexpr uint8_t kCliMend = 0x01;
constexpr uint8_t kCliColumns = 0x02;
constexpr uint8_t kCliStderrTerminal = 0x04;
constexpr uint8_t kCliStdoutTerminal = 0x08;
constexpr char kCliFileMark = '\x01';

struct CliFile {
  std::string name;
  std::string contents;
};

inline std::vector<uint8_t> CliInput(uint8_t mode, uint8_t terminal_width,
                                     const std::string& columns,
                                     const std::vector<std::string>& words,
                                     const std::vector<CliFile>& files = {}) {
  std::string s;
  s += static_cast<char>(mode);
  s += static_cast<char>(terminal_width);
  s += columns;
  for (const CliFile& f : files) {
    s += '\0';
    s += kCliFileMark + f.name + "\n" + f.contents;
  }
  for (const std::string& w : words) {
    s += '\0';
    s += w;
  }
  return std::vector<uint8_t>(s.begin(), s.end());
}

// bzip2 readers input: byte 0 chooses the stream (kBz2Join: the payload cut
// into (byte 1 >> 4) + 1 pieces, each compressed alone at level
// byte 1 % 9 + 1, their blocks joined; else the payload as it is) and the
// source (kBz2* bits; bits 1-2 the threads less one); bytes 2-3 where a
// failing source fails (big-endian, modulo the stream's length + 1); byte 4
// the read sizes and the short reads' length; bytes 5-6 a bit to flip (0
// none); byte 7 bytes cut off the end; byte 8 a false block start at that
// fraction of the stream (0 none). The payload follows.
constexpr uint8_t kBz2Join = 0x01;
constexpr uint8_t kBz2FailingSource = 0x10;
constexpr uint8_t kBz2ShortReads = 0x20;
constexpr size_t kBz2Header = 9;

}  // namespace vorn::fuzz

#endif  // FUZZ_FUZZ_COMMON_H_
