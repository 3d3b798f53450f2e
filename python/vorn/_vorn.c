/* vorn._vorn: libvorn's calls for Python, on any object with the buffer
 * protocol and on paths, with the GIL released while libvorn works. The
 * package vorn re-exports everything here. */
#define PY_SSIZE_T_CLEAN
#include "_vorn.h"

#include <Python.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <vorn/vorn.h>

/* mmap.mmap, whose read-only maps are read in place. */
static PyObject* mmap_type;

/* The package's exception class `name` (vorn.Error and its subclasses are
 * the package's own Python classes), or NULL with an exception set. */
static PyObject* error_class(const char* name) {
  PyObject* package = PyImport_ImportModule("vorn");
  if (package == NULL) return NULL;
  PyObject* type = PyObject_GetAttrString(package, name);
  Py_DECREF(package);
  return type;
}

/* Raises the package's exception of `code` with the sentence `text`.
 * Returns NULL. */
static PyObject* raise_vorn_error(int code, const char* text) {
  const char* name = code == VORN_ERROR_BAD_MAGIC   ? "BadMagicError"
                     : code == VORN_ERROR_CORRUPT   ? "CorruptPatchError"
                     : code == VORN_ERROR_TOO_LARGE ? "TooLargeError"
                                                    : "Error";
  PyObject* type = error_class(name);
  if (type == NULL) return NULL;
  PyObject* exc =
      PyObject_CallFunction(type, "O&i", PyUnicode_DecodeFSDefault, text, code);
  if (exc != NULL) {
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
  }
  Py_DECREF(type);
  return NULL;
}

/* Raises the exception for libvorn's `code`, with its `detail` sentence,
 * `paths` the call's three path objects (or NULL) for an OSError. Returns
 * NULL. */
PyObject* raise_error(int code, const char* detail,
                      const vorn_file_error* file_error,
                      PyObject* const* paths) {
  if (code == VORN_ERROR_NO_MEMORY) {
    PyErr_SetString(PyExc_MemoryError,
                    detail[0] != '\0' ? detail : vorn_error_string(code));
    return NULL;
  }
  if (code == VORN_ERROR_FILE && file_error != NULL &&
      file_error->system_error != 0 && file_error->path >= VORN_PATH_OLD &&
      file_error->path <= VORN_PATH_PATCH) {
    errno = file_error->system_error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                         paths[file_error->path - 1]);
    return NULL;
  }
  return raise_vorn_error(code,
                          detail[0] != '\0' ? detail : vorn_error_string(code));
}

int check_threads(int threads) {
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be 0 or more");
    return -1;
  }
  return 0;
}

/* Converts max_size= (None or an int of 1 or more) into libvorn's cap, 0
 * for none. For PyArg_Parse's O&. */
int convert_max_size(PyObject* obj, void* out) {
  uint64_t* cap = out;
  *cap = 0;
  if (obj == Py_None) return 1;
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "max_size must be None or an int, not %.100s",
                 Py_TYPE(obj)->tp_name);
    return 0;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (value == -1 && PyErr_Occurred()) return 0;
  if (overflow < 0 || (overflow == 0 && value < 1)) {
    PyErr_SetString(PyExc_ValueError, "max_size must be None or 1 or more");
    return 0;
  }
  /* Past 2^63 no patch is refused by the cap: the largest is as good. */
  *cap = overflow > 0 ? UINT64_MAX : (uint64_t)value;
  return 1;
}

void init_options(vorn_options* options, int threads, char* detail) {
  vorn_options_init(options);
  options->threads = threads;
  options->detail = detail;
  options->detail_size = DETAIL_SIZE;
  detail[0] = '\0';
}

/* ---- reports ------------------------------------------------------------
 * Every call hands libvorn a progress callback, with or without progress=,
 * so that a signal (Ctrl-C) stops it at its next report: libvorn calls it
 * on the calling thread, at most every 10 ms, and the callback takes the
 * GIL back only to call progress= or, without one, to look for a signal at
 * most every 50 ms. An exception raised there (by progress=, or by a signal
 * handler: KeyboardInterrupt) cancels the call and is what the call raises
 * once libvorn has returned. */

/* Looks for signals without progress= at most this often. */
#define SIGNAL_CHECK_NS 50000000

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Converts progress= (None or a callable) for PyArg_Parse's O&. */
int convert_progress(PyObject* obj, void* out) {
  PyObject** callable = out;
  if (obj == Py_None) {
    *callable = NULL;
    return 1;
  }
  if (!PyCallable_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "progress must be None or a callable, not %.100s",
                 Py_TYPE(obj)->tp_name);
    return 0;
  }
  *callable = obj;
  return 1;
}

/* libvorn's progress callback; called without the GIL. */
static int report(void* user, int stage, uint64_t done, uint64_t total) {
  reporter* r = user;
  const int64_t now = now_ns();
  if (r->callable == NULL && now - r->checked_ns < SIGNAL_CHECK_NS) return 0;
  r->checked_ns = now;
  PyEval_RestoreThread(r->state);
  int failed = 0;
  if (r->callable != NULL) {
    PyObject* result = PyObject_CallFunction(
        r->callable, "sKK", vorn_stage_string(stage), (unsigned long long)done,
        (unsigned long long)total);
    failed = result == NULL;
    Py_XDECREF(result);
  }
  if (!failed) failed = PyErr_CheckSignals() < 0;
  if (failed) PyErr_Fetch(&r->exc_type, &r->exc_value, &r->exc_traceback);
  r->state = PyEval_SaveThread();
  return failed;
}

/* Prepares the reports of a call into `options`, progress= being
 * `callable` (or NULL). */
void start_reports(reporter* r, PyObject* callable, vorn_options* options) {
  r->callable = callable;
  r->state = NULL;
  r->checked_ns = now_ns();
  r->exc_type = r->exc_value = r->exc_traceback = NULL;
  options->progress = report;
  options->progress_user = r;
}

/* Gives up the GIL for libvorn's work; its reports take it back. */
void release_gil(reporter* r) { r->state = PyEval_SaveThread(); }

/* Takes the GIL again after libvorn's work. Returns -1 with the exception
 * set when a report stopped the call, whatever the call returned; 0
 * otherwise. */
int take_gil(reporter* r) {
  PyEval_RestoreThread(r->state);
  if (r->exc_type == NULL) return 0;
  PyErr_Restore(r->exc_type, r->exc_value, r->exc_traceback);
  return -1;
}

/* An input of a call: its buffer, and the bytes libvorn reads. A buffer
 * whose bytes nothing can change while the call runs (bytes, a read-only
 * mmap, a memoryview of either) is read in place; any other is copied once,
 * so that Python code that writes to it meanwhile can never crash or hang
 * the engine (the suffix sort, above all, relies on the bytes it sorts). */
typedef struct {
  Py_buffer view;
  const void* data;
  size_t size;
  void* copy; /* malloc'd, or NULL */
} input;

/* Whether the bytes of `view` stay as they are while it is held. */
static int stable_bytes(const Py_buffer* view) {
  PyObject* exporter = view->obj;
  /* A memoryview's bytes are those of the object it was made from. */
  if (exporter != NULL && PyMemoryView_Check(exporter)) {
    exporter = PyMemoryView_GET_BASE(exporter);
  }
  if (exporter == NULL) return 0;
  if (PyBytes_Check(exporter)) return 1;
  if (mmap_type != NULL &&
      PyObject_TypeCheck(exporter, (PyTypeObject*)mmap_type)) {
    /* The map itself read-only, not only the view of it. */
    Py_buffer probe;
    if (PyObject_GetBuffer(exporter, &probe, PyBUF_WRITABLE) == 0) {
      PyBuffer_Release(&probe);
      return 0;
    }
    PyErr_Clear();
    return 1;
  }
  return 0;
}

/* Takes the C-contiguous buffers of `objects` as zlib does; 0 or -1 with an
 * exception set and nothing held. */
static int get_inputs(PyObject* const* objects, input* inputs, int n) {
  for (int i = 0; i < n; i++) {
    if (PyObject_GetBuffer(objects[i], &inputs[i].view, PyBUF_SIMPLE) < 0) {
      while (i-- > 0) PyBuffer_Release(&inputs[i].view);
      return -1;
    }
    inputs[i].data = inputs[i].view.buf;
    inputs[i].size = (size_t)inputs[i].view.len;
    inputs[i].copy = NULL;
  }
  return 0;
}

/* Copies the inputs whose bytes may change; called without the GIL.
 * Returns the index of the input that could not be copied, or -1. */
static int copy_changing_inputs(input* inputs, int n, const int* stable) {
  for (int i = 0; i < n; i++) {
    if (stable[i] || inputs[i].size == 0) continue;
    inputs[i].copy = malloc(inputs[i].size);
    if (inputs[i].copy == NULL) return i;
    memcpy(inputs[i].copy, inputs[i].view.buf, inputs[i].size);
    inputs[i].data = inputs[i].copy;
  }
  return -1;
}

/* Copies the inputs that need it, giving up the GIL meanwhile; 0, or -1
 * with a MemoryError set. */
static int settle_inputs(input* inputs, int n) {
  int stable[3];
  int any = 0;
  for (int i = 0; i < n; i++) {
    stable[i] = stable_bytes(&inputs[i].view);
    any |= !stable[i] && inputs[i].size > 0;
  }
  if (!any) return 0;
  int failed;
  Py_BEGIN_ALLOW_THREADS
  failed = copy_changing_inputs(inputs, n, stable);
  Py_END_ALLOW_THREADS
  if (failed >= 0) {
    PyErr_Format(PyExc_MemoryError, "cannot copy a buffer of %zu bytes",
                 inputs[failed].size);
    return -1;
  }
  return 0;
}

static void release_inputs(input* inputs, int n) {
  for (int i = 0; i < n; i++) {
    free(inputs[i].copy);
    PyBuffer_Release(&inputs[i].view);
  }
}

#define INPUTS_DOC                                                           \
  "Buffers whose bytes cannot change during the call (bytes, a read-only\n"  \
  "mmap, a memoryview of either) are read in place; any other (bytearray,\n" \
  "a writable mmap or memoryview, array, ...) is copied once first, so\n"    \
  "that code writing to it meanwhile cannot disturb the call: that costs\n"  \
  "memory of its length for the call's duration.\n"

#define PROGRESS_DOC                                                           \
  "progress: None, or a callable that the call calls as\n"                     \
  "progress(stage, done, total) while it works, on the calling thread\n"       \
  "(the GIL taken): stage is the name of what it does (\"reading\",\n"         \
  "\"sorting\", \"scanning\", \"compressing\"; \"applying\", \"writing\"),\n"  \
  "done and total count that stage's bytes. Each stage starts with a\n"        \
  "call, ends with one where done == total, and between them is called\n"      \
  "at most every 10 ms. An exception it raises stops the call, which\n"        \
  "raises it. With or without progress=, a signal (Ctrl-C) stops the\n"        \
  "call at its next report with the handler's exception (KeyboardInterrupt)\n" \
  "and nothing left behind.\n"

PyDoc_STRVAR(
    make_doc,
    "make(old, new, *, threads=0, progress=None)\n"
    "--\n"
    "\n"
    "Return the patch (bytes) that turns old into new.\n"
    "\n"
    "old and new are bytes-like objects (bytes, bytearray, memoryview,\n"
    "mmap, any C-contiguous buffer). " INPUTS_DOC
    "threads: how many threads the call may use (0: every processor the\n"
    "process may run on; 1: the calling thread only); the patch is the\n"
    "same whatever the number. The GIL is released while the patch is\n"
    "made.\n" PROGRESS_DOC
    "\n"
    "Raises MemoryError when memory runs out, vorn.Error on a fault of\n"
    "the library, BufferError for a buffer that is not C-contiguous and\n"
    "TypeError for an object that is no buffer.");

static PyObject* make(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old", "new", "threads", "progress", NULL};
  PyObject* objects[2];
  int threads = 0;
  PyObject* callable = NULL;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$iO&:make", keywords,
                                   &objects[0], &objects[1], &threads,
                                   convert_progress, &callable) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  input in[2];
  if (get_inputs(objects, in, 2) < 0) return NULL;
  PyObject* out = NULL;
  if (settle_inputs(in, 2) == 0) {
    char detail[DETAIL_SIZE];
    vorn_options options;
    init_options(&options, threads, detail);
    reporter reports;
    start_reports(&reports, callable, &options);
    void* patch = NULL;
    size_t patch_size = 0;
    release_gil(&reports);
    int rc = vorn_make_buffer(in[0].data, in[0].size, in[1].data, in[1].size,
                              &patch, &patch_size, &options);
    if (take_gil(&reports) < 0) {
      vorn_free(patch);
    } else if (rc != VORN_OK) {
      raise_error(rc, detail, NULL, NULL);
    } else {
      out = PyBytes_FromStringAndSize(patch, (Py_ssize_t)patch_size);
      vorn_free(patch);
    }
  }
  release_inputs(in, 2);
  return out;
}

/* The longest new file this machine could hold: memory and swap together,
 * or 0 when it cannot tell. */
static uint64_t machine_bytes(void) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  unsigned __int128 total =
      ((unsigned __int128)info.totalram + info.totalswap) * info.mem_unit;
  return total > UINT64_MAX ? UINT64_MAX : (uint64_t)total;
}

PyDoc_STRVAR(
    apply_doc,
    "apply(old, patch, *, threads=0, max_size=None, progress=None)\n"
    "--\n"
    "\n"
    "Return the new file (bytes) that patch rebuilds from old.\n"
    "\n"
    "old and patch are bytes-like objects, as for make(). " INPUTS_DOC
    "The new bytes are written straight into the returned object.\n"
    "threads is as for make(); the new bytes are the same whatever the\n"
    "number. max_size: None, or the longest new file to rebuild (1 or\n"
    "more). The GIL is released while the patch is applied. progress is\n"
    "as for make().\n"
    "\n"
    "Raises vorn.BadMagicError for data that is not a patch,\n"
    "vorn.CorruptPatchError for a patch that is cut short or damaged,\n"
    "vorn.TooLargeError (before anything is allocated) for a header that\n"
    "declares more than max_size, or more than this machine's memory and\n"
    "swap could ever hold (all three are ValueErrors), MemoryError when\n"
    "the new file does not fit in memory, BufferError and TypeError as\n"
    "make() does.");

static PyObject* apply(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old",      "patch",    "threads",
                             "max_size", "progress", NULL};
  PyObject* objects[2];
  int threads = 0;
  uint64_t max_size = 0;
  PyObject* callable = NULL;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OO|$iO&O&:apply", keywords, &objects[0], &objects[1],
          &threads, convert_max_size, &max_size, convert_progress, &callable) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  input in[2];
  if (get_inputs(objects, in, 2) < 0) return NULL;
  if (settle_inputs(in, 2) < 0) {
    release_inputs(in, 2);
    return NULL;
  }
  const input* old_in = &in[0];
  const input* patch_in = &in[1];
  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, threads, detail);
  options.max_new_size = max_size;
  PyObject* out = NULL;
  uint64_t new_size = 0;
  uint64_t machine = 0;
  int rc = vorn_new_size(patch_in->data, patch_in->size, &new_size);
  if (rc != VORN_OK || (max_size != 0 && new_size > max_size) ||
      new_size > (uint64_t)INT64_MAX) {
    /* The sentence of the same failure, told by the full call, which
     * allocates nothing for it. */
    rc = vorn_apply(old_in->data, old_in->size, patch_in->data, patch_in->size,
                    NULL, 0, &options);
    raise_error(rc, detail, NULL, NULL);
  } else if ((machine = machine_bytes()) != 0 && new_size > machine) {
    PyOS_snprintf(detail, DETAIL_SIZE,
                  "the patch makes %llu bytes, more than this machine's "
                  "memory and swap (%llu bytes)",
                  (unsigned long long)new_size, (unsigned long long)machine);
    raise_vorn_error(VORN_ERROR_TOO_LARGE, detail);
  } else if (new_size > (uint64_t)PY_SSIZE_T_MAX - sizeof(PyBytesObject)) {
    PyErr_Format(PyExc_MemoryError, "cannot hold a new file of %llu bytes",
                 (unsigned long long)new_size);
  } else if ((out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)new_size)) ==
             NULL) {
    PyErr_Format(PyExc_MemoryError,
                 "cannot allocate %llu bytes for the new file",
                 (unsigned long long)new_size);
  } else {
    char* dst = PyBytes_AS_STRING(out);
    reporter reports;
    start_reports(&reports, callable, &options);
    release_gil(&reports);
    rc = vorn_apply(old_in->data, old_in->size, patch_in->data, patch_in->size,
                    dst, (size_t)new_size, &options);
    if (take_gil(&reports) < 0) {
      Py_CLEAR(out);
    } else if (rc != VORN_OK) {
      Py_CLEAR(out);
      raise_error(rc, detail, NULL, NULL);
    }
  }
  release_inputs(in, 2);
  return out;
}

PyDoc_STRVAR(
    new_size_doc,
    "new_size(patch, /)\n"
    "--\n"
    "\n"
    "Return the length (int) of the file that patch rebuilds, from its\n"
    "header.\n"
    "\n"
    "Only the first 24 bytes are read. Raises vorn.BadMagicError for data\n"
    "that is not a patch and vorn.CorruptPatchError for a header cut\n"
    "short.");

static PyObject* new_size(PyObject* module, PyObject* patch_obj) {
  (void)module;
  Py_buffer view;
  if (PyObject_GetBuffer(patch_obj, &view, PyBUF_SIMPLE) < 0) return NULL;
  /* The header, once: 24 bytes copied cost nothing. */
  unsigned char header[VORN_HEADER_SIZE];
  size_t size =
      view.len < VORN_HEADER_SIZE ? (size_t)view.len : VORN_HEADER_SIZE;
  memcpy(header, view.buf, size);
  PyBuffer_Release(&view);
  uint64_t length = 0;
  int rc = vorn_new_size(header, size, &length);
  if (rc == VORN_OK) return PyLong_FromUnsignedLongLong(length);
  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, 1, detail);
  rc = vorn_apply(NULL, 0, header, size, NULL, 0, &options);
  return raise_error(rc, detail, NULL, NULL);
}

typedef int (*file_call)(const char*, const char*, const char*, unsigned,
                         vorn_file_error*, const vorn_options*);

/* The body of make_file and apply_file. */
static PyObject* file_function(PyObject* args, PyObject* kwargs,
                               const char* format, char** keywords,
                               file_call call) {
  PyObject* given[3];
  int threads = 0;
  uint64_t max_size = 0;
  PyObject* callable = NULL;
  /* make_file takes no max_size=: its converter is then never called. */
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, format, keywords, &given[0], &given[1], &given[2],
          &threads, convert_progress, &callable, convert_max_size, &max_size) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  /* The paths as os.fspath gives them, for the errors, and their bytes. */
  PyObject* paths[3] = {NULL, NULL, NULL};
  PyObject* encoded[3] = {NULL, NULL, NULL};
  PyObject* result = NULL;
  for (int i = 0; i < 3; i++) {
    if ((paths[i] = PyOS_FSPath(given[i])) == NULL ||
        !PyUnicode_FSConverter(paths[i], &encoded[i])) {
      goto done;
    }
  }
  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, threads, detail);
  options.max_new_size = max_size;
  vorn_file_error file_error;
  const char* old_path = PyBytes_AS_STRING(encoded[0]);
  const char* new_path = PyBytes_AS_STRING(encoded[1]);
  const char* patch_path = PyBytes_AS_STRING(encoded[2]);
  reporter reports;
  start_reports(&reports, callable, &options);
  release_gil(&reports);
  int rc = call(old_path, new_path, patch_path, VORN_FILE_REPLACE, &file_error,
                &options);
  if (take_gil(&reports) < 0) {
    /* Stopped: the output is as it was, with no temporary left. */
  } else if (rc != VORN_OK) {
    raise_error(rc, detail, &file_error, paths);
  } else {
    result = Py_NewRef(Py_None);
  }
done:
  for (int i = 0; i < 3; i++) {
    Py_XDECREF(encoded[i]);
    Py_XDECREF(paths[i]);
  }
  return result;
}

#define FILES_DOC                                                           \
  "Paths are str, bytes or os.PathLike. The output is written to a new\n"   \
  "file beside it that takes its place only once it is whole on disk: on\n" \
  "any failure the output path holds what it held before, or is still\n"    \
  "missing. Otherwise as the program does: an existing output keeps its\n"  \
  "mode, and one that is not writable is refused (PermissionError), not\n"  \
  "replaced; a new one gets 0666 less the umask; a symlink is followed,\n"  \
  "a dangling one to the file it names, which is created; an empty path\n"  \
  "is FileNotFoundError. The output may name an input (an update in\n"      \
  "place). The folder of the output must be writable.\n"

PyDoc_STRVAR(
    make_file_doc,
    "make_file(old_path, new_path, patch_path, *, threads=0, "
    "progress=None)\n"
    "--\n"
    "\n"
    "Write the patch that turns the file old_path into new_path to\n"
    "patch_path.\n"
    "\n" FILES_DOC
    "threads and progress are as for make(). Both files are read whole\n"
    "into memory.\n"
    "Returns None.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, ...) with errno\n"
    "and filename for a file that could not be opened, read or written,\n"
    "MemoryError and vorn.Error as make() does.");

static PyObject* make_file(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old_path", "new_path", "patch_path",
                             "threads",  "progress", NULL};
  (void)module;
  return file_function(args, kwargs, "OOO|$iO&:make_file", keywords,
                       vorn_make_file_ex);
}

PyDoc_STRVAR(
    apply_file_doc,
    "apply_file(old_path, new_path, patch_path, *, threads=0, "
    "max_size=None, progress=None)\n"
    "--\n"
    "\n"
    "Rebuild the file new_path from the file old_path and the patch in\n"
    "patch_path.\n"
    "\n" FILES_DOC
    "threads, max_size and progress are as for apply(). Returns None.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, ...) with errno\n"
    "and filename for a file that could not be opened, read or written,\n"
    "vorn.BadMagicError and vorn.CorruptPatchError as apply() does,\n"
    "vorn.TooLargeError for a header that declares more than max_size, or\n"
    "2^63 bytes or more, and MemoryError for a new file that does not fit\n"
    "in memory.");

static PyObject* apply_file(PyObject* module, PyObject* args,
                            PyObject* kwargs) {
  static char* keywords[] = {"old_path", "new_path", "patch_path", "threads",
                             "progress", "max_size", NULL};
  (void)module;
  return file_function(args, kwargs, "OOO|$iO&O&:apply_file", keywords,
                       vorn_apply_file_ex);
}

static PyMethodDef methods[] = {
    {"make", (PyCFunction)(void (*)(void))make, METH_VARARGS | METH_KEYWORDS,
     make_doc},
    {"apply", (PyCFunction)(void (*)(void))apply, METH_VARARGS | METH_KEYWORDS,
     apply_doc},
    {"new_size", new_size, METH_O, new_size_doc},
    {"make_file", (PyCFunction)(void (*)(void))make_file,
     METH_VARARGS | METH_KEYWORDS, make_file_doc},
    {"apply_file", (PyCFunction)(void (*)(void))apply_file,
     METH_VARARGS | METH_KEYWORDS, apply_file_doc},
    {"apply_stream", (PyCFunction)(void (*)(void))apply_stream,
     METH_VARARGS | METH_KEYWORDS, apply_stream_doc},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(module_doc, "libvorn's calls; use the package vorn.");

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorn._vorn",
    module_doc,
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__vorn(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  if (mmap_type == NULL) {
    PyObject* mmap_module = PyImport_ImportModule("mmap");
    if (mmap_module == NULL) goto fail;
    mmap_type = PyObject_GetAttrString(mmap_module, "mmap");
    Py_DECREF(mmap_module);
    if (mmap_type == NULL) goto fail;
  }
  if (PyModule_AddStringConstant(module, "library_version",
                                 vorn_version_string()) < 0) {
    goto fail;
  }
  static const struct {
    const char* name;
    int code;
  } codes[] = {
      {"ERROR_BAD_MAGIC", VORN_ERROR_BAD_MAGIC},
      {"ERROR_CORRUPT", VORN_ERROR_CORRUPT},
      {"ERROR_NO_MEMORY", VORN_ERROR_NO_MEMORY},
      {"ERROR_FILE", VORN_ERROR_FILE},
      {"ERROR_ARGUMENT", VORN_ERROR_ARGUMENT},
      {"ERROR_INTERNAL", VORN_ERROR_INTERNAL},
      {"ERROR_TOO_LARGE", VORN_ERROR_TOO_LARGE},
  };
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
    if (PyModule_AddIntConstant(module, codes[i].name, codes[i].code) < 0) {
      goto fail;
    }
  }
  return module;
fail:
  Py_DECREF(module);
  return NULL;
}
