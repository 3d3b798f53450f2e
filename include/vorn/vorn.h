/* libvorn: makes and applies binary patches, the same bytes as the programs
 * vornmake and vornmend write and read.
 *
 * A patch is a 24-byte header (a 16-byte magic, then the new file's length
 * as a big-endian 64-bit integer) followed by one bzip2 stream of records.
 *
 * Conventions of every call:
 * - It returns VORN_OK (0) or one of the negative VORN_ERROR_* codes below;
 *   vorn_error_string() names a code. Nothing else leaves a call: no C++
 *   exception, no line on standard error, no signal handler, no exit.
 * - The last argument is a `const vorn_options*`; NULL means the defaults
 *   (vorn_options_init). Its `detail` buffer, when given, receives a
 *   sentence about the error; that buffer belongs to the caller, so threads
 *   that each pass their own share nothing.
 * - Every call may run on any number of threads at once with its own buffers
 *   and callbacks. The library keeps no state between calls: what a call
 *   allocates it frees before it returns, but for the buffer that
 *   vorn_make_buffer hands over.
 * - Sizes are in bytes. The memory figures below are for the call's own
 *   blocks; o is the old size, n the new size.
 */
#ifndef VORN_VORN_H_
#define VORN_VORN_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && __GNUC__ >= 4
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version ------------------------------------------------------------ */

#define VORN_VERSION_MAJOR 0
#define VORN_VERSION_MINOR 2
#define VORN_VERSION_PATCH 0
#define VORN_VERSION_NUMBER \
  (VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH)
#define VORN_VERSION_STRING "0.2.0"

/* The version of the library linked at run time, as VORN_VERSION_NUMBER and
 * VORN_VERSION_STRING are at build time. */
VORN_API unsigned vorn_version_number(void);
VORN_API const char* vorn_version_string(void);

/* The length of the patch header. */
#define VORN_HEADER_SIZE 24

/* ---- errors ------------------------------------------------------------- */

#define VORN_OK 0
/* The patch does not start with the magic: not a patch of this format. */
#define VORN_ERROR_BAD_MAGIC (-1)
/* The patch is cut short or damaged (header, bzip2 stream or records). */
#define VORN_ERROR_CORRUPT (-2)
/* An allocation failed (the options' allocator, the heap, or a new file
 * larger than the machine's memory and swap together). */
#define VORN_ERROR_NO_MEMORY (-3)
/* The caller's write callback returned non-zero. */
#define VORN_ERROR_WRITE (-4)
/* The caller's read callback returned a negative value. */
#define VORN_ERROR_READ (-5)
/* A file of a file helper could not be opened, read, written or replaced. */
#define VORN_ERROR_FILE (-6)
/* The output buffer's length is not the one the patch header gives. */
#define VORN_ERROR_LENGTH (-7)
/* A required pointer is NULL, or a size cannot be handled. */
#define VORN_ERROR_ARGUMENT (-8)
/* Anything else: a fault of the library. */
#define VORN_ERROR_INTERNAL (-9)
/* The patch header declares a new file longer than options->max_new_size
 * allows, or 2^63 bytes or more, which no file or buffer can be. */
#define VORN_ERROR_TOO_LARGE (-10)
/* The progress callback returned non-zero. */
#define VORN_ERROR_CANCELLED (-11)

/* A static sentence for `code`, e.g. "the patch is cut short or damaged";
 * "unknown error" for a value that is no code. Never NULL. */
VORN_API const char* vorn_error_string(int code);

/* ---- progress ----------------------------------------------------------- */

/* The stages of a call, in the order a call goes through those it has.
 * Making a patch: READING (the file calls: both input files, counted
 * together), SORTING (the old file's suffixes, counted in old bytes),
 * SCANNING (the new file against them, in new bytes), COMPRESSING (the
 * records the compressor still holds when the scan ends, in bytes of
 * records). Applying one: READING (the file calls: the old file), APPLYING
 * (the new file rebuilt, in new bytes; the patch is decoded meanwhile),
 * WRITING (the file calls: the new file written out). */
#define VORN_STAGE_READING 1
#define VORN_STAGE_SORTING 2
#define VORN_STAGE_SCANNING 3
#define VORN_STAGE_COMPRESSING 4
#define VORN_STAGE_APPLYING 5
#define VORN_STAGE_WRITING 6

/* The name of a stage in lower case ("reading", "sorting", "scanning",
 * "compressing", "applying", "writing"); "" for a value that is none. */
VORN_API const char* vorn_stage_string(int stage);

/* Told how far the call is: `done` of `total` bytes of `stage`. Within a
 * stage `done` never falls, and every stage the call goes through ends with
 * a report where done == total (unless the call fails or is cancelled
 * first). Called on the calling thread, whatever options->threads says,
 * and never after the call returns. Returning non-zero cancels the call:
 * it returns VORN_ERROR_CANCELLED as soon as it can and calls the callback
 * no more. A cancelled call leaves its output as a failed call does: a
 * file helper's replaced output as it was, with no temporary file left
 * behind; nothing more is written to an output written in place.
 *
 * How often: every stage starts with a report, and a report is passed on
 * at most every 10 ms within a stage. The scan reports every 4096
 * positions, and from within the builds of its filter and lcp index; the
 * parallel sort (old files of 4 MiB or more, on two threads or more)
 * reports from within its steps. Calls into other libraries cannot report:
 * libdivsufsort (the suffix sort of smaller old files, on one thread, of
 * runs and short periods) and each libbz2 call (a block compressed, the
 * compressor's close, a block decoded). Measured (longest time between two
 * reports, vorn_make_file and vorn_apply_file, bench/progress_bench, on the
 * 13 corpus pairs and two disk images, 15 processors): with all threads,
 * at most 61 ms within a stage (the sort 42 ms, the scan 32 ms, applying
 * 61 ms, its first block decoded), 87 ms from the scan's end to the
 * compressor's (ext4-96m, the last records waiting for the compressor's
 * threads), the compressor's close up to 125 ms (libbz2) and the sort of
 * git (3.7 MB, libdivsufsort) 106 ms; with one thread, at most 103 ms of
 * the library's work (one libbz2 block compressed or decoded within it)
 * and the sort up to 3.1 s (libdivsufsort; libmergedlo, 0.9 s mariadbd). */
typedef int (*vorn_progress_fn)(void* user, int stage, uint64_t done,
                                uint64_t total);

/* ---- options ------------------------------------------------------------ */

typedef struct vorn_options {
  /* How many threads the call may use, the calling thread included. 0 (the
   * default): as many as the process may run on (its CPU affinity mask).
   * 1: the calling thread only; every callback then runs on it too.
   * Making a patch uses them to sort and search and to compress. Applying
   * one decodes the patch's bzip2 blocks on that many threads of its own;
   * the calling thread, not counted there as it mostly waits for them,
   * reads the patch and applies the records meanwhile. Neither the patch
   * bytes nor the rebuilt file, nor any error, ever depends on it. */
  int threads;
  /* The allocator of the difference engine's large blocks (see vorn_make)
   * and of vorn_make_buffer's output, in the manner of bzlib's bzalloc and
   * bzfree: alloc returns a block of `size` bytes or NULL; free gives back
   * a block alloc returned. Both NULL (the default): malloc and free. Either
   * both or neither. They are called on the calling thread only. */
  void* (*alloc)(void* opaque, size_t size);
  void (*free)(void* opaque, void* block);
  void* opaque;
  /* NULL (the default), or a buffer of `detail_size` bytes that receives a
   * NUL-terminated sentence about the call's error (cut to fit), e.g.
   * "open old.bin: no such file or directory", or "" after success. */
  char* detail;
  size_t detail_size;

  /* The members above are those of the first version of this header;
   * later ones follow, each new member at the end (see "Growing" below). */

  /* The longest new file an apply call may rebuild, in bytes: a patch whose
   * header declares more fails with VORN_ERROR_TOO_LARGE before anything is
   * allocated or written. 0 (the default): no limit of the caller's. */
  uint64_t max_new_size;

  /* NULL (the default), or the callback told how far the call is (see
   * "progress" above), with `progress_user` as its first argument. Every
   * call but vorn_new_size reports. */
  vorn_progress_fn progress;
  void* progress_user;

  /* The memory a make call may take, in bytes, both files included. 0 (the
   * default): the machine's, the smallest of RLIMIT_AS and RLIMIT_DATA
   * (less the stacks of the call's threads and, under RLIMIT_AS, 64 MiB of
   * address space for each allocator arena they may make), the memory
   * limit of the process's control group, and MemTotal + SwapTotal. Where
   * the exact matching of vorn_make needs more (its memory, the files and
   * the compressor), the call matches within the budget instead: the new
   * file in chunks, each against the window of the old file that shares
   * the most with it. The patch is as valid, usually somewhat larger, and
   * depends on the budget; where not even the smallest window fits, the
   * call fails with VORN_ERROR_NO_MEMORY. Apply calls ignore it. */
  uint64_t memory_budget;
} vorn_options;

/* Growing: new members are only ever added at the end of vorn_options, and
 * vorn_options_init gives each a default that keeps the calls as they were.
 * The shared library marks its calls with the symbol version of the header
 * a program was built against, so a program built against an older header
 * (whose options end earlier) gets calls that read only the members it
 * knows. Start from vorn_options_init and set members by name. */

/* Sets every member to its default. */
VORN_API void vorn_options_init(vorn_options* options);

/* ---- making a patch ----------------------------------------------------- */

/* Receives the next `size` bytes of the patch (size >= 1). Returns 0 when it
 * took them all; any other value fails the call with VORN_ERROR_WRITE, and
 * the callback is not called again. Calls come in patch order, one at a
 * time, on the calling thread when options->threads is 1 and otherwise
 * possibly on a thread the call started (the compressor's). */
typedef int (*vorn_write_fn)(void* user, const void* data, size_t size);

/* Makes the patch that turns the old bytes into the new ones and hands it
 * to `write`. Either pointer may be NULL when its size is 0. The buffers
 * must stay unchanged until the call returns.
 *
 * Memory: through the options' allocator, the suffix array, 4 * (o + 1)
 * bytes while o < 2^31 and 5 * (o + 1) beyond (8 * (o + 1) from 2^39 on);
 * an output block of 256 KiB (n + 1 bytes where that is less), in which the
 * add bytes of each record are formed a block at a time; for inputs where the
 * searches grow costly, an lcp index of about 8.6 * o (only below 2^31); where
 * most of the new bytes match nothing, a filter of about 1 * o; a small ring of
 * search results when several threads search; from o = 4 MiB on, a table of the
 * searches' first probes (1 to 4 MiB) and one of where they start by their
 * first two bytes (2 MiB) and, while the suffix sort runs on two threads or
 * more (from 2^31 on, on any number), its working area (up to 0.43 * o, 0.47 *
 * o from 2^31 on, given back before the searches). Should the fast
 * suffix sort fail, up to 16 * (o + 1) and the output block in all. From the
 * heap: the working area of the suffix sort on the calling thread, where it
 * sorts there (about 256 KiB, 512 KiB for 64-bit entries), the bzip2 compressor
 * (about 5 MiB at its level 6), and, unless options->threads is 1, up to 4 MiB
 * of chunks queued for the compressor's thread, plus the threads' stacks.
 * These are the figures bsdiff_memory_need of the engine computes, from the
 * formulas its allocations use. Where they, the files and the compressor
 * pass options->memory_budget (or the machine's budget), the call matches
 * within the budget instead (see memory_budget). The lcp index and the
 * filter are not counted there: they, like the sort's working area, are
 * taken only within what the budget leaves beside the rest, and the patch
 * is the same without them. */
VORN_API int vorn_make(const void* old_data, size_t old_size,
                       const void* new_data, size_t new_size,
                       vorn_write_fn write, void* user,
                       const vorn_options* options);

/* As vorn_make, into a buffer the call allocates and grows (by doubling,
 * through the options' allocator): on success *patch points at
 * *patch_size bytes that the caller frees (with vorn_free, or the options'
 * free when it set an allocator). On failure *patch is NULL and
 * *patch_size 0. Besides vorn_make's memory, the buffer: at most twice the
 * patch's length, and the old block besides while it grows. */
VORN_API int vorn_make_buffer(const void* old_data, size_t old_size,
                              const void* new_data, size_t new_size,
                              void** patch, size_t* patch_size,
                              const vorn_options* options);

/* Frees a buffer that vorn_make_buffer allocated with malloc (no allocator
 * in its options), for callers that cannot reach the C library's free.
 * NULL does nothing. */
VORN_API void vorn_free(void* buffer);

/* ---- applying a patch --------------------------------------------------- */

/* Reads the new file's length from the first VORN_HEADER_SIZE bytes of a
 * patch into *new_size. Errors: VORN_ERROR_BAD_MAGIC, VORN_ERROR_CORRUPT
 * when fewer than VORN_HEADER_SIZE bytes are given. Allocates nothing. */
VORN_API int vorn_new_size(const void* patch, size_t patch_size,
                           uint64_t* new_size);

/* Rebuilds the new file into `new_data`, whose length `new_size` must be
 * the one in the patch header (VORN_ERROR_LENGTH otherwise, with nothing
 * written; VORN_ERROR_TOO_LARGE first when the header declares more than
 * options->max_new_size, or 2^63 bytes or more). On success new_data holds the
 * new file; after any other error its contents are unspecified. Data after the
 * patch's bzip2 stream is ignored.
 *
 * Memory: nothing in proportion to the files. With options->threads 1,
 * from the heap, the bzip2 decompressor (up to about 3.5 MiB, for a stream
 * of 900 KB blocks) and a 64 KiB input buffer. Otherwise about 56 MiB at
 * most, whatever the number of threads: the decoders at work (about 3.6 MiB
 * each for 900 KB blocks), the compressed bytes read ahead and the decoded
 * bytes not yet applied, plus the threads' stacks (256 KiB each); how many
 * decoders run at once is what fits. Short of memory or threads, the call
 * goes on with fewer decoders, down to the one-thread decoder; only when
 * that one's memory cannot be had does it fail, with VORN_ERROR_NO_MEMORY. */
VORN_API int vorn_apply(const void* old_data, size_t old_size,
                        const void* patch, size_t patch_size, void* new_data,
                        size_t new_size, const vorn_options* options);

/* Places up to `size` bytes of the patch at `buffer` (size >= 1) and returns
 * how many (1 to size), 0 at the end of the patch, or a negative value for
 * an error, which fails the call with VORN_ERROR_READ. Called on the
 * calling thread, in order. */
typedef int64_t (*vorn_read_fn)(void* user, void* buffer, size_t size);

/* As vorn_apply, with the patch read through `read` from its first byte
 * (the header included): a caller that has read the header already, to
 * learn the length, hands those 24 bytes over again first. `read` is only
 * ever called on the calling thread. With options->threads 1 the call reads
 * at most 64 KiB ahead of what the decompressor needs; otherwise it reads
 * ahead of the records, in 64 KiB calls, until as many bzip2 blocks wait
 * as there are decoding threads, within vorn_apply's memory (up to tens of
 * MiB of a large patch). It stops soon after the bzip2 stream's end. A
 * patch that ends early is VORN_ERROR_CORRUPT. Memory as vorn_apply. */
VORN_API int vorn_apply_read(const void* old_data, size_t old_size,
                             vorn_read_fn read, void* user, void* new_data,
                             size_t new_size, const vorn_options* options);

/* Places the `size` bytes of the old file from `offset` on at `buffer`
 * (size >= 1, offset + size within the old size given) and returns `size`;
 * any other value (a negative one for an error) fails the call with
 * VORN_ERROR_READ. Called on the calling thread, at any offsets. */
typedef int64_t (*vorn_read_at_fn)(void* user, uint64_t offset, void* buffer,
                                   size_t size);

/* Rebuilds the new file with neither file in the library's memory: the old
 * file (of `old_size` bytes) read through `read_old` where the records need
 * it, the patch read through `read_patch` from its first byte as
 * vorn_apply_read reads it, and the new file handed to `write_new` in order,
 * in pieces of at most 2 MiB, as it is rebuilt. The header's length is
 * checked as vorn_apply_read checks it (VORN_ERROR_TOO_LARGE) before any
 * other call; there is no buffer length to match. A failed call has handed
 * over what the records rebuilt before the failure, and nothing after it:
 * the caller drops or keeps it. A failed write_new ends the call at once
 * with VORN_ERROR_WRITE. `read_old` may be NULL when old_size is 0. All
 * callbacks run on the calling thread.
 * Memory: vorn_apply's, plus 4 MiB, whatever the files' sizes: 2 MiB of
 * new bytes gathered before each write and 2 MiB of old bytes, read in
 * blocks of 64 KiB kept in 32 slots (block k in slot k mod 32), so that
 * records moving back and forth within a few MiB read each block once. */
VORN_API int vorn_apply_stream(vorn_read_at_fn read_old, void* old_user,
                               uint64_t old_size, vorn_read_fn read_patch,
                               void* patch_user, vorn_write_fn write_new,
                               void* new_user, const vorn_options* options);

/* ---- files -------------------------------------------------------------- */

/* What `vornmake old new patch` does, but for its log lines: reads both
 * files whole and writes the patch to `patch_path`. When patch_path names
 * one of the inputs (by any path or link), the patch is written to a new
 * file beside it that replaces it only after success, with its mode and,
 * where the process may set them, its owner and group, so a failed call
 * leaves it as it was. Any other patch_path is created (mode 0666 less the
 * umask) or overwritten in place. Unlike the programs, the call installs
 * no signal handler: a process killed during such a call leaves the
 * temporary file (".NAME.vorn-XXXXXX" beside NAME) behind.
 * Memory: vorn_make's, plus both files. */
VORN_API int vorn_make_file(const char* old_path, const char* new_path,
                            const char* patch_path,
                            const vorn_options* options);

/* What `vornmend old new patch` does, but for its log lines: reads the old
 * file as the records need it, rebuilds the new one and writes it to
 * `new_path` in order as it goes (replaced as vorn_make_file replaces an
 * input when new_path names the old file or the patch; otherwise written in
 * place, even when the records fail part way, as the program does: the
 * full length, zeros where the records did not reach). A header that
 * declares more than options->max_new_size, or 2^63 bytes or more, fails
 * with VORN_ERROR_TOO_LARGE before anything is written to new_path; one
 * that declares more than a regular output can take (its file system's free
 * space, with what the file holds now, or largest file, or the process's
 * file size limit) fails with VORN_ERROR_NO_MEMORY, as early.
 * Memory: vorn_apply's, plus 4 MiB, whatever the files' sizes: 2 MiB of
 * new bytes gathered before each write and 2 MiB of the old file (read at
 * offsets in blocks of 64 KiB, as vorn_apply_stream reads). An old file
 * that cannot be
 * read at offsets (a pipe, a file of /proc) is read whole, and held. */
VORN_API int vorn_apply_file(const char* old_path, const char* new_path,
                             const char* patch_path,
                             const vorn_options* options);

/* ---- files, telling which file failed ----------------------------------- */

/* Which argument of a file helper names a file that failed. */
#define VORN_PATH_NONE 0
#define VORN_PATH_OLD 1
#define VORN_PATH_NEW 2
#define VORN_PATH_PATCH 3

/* What a failed file helper tells about the file that failed. After
 * VORN_ERROR_FILE: `path` is the VORN_PATH_* of the argument naming the file
 * that could not be opened, read, written or replaced, and `system_error`
 * the errno of the system call that failed (for example ENOENT), or 0 when
 * the failure was no system call's. After success or any other error both
 * are 0. */
typedef struct vorn_file_error {
  int path;
  int system_error;
} vorn_file_error;

/* Flag of the _ex file helpers: the output goes to a new file beside it
 * (".NAME.vorn-XXXXXX") that takes its place only after success, whether
 * or not it names an input and whether or not it exists; so a failed call
 * leaves the output path as it was, or naming nothing when it named
 * nothing. A new output gets mode 0666 less the umask, an existing one
 * keeps its mode, owner and group as above. An output that exists and is
 * no regular file (a device, a pipe) is written in place. The output's
 * folder must be writable. */
#define VORN_FILE_REPLACE 1u

/* vorn_make_file and vorn_apply_file, with `flags` (0 or VORN_FILE_REPLACE)
 * and, when `error` is not NULL, the failing file in *error. */
VORN_API int vorn_make_file_ex(const char* old_path, const char* new_path,
                               const char* patch_path, unsigned flags,
                               vorn_file_error* error,
                               const vorn_options* options);
VORN_API int vorn_apply_file_ex(const char* old_path, const char* new_path,
                                const char* patch_path, unsigned flags,
                                vorn_file_error* error,
                                const vorn_options* options);

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H_ */
