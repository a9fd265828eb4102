/*
 * vavavo._vavavo: one stream of the library's stream interface (vavavo_stream.h) as a Python
 * object. The package (vavavo/__init__.py) builds the file objects, the entry walk and the
 * one-shot call on top of it; this unit owns everything that touches the C side:
 *
 * - Sources. A path is opened by the library itself. A bytes-like object is decoded where it
 *   lies: the Py_buffer taken at the open is held until the close, so the exporter can neither
 *   free nor resize it (a bytearray refuses to grow while it is held). Any other object is a
 *   reader: the library's reader callback calls its readinto() (read() where there is none)
 *   with the GIL taken back for the call.
 * - The GIL. Every call that may decode or read input (open, read, next entry) runs with the
 *   GIL released. The thread state saved for the call lives in the object, so that the reader
 *   callback, which runs inside such a call on the same thread, can restore it around the
 *   Python code and save it again before returning to the decoder.
 * - One call at a time. While the GIL is released another thread could reach the same object;
 *   `busy` refuses a second call (and a reader that calls back into its own stream) with
 *   RuntimeError instead of letting two calls share the decoder's state.
 * - Errors. A library code becomes vavavo.Error (an OSError) with the library's message and
 *   the code in `.code` (running out of memory becomes MemoryError); a path that cannot be
 *   opened or read becomes the OSError that errno names (FileNotFoundError, ...). An
 *   exception raised by a reader is kept and raised by the call whose read failed because of
 *   it, since the library may first deliver the bytes it decoded before the failure (and
 *   fails every later read the same way).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "vavavo_stream.h"

typedef struct {
  PyObject ob_base; /* PyObject_HEAD */
  vavavo_stream *stream;
  PyThreadState *saved; /* while the GIL is released for a library call */
  int busy;
  int closed;
  int has_view;
  Py_buffer view;      /* memory source: held until the close */
  uint64_t input_size; /* file or memory source: its size in bytes (0 unknown) */
  uint64_t gzip_isize; /* gzip file or memory: the last four bytes (the last member's length
                          modulo 2^32), a guess of the output's size for readall */
  PyObject *readinto;  /* reader source: the bound readinto, or NULL */
  PyObject *read;      /* reader source: the bound read, when there is no readinto */
  PyObject *exc_type, *exc_value, *exc_tb; /* a reader's exception, not yet raised */
} StreamObject;

static PyObject *Error; /* vavavo.Error */

static PyObject *set_library_error(int code) {
  if (code == VAVAVO_E_NO_MEMORY) return PyErr_NoMemory();
  PyObject *message = PyUnicode_FromString(vavavo_error_string(code));
  if (message == NULL) return NULL;
  PyObject *exc = PyObject_CallOneArg(Error, message);
  Py_DECREF(message);
  if (exc == NULL) return NULL;
  PyObject *value = PyLong_FromLong(code);
  if (value == NULL || PyObject_SetAttrString(exc, "code", value) < 0) {
    Py_XDECREF(value);
    Py_DECREF(exc);
    return NULL;
  }
  Py_DECREF(value);
  PyErr_SetObject(Error, exc);
  Py_DECREF(exc);
  return NULL;
}

/* A failed library call: the reader's own exception when it caused the failure, otherwise
 * the library's error. */
static PyObject *set_stream_error(StreamObject *self, ptrdiff_t code) {
  if (self->exc_type != NULL) {
    PyErr_Restore(self->exc_type, self->exc_value, self->exc_tb);
    self->exc_type = self->exc_value = self->exc_tb = NULL;
    return NULL;
  }
  return set_library_error((int)code);
}

static int enter(StreamObject *self) {
  if (self->closed || self->stream == NULL) {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return -1;
  }
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError,
                    "vavavo stream used by a second call while a call on it is running");
    return -1;
  }
  self->busy = 1;
  return 0;
}

#define RELEASE_GIL(self) ((self)->saved = PyEval_SaveThread())
#define TAKE_GIL(self) PyEval_RestoreThread((self)->saved)

/* ---- The reader callback ---- */

/* Copies what read() returned; more than was asked for is an error, not a truncation. */
static ptrdiff_t copy_read_result(PyObject *data, void *buffer, size_t size) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Format(PyExc_TypeError, "the source's read() returned %.100s, not bytes",
                 Py_TYPE(data)->tp_name);
    return -1;
  }
  ptrdiff_t n = -1;
  if ((size_t)view.len > size) {
    PyErr_Format(PyExc_ValueError, "the source's read(%zu) returned %zd bytes", size, view.len);
  } else {
    memcpy(buffer, view.buf, (size_t)view.len);
    n = view.len;
  }
  PyBuffer_Release(&view);
  return n;
}

static ptrdiff_t call_reader(StreamObject *self, void *buffer, size_t size) {
  if (size > (size_t)PY_SSIZE_T_MAX) size = (size_t)PY_SSIZE_T_MAX;
  if (self->readinto != NULL) {
    PyObject *memory = PyMemoryView_FromMemory(buffer, (Py_ssize_t)size, PyBUF_WRITE);
    if (memory == NULL) return -1;
    PyObject *result = PyObject_CallOneArg(self->readinto, memory);
    /* The reader must not keep a way into the library's buffer past the call. */
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *released = PyObject_CallMethod(memory, "release", NULL);
    Py_DECREF(memory);
    if (released == NULL) {
      Py_XDECREF(result);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      return -1;
    }
    Py_DECREF(released);
    PyErr_Restore(type, value, traceback);
    if (result == NULL) return -1;
    if (result == Py_None) {
      Py_DECREF(result);
      PyErr_SetString(PyExc_BlockingIOError, "the source's readinto() had no data (non-blocking)");
      return -1;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(result, PyExc_OverflowError);
    Py_DECREF(result);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 0 || (size_t)n > size) {
      PyErr_Format(PyExc_ValueError, "the source's readinto() returned %zd for %zu bytes", n, size);
      return -1;
    }
    return n;
  }
  PyObject *data = PyObject_CallFunction(self->read, "n", (Py_ssize_t)size);
  if (data == NULL) return -1;
  if (data == Py_None) {
    Py_DECREF(data);
    PyErr_SetString(PyExc_BlockingIOError, "the source's read() had no data (non-blocking)");
    return -1;
  }
  ptrdiff_t n = copy_read_result(data, buffer, size);
  Py_DECREF(data);
  return n;
}

static ptrdiff_t reader_callback(void *context, void *buffer, size_t size) {
  StreamObject *self = (StreamObject *)context;
  TAKE_GIL(self);
  ptrdiff_t n = -1;
  if (self->exc_type == NULL) {
    n = call_reader(self, buffer, size);
    if (n < 0) PyErr_Fetch(&self->exc_type, &self->exc_value, &self->exc_tb);
  }
  RELEASE_GIL(self);
  return n;
}

/* ---- Construction ---- */

static PyTypeObject StreamType;

static int parse_options(PyObject *args, PyObject **source, vavavo_options *options) {
  memset(options, 0, sizeof *options);
  unsigned long long spacing = 0;
  if (!PyArg_ParseTuple(args, "OiI|K", source, &options->format, &options->flags, &spacing)) {
    return 0;
  }
  options->index_spacing = (uint64_t)spacing;
  return 1;
}

static StreamObject *new_stream(void) {
  StreamObject *self = PyObject_New(StreamObject, &StreamType);
  if (self == NULL) return NULL;
  self->stream = NULL;
  self->saved = NULL;
  self->busy = 1; /* until the open is done */
  self->closed = 0;
  self->has_view = 0;
  self->input_size = self->gzip_isize = 0;
  self->readinto = self->read = NULL;
  self->exc_type = self->exc_value = self->exc_tb = NULL;
  return self;
}

static int is_gzip(const StreamObject *self) {
  const vavavo_entry_info *info = vavavo_entry(self->stream);
  return info != NULL && info->format == VAVAVO_FORMAT_GZIP;
}

static uint64_t little_endian32(const unsigned char *p) {
  return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24;
}

/* A gzip file's size and its last four bytes, read beside the library's own handle (called
 * with the GIL released). */
static void probe_gzip_file(StreamObject *self, const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return;
  unsigned char tail[4];
  struct stat status;
  /* Only a regular file: a pipe or a device has no end to look at. */
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) &&
      fseeko(file, 0, SEEK_END) == 0) {
    off_t size = ftello(file);
    if (size >= 4 && fseeko(file, -4, SEEK_END) == 0 && fread(tail, 1, 4, file) == 4) {
      self->input_size = (uint64_t)size;
      self->gzip_isize = little_endian32(tail);
    }
  }
  fclose(file);
}

/* The open's verdict: the object, or the error (the object is released, which lets go of its
 * source). */
static PyObject *finish_open(StreamObject *self, int code) {
  self->busy = 0;
  if (code != 0) {
    self->closed = 1;
    set_stream_error(self, code);
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject *)self;
}

static PyObject *open_file(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *path;
  vavavo_options options;
  if (!parse_options(args, &path, &options)) return NULL;
  PyObject *encoded = NULL;
  if (!PyUnicode_FSConverter(path, &encoded)) return NULL;
  StreamObject *self = new_stream();
  if (self == NULL) {
    Py_DECREF(encoded);
    return NULL;
  }
  RELEASE_GIL(self);
  errno = 0;
  int code = vavavo_open_file(&self->stream, PyBytes_AS_STRING(encoded), &options);
  int saved_errno = errno;
  if (code == 0 && is_gzip(self)) probe_gzip_file(self, PyBytes_AS_STRING(encoded));
  TAKE_GIL(self);
  Py_DECREF(encoded);
  /* The file could not be opened, or not read at all (a directory): errno names the cause. */
  if ((code == VAVAVO_E_OPEN || code == VAVAVO_E_READ) && saved_errno != 0) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    errno = saved_errno;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  }
  return finish_open(self, code);
}

static PyObject *open_memory(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *data;
  vavavo_options options;
  if (!parse_options(args, &data, &options)) return NULL;
  StreamObject *self = new_stream();
  if (self == NULL) return NULL;
  if (PyObject_GetBuffer(data, &self->view, PyBUF_SIMPLE) < 0) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    return NULL;
  }
  self->has_view = 1;
  RELEASE_GIL(self);
  int code = vavavo_open_memory(&self->stream, self->view.buf, (size_t)self->view.len, &options);
  self->input_size = (uint64_t)self->view.len;
  if (code == 0 && is_gzip(self) && self->view.len >= 4)
    self->gzip_isize = little_endian32((const unsigned char *)self->view.buf + self->view.len - 4);
  TAKE_GIL(self);
  return finish_open(self, code);
}

/* 0 and *result NULL when the object has no such attribute; -1 with an exception when the
 * lookup itself failed. */
static int optional_attribute(PyObject *object, const char *name, PyObject **result) {
  *result = PyObject_GetAttrString(object, name);
  if (*result != NULL) return 0;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

static PyObject *open_reader(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *source;
  vavavo_options options;
  if (!parse_options(args, &source, &options)) return NULL;
  StreamObject *self = new_stream();
  if (self == NULL) return NULL;
  if (optional_attribute(source, "readinto", &self->readinto) < 0 ||
      (self->readinto == NULL && optional_attribute(source, "read", &self->read) < 0)) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    return NULL;
  }
  if (self->readinto == NULL && self->read == NULL) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    return PyErr_Format(PyExc_TypeError,
                        "source must be a path, a bytes-like object or a binary file object "
                        "with readinto() or read(), not %.100s",
                        Py_TYPE(source)->tp_name);
  }
  RELEASE_GIL(self);
  int code = vavavo_open_reader(&self->stream, reader_callback, self, &options);
  TAKE_GIL(self);
  return finish_open(self, code);
}

/* ---- Methods ---- */

static PyObject *stream_readinto(StreamObject *self, PyObject *arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_WRITABLE) < 0) return NULL;
  if (enter(self) < 0) {
    PyBuffer_Release(&view);
    return NULL;
  }
  RELEASE_GIL(self);
  ptrdiff_t n = vavavo_read(self->stream, view.buf, (size_t)view.len);
  TAKE_GIL(self);
  self->busy = 0;
  PyBuffer_Release(&view);
  if (n < 0) return set_stream_error(self, n);
  return PyLong_FromSsize_t(n);
}

/* How many bytes readall should expect: what the zip entry's header records, or the gzip
 * length in the last four bytes of the input, less what was delivered already; 0 for no
 * guess. A guess is only a starting size, never trusted: it is bounded by what deflate can
 * expand the input to (1032:1), and a wrong one only costs a resize. */
static uint64_t expected_rest(const StreamObject *self) {
  const vavavo_entry_info *info = vavavo_entry(self->stream);
  if (info == NULL) return 0;
  uint64_t expected = 0, delivered = 0;
  if (info->format == VAVAVO_FORMAT_ZIP && (info->known & VAVAVO_KNOWN_SIZES)) {
    expected = info->uncompressed_size;
    delivered = vavavo_entry_output(self->stream);
  } else if (info->format == VAVAVO_FORMAT_GZIP) {
    expected = self->gzip_isize;
    delivered = vavavo_total_output(self->stream);
  }
  uint64_t limit = self->input_size < UINT64_MAX / 1032 ? self->input_size * 1032 : UINT64_MAX;
  if (expected <= delivered || expected > limit || expected > (uint64_t)PY_SSIZE_T_MAX / 2)
    return 0;
  return expected - delivered;
}

/* Everything up to the verified end, in one bytes object that the decoder writes into. It
 * starts at the expected size (plus room for the read that finds the end) so that the usual
 * case needs no resize and no copy, and grows by half whenever a read fills it. */
static PyObject *stream_readall(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  Py_ssize_t capacity = 64 * 1024, length = 0;
  uint64_t expected = expected_rest(self);
  PyObject *result = NULL;
  if (expected > 0) {
    capacity = (Py_ssize_t)expected + 64;
    result = PyBytes_FromStringAndSize(NULL, capacity);
    if (result == NULL) PyErr_Clear(); /* a guess too large to allocate: start small */
  }
  if (result == NULL) {
    capacity = 64 * 1024;
    result = PyBytes_FromStringAndSize(NULL, capacity);
    if (result == NULL) {
      self->busy = 0;
      return NULL;
    }
  }
  for (;;) {
    if (length == capacity) {
      Py_ssize_t grow = capacity / 2 < 64 * 1024 ? 64 * 1024 : capacity / 2;
      if (capacity > PY_SSIZE_T_MAX - grow) {
        PyErr_NoMemory();
        break;
      }
      capacity += grow;
      if (_PyBytes_Resize(&result, capacity) < 0) break; /* result is NULL now */
    }
    RELEASE_GIL(self);
    ptrdiff_t n =
        vavavo_read(self->stream, PyBytes_AS_STRING(result) + length, (size_t)(capacity - length));
    TAKE_GIL(self);
    if (n < 0) {
      set_stream_error(self, n);
      break;
    }
    if (n == 0) {
      self->busy = 0;
      if (_PyBytes_Resize(&result, length) < 0) return NULL;
      return result;
    }
    length += n;
    if (PyErr_CheckSignals() < 0) break;
  }
  self->busy = 0;
  Py_XDECREF(result);
  return NULL;
}

/* Decodes and drops the rest of the current entry (or of the stream), verifying it. */
static PyObject *stream_skip(StreamObject *self, PyObject *unused) {
  (void)unused;
  enum { SCRATCH = 64 * 1024 };
  char *scratch = PyMem_RawMalloc(SCRATCH);
  if (scratch == NULL) return PyErr_NoMemory();
  if (enter(self) < 0) {
    PyMem_RawFree(scratch);
    return NULL;
  }
  unsigned long long total = 0;
  ptrdiff_t n;
  do {
    RELEASE_GIL(self);
    n = vavavo_read(self->stream, scratch, SCRATCH);
    TAKE_GIL(self);
    if (n > 0) total += (unsigned long long)n;
  } while (n > 0 && PyErr_CheckSignals() == 0);
  self->busy = 0;
  PyMem_RawFree(scratch);
  if (n > 0) return NULL; /* a signal handler raised */
  if (n < 0) return set_stream_error(self, n);
  return PyLong_FromUnsignedLongLong(total);
}

static PyObject *stream_next_entry(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  RELEASE_GIL(self);
  int r = vavavo_next_entry(self->stream);
  TAKE_GIL(self);
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  return PyBool_FromLong(r);
}

/* The current entry as a tuple (name bytes or None, format, method, flags, compressed size,
 * uncompressed size, crc, known bits), or None after the last zip entry. */
static PyObject *stream_entry(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  const vavavo_entry_info *info = vavavo_entry(self->stream);
  if (info == NULL) Py_RETURN_NONE;
  PyObject *name;
  if (info->name == NULL) {
    name = Py_NewRef(Py_None);
  } else {
    name = PyBytes_FromStringAndSize(info->name, (Py_ssize_t)info->name_length);
    if (name == NULL) return NULL;
  }
  return Py_BuildValue("(NiIIKKkI)", name, info->format, info->method, info->flags,
                       (unsigned long long)info->compressed_size,
                       (unsigned long long)info->uncompressed_size, (unsigned long)info->crc,
                       info->known);
}

/* ---- Random access ---- */

static PyObject *stream_seek(StreamObject *self, PyObject *arg) {
  unsigned long long offset = PyLong_AsUnsignedLongLong(arg);
  if (offset == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
  if (enter(self) < 0) return NULL;
  RELEASE_GIL(self);
  int r = vavavo_seek(self->stream, (uint64_t)offset);
  TAKE_GIL(self);
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  Py_RETURN_NONE;
}

static PyObject *stream_tell(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  return PyLong_FromUnsignedLongLong((unsigned long long)vavavo_tell(self->stream));
}

static PyObject *stream_build_index(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  RELEASE_GIL(self);
  int r = vavavo_build_index(self->stream);
  TAKE_GIL(self);
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  Py_RETURN_NONE;
}

static PyObject *stream_output_size(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  uint64_t size = 0;
  if (vavavo_output_size(self->stream, &size) != 1) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong((unsigned long long)size);
}

/* export_index(path) and import_index(path): the library's call on a file name. */
static PyObject *index_file_call(StreamObject *self, PyObject *path,
                                 int (*call)(vavavo_stream *, const char *)) {
  PyObject *encoded = NULL;
  if (!PyUnicode_FSConverter(path, &encoded)) return NULL;
  if (enter(self) < 0) {
    Py_DECREF(encoded);
    return NULL;
  }
  RELEASE_GIL(self);
  int r = call(self->stream, PyBytes_AS_STRING(encoded));
  TAKE_GIL(self);
  self->busy = 0;
  Py_DECREF(encoded);
  if (r < 0) return set_stream_error(self, r);
  Py_RETURN_NONE;
}

static PyObject *stream_export_index(StreamObject *self, PyObject *path) {
  return index_file_call(self, path, vavavo_export_index);
}

static PyObject *stream_import_index(StreamObject *self, PyObject *path) {
  return index_file_call(self, path, vavavo_import_index);
}

static void release_source(StreamObject *self) {
  if (self->has_view) {
    PyBuffer_Release(&self->view);
    self->has_view = 0;
  }
  Py_CLEAR(self->readinto);
  Py_CLEAR(self->read);
  Py_CLEAR(self->exc_type);
  Py_CLEAR(self->exc_value);
  Py_CLEAR(self->exc_tb);
}

/* Releases the stream and its source; returns the library's verdict (0: read to its verified
 * end), which the file object does not raise: closing early is not an error in Python. */
static PyObject *stream_close(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "vavavo stream closed while a call on it is running");
    return NULL;
  }
  int code = 0;
  if (!self->closed) {
    self->closed = 1;
    code = vavavo_close(self->stream);
    self->stream = NULL;
    release_source(self);
  }
  return PyLong_FromLong(code);
}

static PyObject *stream_get_closed(StreamObject *self, void *unused) {
  (void)unused;
  return PyBool_FromLong(self->closed);
}

static void stream_dealloc(StreamObject *self) {
  if (!self->closed && self->stream != NULL) vavavo_close(self->stream);
  self->stream = NULL;
  release_source(self);
  PyObject_Free(self);
}

static PyMethodDef stream_methods[] = {
    {"readinto", (PyCFunction)stream_readinto, METH_O,
     "readinto(buffer) -> int: decode into a writable buffer; 0 at the verified end."},
    {"readall", (PyCFunction)stream_readall, METH_NOARGS,
     "readall() -> bytes: everything up to the verified end."},
    {"skip", (PyCFunction)stream_skip, METH_NOARGS,
     "skip() -> int: decode, verify and drop the rest; returns the bytes dropped."},
    {"next_entry", (PyCFunction)stream_next_entry, METH_NOARGS,
     "next_entry() -> bool: zip: move to the next entry; False after the last."},
    {"entry", (PyCFunction)stream_entry, METH_NOARGS,
     "entry() -> tuple or None: what the current entry's header records."},
    {"seek", (PyCFunction)stream_seek, METH_O,
     "seek(offset): position at an output offset (gzip, raw deflate; file and memory)."},
    {"tell", (PyCFunction)stream_tell, METH_NOARGS, "tell() -> int: the output offset."},
    {"build_index", (PyCFunction)stream_build_index, METH_NOARGS,
     "build_index(): complete the random-access index in one pass; the position stays."},
    {"output_size", (PyCFunction)stream_output_size, METH_NOARGS,
     "output_size() -> int or None: the output's length once the index reaches the end."},
    {"export_index", (PyCFunction)stream_export_index, METH_O,
     "export_index(path): write the random-access index to an index file."},
    {"import_index", (PyCFunction)stream_import_index, METH_O,
     "import_index(path): take the index in an index file (or a bgzip .gzi)."},
    {"close", (PyCFunction)stream_close, METH_NOARGS,
     "close() -> int: release the stream; the library's verdict (0 verified end)."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef stream_getset[] = {
    {"closed", (getter)stream_get_closed, NULL, "True once closed.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject StreamType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "vavavo._vavavo.Stream",
    .tp_basicsize = sizeof(StreamObject),
    .tp_dealloc = (destructor)stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "One decompression stream (made by open_file, open_memory or open_reader).",
    .tp_methods = stream_methods,
    .tp_getset = stream_getset,
};

static PyObject *error_string(PyObject *module, PyObject *arg) {
  (void)module;
  int overflow;
  long code = PyLong_AsLongAndOverflow(arg, &overflow);
  if (code == -1 && PyErr_Occurred()) return NULL;
  if (overflow || code < INT32_MIN || code > INT32_MAX) code = INT32_MIN;
  return PyUnicode_FromString(vavavo_error_string((int)code));
}

static PyMethodDef module_methods[] = {
    {"open_file", open_file, METH_VARARGS,
     "open_file(path, format, flags) -> Stream: the library opens and reads the file."},
    {"open_memory", open_memory, METH_VARARGS,
     "open_memory(data, format, flags) -> Stream: decodes a bytes-like object in place."},
    {"open_reader", open_reader, METH_VARARGS,
     "open_reader(fileobj, format, flags) -> Stream: pulls input through readinto()/read()."},
    {"error_string", error_string, METH_O, "error_string(code) -> str: the library's message."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "vavavo._vavavo",
    .m_doc = "The library's stream interface; use the vavavo package instead.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__vavavo(void) {
  if (PyType_Ready(&StreamType) < 0) return NULL;
  PyObject *module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  /* .code is None on an Error raised by others than the library. */
  PyObject *attributes = Py_BuildValue("{sO}", "code", Py_None);
  if (attributes == NULL) {
    Py_DECREF(module);
    return NULL;
  }
  Error = PyErr_NewExceptionWithDoc(
      "vavavo.Error", "A decompression failure: the library's message; .code holds its error code.",
      PyExc_OSError, attributes);
  Py_DECREF(attributes);
  if (Error == NULL || PyModule_AddObjectRef(module, "Error", Error) < 0 ||
      PyModule_AddObjectRef(module, "Stream", (PyObject *)&StreamType) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  static const struct {
    const char *name;
    long value;
  } constants[] = {
      {"FORMAT_AUTO", VAVAVO_FORMAT_AUTO},
      {"FORMAT_ZIP", VAVAVO_FORMAT_ZIP},
      {"FORMAT_GZIP", VAVAVO_FORMAT_GZIP},
      {"FORMAT_DEFLATE", VAVAVO_FORMAT_DEFLATE},
      {"FIRST_MEMBER_ONLY", VAVAVO_FIRST_MEMBER_ONLY},
      {"KNOWN_SIZES", VAVAVO_KNOWN_SIZES},
      {"KNOWN_CRC", VAVAVO_KNOWN_CRC},
      {"E_ARGUMENT", VAVAVO_E_ARGUMENT},
      {"E_NO_MEMORY", VAVAVO_E_NO_MEMORY},
      {"E_OPEN", VAVAVO_E_OPEN},
      {"E_HEADER_TRUNCATED", VAVAVO_E_HEADER_TRUNCATED},
      {"E_BAD_HEADER", VAVAVO_E_BAD_HEADER},
      {"E_NOT_AT_END", VAVAVO_E_NOT_AT_END},
      {"E_BAD_RECORD", VAVAVO_E_BAD_RECORD},
      {"E_INTERNAL", VAVAVO_E_INTERNAL},
      {"E_UNSEEKABLE", VAVAVO_E_UNSEEKABLE},
      {"E_INDEX_MISMATCH", VAVAVO_E_INDEX_MISMATCH},
      {"E_BAD_INDEX", VAVAVO_E_BAD_INDEX},
      {"E_WRITE", VAVAVO_E_WRITE},
      {"E_READ", VAVAVO_E_READ},
      {"E_NOT_RECOGNISED", VAVAVO_E_NOT_RECOGNISED},
      {"E_STORED_UNKNOWN_SIZE", VAVAVO_E_STORED_UNKNOWN_SIZE},
      {"E_BAD_DATA", VAVAVO_E_BAD_DATA},
      {"E_TRUNCATED", VAVAVO_E_TRUNCATED},
      {"E_CRC", VAVAVO_E_CRC},
      {"E_LENGTH", VAVAVO_E_LENGTH},
      {"E_TRAILING_DATA", VAVAVO_E_TRAILING_DATA},
      {"E_ENCRYPTED", VAVAVO_E_ENCRYPTED},
      {"E_METHOD", VAVAVO_E_METHOD},
  };
  for (size_t i = 0; i < sizeof constants / sizeof constants[0]; i++) {
    if (PyModule_AddIntConstant(module, constants[i].name, constants[i].value) < 0) {
      Py_DECREF(module);
      return NULL;
    }
  }
  return module;
}
