/* A program that uses an installed libvorn: round-trips a patch between two
 * buffers and checks the errors of a bad one. With three arguments it also
 * writes the patch that turns the file OLD into NEW to PATCH.
 *   vorn_consumer [OLD NEW PATCH] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorn/vorn.h>

/* Always returns 1, so a caller can print the error and end main with a failing status in one
   statement. */
static int fail(const char* what, int code, const char* detail) {
  fprintf(stderr, "vorn_consumer: %s: %s (%s)\n", what, vorn_error_string(code),
          detail);
  return 1;
}

int main(int argc, char** argv) {
  /* Both texts are passed with sizeof, so their terminating NUL is part of the data that is
     patched and compared. */
  static const char old_text[] =
      "The old file: one two three four five six seven eight nine ten.";
  static const char new_text[] =
      "The new file: one two 3 four five six seven eight nine ten eleven.";
  char detail[256] = "";
  vorn_options options;
  void* patch = NULL;
  size_t patch_size = 0;
  uint64_t new_size = 0;
  char* rebuilt;
  int rc;

  /* The macro was fixed when this program was compiled; the function answers from the library it
     runs with. */
  if (vorn_version_number() != VORN_VERSION_NUMBER) {
    fprintf(stderr, "vorn_consumer: built with %s, runs with %s\n",
            VORN_VERSION_STRING, vorn_version_string());
    return 1;
  }
  /* Must come before the two assignments below, which replace what it sets. */
  vorn_options_init(&options);
  options.detail = detail;
  options.detail_size = sizeof detail;

  rc = vorn_make_buffer(old_text, sizeof old_text, new_text, sizeof new_text,
                        &patch, &patch_size, &options);
  if (rc != VORN_OK) return fail("make", rc, detail);
  rc = vorn_new_size(patch, patch_size, &new_size);
  if (rc != VORN_OK) return fail("new size", rc, "");
  rebuilt = malloc(new_size);
  if (rebuilt == NULL) return 1;
  rc = vorn_apply(old_text, sizeof old_text, patch, patch_size, rebuilt,
                  new_size, &options);
  if (rc != VORN_OK) return fail("apply", rc, detail);
  /* The size is tested first, so memcmp never reads past the end of new_text. */
  if (new_size != sizeof new_text || memcmp(rebuilt, new_text, new_size) != 0) {
    fprintf(stderr, "vorn_consumer: the rebuilt bytes differ\n");
    return 1;
  }
  /* 11 counts the characters without the NUL. Any result but VORN_ERROR_BAD_MAGIC fails here, even
     VORN_OK. */
  rc = vorn_apply(old_text, sizeof old_text, "not a patch", 11, rebuilt,
                  new_size, &options);
  if (rc != VORN_ERROR_BAD_MAGIC) return fail("a bad patch", rc, detail);
  free(rebuilt);
  vorn_free(patch);

  /* argc counts the program name too; with any other count this step is skipped and the run still
     succeeds. */
  if (argc == 4) {
    rc = vorn_make_file(argv[1], argv[2], argv[3], &options);
    if (rc != VORN_OK) return fail("make file", rc, detail);
  }
  printf("libvorn %s: %zu bytes rebuilt through a %zu-byte patch\n",
         vorn_version_string(), (size_t)new_size, patch_size);
  return 0;
}
