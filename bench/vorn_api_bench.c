/* Times one libvorn call on files held in memory, as bench/python_bench.py
 * times the same call from Python: the seconds of the call alone, on
 * standard output.
 *   vorn_api_bench make OLD NEW THREADS     vorn_make_buffer
 *   vorn_api_bench apply OLD PATCH THREADS  vorn_new_size, vorn_apply
 *   vorn_api_bench parallel N OLD PATCH     N threads each apply the patch
 *                                           twice (threads=1): the seconds
 *                                           of them all */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vorn/vorn.h>

/* Gets the size by seeking to the end, then reads the whole file into one block that the caller
   owns. On failure it reports the path and returns NULL, leaving *size unset. */
static void* slurp(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return perror(path), NULL;
  long n = ftell(f);
  rewind(f);
  /* An empty file still gets one byte, since malloc(0) may return NULL, which callers take for a
     failure. */
  void* data = malloc(n > 0 ? (size_t)n : 1);
  if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
    return perror(path), NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return data;
}

/* The monotonic clock has an arbitrary start, so only the difference of two readings means
   anything; setting the wall clock doesn't disturb it. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One instance is shared by all the threads of a parallel run, which only read it. */
struct inputs {
  const void* old_data;
  size_t old_size;
  const void* patch;
  size_t patch_size;
};

/* Applies the patch twice on the calling thread; NULL or "failed". */
static void* apply_twice(void* arg) {
  const struct inputs* in = arg;
  vorn_options options;
  vorn_options_init(&options);
  options.threads = 1;
  for (int round = 0; round < 2; round++) {
    uint64_t new_size;
    if (vorn_new_size(in->patch, in->patch_size, &new_size) != VORN_OK) {
      return "failed";
    }
    void* new_data = malloc(new_size);
    int rc = vorn_apply(in->old_data, in->old_size, in->patch, in->patch_size,
                        new_data, new_size, &options);
    free(new_data);
    if (rc != VORN_OK) return "failed";
  }
  return NULL;
}

static int parallel(int n, struct inputs* in) {
  pthread_t threads[64];
  /* The upper bound is the length of the array above. An N that atoi can't parse arrives as 0 and
     is turned away here too. */
  if (n < 1 || n > 64) return 2;
  /* Starting the threads falls within the measured time, as do each round's size lookup and
     allocation. */
  double start = now();
  for (int i = 0; i < n; i++) {
    pthread_create(&threads[i], NULL, apply_twice, in);
  }
  int failed = 0;
  /* Every thread is joined even after one has failed, because they all read `in`, which lives in
     main's frame. */
  for (int i = 0; i < n; i++) {
    void* result;
    pthread_join(threads[i], &result);
    failed |= result != NULL;
  }
  if (failed) return fprintf(stderr, "vorn_api_bench: apply failed\n"), 1;
  /* This is elapsed time for the whole group, not per apply: with N = 4 it covers 8 applies. */
  printf("%.4f\n", now() - start);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "parallel") == 0) {
    struct inputs in;
    in.old_data = slurp(argv[3], &in.old_size);
    in.patch = slurp(argv[4], &in.patch_size);
    if (in.old_data == NULL || in.patch == NULL) return 1;
    return parallel(atoi(argv[2]), &in);
  }
  if (argc != 5 ||
      (strcmp(argv[1], "make") != 0 && strcmp(argv[1], "apply") != 0)) {
    fprintf(stderr,
            "usage: vorn_api_bench make|apply OLD NEW|PATCH THREADS\n"
            "       vorn_api_bench parallel N OLD PATCH\n");
    return 2;
  }
  /* The second file is NEW for make and PATCH for apply. */
  size_t old_size, other_size;
  void* old_data = slurp(argv[2], &old_size);
  void* other = slurp(argv[3], &other_size);
  if (old_data == NULL || other == NULL) return 1;
  vorn_options options;
  vorn_options_init(&options);
  options.threads = atoi(argv[4]);
  int rc;
  /* Both files are already in memory here, so reading them isn't timed. */
  double start = now();
  /* The usage check has left only "make" and "apply", so the first letter decides. */
  if (argv[1][0] == 'm') {
    void* patch;
    size_t patch_size;
    rc = vorn_make_buffer(old_data, old_size, other, other_size, &patch,
                          &patch_size, &options);
    if (rc == VORN_OK) vorn_free(patch);
  } else {
    uint64_t new_size;
    rc = vorn_new_size(other, other_size, &new_size);
    void* new_data = rc == VORN_OK ? malloc(new_size) : NULL;
    if (rc == VORN_OK) {
      rc = vorn_apply(old_data, old_size, other, other_size, new_data, new_size,
                      &options);
    }
    /* After a failed size lookup this is NULL, which free ignores. */
    free(new_data);
  }
  double seconds = now() - start;
  if (rc != VORN_OK) {
    fprintf(stderr, "vorn_api_bench: %s\n", vorn_error_string(rc));
    return 1;
  }
  printf("%.4f\n", seconds);
  return 0;
}
