/* vorn._vorn's apply_stream: libvorn's streaming apply on Python file
 * objects. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>
#include <vorn/vorn.h>

#include "_vorn.h"

/* ---- streams ------------------------------------------------------------
 * apply_stream's callbacks, on the calling thread as libvorn promises: each
 * takes the GIL back from the call's reporter, calls the file object, and
 * gives it up again. The first exception a file object raises fails the
 * call (libvorn sees a failed callback) and is what the call raises. Bytes
 * cross in objects of their own (a bytearray to read into, bytes to write),
 * never as views of libvorn's buffers that Python code could keep. */

typedef struct {
  reporter* reports;
  PyObject* old_file;
  PyObject* patch_file;
  PyObject* new_file;
  uint64_t old_at;    /* where old_file stands, UINT64_MAX when unknown */
  PyObject* exc_type; /* what a file object raised, or NULL */
  PyObject* exc_value;
  PyObject* exc_traceback;
} stream_files;

static void stream_enter(stream_files* s) {
  PyEval_RestoreThread(s->reports->state);
}

/* Keeps the exception set (the first one only) and gives up the GIL. */
static void stream_leave(stream_files* s) {
  if (PyErr_Occurred()) {
    if (s->exc_type == NULL) {
      PyErr_Fetch(&s->exc_type, &s->exc_value, &s->exc_traceback);
    } else {
      PyErr_Clear();
    }
  }
  s->reports->state = PyEval_SaveThread();
}

static int64_t stream_read_old(void* user, uint64_t offset, void* buffer,
                               size_t size) {
  stream_files* s = user;
  stream_enter(s);
  size_t got = 0;
  int failed = s->exc_type != NULL;
  if (!failed && s->old_at != offset) {
    PyObject* r = PyObject_CallMethod(s->old_file, "seek", "K",
                                      (unsigned long long)offset);
    failed = r == NULL;
    Py_XDECREF(r);
  }
  while (!failed && got < size) {
    PyObject* chunk =
        PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(size - got));
    PyObject* r = chunk == NULL ? NULL
                                : PyObject_CallMethod(s->old_file, "readinto",
                                                      "O", chunk);
    Py_ssize_t n = r == NULL || r == Py_None ? 0 : PyLong_AsSsize_t(r);
    if (r == NULL || (n == -1 && PyErr_Occurred())) {
      failed = 1;
    } else if (n < 0 || (size_t)n > size - got) {
      PyErr_SetString(PyExc_ValueError,
                      "the old file's readinto() returned a wrong count");
      failed = 1;
    } else if (n > 0) {
      memcpy((char*)buffer + got, PyByteArray_AS_STRING(chunk), (size_t)n);
      got += (size_t)n;
    }
    Py_XDECREF(r);
    Py_XDECREF(chunk);
    if (n == 0) break; /* the end of the file, or no bytes for now */
  }
  s->old_at = failed ? UINT64_MAX : offset + got;
  stream_leave(s);
  return failed ? -1 : (int64_t)got;
}

static int64_t stream_read_patch(void* user, void* buffer, size_t size) {
  stream_files* s = user;
  stream_enter(s);
  int64_t got = -1;
  PyObject* r =
      s->exc_type != NULL
          ? NULL
          : PyObject_CallMethod(s->patch_file, "read", "n", (Py_ssize_t)size);
  Py_buffer view;
  if (r != NULL && PyObject_GetBuffer(r, &view, PyBUF_SIMPLE) == 0) {
    if ((size_t)view.len > size) {
      PyErr_SetString(PyExc_ValueError,
                      "the patch's read() returned more than asked");
    } else {
      memcpy(buffer, view.buf, (size_t)view.len);
      got = view.len;
    }
    PyBuffer_Release(&view);
  }
  Py_XDECREF(r);
  stream_leave(s);
  return got;
}

static int stream_write_new(void* user, const void* data, size_t size) {
  stream_files* s = user;
  stream_enter(s);
  int failed = s->exc_type != NULL;
  size_t done = 0;
  /* A raw file may write part: the rest goes in the next call. */
  while (!failed && done < size) {
    PyObject* bytes = PyBytes_FromStringAndSize((const char*)data + done,
                                                (Py_ssize_t)(size - done));
    PyObject* r = bytes == NULL
                      ? NULL
                      : PyObject_CallMethod(s->new_file, "write", "O", bytes);
    Py_XDECREF(bytes);
    if (r == NULL) {
      failed = 1;
      break;
    }
    Py_ssize_t n =
        r == Py_None ? (Py_ssize_t)(size - done) : PyLong_AsSsize_t(r);
    Py_DECREF(r);
    if (n == -1 && PyErr_Occurred()) {
      failed = 1;
    } else if (n <= 0 || (size_t)n > size - done) {
      PyErr_SetString(PyExc_OSError,
                      "the new file's write() wrote no bytes or too many");
      failed = 1;
    } else {
      done += (size_t)n;
    }
  }
  stream_leave(s);
  return failed;
}

const char apply_stream_doc[] = PyDoc_STR(
    "apply_stream(old_file, patch_file, new_file, *, threads=0, "
    "max_size=None, progress=None)\n"
    "--\n"
    "\n"
    "Rebuild the new file from old_file and patch_file into new_file,\n"
    "with neither file held in memory.\n"
    "\n"
    "old_file is a seekable binary file object: the call learns its length\n"
    "with seek(0, 2) and reads it with seek() and readinto(), in blocks of\n"
    "64 KiB where the records need them (a short readinto() is called\n"
    "again). patch_file is read from where it stands with read(n), until\n"
    "the end of the patch's bzip2 stream. new_file gets the new bytes in\n"
    "order through write(), in pieces of at most 2 MiB (a write() that\n"
    "returns a count smaller than the piece is called again with the rest;\n"
    "None counts as the whole piece). All of them are called on the\n"
    "calling thread, the GIL taken; memory stays that of apply() without\n"
    "the files: a few MiB, and up to 56 MiB with threads. threads,\n"
    "max_size and progress are as for apply(). After a failure new_file\n"
    "holds what was rebuilt before it; a header that declares more than\n"
    "max_size fails before any write. Returns None.\n"
    "\n"
    "Raises what a file object's method raised (io.UnsupportedOperation for\n"
    "an old file that cannot seek, OSError, ...), vorn.BadMagicError,\n"
    "vorn.CorruptPatchError and vorn.TooLargeError as apply() does,\n"
    "vorn.Error for an old file shorter than the records need, and\n"
    "MemoryError.");

PyObject* apply_stream(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old_file", "patch_file", "new_file", "threads",
                             "max_size", "progress",   NULL};
  stream_files s = {NULL, NULL, NULL, NULL, UINT64_MAX, NULL, NULL, NULL};
  int threads = 0;
  uint64_t max_size = 0;
  PyObject* callable = NULL;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$iO&O&:apply_stream",
                                   keywords, &s.old_file, &s.patch_file,
                                   &s.new_file, &threads, convert_max_size,
                                   &max_size, convert_progress, &callable) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  PyObject* end = PyObject_CallMethod(s.old_file, "seek", "ii", 0, 2);
  if (end == NULL) return NULL;
  const unsigned long long old_size = PyLong_AsUnsignedLongLong(end);
  Py_DECREF(end);
  if (old_size == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
  s.old_at = old_size;

  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, threads, detail);
  options.max_new_size = max_size;
  reporter reports;
  start_reports(&reports, callable, &options);
  s.reports = &reports;
  release_gil(&reports);
  int rc = vorn_apply_stream(stream_read_old, &s, old_size, stream_read_patch,
                             &s, stream_write_new, &s, &options);
  const int stopped = take_gil(&reports) < 0;
  if (s.exc_type != NULL) {
    /* A file object's exception comes first: the call failed for it. */
    if (stopped) PyErr_Clear();
    PyErr_Restore(s.exc_type, s.exc_value, s.exc_traceback);
    return NULL;
  }
  if (stopped) return NULL;
  if (rc != VORN_OK) return raise_error(rc, detail, NULL, NULL);
  Py_RETURN_NONE;
}
