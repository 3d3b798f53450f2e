// The bounded run: anchors of the old file, then one exact run per chunk of
// the new file against the window its anchors point at.
#include "bsdiff/bounded.h"

#include <algorithm>
#include <cstdint>

#include "bsdiff/bsdiff.h"
#include "bsdiff/memory_need.h"
#include "bsdiff/record.h"
#include "bsdiff/stream.h"

namespace {

// The smallest window worth a run, and the densest anchors.
constexpr int64_t kMinWindow = int64_t{64} << 10;
constexpr int kMinAnchorShift = 8;
// The anchor table takes at most this part of the budget.
constexpr uint64_t kTableShare = 8;
// A chunk of new bytes is this part of a window.
constexpr int64_t kChunkOf4 = 2;
// A run of zeros this long in a chunk brings the old file's into its
// window.
constexpr int64_t kZerosWorth = 4096;
// A run of zeros this long is written as copy bytes, not matched.
constexpr int64_t kZeroCut = int64_t{64} << 10;
// The window holds this many blocks of the old file, wherever they are.
constexpr int kBlocks = 64;

struct anchor {
  uint64_t hash;  // 0: empty slot
  int64_t pos;    // where the anchor's 64 bytes end
};

struct hit {
  int64_t old_pos, new_pos;
};

// splitmix64, for the gear table.
constexpr uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct gear_table {
  uint64_t g[256];
  constexpr gear_table() : g() {
    for (int i = 0; i < 256; i++) g[i] = mix(static_cast<uint64_t>(i) + 1);
  }
};
constexpr gear_table kGear;

// Calls found(pos, hash) at every anchor of bytes[0, size): a position past
// 64 bytes or more whose rolling hash has its top `shift` bits zero.
template <typename Found>
void for_each_anchor(const uint8_t* bytes, int64_t size, int shift,
                     const Found& found) {
  uint64_t h = 0;
  const int drop = 64 - shift;
  for (int64_t i = 0; i < size; i++) {
    h = (h << 1) + kGear.g[bytes[i]];
    if ((h >> drop) == 0 && i >= 63) found(i + 1, h | 1);
  }
}

// A run of zero bytes.
struct zero_run {
  int64_t from;
  int64_t length;
};

// The longest run of zeros in bytes[0, size) (the first of the longest).
zero_run longest_zero_run(const uint8_t* bytes, int64_t size) {
  zero_run best = {0, 0};
  int64_t i = 0;
  while (i < size) {
    if (bytes[i] != 0) {
      i++;
      continue;
    }
    int64_t j = i;
    while (j < size && bytes[j] == 0) j++;
    if (j - i > best.length) best = zero_run{i, j - i};
    i = j;
  }
  return best;
}

// How many zero bytes bytes[0, size) starts with.
int64_t zeros_from(const uint8_t* bytes, int64_t size) {
  int64_t n = 0;
  while (n < size && bytes[n] == 0) n++;
  return n;
}

// Writes a record of `length` copy bytes, all zeros.
int32_t write_zeros(struct bsdiff_stream* stream, int64_t length) {
  static constexpr uint8_t kZeros[64 << 10] = {};
  uint8_t control[24];
  offtout(0, control);
  offtout(length, control + 8);
  offtout(0, control + 16);
  if (writedata(stream, control, sizeof control) != 0) return -1;
  for (int64_t done = 0; done < length;) {
    const int64_t n = std::min<int64_t>(length - done, sizeof kZeros);
    if (writedata(stream, kZeros, n) != 0) return -1;
    done += n;
  }
  return 0;
}

uint64_t table_slot(uint64_t hash, uint64_t mask) {
  return (hash * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

// The layout's figures for one window size.
bool layout_fits(int64_t newsize, const struct bsdiff_options* options,
                 uint64_t budget, int64_t window,
                 struct bounded_layout* layout) {
  const int64_t chunk =
      std::min<int64_t>(newsize, std::max<int64_t>(window * kChunkOf4 / 4, 1));
  struct bsdiff_need need;
  bsdiff_memory_need(window, chunk, options, &need);
  const uint64_t hits =
      4 * (static_cast<uint64_t>(chunk) >> layout->anchor_shift) + 64;
  const uint64_t peak = need.peak + static_cast<uint64_t>(window) +
                        layout->table_entries * sizeof(anchor) +
                        hits * sizeof(hit);
  if (peak > budget) return false;
  layout->window = window;
  layout->chunk = chunk;
  layout->hits = hits;
  layout->peak = peak;
  return true;
}

// A stretch of the old file that the window holds.
struct piece {
  int64_t at;    // where it starts in the window
  int64_t from;  // where it starts in the old file
  int64_t length;
};

// Relays the records of one exact run over the window to the caller's
// stream, in old-file positions: an add that crosses from one piece to the
// next becomes one record per piece, each seeking to the next, and every
// seek is the distance between the old-file positions it joins.
struct relay {
  struct bsdiff_stream* out;
  const piece* pieces;
  int count;
  int64_t window;  // bytes the window holds
  int64_t old_at;  // old-file position after the records so far
  uint8_t control[24];
  int filled;        // bytes of control so far
  int64_t next;      // window position where the record's seek leads
  int64_t copy;      // the record's copy bytes
  int64_t add_at;    // window position of its next add bytes, or of
                     // the next record's once its adds are done
  int64_t add_left;  // its add bytes past the current piece's
  int64_t passing;   // bytes to hand on before the next control
  bool adds;         // `passing` counts add bytes (else copy bytes)
};

// The piece that holds window position `at` (the last for the end).
int piece_of(const struct relay* r, int64_t at) {
  int lo = 0, hi = r->count - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (r->pieces[mid].at <= at) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// The old-file position of window position `at`; past either end of the
// window, as far past the ends of its first or last piece.
int64_t old_of(const struct relay* r, int64_t at) {
  if (at >= r->window) {
    const piece& last = r->pieces[r->count - 1];
    return last.from + last.length + (at - r->window);
  }
  const piece& p = r->pieces[piece_of(r, at)];
  return p.from + (at - p.at);
}

int32_t emit(struct relay* r, int64_t add, int64_t copy, int64_t seek) {
  uint8_t control[24];
  offtout(add, control);
  offtout(copy, control + 8);
  offtout(seek, control + 16);
  return r->out->write(r->out, control, sizeof control) == 0 ? 0 : -1;
}

// Writes the record for the record's add bytes within one piece, from
// add_at on: the last one carries the copy bytes and the record's seek.
int32_t begin_piece(struct relay* r) {
  const piece& p = r->pieces[piece_of(r, r->add_at)];
  const int64_t length = std::min(r->add_left, p.at + p.length - r->add_at);
  const int64_t from = p.from + (r->add_at - p.at);
  r->add_at += length;
  r->add_left -= length;
  const bool last = r->add_left == 0;
  const int64_t to = old_of(r, last ? r->next : r->add_at);
  r->old_at = to;
  r->passing = length;
  r->adds = true;
  return emit(r, length, last ? r->copy : 0, to - (from + length));
}

int32_t relay_write(struct bsdiff_stream* stream, const void* buffer,
                    int32_t size) {
  auto* r = static_cast<struct relay*>(stream->opaque);
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t left = size;
  while (left > 0) {
    if (r->passing > 0) {
      const int32_t n =
          static_cast<int32_t>(std::min<int64_t>(r->passing, left));
      if (r->out->write(r->out, p, n) != 0) return -1;
      r->passing -= n;
      p += n;
      left -= n;
      if (r->passing > 0) continue;
      if (r->adds && r->add_left > 0) {
        if (begin_piece(r) != 0) return -1;
      } else if (r->adds) {
        r->adds = false;
        r->add_at = r->next;
        r->passing = r->copy;
      }
      continue;
    }
    const int32_t n = std::min<int32_t>(24 - r->filled, left);
    std::copy(p, p + n, r->control + r->filled);
    r->filled += n;
    p += n;
    left -= n;
    if (r->filled < 24) continue;
    r->filled = 0;
    const int64_t add = offtin(r->control);
    r->copy = offtin(r->control + 8);
    r->next = r->add_at + add + offtin(r->control + 16);
    if (add > 0) {
      r->add_left = add;
      if (begin_piece(r) != 0) return -1;
    } else {
      const int64_t to = old_of(r, r->next);
      if (emit(r, 0, r->copy, to - r->old_at) != 0) return -1;
      r->old_at = to;
      r->add_at = r->next;
      r->passing = r->copy;
      r->adds = false;
    }
  }
  return 0;
}

void* relay_malloc(struct bsdiff_stream* stream, uint64_t size) {
  struct bsdiff_stream* out = static_cast<struct relay*>(stream->opaque)->out;
  return out->malloc(out, size);
}

void relay_free(struct bsdiff_stream* stream, void* ptr) {
  struct bsdiff_stream* out = static_cast<struct relay*>(stream->opaque)->out;
  out->free(out, ptr);
}

// The caller's progress over the whole run: the anchors of the old file
// are its sorting stage, and the chunks' scans one scanning stage over the
// new file. A chunk's own sort reports where the scan stands.
struct progress_relay {
  const struct bsdiff_options* outer;
  int64_t chunk_start;
  int64_t newsize;
};

int32_t relay_progress(void* opaque, int32_t stage, int64_t done,
                       int64_t total) {
  (void)total;
  auto* p = static_cast<struct progress_relay*>(opaque);
  const int64_t at =
      p->chunk_start + (stage == bsdiff_stage_scanning ? done : 0);
  return p->outer->progress(p->outer->progress_opaque, bsdiff_stage_scanning,
                            at, p->newsize);
}

bool report(const struct bsdiff_options* options, int32_t stage, int64_t done,
            int64_t total) {
  return options->progress == nullptr ||
         options->progress(options->progress_opaque, stage, done, total) == 0;
}

// The stretches of the old file the window holds for the chunk of new
// bytes at c0 whose anchors matched `hits`: the old file in blocks of a
// kBlocks-th of the window, those where the most of the hits point, then
// the blocks next to those while there is room (a match runs on past the
// anchors it was found by), side by side in the old file's order and
// merged where they touch. Where the chunk holds a long run of zeros, which
// gives no anchors, the blocks of `zeros` (the old file's longest, as long
// as the chunk's) come first, up to a quarter of the window. Without hits,
// the blocks around the place in proportion to the chunk's. Returns how
// many pieces; `hits` is reused.
int choose_pieces(hit* hits, uint64_t count, int64_t oldsize, int64_t newsize,
                  int64_t c0, int64_t window, zero_run zeros, piece* pieces) {
  if (window >= oldsize) {
    pieces[0] = piece{0, 0, oldsize};
    return 1;
  }
  const int64_t block = (window + kBlocks - 1) / kBlocks;
  const int64_t blocks = (oldsize + block - 1) / block;
  const int room = static_cast<int>(std::min<int64_t>(window / block, blocks));
  // Each block with hits and their number, the most first.
  std::sort(hits, hits + count,
            [](const hit& a, const hit& b) { return a.old_pos < b.old_pos; });
  uint64_t kinds = 0;
  for (uint64_t i = 0; i < count;) {
    const int64_t id = std::min(hits[i].old_pos / block, blocks - 1);
    uint64_t j = i;
    while (j < count && std::min(hits[j].old_pos / block, blocks - 1) == id)
      j++;
    hits[kinds++] = hit{id, static_cast<int64_t>(j - i)};
    i = j;
  }
  std::sort(hits, hits + kinds, [](const hit& a, const hit& b) {
    return a.new_pos != b.new_pos ? a.new_pos > b.new_pos
                                  : a.old_pos < b.old_pos;
  });
  int64_t chosen[kBlocks];
  int n = 0;
  const auto taken = [&](int64_t id) {
    return std::find(chosen, chosen + n, id) != chosen + n;
  };
  if (zeros.length > 0) {
    const int64_t last = std::min((zeros.from + zeros.length - 1) / block,
                                  zeros.from / block + room / 4);
    for (int64_t id = zeros.from / block; id <= last && n < room; id++) {
      chosen[n++] = id;
    }
  }
  for (uint64_t i = 0; i < kinds && n < room; i++) {
    if (!taken(hits[i].old_pos)) chosen[n++] = hits[i].old_pos;
  }
  if (kinds == 0 && n < room) {
    const int64_t middle =
        static_cast<int64_t>(static_cast<unsigned __int128>(c0) * blocks /
                             static_cast<uint64_t>(newsize > 0 ? newsize : 1));
    const int64_t id = std::clamp<int64_t>(middle, 0, blocks - 1);
    if (!taken(id)) chosen[n++] = id;
  }
  // Neighbours of the chosen blocks, nearest first, the most hit first.
  const int hit_blocks = n;
  for (int64_t step = 1; n < room && step < blocks; step++) {
    for (int i = 0; i < hit_blocks && n < room; i++) {
      for (const int64_t id : {chosen[i] + step, chosen[i] - step}) {
        if (n < room && id >= 0 && id < blocks && !taken(id)) chosen[n++] = id;
      }
    }
  }
  std::sort(chosen, chosen + n);
  int count_pieces = 0;
  for (int i = 0; i < n; i++) {
    const int64_t from = chosen[i] * block;
    const int64_t length = std::min(block, oldsize - from);
    if (count_pieces > 0 &&
        pieces[count_pieces - 1].from + pieces[count_pieces - 1].length ==
            from) {
      pieces[count_pieces - 1].length += length;
    } else {
      pieces[count_pieces++] = piece{0, from, length};
    }
  }
  return count_pieces;
}

// Fills `table` (of mask + 1 slots, cleared) with the old file's anchors:
// the first of each hash stands for it, and the table stays at most half
// full.
void build_anchor_table(const uint8_t* old, int64_t oldsize, int shift,
                        anchor* table, uint64_t mask) {
  uint64_t stored = 0;
  for_each_anchor(old, oldsize, shift, [&](int64_t pos, uint64_t hash) {
    if (2 * stored >= mask + 1) return;
    for (uint64_t s = table_slot(hash, mask);; s = (s + 1) & mask) {
      if (table[s].hash == hash) return;
      if (table[s].hash == 0) {
        table[s] = anchor{hash, pos};
        stored++;
        return;
      }
    }
  });
}

// The anchors of a chunk's `length` new bytes that the old file has too,
// at most `most` of them, into `hits`; returns how many. A run of anchors of
// one hash (a run of one byte, a period) counts once.
uint64_t find_hits(const uint8_t* chunk, int64_t length, int shift,
                   const anchor* table, uint64_t mask, hit* hits,
                   uint64_t most) {
  uint64_t count = 0;
  uint64_t last_hash = 0;
  for_each_anchor(chunk, length, shift, [&](int64_t pos, uint64_t hash) {
    if (count >= most || hash == last_hash) return;
    last_hash = hash;
    for (uint64_t s = table_slot(hash, mask); table[s].hash != 0;
         s = (s + 1) & mask) {
      if (table[s].hash == hash) {
        hits[count++] = hit{table[s].pos, pos};
        return;
      }
    }
  });
  return count;
}

// Lays the pieces side by side, each at its place in the window, and returns
// the window's bytes: one piece is read where it is, more are copied into
// `buffer`. *window gets their length.
const uint8_t* gather_window(const uint8_t* old, piece* pieces, int count,
                             uint8_t* buffer, int64_t* window) {
  *window = 0;
  for (int i = 0; i < count; i++) {
    pieces[i].at = *window;
    *window += pieces[i].length;
  }
  if (count == 1) return old + pieces[0].from;
  for (int i = 0; i < count; i++) {
    std::copy(old + pieces[i].from, old + pieces[i].from + pieces[i].length,
              buffer + pieces[i].at);
  }
  return buffer;
}

// A record that only moves the old position by `seek`.
int write_seek(struct bsdiff_stream* stream, int64_t seek) {
  uint8_t control[24];
  offtout(0, control);
  offtout(0, control + 8);
  offtout(seek, control + 16);
  return writedata(stream, control, sizeof control);
}

// Where the next chunk from new position c0 ends: short of a run of zeros
// at its end long enough to go out on its own.
int64_t chunk_end(const uint8_t* new_bytes, int64_t newsize, int64_t c0,
                  int64_t longest) {
  int64_t chunk = std::min(longest, newsize - c0);
  int64_t tail = 0;
  while (tail < chunk && new_bytes[c0 + chunk - 1 - tail] == 0) tail++;
  if (tail >= kZeroCut) chunk -= tail;
  return chunk;
}

}  // namespace

int32_t bounded_layout_for(int64_t oldsize, int64_t newsize,
                           const struct bsdiff_options* options,
                           uint64_t budget, struct bounded_layout* layout) {
  // Anchors sparse enough for their table to take a modest part.
  int shift = kMinAnchorShift;
  uint64_t entries = 1;
  for (;; shift++) {
    const uint64_t anchors = (static_cast<uint64_t>(oldsize) >> shift) + 1;
    entries = 1;
    while (entries < 2 * anchors) entries <<= 1;
    if (entries * sizeof(anchor) <= budget / kTableShare || shift >= 20) break;
  }
  layout->anchor_shift = shift;
  layout->table_entries = entries;
  int64_t lo = std::min(oldsize, kMinWindow), hi = oldsize;
  if (!layout_fits(newsize, options, budget, lo, layout)) return -1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (layout_fits(newsize, options, budget, mid, layout)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return layout_fits(newsize, options, budget, lo, layout) ? 0 : -1;
}

int32_t bsdiff_bounded(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t newsize,
                       struct bsdiff_stream* stream,
                       const struct bsdiff_options* options, uint64_t budget) {
  struct bounded_layout layout;
  if (bounded_layout_for(oldsize, newsize, options, budget, &layout) != 0) {
    return -1;
  }
  return bsdiff_bounded_layout(old, oldsize, new_bytes, newsize, stream,
                               options, &layout);
}

int32_t bsdiff_bounded_layout(const uint8_t* old, int64_t oldsize,
                              const uint8_t* new_bytes, int64_t newsize,
                              struct bsdiff_stream* stream,
                              const struct bsdiff_options* options,
                              const struct bounded_layout* given) {
  struct bounded_layout layout = *given;
  layout.window = std::clamp<int64_t>(layout.window,
                                      std::min<int64_t>(oldsize, 1), oldsize);
  layout.chunk = std::max<int64_t>(layout.chunk, 1);
  layout.anchor_shift = std::clamp(layout.anchor_shift, 1, 63);
  // A slot stays empty, so that every search of the table ends.
  layout.table_entries = std::max<uint64_t>(layout.table_entries, 2);
  const uint64_t mask = layout.table_entries - 1;
  if (!report(options, bsdiff_stage_sorting, 0, oldsize)) return -1;
  auto* table = static_cast<anchor*>(
      stream->malloc(stream, layout.table_entries * sizeof(anchor)));
  if (table == nullptr) return -1;
  auto* hits =
      static_cast<hit*>(stream->malloc(stream, layout.hits * sizeof(hit)));
  if (hits == nullptr) {
    stream->free(stream, table);
    return -1;
  }
  auto* buffer = static_cast<uint8_t*>(
      stream->malloc(stream, static_cast<uint64_t>(layout.window)));
  if (buffer == nullptr) {
    stream->free(stream, hits);
    stream->free(stream, table);
    return -1;
  }
  piece pieces[kBlocks + 1];
  std::fill(table, table + layout.table_entries, anchor{0, 0});
  build_anchor_table(old, oldsize, layout.anchor_shift, table, mask);

  const zero_run old_zeros = longest_zero_run(old, oldsize);
  int32_t result = 0;
  if (!report(options, bsdiff_stage_sorting, oldsize, oldsize) ||
      !report(options, bsdiff_stage_scanning, 0, newsize)) {
    result = -1;
  }

  struct relay r = {};
  struct bsdiff_stream inner = {&r, relay_malloc, relay_free, relay_write};
  struct progress_relay progress = {options, 0, newsize};
  struct bsdiff_options inner_options = *options;
  if (options->progress != nullptr) {
    inner_options.progress = relay_progress;
    inner_options.progress_opaque = &progress;
  }
  int64_t at = 0;  // the old position the records so far leave behind
  for (int64_t c0 = 0, chunk = 0; c0 < newsize && result == 0; c0 += chunk) {
    // A long run of zeros goes out as copy bytes, and a chunk ends where
    // one begins: the exact engine matches a run of zeros that ends its new
    // bytes poorly where the window has nothing as long.
    chunk = zeros_from(new_bytes + c0, newsize - c0);
    if (chunk >= kZeroCut) {
      if (write_zeros(stream, chunk) != 0 ||
          !report(options, bsdiff_stage_scanning, c0 + chunk, newsize)) {
        result = -1;
      }
      continue;
    }
    chunk = chunk_end(new_bytes, newsize, c0, layout.chunk);
    const uint64_t count = find_hits(new_bytes + c0, chunk, layout.anchor_shift,
                                     table, mask, hits, layout.hits);
    // The old file's longest run of zeros, as long as the chunk's, where
    // that is worth a block.
    zero_run chunk_zeros = longest_zero_run(new_bytes + c0, chunk);
    chunk_zeros.length = std::min(chunk_zeros.length, old_zeros.length);
    chunk_zeros.from = old_zeros.from;
    if (chunk_zeros.length < kZerosWorth) chunk_zeros.length = 0;
    const int count_pieces = choose_pieces(hits, count, oldsize, newsize, c0,
                                           layout.window, chunk_zeros, pieces);
    int64_t window = 0;
    const uint8_t* view =
        gather_window(old, pieces, count_pieces, buffer, &window);
    if (pieces[0].from != at && write_seek(stream, pieces[0].from - at) != 0) {
      result = -1;
      break;
    }
    r = relay{};
    r.out = stream;
    r.pieces = pieces;
    r.count = count_pieces;
    r.window = window;
    r.old_at = pieces[0].from;
    progress.chunk_start = c0;
    result = bsdiff_with_options(view, window, new_bytes + c0, chunk, &inner,
                                 &inner_options);
    at = r.old_at;
  }
  stream->free(stream, buffer);
  stream->free(stream, hits);
  stream->free(stream, table);
  if (result == 0 &&
      !report(options, bsdiff_stage_scanning, newsize, newsize)) {
    result = -1;
  }
  return result;
}
