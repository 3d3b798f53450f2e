/* What the files of the extension vorn._vorn share: the call's detail,
 * its options and reports, its errors. Nothing here leaves the module. */
#ifndef VORN_PY_VORN_H_
#define VORN_PY_VORN_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <vorn/vorn.h>

#pragma GCC visibility push(hidden)

/* A call's detail sentence: as long as libvorn's longest (paths included). */
#define DETAIL_SIZE 4352

/* The reports of one call (see _vorn.c). */
typedef struct {
  PyObject* callable;   /* progress=, or NULL */
  PyThreadState* state; /* the calling thread's, while the GIL is released */
  int64_t checked_ns;   /* when signals were last looked for */
  PyObject* exc_type;   /* what stopped the call, or NULL */
  PyObject* exc_value;
  PyObject* exc_traceback;
} reporter;

/* Raises the exception for libvorn's `code` with its `detail` sentence;
 * `paths`, the call's three path objects (or NULL), make it an OSError.
 * Returns NULL. */
PyObject* raise_error(int code, const char* detail,
                      const vorn_file_error* file_error,
                      PyObject* const* paths);
/* 0 for a valid threads=, else -1 with ValueError set. */
int check_threads(int threads);
/* PyArg_Parse's O& converters of max_size= and progress=. */
int convert_max_size(PyObject* obj, void* out);
int convert_progress(PyObject* obj, void* out);
/* The options of a call on `threads`, its detail into `detail`. */
void init_options(vorn_options* options, int threads, char* detail);
/* The reports of a call into `options`, progress= being `callable` (or
 * NULL); release_gil before libvorn's work, take_gil after it (-1 with the
 * exception set when a report stopped the call). */
void start_reports(reporter* r, PyObject* callable, vorn_options* options);
void release_gil(reporter* r);
int take_gil(reporter* r);

/* vorn.apply_stream, in _stream.c. */
extern const char apply_stream_doc[];
PyObject* apply_stream(PyObject* module, PyObject* args, PyObject* kwargs);

#pragma GCC visibility pop

#endif /* VORN_PY_VORN_H_ */
