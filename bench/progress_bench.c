/* The longest stretches without a progress report: makes and applies the
 * patch of each pair of files with vorn_make_file and vorn_apply_file, and
 * prints, for each call, the longest time between two reports within each
 * stage and between the last report of a stage and the first of the next
 * (from the call's start to its first report, and from its last report to
 * its return, too), in ms.
 *   progress_bench THREADS DIR...   each DIR holding the files old and new
 * The patch and the rebuilt file go to $TMPDIR (/tmp). With TRACE set, every
 * report on standard error too: ms since the last, stage, done, total. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vorn/vorn.h>

#define STAGES 7 /* 0 for the call's start and end, then VORN_STAGE_* */

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

struct gaps {
  double last;      /* when the last report came (or the call started) */
  int stage;        /* of the last report, 0 before the first */
  double last_done; /* its done / total */
  double within[STAGES];
  double within_at[STAGES];       /* done / total where it ended */
  double between[STAGES][STAGES]; /* from the stage before to the next */
};

static int trace;

static int record(void* user, int stage, uint64_t done, uint64_t total) {
  struct gaps* g = user;
  const double t = now_ms();
  const double gap = t - g->last;
  if (trace) {
    fprintf(stderr, "%8.1f %-11s %llu %llu\n", gap, vorn_stage_string(stage),
            (unsigned long long)done, (unsigned long long)total);
  }
  if (stage == g->stage) {
    if (gap > g->within[stage]) {
      g->within[stage] = gap;
      g->within_at[stage] = total > 0 ? (double)done / (double)total : 1;
    }
  } else if (gap > g->between[g->stage][stage]) {
    g->between[g->stage][stage] = gap;
  }
  g->last = t;
  g->stage = stage;
  g->last_done = total > 0 ? (double)done / (double)total : 1;
  return 0;
}

static const char* name(int stage) {
  return stage == 0 ? "(call)" : vorn_stage_string(stage);
}

/* Runs one call and prints its line; 0, or 1 after a failure. */
static int measure(const char* pair, const char* what, int threads,
                   const char* old_path, const char* new_path,
                   const char* patch_path) {
  struct gaps g;
  memset(&g, 0, sizeof g);
  vorn_options options;
  vorn_options_init(&options);
  options.threads = threads;
  options.progress = record;
  options.progress_user = &g;
  const double start = now_ms();
  g.last = start;
  const int rc =
      what[0] == 'm'
          ? vorn_make_file(old_path, new_path, patch_path, &options)
          : vorn_apply_file(old_path, new_path, patch_path, &options);
  const double end = now_ms();
  if (rc != VORN_OK) {
    fprintf(stderr, "%s %s: %s\n", pair, what, vorn_error_string(rc));
    return 1;
  }
  g.between[g.stage][0] = end - g.last;
  printf("%-12s %-5s %2d %8.0f ", pair, what, threads, end - start);
  double longest = 0;
  for (int s = 1; s < STAGES; s++) {
    if (g.within[s] > 0) {
      printf(" %s %.0f@%.0f%%", name(s), g.within[s], 100 * g.within_at[s]);
    }
    if (g.within[s] > longest) longest = g.within[s];
  }
  for (int a = 0; a < STAGES; a++) {
    for (int b = 0; b < STAGES; b++) {
      if (g.between[a][b] >= 5) {
        printf(" %s>%s %.0f", name(a), name(b), g.between[a][b]);
      }
      if (g.between[a][b] > longest) longest = g.between[a][b];
    }
  }
  printf("  | longest %.0f\n", longest);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s THREADS DIR...\n", argv[0]);
    return 2;
  }
  const int threads = atoi(argv[1]);
  trace = getenv("TRACE") != NULL;
  const char* tmp = getenv("TMPDIR") != NULL ? getenv("TMPDIR") : "/tmp";
  char patch[4096], rebuilt[4096];
  snprintf(patch, sizeof patch, "%s/progress_bench.%d.patch", tmp, getpid());
  snprintf(rebuilt, sizeof rebuilt, "%s/progress_bench.%d.new", tmp, getpid());
  printf(
      "%-12s %-5s %2s %8s   longest gap ms@where within each stage; "
      "from a stage to the next\n",
      "pair", "call", "th", "call ms");
  int failed = 0;
  for (int i = 2; i < argc; i++) {
    const char* pair = strrchr(argv[i], '/') != NULL && strrchr(argv[i], '/')[1]
                           ? strrchr(argv[i], '/') + 1
                           : argv[i];
    char old_path[4096], new_path[4096];
    snprintf(old_path, sizeof old_path, "%s/old", argv[i]);
    snprintf(new_path, sizeof new_path, "%s/new", argv[i]);
    failed |= measure(pair, "make", threads, old_path, new_path, patch);
    failed |= measure(pair, "apply", threads, old_path, rebuilt, patch);
    fflush(stdout);
  }
  unlink(patch);
  unlink(rebuilt);
  return failed;
}
