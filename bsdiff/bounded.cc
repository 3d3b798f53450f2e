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
// Where the window holds the whole old file, a chunk is at least this part
// of it, and at least kMinWholeChunk.
constexpr int64_t kWholeChunkOf = 8;
constexpr int64_t kMinWholeChunk = int64_t{1} << 20;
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

// The rolling hash over a file read in pieces: `seen` bytes so far.
struct gear_state {
  uint64_t h = 0;
  int64_t seen = 0;
};

// Feeds bytes[0, size) on from where `g` stands and calls found(pos, hash)
// at every anchor: a position past 64 bytes or more whose rolling hash has
// its top `shift` bits zero (pos counts from the first byte fed).
template <typename Found>
void feed_anchors(gear_state* g, const uint8_t* bytes, int64_t size, int shift,
                  const Found& found) {
  uint64_t h = g->h;
  int64_t seen = g->seen;
  const int drop = 64 - shift;
  for (int64_t i = 0; i < size; i++) {
    h = (h << 1) + kGear.g[bytes[i]];
    seen++;
    if ((h >> drop) == 0 && seen >= 64) found(seen, h | 1);
  }
  g->h = h;
  g->seen = seen;
}

// The anchors of bytes[0, size) alone.
template <typename Found>
void for_each_anchor(const uint8_t* bytes, int64_t size, int shift,
                     const Found& found) {
  gear_state g;
  feed_anchors(&g, bytes, size, shift, found);
}

// A run of zero bytes.
struct zero_run {
  int64_t from;
  int64_t length;
};

// The longest run of zeros of a file read in pieces (the first of the
// longest), and the run the pieces so far end in.
struct zero_scan {
  zero_run best = {0, 0};
  int64_t open_from = 0;
  int64_t open_length = 0;
};

// Feeds bytes[0, size), which stand at `base` in the file, after the
// pieces before it.
void feed_zeros(zero_scan* z, const uint8_t* bytes, int64_t size,
                int64_t base) {
  for (int64_t i = 0; i < size;) {
    if (bytes[i] != 0) {
      if (z->open_length > z->best.length) {
        z->best = zero_run{z->open_from, z->open_length};
      }
      z->open_length = 0;
      i++;
      continue;
    }
    int64_t j = i;
    while (j < size && bytes[j] == 0) j++;
    if (z->open_length == 0) z->open_from = base + i;
    z->open_length += j - i;
    i = j;
  }
}

zero_run zeros_found(const zero_scan& z) {
  return z.open_length > z.best.length ? zero_run{z.open_from, z.open_length}
                                       : z.best;
}

// The longest run of zeros in bytes[0, size) (the first of the longest).
zero_run longest_zero_run(const uint8_t* bytes, int64_t size) {
  zero_scan z;
  feed_zeros(&z, bytes, size, 0);
  return zeros_found(z);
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

// The layout's figures for one window and chunk size; `buffered`: the
// chunk's bytes are read into a buffer of their own.
bool layout_fits(int64_t window, int64_t chunk,
                 const struct bsdiff_options* options, uint64_t budget,
                 bool buffered, struct bounded_layout* layout) {
  struct bsdiff_need need;
  bsdiff_memory_need(window, chunk, options, &need);
  const uint64_t hits =
      4 * (static_cast<uint64_t>(chunk) >> layout->anchor_shift) + 64;
  const uint64_t peak = need.peak + static_cast<uint64_t>(window) +
                        (buffered ? static_cast<uint64_t>(chunk) : 0) +
                        layout->table_entries * sizeof(anchor) +
                        hits * sizeof(hit);
  if (peak > budget) return false;
  layout->window = window;
  layout->chunk = chunk;
  layout->hits = hits;
  layout->peak = peak;
  return true;
}

// The chunk of new bytes for a window: half of it.
int64_t chunk_for(int64_t newsize, int64_t window) {
  return std::min<int64_t>(newsize,
                           std::max<int64_t>(window * kChunkOf4 / 4, 1));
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

// Reads `length` bytes of `source` from `offset` into `buffer`.
bool read_source(const struct bsdiff_source* source, int64_t offset,
                 uint8_t* buffer, int64_t length) {
  if (length == 0) return true;
  if (source->bytes != nullptr) {
    std::copy(source->bytes + offset, source->bytes + offset + length, buffer);
    return true;
  }
  return source->read(source, offset, buffer, length) == 0;
}

// Fills `table` (of mask + 1 slots, cleared) with the old file's anchors
// (the first of each hash stands for it, and the table stays at most half
// full) and finds its longest run of zeros, reading it through `buffer` of
// `room` bytes where it is not in memory. Returns false when a read failed.
bool scan_old(const struct bsdiff_source* old, int shift, anchor* table,
              uint64_t mask, uint8_t* buffer, int64_t room, zero_run* zeros) {
  uint64_t stored = 0;
  const auto store = [&](int64_t pos, uint64_t hash) {
    if (2 * stored >= mask + 1) return;
    for (uint64_t s = table_slot(hash, mask);; s = (s + 1) & mask) {
      if (table[s].hash == hash) return;
      if (table[s].hash == 0) {
        table[s] = anchor{hash, pos};
        stored++;
        return;
      }
    }
  };
  gear_state g;
  zero_scan z;
  const int64_t step = old->bytes != nullptr ? old->size : room;
  for (int64_t at = 0; at < old->size;) {
    const int64_t n = std::min(step, old->size - at);
    const uint8_t* bytes = old->bytes != nullptr ? old->bytes + at : buffer;
    if (old->bytes == nullptr && !read_source(old, at, buffer, n)) {
      return false;
    }
    feed_anchors(&g, bytes, n, shift, store);
    feed_zeros(&z, bytes, n, at);
    at += n;
  }
  *zeros = zeros_found(z);
  return true;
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

// Sets each piece's place in the window, side by side, and returns the
// window's length.
int64_t place_pieces(piece* pieces, int count) {
  int64_t window = 0;
  for (int i = 0; i < count; i++) {
    pieces[i].at = window;
    window += pieces[i].length;
  }
  return window;
}

// Whether two windows hold the same stretches of the old file.
bool same_pieces(const piece* a, int count_a, const piece* b, int count_b) {
  if (count_a != count_b) return false;
  for (int i = 0; i < count_a; i++) {
    if (a[i].from != b[i].from || a[i].length != b[i].length) return false;
  }
  return true;
}

// Returns the window's bytes, the pieces side by side: one piece of an old
// file in memory is read where it is, else they are read into `buffer`.
// Null when a read failed.
const uint8_t* gather_window(const struct bsdiff_source* old,
                             const piece* pieces, int count, uint8_t* buffer) {
  if (count == 1 && old->bytes != nullptr) return old->bytes + pieces[0].from;
  for (int i = 0; i < count; i++) {
    if (!read_source(old, pieces[i].from, buffer + pieces[i].at,
                     pieces[i].length)) {
      return nullptr;
    }
  }
  return buffer;
}

// The new file's bytes from a position on, in memory or read through a
// buffer of one chunk.
struct new_view {
  const struct bsdiff_source* source;
  uint8_t* buffer;  // null where the file is in memory
  int64_t room;     // the buffer's bytes
  int64_t from;     // what the buffer holds: [from, from + held)
  int64_t held;
  int64_t zeros_end;  // where the last run of zeros counted ends
};

// The file's `length` bytes from `at` (at most the buffer's room), or null
// when a read failed.
const uint8_t* view_at(new_view* v, int64_t at, int64_t length) {
  if (v->source->bytes != nullptr) return v->source->bytes + at;
  if (at != v->from || length > v->held) {
    v->held = 0;
    if (!read_source(v->source, at, v->buffer, length)) return nullptr;
    v->from = at;
    v->held = length;
  }
  return v->buffer;
}

// How many zero bytes the new file has from `at` on; -1 when a read
// failed. Within a run counted already, none is read again.
int64_t zeros_at(new_view* v, int64_t at) {
  if (at < v->zeros_end) return v->zeros_end - at;
  const int64_t size = v->source->size;
  const int64_t step = v->source->bytes != nullptr ? size : v->room;
  int64_t zeros = 0;
  while (at + zeros < size) {
    const int64_t n = std::min(step, size - at - zeros);
    const uint8_t* bytes = view_at(v, at + zeros, n);
    if (bytes == nullptr) return -1;
    const int64_t run = zeros_from(bytes, n);
    zeros += run;
    if (run < n) break;
  }
  if (zeros > 0) v->zeros_end = at + zeros;
  return zeros;
}

// A record that only moves the old position by `seek`.
int write_seek(struct bsdiff_stream* stream, int64_t seek) {
  uint8_t control[24];
  offtout(0, control);
  offtout(0, control + 8);
  offtout(seek, control + 16);
  return writedata(stream, control, sizeof control);
}

// How many of a chunk's `length` bytes make the next chunk: all but a run
// of zeros at their end long enough to go out on its own.
int64_t chunk_end(const uint8_t* bytes, int64_t length) {
  int64_t tail = 0;
  while (tail < length && bytes[length - 1 - tail] == 0) tail++;
  return tail >= kZeroCut ? length - tail : length;
}

// The window for a chunk of `chunk` new bytes: a chunk shorter than the
// layout's gets a window as much shorter, as little to sort for as few
// bytes to match; a window of the whole old file stays whole (it is sorted
// once for all chunks).
int64_t reach_of(const struct bounded_layout& layout, int64_t oldsize,
                 int64_t chunk) {
  if (layout.window >= oldsize || chunk >= layout.chunk) return layout.window;
  const auto part = static_cast<int64_t>(
      static_cast<unsigned __int128>(layout.window) *
      static_cast<uint64_t>(chunk) / static_cast<uint64_t>(layout.chunk));
  return std::clamp(part, std::min(kMinWindow, layout.window), layout.window);
}

// bounded_layout_for, with a buffer for the chunk's bytes where
// `buffered`.
int32_t layout_for(int64_t oldsize, int64_t newsize,
                   const struct bsdiff_options* options, uint64_t budget,
                   bool buffered, struct bounded_layout* layout) {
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
  // One window for every chunk where it fits with chunks long enough to
  // pay (each scan has its own tables to build): the old file is then
  // sorted once, and the longer the chunks, the fewer the cuts.
  const int64_t least = std::min<int64_t>(
      newsize, std::max<int64_t>({oldsize / kWholeChunkOf, kMinWholeChunk, 1}));
  if (layout_fits(oldsize, least, options, budget, buffered, layout)) {
    int64_t shortest = least, longest = newsize;
    while (shortest < longest) {
      const int64_t mid = shortest + (longest - shortest + 1) / 2;
      if (layout_fits(oldsize, mid, options, budget, buffered, layout)) {
        shortest = mid;
      } else {
        longest = mid - 1;
      }
    }
    return layout_fits(oldsize, shortest, options, budget, buffered, layout)
               ? 0
               : -1;
  }
  const auto fits = [&](int64_t window) {
    return layout_fits(window, chunk_for(newsize, window), options, budget,
                       buffered, layout);
  };
  int64_t lo = std::min(oldsize, kMinWindow), hi = oldsize;
  if (!fits(lo)) return -1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return fits(lo) ? 0 : -1;
}

}  // namespace

int32_t bounded_layout_for(int64_t oldsize, int64_t newsize,
                           const struct bsdiff_options* options,
                           uint64_t budget, struct bounded_layout* layout) {
  return layout_for(oldsize, newsize, options, budget, false, layout);
}

int32_t bounded_layout_read_for(int64_t oldsize, int64_t newsize,
                                const struct bsdiff_options* options,
                                uint64_t budget,
                                struct bounded_layout* layout) {
  return layout_for(oldsize, newsize, options, budget, true, layout);
}

namespace {

struct bsdiff_source memory_source(const uint8_t* bytes, int64_t size) {
  return bsdiff_source{bytes, size, nullptr, nullptr};
}

}  // namespace

int32_t bsdiff_bounded(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t newsize,
                       struct bsdiff_stream* stream,
                       const struct bsdiff_options* options, uint64_t budget) {
  const struct bsdiff_source o = memory_source(old, oldsize);
  const struct bsdiff_source n = memory_source(new_bytes, newsize);
  return bsdiff_bounded_read(&o, &n, stream, options, budget);
}

int32_t bsdiff_bounded_read(const struct bsdiff_source* old,
                            const struct bsdiff_source* new_file,
                            struct bsdiff_stream* stream,
                            const struct bsdiff_options* options,
                            uint64_t budget) {
  struct bounded_layout layout;
  if (layout_for(old->size, new_file->size, options, budget,
                 new_file->bytes == nullptr, &layout) != 0) {
    return -1;
  }
  return bsdiff_bounded_read_layout(old, new_file, stream, options, &layout);
}

int32_t bsdiff_bounded_layout(const uint8_t* old, int64_t oldsize,
                              const uint8_t* new_bytes, int64_t newsize,
                              struct bsdiff_stream* stream,
                              const struct bsdiff_options* options,
                              const struct bounded_layout* given) {
  const struct bsdiff_source o = memory_source(old, oldsize);
  const struct bsdiff_source n = memory_source(new_bytes, newsize);
  return bsdiff_bounded_read_layout(&o, &n, stream, options, given);
}

namespace {

// What one bounded run holds through the stream: the anchor table, the
// chunk's anchors, the window's buffer, the chunk's buffer and the sorted
// window.
struct bounded_run {
  struct bsdiff_stream* stream;
  anchor* table = nullptr;
  hit* hits = nullptr;
  uint8_t* window = nullptr;
  uint8_t* chunk = nullptr;
  // Taken through the inner runs' stream, which takes its blocks from
  // `stream`.
  struct bsdiff_sorted sorted = {nullptr, 0};

  explicit bounded_run(struct bsdiff_stream* s) : stream(s) {}
  ~bounded_run() {
    bsdiff_sorted_free(stream, &sorted);
    stream->free(stream, chunk);
    stream->free(stream, window);
    stream->free(stream, hits);
    stream->free(stream, table);
  }
  bounded_run(const bounded_run&) = delete;
  bounded_run& operator=(const bounded_run&) = delete;
};

}  // namespace

int32_t bsdiff_bounded_read_layout(const struct bsdiff_source* old,
                                   const struct bsdiff_source* new_file,
                                   struct bsdiff_stream* stream,
                                   const struct bsdiff_options* options,
                                   const struct bounded_layout* given) {
  const int64_t oldsize = old->size;
  const int64_t newsize = new_file->size;
  struct bounded_layout layout = *given;
  layout.window = std::clamp<int64_t>(layout.window,
                                      std::min<int64_t>(oldsize, 1), oldsize);
  layout.chunk = std::max<int64_t>(layout.chunk, 1);
  layout.anchor_shift = std::clamp(layout.anchor_shift, 1, 63);
  // A slot stays empty, so that every search of the table ends.
  layout.table_entries = std::max<uint64_t>(layout.table_entries, 2);
  const uint64_t mask = layout.table_entries - 1;
  if (!report(options, bsdiff_stage_sorting, 0, oldsize)) return -1;
  bounded_run run(stream);
  run.table = static_cast<anchor*>(
      stream->malloc(stream, layout.table_entries * sizeof(anchor)));
  if (run.table == nullptr) return -1;
  run.hits =
      static_cast<hit*>(stream->malloc(stream, layout.hits * sizeof(hit)));
  if (run.hits == nullptr) return -1;
  run.window = static_cast<uint8_t*>(
      stream->malloc(stream, static_cast<uint64_t>(layout.window)));
  if (run.window == nullptr) return -1;
  new_view view = {new_file, nullptr, layout.chunk, 0, 0, 0};
  if (new_file->bytes == nullptr) {
    run.chunk = static_cast<uint8_t*>(
        stream->malloc(stream, static_cast<uint64_t>(layout.chunk)));
    if (run.chunk == nullptr) return -1;
    view.buffer = run.chunk;
  }
  piece pieces[kBlocks + 1];
  piece sorted_pieces[kBlocks + 1];
  int sorted_count = 0;
  std::fill(run.table, run.table + layout.table_entries, anchor{0, 0});
  zero_run old_zeros;
  if (!scan_old(old, layout.anchor_shift, run.table, mask, run.window,
                layout.window, &old_zeros) ||
      !report(options, bsdiff_stage_sorting, oldsize, oldsize) ||
      !report(options, bsdiff_stage_scanning, 0, newsize)) {
    return -1;
  }

  struct relay r = {};
  struct bsdiff_stream inner = {&r, relay_malloc, relay_free, relay_write};
  r.out = stream;
  struct progress_relay progress = {options, 0, newsize};
  struct bsdiff_options inner_options = *options;
  if (options->progress != nullptr) {
    inner_options.progress = relay_progress;
    inner_options.progress_opaque = &progress;
  }
  const uint8_t* window_bytes = nullptr;
  int64_t at = 0;  // the old position the records so far leave behind
  for (int64_t c0 = 0, chunk = 0; c0 < newsize; c0 += chunk) {
    // A long run of zeros goes out as copy bytes, and a chunk ends where
    // one begins: the exact engine matches a run of zeros that ends its new
    // bytes poorly where the window has nothing as long.
    chunk = zeros_at(&view, c0);
    if (chunk < 0) return -1;
    if (chunk >= kZeroCut) {
      if (write_zeros(stream, chunk) != 0 ||
          !report(options, bsdiff_stage_scanning, c0 + chunk, newsize)) {
        return -1;
      }
      continue;
    }
    const int64_t length = std::min(layout.chunk, newsize - c0);
    const uint8_t* bytes = view_at(&view, c0, length);
    if (bytes == nullptr) return -1;
    chunk = chunk_end(bytes, length);
    // The old file's longest run of zeros, as long as the chunk's, where
    // that is worth a block.
    zero_run chunk_zeros = longest_zero_run(bytes, chunk);
    chunk_zeros.length = std::min(chunk_zeros.length, old_zeros.length);
    chunk_zeros.from = old_zeros.from;
    if (chunk_zeros.length < kZerosWorth) chunk_zeros.length = 0;
    const auto choose = [&](int64_t reach) {
      const uint64_t count = find_hits(bytes, chunk, layout.anchor_shift,
                                       run.table, mask, run.hits, layout.hits);
      return choose_pieces(run.hits, count, oldsize, newsize, c0, reach,
                           chunk_zeros, pieces);
    };
    // A window of the same blocks as the last one is sorted already; a
    // short chunk that needs another gets a window as much shorter.
    int count_pieces = choose(layout.window);
    const bool sorted =
        window_bytes != nullptr &&
        same_pieces(pieces, count_pieces, sorted_pieces, sorted_count);
    const int64_t reach = reach_of(layout, oldsize, chunk);
    if (!sorted && reach < layout.window) count_pieces = choose(reach);
    const int64_t window = place_pieces(pieces, count_pieces);
    if (!sorted) {
      bsdiff_sorted_free(&inner, &run.sorted);
      window_bytes = gather_window(old, pieces, count_pieces, run.window);
      if (window_bytes == nullptr) return -1;
      progress.chunk_start = c0;
      if (bsdiff_sort(window_bytes, window, &inner, &inner_options,
                      &run.sorted) != 0) {
        window_bytes = nullptr;
        return -1;
      }
      std::copy(pieces, pieces + count_pieces, sorted_pieces);
      sorted_count = count_pieces;
    }
    if (pieces[0].from != at && write_seek(stream, pieces[0].from - at) != 0) {
      return -1;
    }
    r = relay{};
    r.out = stream;
    r.pieces = pieces;
    r.count = count_pieces;
    r.window = window;
    r.old_at = pieces[0].from;
    progress.chunk_start = c0;
    if (bsdiff_with_sorted(window_bytes, window, &run.sorted, bytes, chunk,
                           &inner, &inner_options) != 0) {
      return -1;
    }
    at = r.old_at;
  }
  return report(options, bsdiff_stage_scanning, newsize, newsize) ? 0 : -1;
}
