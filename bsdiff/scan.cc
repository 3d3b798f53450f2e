// The scan and the writing of its records.
#include "bsdiff/scan.h"

#include <cstdint>

#include "bsdiff/lookahead.h"
#include "bsdiff/run_parts.h"
#include "bsdiff/scan_loop.h"
#include "bsdiff/scan_segments.h"
#include "bsdiff/stream.h"

namespace {

// Writes each record as the scan closes it, and reports where the scan is.
struct write_sink {
  static constexpr bool kCheckpoints = false;
  const struct bsdiff_request& req;
  int64_t* reported;  // where the scan was when it last reported

  int32_t checkpoint(const struct checkpoint&) const { return 0; }
  int64_t first_report(int64_t scan) const {
    return req.progress != nullptr ? scan + kScanReportEvery : INT64_MAX;
  }
  bool report(int64_t scan) const {
    *reported = scan;
    return report_progress(req, bsdiff_stage_scanning, scan, req.newsize);
  }
  int32_t close(const struct bsdiff_request& r, struct scan_state* st,
                int64_t scan, int64_t pos) const {
    return write_closed(r, st, scan, pos);
  }
};

}  // namespace

// The one scan, from the start of the new file to its end.
template <typename Index>
int32_t scan_through(const struct bsdiff_request& req, const Index* I) {
  lookahead<Index> la;
  la.start(I, req.old, req.oldsize, req.new_bytes, req.newsize, req.stream,
           req.threads, req.threads_asked, req.index_ratio, req.grams_after,
           req.grams_after_alone, req.zero_runs);
  struct scan_state st;
  int64_t reported = 0;
  struct scan_report where = {&req, &reported};
  const struct build_report builds = {report_scan, &where};
  if (req.progress != nullptr) la.report_builds(&builds);
  const struct scan_setup setup = make_scan_setup(req, la);
  if (report_progress(req, bsdiff_stage_scanning, 0, req.newsize)) return -1;
  struct write_sink sink = {req, &reported};
  if (scan_on(req, setup, la, I, &st, sink) != 0) return -1;
  if (report_progress(req, bsdiff_stage_scanning, req.newsize, req.newsize)) {
    return -1;
  }
  return 0;
}

template <typename Index>
int32_t write_records(const struct bsdiff_request& req, const Index* I) {
  if (!scan_in_segments(req)) return scan_through(req, I);
  const int32_t r = write_records_in_segments(req, I);
  if (r <= 0) return r;
  // No room for the segments: one scan, alone, so that it takes no more
  // than they would have.
  struct bsdiff_request alone = req;
  alone.threads = 1;
  return scan_through(alone, I);
}

template int32_t write_records(const struct bsdiff_request&, const int32_t*);
template int32_t write_records(const struct bsdiff_request&, const int64_t*);
template int32_t write_records(const struct bsdiff_request&, const index40*);
