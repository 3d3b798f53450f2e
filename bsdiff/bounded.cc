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

uint64_t table_slot(uint64_t hash, uint64_t mask) {
  return (hash * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

// The layout's figures for one window size.
bool layout_fits(int64_t newsize, const struct bsdiff_options* options,
                 uint64_t budget, int64_t window,
                 struct bounded_layout* layout) {
  const int64_t chunk =
      std::min<int64_t>(newsize, std::max<int64_t>(window / 2, 1));
  struct bsdiff_need need;
  bsdiff_memory_need(window, chunk, options, &need);
  const uint64_t hits =
      4 * (static_cast<uint64_t>(chunk) >> layout->anchor_shift) + 64;
  const uint64_t peak =
      need.peak + layout->table_entries * sizeof(anchor) + hits * sizeof(hit);
  if (peak > budget) return false;
  layout->window = window;
  layout->chunk = chunk;
  layout->hits = hits;
  layout->peak = peak;
  return true;
}

// Relays the records of one exact run to the caller's stream, following
// the old position they leave behind.
struct relay {
  struct bsdiff_stream* out;
  int64_t pos;      // old position after the records so far, in the window
  int64_t pending;  // add and copy bytes still to come of the record
  uint8_t control[24];
  int filled;  // bytes of control so far
};

int64_t record_integer(const uint8_t* b) {
  uint64_t y = 0;
  for (int i = 7; i >= 0; i--) y = (y << 8) | b[i];
  const int64_t magnitude = static_cast<int64_t>(y & ~(uint64_t{1} << 63));
  return (y >> 63) != 0 ? -magnitude : magnitude;
}

int32_t relay_write(struct bsdiff_stream* stream, const void* buffer,
                    int32_t size) {
  auto* r = static_cast<struct relay*>(stream->opaque);
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t left = size;
  while (left > 0) {
    if (r->pending > 0) {
      const int32_t n =
          static_cast<int32_t>(std::min<int64_t>(r->pending, left));
      r->pending -= n;
      p += n;
      left -= n;
      continue;
    }
    const int32_t n = std::min<int32_t>(24 - r->filled, left);
    std::copy(p, p + n, r->control + r->filled);
    r->filled += n;
    p += n;
    left -= n;
    if (r->filled == 24) {
      r->filled = 0;
      const int64_t add = record_integer(r->control);
      r->pending = add + record_integer(r->control + 8);
      r->pos += add + record_integer(r->control + 16);
    }
  }
  return r->out->write(r->out, buffer, size);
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
  layout.window = std::clamp<int64_t>(layout.window, 0, oldsize);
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
  std::fill(table, table + layout.table_entries, anchor{0, 0});
  // The first anchor of each hash stands for it; the table stays at most
  // half full.
  uint64_t stored = 0;
  for_each_anchor(
      old, oldsize, layout.anchor_shift, [&](int64_t pos, uint64_t hash) {
        if (2 * stored >= layout.table_entries) return;
        for (uint64_t s = table_slot(hash, mask);; s = (s + 1) & mask) {
          if (table[s].hash == hash) return;
          if (table[s].hash == 0) {
            table[s] = anchor{hash, pos};
            stored++;
            return;
          }
        }
      });

  int32_t result = 0;
  if (!report(options, bsdiff_stage_sorting, oldsize, oldsize) ||
      !report(options, bsdiff_stage_scanning, 0, newsize)) {
    result = -1;
  }

  struct relay r = {stream, 0, 0, {}, 0};
  struct bsdiff_stream inner = {&r, relay_malloc, relay_free, relay_write};
  struct progress_relay progress = {options, 0, newsize};
  struct bsdiff_options inner_options = *options;
  if (options->progress != nullptr) {
    inner_options.progress = relay_progress;
    inner_options.progress_opaque = &progress;
  }
  int64_t at = 0;  // the old position the records so far leave behind
  for (int64_t c0 = 0; c0 < newsize && result == 0; c0 += layout.chunk) {
    const int64_t chunk = std::min(layout.chunk, newsize - c0);
    uint64_t count = 0;
    for_each_anchor(new_bytes + c0, chunk, layout.anchor_shift,
                    [&](int64_t pos, uint64_t hash) {
                      if (count >= layout.hits) return;
                      for (uint64_t s = table_slot(hash, mask);
                           table[s].hash != 0; s = (s + 1) & mask) {
                        if (table[s].hash == hash) {
                          hits[count++] = hit{table[s].pos, pos};
                          return;
                        }
                      }
                    });
    // The window that holds the most of the chunk's anchors, centred on
    // them; without any, the place in proportion to the chunk's.
    const int64_t window = layout.window;
    int64_t start = 0;
    if (count > 0) {
      std::sort(hits, hits + count, [](const hit& a, const hit& b) {
        return a.old_pos < b.old_pos;
      });
      uint64_t best = 0, best_from = 0, best_to = 0, from = 0;
      for (uint64_t to = 0; to < count; to++) {
        while (hits[to].old_pos - hits[from].old_pos >= window) from++;
        if (to - from + 1 > best) {
          best = to - from + 1;
          best_from = from;
          best_to = to;
        }
      }
      const int64_t lo = hits[best_from].old_pos;
      const int64_t hi = hits[best_to].old_pos;
      start = lo - (window - (hi - lo)) / 2;
    } else {
      start = static_cast<int64_t>(static_cast<unsigned __int128>(c0) *
                                   oldsize / (newsize > 0 ? newsize : 1)) -
              window / 2;
    }
    start = std::clamp<int64_t>(start, 0, oldsize - window);
    if (start != at) {
      uint8_t control[24];
      offtout(0, control);
      offtout(0, control + 8);
      offtout(start - at, control + 16);
      if (writedata(stream, control, sizeof control) != 0) {
        result = -1;
        break;
      }
    }
    r.pos = 0;
    progress.chunk_start = c0;
    result = bsdiff_with_options(old + start, window, new_bytes + c0, chunk,
                                 &inner, &inner_options);
    at = start + r.pos;
  }
  stream->free(stream, hits);
  stream->free(stream, table);
  if (result == 0 &&
      !report(options, bsdiff_stage_scanning, newsize, newsize)) {
    result = -1;
  }
  return result;
}
