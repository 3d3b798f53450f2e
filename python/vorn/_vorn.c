/* vorn._vorn: libvorn's calls for Python, on any object with the buffer
 * protocol and on paths, with the GIL released while libvorn works. The
 * package vorn re-exports everything here. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <vorn/vorn.h>

/* The module's exceptions; made once at import. */
static PyObject* vorn_error;
static PyObject* vorn_bad_magic_error;
static PyObject* vorn_corrupt_patch_error;

/* A call's detail sentence: as long as libvorn's longest (paths included). */
#define DETAIL_SIZE 4352

/* Raises the exception for libvorn's `code`, with its `detail` sentence,
 * `paths` the call's three path objects (or NULL) for an OSError. Returns
 * NULL. */
static PyObject* raise_error(int code, const char* detail,
                             const vorn_file_error* file_error,
                             PyObject* const* paths) {
  if (code == VORN_ERROR_NO_MEMORY) {
    PyErr_SetString(PyExc_MemoryError, detail);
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
  PyObject* type = code == VORN_ERROR_BAD_MAGIC ? vorn_bad_magic_error
                   : code == VORN_ERROR_CORRUPT ? vorn_corrupt_patch_error
                                                : vorn_error;
  PyObject* text = PyUnicode_DecodeFSDefault(
      detail[0] != '\0' ? detail : vorn_error_string(code));
  if (text == NULL) return NULL;
  PyObject* exc = PyObject_CallOneArg(type, text);
  if (exc != NULL) {
    PyObject* number = PyLong_FromLong(code);
    if (number != NULL && PyObject_SetAttrString(exc, "code", number) == 0 &&
        PyObject_SetAttrString(exc, "detail", text) == 0) {
      PyErr_SetObject(type, exc);
    }
    Py_XDECREF(number);
    Py_DECREF(exc);
  }
  Py_DECREF(text);
  return NULL;
}

static int check_threads(int threads) {
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be 0 or more");
    return -1;
  }
  return 0;
}

static void init_options(vorn_options* options, int threads, char* detail) {
  vorn_options_init(options);
  options->threads = threads;
  options->detail = detail;
  options->detail_size = DETAIL_SIZE;
  detail[0] = '\0';
}

/* Takes C-contiguous buffers of `a` and `b` as zlib does, without copies. */
static int get_buffers(PyObject* a, Py_buffer* va, PyObject* b, Py_buffer* vb) {
  if (PyObject_GetBuffer(a, va, PyBUF_SIMPLE) < 0) return -1;
  if (PyObject_GetBuffer(b, vb, PyBUF_SIMPLE) < 0) {
    PyBuffer_Release(va);
    return -1;
  }
  return 0;
}

PyDoc_STRVAR(
    make_doc,
    "make(old, new, *, threads=0)\n"
    "--\n"
    "\n"
    "Return the patch (bytes) that turns old into new.\n"
    "\n"
    "old and new are bytes-like objects (bytes, bytearray, memoryview,\n"
    "mmap, any C-contiguous buffer), read in place; they must not change\n"
    "until the call returns. threads: how many threads the call may use\n"
    "(0: every processor the process may run on; 1: the calling thread\n"
    "only); the patch is the same whatever the number. The GIL is\n"
    "released while the patch is made.\n"
    "\n"
    "Raises MemoryError when memory runs out, vorn.Error on a fault of\n"
    "the library, BufferError for a buffer that is not C-contiguous and\n"
    "TypeError for an object that is no buffer.");

static PyObject* make(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old", "new", "threads", NULL};
  PyObject *old_obj, *new_obj;
  int threads = 0;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$i:make", keywords,
                                   &old_obj, &new_obj, &threads) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  Py_buffer old_view, new_view;
  if (get_buffers(old_obj, &old_view, new_obj, &new_view) < 0) return NULL;
  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, threads, detail);
  void* patch = NULL;
  size_t patch_size = 0;
  int rc;
  Py_BEGIN_ALLOW_THREADS
  rc = vorn_make_buffer(old_view.buf, (size_t)old_view.len, new_view.buf,
                        (size_t)new_view.len, &patch, &patch_size, &options);
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&new_view);
  PyBuffer_Release(&old_view);
  if (rc != VORN_OK) return raise_error(rc, detail, NULL, NULL);
  PyObject* out = PyBytes_FromStringAndSize(patch, (Py_ssize_t)patch_size);
  vorn_free(patch);
  return out;
}

PyDoc_STRVAR(
    apply_doc,
    "apply(old, patch, *, threads=0)\n"
    "--\n"
    "\n"
    "Return the new file (bytes) that patch rebuilds from old.\n"
    "\n"
    "old and patch are bytes-like objects, read in place; they must not\n"
    "change until the call returns. The new bytes are written straight\n"
    "into the returned object. threads is as for make(); the new bytes\n"
    "are the same whatever the number. The GIL is released while the\n"
    "patch is applied.\n"
    "\n"
    "Raises vorn.BadMagicError for data that is not a patch,\n"
    "vorn.CorruptPatchError for a patch that is cut short or damaged\n"
    "(both are ValueErrors), MemoryError when the new file does not fit\n"
    "in memory, BufferError and TypeError as make() does.");

static PyObject* apply(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old", "patch", "threads", NULL};
  PyObject *old_obj, *patch_obj;
  int threads = 0;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$i:apply", keywords,
                                   &old_obj, &patch_obj, &threads) ||
      check_threads(threads) < 0) {
    return NULL;
  }
  Py_buffer old_view, patch_view;
  if (get_buffers(old_obj, &old_view, patch_obj, &patch_view) < 0) {
    return NULL;
  }
  char detail[DETAIL_SIZE];
  vorn_options options;
  init_options(&options, threads, detail);
  PyObject* out = NULL;
  uint64_t new_size = 0;
  int rc = vorn_new_size(patch_view.buf, (size_t)patch_view.len, &new_size);
  if (rc != VORN_OK) {
    /* For the sentence: the same failure, told by the full call. */
    rc = vorn_apply(old_view.buf, (size_t)old_view.len, patch_view.buf,
                    (size_t)patch_view.len, NULL, 0, &options);
    raise_error(rc, detail, NULL, NULL);
  } else if (new_size > (uint64_t)PY_SSIZE_T_MAX - sizeof(PyBytesObject)) {
    PyErr_Format(PyExc_MemoryError, "cannot hold a new file of %llu bytes",
                 (unsigned long long)new_size);
  } else if ((out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)new_size)) !=
             NULL) {
    char* dst = PyBytes_AS_STRING(out);
    Py_BEGIN_ALLOW_THREADS
    rc = vorn_apply(old_view.buf, (size_t)old_view.len, patch_view.buf,
                    (size_t)patch_view.len, dst, (size_t)new_size, &options);
    Py_END_ALLOW_THREADS
    if (rc != VORN_OK) {
      Py_CLEAR(out);
      raise_error(rc, detail, NULL, NULL);
    }
  }
  PyBuffer_Release(&patch_view);
  PyBuffer_Release(&old_view);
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
  uint64_t size = 0;
  int rc = vorn_new_size(view.buf, (size_t)view.len, &size);
  PyObject* out = NULL;
  if (rc == VORN_OK) {
    out = PyLong_FromUnsignedLongLong(size);
  } else {
    char detail[DETAIL_SIZE];
    vorn_options options;
    init_options(&options, 1, detail);
    rc = vorn_apply(NULL, 0, view.buf, (size_t)view.len, NULL, 0, &options);
    raise_error(rc, detail, NULL, NULL);
  }
  PyBuffer_Release(&view);
  return out;
}

typedef int (*file_call)(const char*, const char*, const char*, unsigned,
                         vorn_file_error*, const vorn_options*);

/* The body of make_file and apply_file. */
static PyObject* file_function(PyObject* args, PyObject* kwargs,
                               const char* format, file_call call) {
  static char* keywords[] = {"old_path", "new_path", "patch_path", "threads",
                             NULL};
  PyObject* given[3];
  int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &given[0],
                                   &given[1], &given[2], &threads) ||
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
  vorn_file_error file_error;
  const char* old_path = PyBytes_AS_STRING(encoded[0]);
  const char* new_path = PyBytes_AS_STRING(encoded[1]);
  const char* patch_path = PyBytes_AS_STRING(encoded[2]);
  int rc;
  Py_BEGIN_ALLOW_THREADS
  rc = call(old_path, new_path, patch_path, VORN_FILE_REPLACE, &file_error,
            &options);
  Py_END_ALLOW_THREADS
  if (rc != VORN_OK) {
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

PyDoc_STRVAR(
    make_file_doc,
    "make_file(old_path, new_path, patch_path, *, threads=0)\n"
    "--\n"
    "\n"
    "Write the patch that turns the file old_path into new_path to\n"
    "patch_path.\n"
    "\n"
    "Paths are str, bytes or os.PathLike. The patch is written to a new\n"
    "file beside patch_path that takes its place only once the whole\n"
    "patch is on disk: on any failure patch_path holds what it held\n"
    "before, or is still missing. An existing patch_path keeps its mode;\n"
    "a new one gets 0666 less the umask. patch_path may name an input.\n"
    "threads is as for make(). Both files are read whole into memory.\n"
    "Returns None.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, ...) with errno\n"
    "and filename for a file that could not be opened, read or written,\n"
    "MemoryError and vorn.Error as make() does.");

static PyObject* make_file(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  return file_function(args, kwargs, "OOO|$i:make_file", vorn_make_file_ex);
}

PyDoc_STRVAR(
    apply_file_doc,
    "apply_file(old_path, new_path, patch_path, *, threads=0)\n"
    "--\n"
    "\n"
    "Rebuild the file new_path from the file old_path and the patch in\n"
    "patch_path.\n"
    "\n"
    "Paths are str, bytes or os.PathLike. The new file is written beside\n"
    "new_path and takes its place only after success: on any failure\n"
    "new_path holds what it held before, or is still missing. new_path\n"
    "may name old_path (an update in place). An existing new_path keeps\n"
    "its mode; a new one gets 0666 less the umask. Returns None.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, ...) with errno\n"
    "and filename for a file that could not be opened, read or written,\n"
    "vorn.BadMagicError, vorn.CorruptPatchError and MemoryError as\n"
    "apply() does.");

static PyObject* apply_file(PyObject* module, PyObject* args,
                            PyObject* kwargs) {
  (void)module;
  return file_function(args, kwargs, "OOO|$i:apply_file", vorn_apply_file_ex);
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

PyDoc_STRVAR(error_doc,
             "An error libvorn reports. code: its code (one of the ERROR_\n"
             "constants), detail: its sentence, which str() gives too.");
PyDoc_STRVAR(
    bad_magic_doc,
    "The data does not start with the patch magic: it is not a patch.");
PyDoc_STRVAR(
    corrupt_patch_doc,
    "The patch is cut short or damaged (header, bzip2 stream or records).");

/* Adds `type` to the module under `name`; 0 or -1. */
static int add_type(PyObject* module, const char* name, PyObject* type) {
  return PyModule_AddObjectRef(module, name, type);
}

PyMODINIT_FUNC PyInit__vorn(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  if (vorn_error == NULL) {
    vorn_error = PyErr_NewExceptionWithDoc("vorn.Error", error_doc, NULL, NULL);
    if (vorn_error == NULL) goto fail;
  }
  if (vorn_bad_magic_error == NULL) {
    PyObject* bases = PyTuple_Pack(2, vorn_error, PyExc_ValueError);
    if (bases == NULL) goto fail;
    vorn_bad_magic_error = PyErr_NewExceptionWithDoc(
        "vorn.BadMagicError", bad_magic_doc, bases, NULL);
    Py_DECREF(bases);
    if (vorn_bad_magic_error == NULL) goto fail;
  }
  if (vorn_corrupt_patch_error == NULL) {
    PyObject* bases = PyTuple_Pack(2, vorn_error, PyExc_ValueError);
    if (bases == NULL) goto fail;
    vorn_corrupt_patch_error = PyErr_NewExceptionWithDoc(
        "vorn.CorruptPatchError", corrupt_patch_doc, bases, NULL);
    Py_DECREF(bases);
    if (vorn_corrupt_patch_error == NULL) goto fail;
  }
  if (add_type(module, "Error", vorn_error) < 0 ||
      add_type(module, "BadMagicError", vorn_bad_magic_error) < 0 ||
      add_type(module, "CorruptPatchError", vorn_corrupt_patch_error) < 0 ||
      PyModule_AddStringConstant(module, "library_version",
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
