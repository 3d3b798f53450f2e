// The scan's rounds, for the runs of the scan in scan.cc and
// scan_segments.cc: where each record ends, and what it holds.
#ifndef BSDIFF_SCAN_LOOP_H_
#define BSDIFF_SCAN_LOOP_H_

#include <cassert>
#include <cstdint>

#include "bsdiff/extend.h"
#include "bsdiff/gram_filter.h"
#include "bsdiff/lookahead.h"
#include "bsdiff/record.h"
#include "bsdiff/run_parts.h"
#include "bsdiff/scan.h"
#include "bsdiff/search.h"
#include "bsdiff/stream.h"

// The positions between two reports of the scan's progress.
constexpr int64_t kScanReportEvery = 4096;

// The scan's reports from within the searches' long builds: where it stands.
struct scan_report {
  const struct bsdiff_request* req;
  const int64_t* scan;
};

inline int32_t report_scan(void* opaque) {
  const auto* r = static_cast<const struct scan_report*>(opaque);
  return report_progress(*r->req, bsdiff_stage_scanning, *r->scan,
                         r->req->newsize)
             ? 1
             : 0;
}

// Where the two extensions overlap, cuts them at the point that keeps the
// most agreeing bytes, counting each byte of the overlap for the side it
// agrees under.
inline void cut_overlap(const uint8_t* old, const uint8_t* new_bytes,
                        int64_t lastscan, int64_t lastpos, int64_t scan,
                        int64_t pos, int64_t* lenf, int64_t* lenb) {
  if (lastscan + *lenf <= scan - *lenb) return;
  const int64_t overlap = (lastscan + *lenf) - (scan - *lenb);
  int64_t s = 0, Ss = 0, lens = 0;
  for (int64_t i = 0; i < overlap; i++) {
    if (new_bytes[lastscan + *lenf - overlap + i] ==
        old[lastpos + *lenf - overlap + i]) {
      s++;
    }
    if (new_bytes[scan - *lenb + i] == old[pos - *lenb + i]) s--;
    if (s > Ss) {
      Ss = s;
      lens = i + 1;
    }
  }
  *lenf += lens - overlap;
  *lenb -= lens;
}

// Writes one record: the control triple, the `lenf` add bytes (new minus old
// from lastscan and lastpos on, made in `buffer`, `room` bytes at a time) and
// the `copylen` new bytes after them as they are. Returns 0, or -1 when a
// write failed; no write follows a failed one.
inline int32_t write_record(struct bsdiff_stream* stream, uint8_t* buffer,
                            int64_t room, const uint8_t* old,
                            const uint8_t* new_bytes, int64_t lastscan,
                            int64_t lastpos, int64_t lenf, int64_t copylen,
                            int64_t seek) {
  uint8_t buf[24];
  offtout(lenf, buf);
  offtout(copylen, buf + 8);
  offtout(seek, buf + 16);
  if (writedata(stream, buf, sizeof(buf)) != 0) return -1;

  const uint8_t* const na = new_bytes + lastscan;
  const uint8_t* const oa = old + lastpos;
  for (int64_t at = 0; at < lenf; at += room) {
    const int64_t n = lenf - at < room ? lenf - at : room;
    for (int64_t i = 0; i < n; i++) {
      buffer[i] = static_cast<uint8_t>(na[at + i] - oa[at + i]);
    }
    if (writedata(stream, buffer, n) != 0) return -1;
  }

  // The extra bytes go out as they stand in the new file.
  if (writedata(stream, new_bytes + lastscan + lenf, copylen) != 0) return -1;
  return 0;
}

// A record as the scan decides it: its alignment from lastscan and lastpos
// extended forwards by `lenf` bytes, `copylen` new bytes after them, and the
// old position moved by `seek`; the match that ends it was extended
// backwards by `lenb`.
struct scan_record {
  int64_t lenf, copylen, seek, lenb;
};

// Measures the record that starts at lastscan under lastpos and ends at
// scan, whose match is at pos (or at the end of the new file): its alignment
// extended forwards and the match backwards as far as they pay.
inline struct scan_record measure_record(const struct bsdiff_request& req,
                                         int64_t lastscan, int64_t lastpos,
                                         int64_t scan, int64_t pos) {
  const uint8_t* const old = req.old;
  const uint8_t* const new_bytes = req.new_bytes;
  int64_t lenf =
      extend_forward(old, req.oldsize, new_bytes, lastscan, lastpos, scan);
  int64_t lenb = scan < req.newsize
                     ? extend_backward(old, new_bytes, lastscan, scan, pos)
                     : 0;
  cut_overlap(old, new_bytes, lastscan, lastpos, scan, pos, &lenf, &lenb);
  const int64_t copylen = (scan - lenb) - (lastscan + lenf);
  const int64_t seek = (pos - lenb) - (lastpos + lenf);
  return {lenf, copylen, seek, lenb};
}

// Passing positions by. oldscore counts the bytes that agree under the
// alignment from scan up to scsc, less those from scsc up to scan when
// scsc is behind, so where it is 0 none agrees between the two. If none
// agrees from scan to scan + 8 either, a match shorter than 9 bytes changes
// nothing the scan does: counting its bytes adds nothing to oldscore, it
// neither equals oldscore (it is not empty) nor beats it by more than 8,
// and the byte at scan does not agree. Only where scsc ends up differs,
// and that only within bytes that do not agree, so every later count is
// the same. Such a position needs no search when the filter of old
// strings rules out a match of 9 bytes there.
//
// A position also needs no search, whatever has been counted, where the
// byte at it does not agree, the filter rules out a match of 9 bytes, and
// the search there would find the longest match (old_end_at,
// search_context.h). That match is then at most 8 bytes long, and it ends at
// or after the match of every position before it, since a match at p less its
// first k bytes is one at p + k: scsc would move to its end, oldscore would
// count the bytes that agree from scan up to there, and the match would
// neither equal oldscore (the byte at scan does not agree) nor beat it by
// more than 8. The next search moves scsc on past it where that search found
// the longest match too. Where it may not have, and its match ends before
// the one passed by could, the last position passed by is searched after
// all and its match counted: of those passed by, its match ends furthest.
// The last positions, whose search results the last record takes, always
// have a search.
//
// A clean_run holds the last stretch of new bytes found to agree nowhere
// under the alignment, so that each byte is looked at once.
struct clean_run {
  int64_t from = 0, to = 0;  // no byte in between agrees

  // Whether no byte from `at` up to `end` agrees under `offset`.
  template <typename Index>
  bool covers(const lookahead<Index>& la, int64_t at, int64_t end,
              int64_t offset) {
    if (at < from || at > to) from = to = at;
    while (to < end && !la.agrees(to, offset)) to++;
    return to >= end;
  }
};

// The match of the last position passed by, `passed`, ends by passed + 8.
// The one at scan ends by scan + len, unless this search did not find the
// longest match; where it may not have, and the match passed by could reach
// further than both this one and *scsc, it is searched after all and its
// bytes counted into *oldscore. Inlined, so that the scan's counters stay in
// registers.
template <typename Index>
[[gnu::always_inline]] inline void count_passed(
    const lookahead<Index>& la, const struct bsdiff_request& req,
    int64_t passed, int64_t scan, int64_t len, int64_t lastoffset,
    int64_t* oldscore, int64_t* scsc) {
  const int64_t most = passed + gram_filter_length - 1;
  if (*scsc < most && scan + len < most && la.old_end_at(scan, len)) {
    const int64_t reach = passed + la.search_alone(passed).len;
    if (*scsc < reach) {
      *oldscore += count_agreeing(req.old, req.oldsize, req.new_bytes, *scsc,
                                  reach, lastoffset);
      *scsc = reach;
    }
  }
}

// Where the zeros that end the new file start: newsize when it does not end
// in one, or when zero runs are not answered apart.
inline int64_t trailing_zeros_from(const struct bsdiff_request& req) {
  int64_t zeros_from = req.newsize;
  if (req.zero_runs) {
    while (zeros_from > 0 && req.new_bytes[zeros_from - 1] == 0) zeros_from--;
  }
  return zeros_from;
}

// Where the scan stands: the record it makes starts at lastscan and
// lastpos, under the alignment lastoffset. Either at the top of a round
// (`mid` false), which moves it on from `scan` after the `len` bytes of the
// match it stopped at; or within a round, about to look at position `scan`,
// with `len` and `pos` the last match's length and old position, oldscore
// the bytes counted up to scsc (see scan_on) and `passed` the last position
// passed by since the last search (-1: none).
struct scan_state {
  int64_t lastscan = 0, lastpos = 0;
  int64_t scan = 0, len = 0, pos = 0, lastoffset = 0;
  int64_t scsc = 0, oldscore = 0, passed = -1;
  bool mid = false;
};

// Measures the record that ends at scan with its match at pos, from where
// the record in *st starts, writes it and moves the start on. Returns 0, or
// -1 when the write failed.
inline int32_t write_closed(const struct bsdiff_request& req,
                            struct scan_state* st, int64_t scan, int64_t pos) {
  const struct scan_record rec =
      measure_record(req, st->lastscan, st->lastpos, scan, pos);
  if (write_record(req.stream, req.buffer, req.buffer_bytes, req.old,
                   req.new_bytes, st->lastscan, st->lastpos, rec.lenf,
                   rec.copylen, rec.seek) != 0) {
    return -1;
  }
  st->lastscan = scan - rec.lenb;
  st->lastpos = pos - rec.lenb;
  st->lastoffset = pos - scan;
  return 0;
}

// Within a round, what the scan does from position `scan` on, up to the
// record it closes next and beyond, depends on these and nothing else: not
// on where the record it makes started (which only sets what the records
// hold), nor on what the searches have built or kept (which only sets their
// speed). Two scans that come to the same checkpoint close the same records
// at the same positions from there on.
struct checkpoint {
  int64_t scan, len, pos, lastoffset, scsc, oldscore, passed;

  bool operator==(const checkpoint&) const = default;
};

// Within a round, a scan whose sink asks for checkpoints (Sink::kCheckpoints)
// gives one where the round starts after a record closed, where it starts,
// and at the first position it looks at past each multiple of sink.every (a
// power of two, at most this) from there: two scans that stand alike look at
// the same positions, so they give the same checkpoints from there on.
constexpr int64_t kCheckpointEvery = 4096;

// What every round of one run of the scan reads, worked out once.
struct scan_setup {
  bool passing;        // positions may be passed by (see clean_run)
  int64_t zeros_from;  // where the zeros that end the new file start
  bool zeros_to_end;   // and whether the scan runs through them at once
};

template <typename Index>
inline struct scan_setup make_scan_setup(const struct bsdiff_request& req,
                                         const lookahead<Index>& la) {
  struct scan_setup s;
  s.passing = req.grams_after != kNever;
  // The zeros that end the new file (free space, in an image). Every search
  // there finds slot 1 (search_zeros), over at most the zeros it starts
  // with. Once the alignment points past the old file, no new byte agrees
  // under it; then, with oldscore 0, no position behind scan left to count
  // (scsc not behind) and slot 1 starting with at most 8 zeros, no later
  // search closes the record, and the pass runs to the end of the new file
  // with the result of the search at its last byte.
  s.zeros_from = trailing_zeros_from(req);
  s.zeros_to_end = req.zero_runs && req.oldsize > 0 && la.slot1_zeros() <= 8 &&
                   s.zeros_from < req.newsize;
  return s;
}

// Runs the scan from *st on and hands each record it closes to
// sink.close(req, st, scan, pos), which measures it, writes or keeps it, and
// moves the record's start on in *st (lastscan, lastpos, lastoffset): it
// returns 0 to go on, 1 to stop there, -1 on failure. Where the sink asks
// for checkpoints, it hands each to sink.checkpoint(), which returns 0 to go
// on, 1 to stop there (*st then stands within the round), -1 on failure.
// Asks sink.report(scan) every kScanReportEvery positions from
// sink.first_report() on; true stops the run. Returns 0 when the new file
// has ended or the sink stopped the scan, *st then where it stands; -1 on
// failure or when stopped.
//
// Each round moves the scan on to the next position whose match either
// beats the record's alignment (lastoffset) by more than 8 bytes, which
// closes the record, or is the alignment itself all along, which the scan
// then steps over.
template <typename Index, typename Sink>
int32_t scan_on(const struct bsdiff_request& req,
                const struct scan_setup& setup, lookahead<Index>& la,
                const Index* I, struct scan_state* st, Sink& sink) {
  const uint8_t* const old = req.old;
  const int64_t oldsize = req.oldsize;
  const uint8_t* const new_bytes = req.new_bytes;
  const int64_t newsize = req.newsize;
  const bool passing = setup.passing;
  const int64_t zeros_from = setup.zeros_from;
  const bool zeros_to_end = setup.zeros_to_end;

  int64_t scan = st->scan, len = st->len, pos = st->pos;
  int64_t lastoffset = st->lastoffset;
  int64_t oldscore = st->oldscore, scsc = st->scsc;
  int64_t passed = st->passed;  // the last position passed by since the last
                                // search
  bool mid = st->mid;
  bool closed = false;  // the round starts after a record closed
  // Where the next checkpoint is due: the first position the scan looks at
  // past the last one, or past the next multiple of sink.every from there.
  int64_t next_checkpoint = scan;
  // Passing positions by: see clean_run.
  struct clean_run clean;
  int64_t report_at = sink.first_report(scan);
  while (mid || scan < newsize) {
    if (!mid) {
      oldscore = 0;
      scan += len;
      scsc = scan;
    }
    mid = false;
    clean.from = clean.to = scan;
    for (; scan < newsize; scan++) {
      if constexpr (Sink::kCheckpoints) {
        if (closed || scan >= next_checkpoint) {
          closed = false;
          next_checkpoint = (scan | (sink.every - 1)) + 1;
          const int32_t r = sink.checkpoint(
              {scan, len, pos, lastoffset, scsc, oldscore, passed});
          if (r != 0) {
            st->scan = scan;
            st->len = len;
            st->pos = pos;
            st->scsc = scsc;
            st->oldscore = oldscore;
            st->passed = passed;
            st->mid = true;
            return r < 0 ? -1 : 0;
          }
        }
      }
      if (scan >= report_at) {
        if (sink.report(scan)) return -1;
        report_at = scan + kScanReportEvery;
      }
      if (zeros_to_end && oldscore == 0 && scsc >= scan && scan >= zeros_from &&
          scan + lastoffset >= oldsize) {
        len = la.slot1_zeros() < 1 ? la.slot1_zeros() : 1;
        pos = I[1];
        scan = newsize;
        break;
      }
      bool aside = false, quiet = false;
      if (passing && scan + gram_filter_length <= newsize) {
        aside = !la.agrees(scan, lastoffset);
        quiet = aside && oldscore == 0 &&
                clean.covers(la, scan, scan + gram_filter_length, lastoffset);
      }
      if (aside) {
        const struct gram_filter* g = la.grams_built();
        if (g != nullptr) {
          if (scan + kPrefetchAhead + gram_filter_length <= newsize) {
            gram_filter_prefetch(
                g, gram_filter_hash(new_bytes + scan + kPrefetchAhead));
          }
          if (la.passes(g, scan, lastoffset, quiet)) {
            la.pass(scan);
            if (!quiet) passed = scan;
            continue;
          }
        }
      }
      const struct found& f = la.find(scan, lastoffset);
      len = f.len;
      pos = f.pos;
      // A search that compared nothing (search_zeros), or an answer of the
      // memo, cost nothing to spare.
      if (aside && len < gram_filter_length && f.compared > 0 &&
          !f.remembered) {
        la.count_short(quiet);
      }
      if (passed >= 0) {
        count_passed(la, req, passed, scan, len, lastoffset, &oldscore, &scsc);
        passed = -1;
      }
      if (scsc < scan + len) {
        assert(scsc + lastoffset >= 0);
        oldscore += count_agreeing(old, oldsize, new_bytes, scsc, scan + len,
                                   lastoffset);
        scsc = scan + len;
      }
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize &&
          old[scan + lastoffset] == new_bytes[scan]) {
        oldscore--;
      }
    }

    if (len == oldscore && scan != newsize) continue;

    // The match beats the alignment, or the new file has ended.
    st->scan = scan;
    st->len = len;
    st->pos = pos;
    st->mid = false;
    const int32_t r = sink.close(req, st, scan, pos);
    if (r < 0) return -1;
    lastoffset = st->lastoffset;
    if (r > 0) return 0;
    closed = true;
  }
  st->scan = scan;
  st->len = len;
  st->pos = pos;
  st->mid = false;
  return 0;
}

#endif  // BSDIFF_SCAN_LOOP_H_
