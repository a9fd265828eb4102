/*
 * vavavo._vavavo: one stream of the library's stream interface (vavavo_stream.h) as a Python
 * object. The package (vavavo/__init__.py) builds the file objects, the entry walk, seeking
 * and the one-shot call on top of it; this unit owns everything that touches the C side:
 *
 * - Sources. A path is opened here, once (a named pipe has one writer to meet). A regular
 *   file is then read by the library as a file source through the descriptor's own name
 *   (/dev/fd/N: the same file, not the path again), since only file and memory sources can
 *   write and take index files; any other descriptor is read by a C reader that never needs
 *   the interpreter, with lseek as its seek where the descriptor can seek. A bytes-like object is
 *   decoded where it lies: the Py_buffer taken at the open is held until the close, so the
 *   exporter can neither free nor resize it. Any other object is a Python reader: the library's
 *   reader callback calls its readinto() (read() where there is none). A file object whose
 *   seekable() says so also lends its seek(), relative to where it stood at the open, so that
 *   the library can seek in it.
 * - Memory a Python reader sees. readinto() gets a bytearray this object owns, never the
 *   library's buffer: a reader may keep it, slice it or write to it later, and the worst it
 *   can do is change bytes nobody reads any more. What it filled is copied into the library's
 *   buffer with the GIL held. A bytearray the reader kept is not reused.
 * - The GIL. Every library call that may read input (open, read, next entry, seek, index
 *   build, export and import, close) runs with the GIL released; the Python reader and seek
 *   callbacks take it with PyGILState_Ensure for their own Python code only. No thread ever waits for a GIL that it holds itself.
 * - Closing reads nothing: while the stream is being closed (or restarted) both readers report
 *   the end of their input without touching the source, so a close never calls into Python,
 *   whatever the library would like to look at.
 * - One call at a time. While the GIL is released another thread could reach the same object;
 *   `busy` refuses a second call (and a reader that calls back into its own stream) with
 *   RuntimeError instead of letting two calls share the decoder's state.
 * - Errors. A library code becomes an exception of the class the package registered for the
 *   stream's format and the kind of fault (all subclasses of vavavo.Error, an OSError), with
 *   the library's message and the code in `.code`; running out of memory becomes MemoryError.
 *   A path that cannot be opened or read becomes the OSError that errno names. An exception
 *   raised by a reader is kept and raised by the call whose read failed because of it, since
 *   the library may first deliver the bytes it decoded before the failure.
 * - Empty input. A gzip or unnamed-format source with no byte at all is an empty stream (as the
 *   gzip module reads it), not an error.
 * - Garbage collection. The object takes part in it: a reader that refers back to the file
 *   object that reads it forms a cycle that the collector can break (tp_clear closes).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "vavavo_stream.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

typedef struct {
  PyObject ob_base; /* PyObject_HEAD */
  vavavo_stream *stream;
  vavavo_options options;
  int busy;
  int closed;
  int empty;   /* the source had no byte: every read gives 0 */
  uint64_t empty_position; /* an empty stream's position after a seek */
  int closing; /* readers report the end without reading (close, restart) */
  int fd;      /* path source: the descriptor this object opened, else -1 */
  int read_errno;        /* path source: errno of a failed read */
  uint64_t input_count;  /* bytes the source handed over since the (re)start */
  int has_view;
  Py_buffer view;      /* memory source: held until the close */
  PyObject *path;      /* path source: the path as given, for error messages */
  uint64_t input_size; /* file or memory source: its size in bytes (0 unknown) */
  int regular;         /* path source: a regular file (the library reads it by itself) */
  uint64_t seek_base;  /* reader source with seek: where the data starts in the file object */
  uint64_t gzip_isize; /* file or memory: the last four bytes (a gzip input's last member's
                          length modulo 2^32), a guess of the output's size for readall */
  PyObject *readinto;  /* reader source: the bound readinto, or NULL */
  PyObject *read;      /* reader source: the bound read, when there is no readinto */
  PyObject *seek;      /* reader source: the bound seek of a seekable file object, or NULL */
  PyObject *scratch;   /* reader source: the bytearray handed to readinto */
  PyObject *exc_type, *exc_value, *exc_tb; /* a reader's exception, not yet raised */
} StreamObject;

static PyObject *Error; /* vavavo.Error */

/* Classes the package registers (set_error_classes); each NULL means vavavo.Error. */
static PyObject *GzipError, *ZipError, *TruncatedError, *TruncatedZipError, *UnrecognisedError;

static int is_truncation(int code) {
  return code == VAVAVO_E_TRUNCATED || code == VAVAVO_E_HEADER_TRUNCATED;
}

static PyObject *error_class(const StreamObject *self, int code) {
  int format = self->options.format;
  const vavavo_entry_info *info = self->stream != NULL ? vavavo_entry(self->stream) : NULL;
  if (info != NULL) format = info->format;
  PyObject *chosen = NULL;
  if (code == VAVAVO_E_READ || code == VAVAVO_E_OPEN || code == VAVAVO_E_ARGUMENT ||
      code == VAVAVO_E_INTERNAL || code == VAVAVO_E_UNSEEKABLE || code == VAVAVO_E_WRITE ||
      code == VAVAVO_E_INDEX_MISMATCH || code == VAVAVO_E_BAD_INDEX) {
    /* Faults of the source or of an index file, not of the compressed data. */
    chosen = NULL;
  } else if (format == VAVAVO_FORMAT_ZIP || code == VAVAVO_E_DIRECTORY ||
             code == VAVAVO_E_BAD_RECORD) {
    /* The last two are faults of zip archives only, also once no entry is current. */
    chosen = is_truncation(code) ? TruncatedZipError : ZipError;
  } else if (is_truncation(code)) {
    chosen = TruncatedError;
  } else if (format == VAVAVO_FORMAT_GZIP) {
    chosen = GzipError;
  } else if (format == VAVAVO_FORMAT_AUTO && code == VAVAVO_E_NOT_RECOGNISED) {
    chosen = UnrecognisedError;
  }
  return chosen != NULL ? chosen : Error;
}

static PyObject *set_library_error(const StreamObject *self, int code) {
  if (code == VAVAVO_E_NO_MEMORY) return PyErr_NoMemory();
  if (code == VAVAVO_E_READ && self->fd >= 0 && self->read_errno != 0) {
    errno = self->read_errno;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
  }
  PyObject *type = error_class(self, code);
  PyObject *message = PyUnicode_FromString(vavavo_error_string(code));
  if (message == NULL) return NULL;
  PyObject *exc = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exc == NULL) return NULL;
  PyObject *value = PyLong_FromLong(code);
  if (value == NULL || PyObject_SetAttrString(exc, "code", value) < 0) {
    Py_XDECREF(value);
    Py_DECREF(exc);
    return NULL;
  }
  Py_DECREF(value);
  PyErr_SetObject(type, exc);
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
  return set_library_error(self, (int)code);
}

static int enter(StreamObject *self) {
  if (self->closed) {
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

/* ---- Readers (called by the library, with the GIL released) ---- */

/* A read that a signal interrupted (a pipe waiting for its writer) runs the interpreter's
 * signal handlers, as Python's own reads do: an exception they raise (KeyboardInterrupt)
 * fails the read and is raised by the call; otherwise the read goes on. */
static int signal_raised(StreamObject *self) {
  PyGILState_STATE gil = PyGILState_Ensure();
  int raised = PyErr_CheckSignals() < 0;
  if (raised) PyErr_Fetch(&self->exc_type, &self->exc_value, &self->exc_tb);
  PyGILState_Release(gil);
  return raised;
}

static ptrdiff_t descriptor_reader(void *context, void *buffer, size_t size) {
  StreamObject *self = (StreamObject *)context;
  if (self->closing) return 0;
  if (size > (size_t)SSIZE_MAX) size = (size_t)SSIZE_MAX;
  ssize_t n;
  do {
    n = read(self->fd, buffer, size);
  } while (n < 0 && errno == EINTR && !signal_raised(self));
  if (n < 0 && self->exc_type != NULL) return -1;
  if (n < 0) {
    self->read_errno = errno;
    return -1;
  }
  self->input_count += (uint64_t)n;
  return (ptrdiff_t)n;
}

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

/* readinto() fills a bytearray of this object's; a reader that kept the last one (or one it
 * resized) gets a fresh one. */
static ptrdiff_t call_readinto(StreamObject *self, void *buffer, size_t size) {
  if (self->scratch == NULL || Py_REFCNT(self->scratch) != 1 ||
      (size_t)PyByteArray_GET_SIZE(self->scratch) != size) {
    Py_CLEAR(self->scratch);
    self->scratch = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)size);
    if (self->scratch == NULL) return -1;
  }
  PyObject *scratch = Py_NewRef(self->scratch);
  PyObject *result = PyObject_CallOneArg(self->readinto, scratch);
  ptrdiff_t n = -1;
  if (result == NULL) {
    /* the reader's exception stays set */
  } else if (result == Py_None) {
    PyErr_SetString(PyExc_BlockingIOError, "the source's readinto() had no data (non-blocking)");
  } else {
    Py_ssize_t got = PyNumber_AsSsize_t(result, PyExc_OverflowError);
    if (got == -1 && PyErr_Occurred()) {
      /* not a number */
    } else if (got < 0 || (size_t)got > size || got > PyByteArray_GET_SIZE(scratch)) {
      PyErr_Format(PyExc_ValueError, "the source's readinto() returned %zd for %zu bytes", got,
                   size);
    } else {
      memcpy(buffer, PyByteArray_AS_STRING(scratch), (size_t)got);
      n = got;
    }
  }
  Py_XDECREF(result);
  Py_DECREF(scratch);
  return n;
}

static ptrdiff_t call_reader(StreamObject *self, void *buffer, size_t size) {
  if (size > (size_t)PY_SSIZE_T_MAX) size = (size_t)PY_SSIZE_T_MAX;
  if (self->readinto != NULL) return call_readinto(self, buffer, size);
  if (self->read == NULL) {
    PyErr_SetString(PyExc_ValueError, "the source was released");
    return -1;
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

static ptrdiff_t python_reader(void *context, void *buffer, size_t size) {
  StreamObject *self = (StreamObject *)context;
  if (self->closing) return 0;
  PyGILState_STATE gil = PyGILState_Ensure();
  ptrdiff_t n = -1;
  if (self->exc_type == NULL) {
    n = call_reader(self, buffer, size);
    if (n < 0) PyErr_Fetch(&self->exc_type, &self->exc_value, &self->exc_tb);
    else self->input_count += (uint64_t)n;
  }
  PyGILState_Release(gil);
  return n;
}

/* The library's seek for a descriptor: a regular file moves by lseek (another kind of
 * descriptor fails, and the stream then cannot seek). */
static int descriptor_seeker(void *context, uint64_t offset) {
  StreamObject *self = (StreamObject *)context;
  if (offset > (uint64_t)INT64_MAX) return -1;
  return lseek(self->fd, (off_t)offset, SEEK_SET) < 0 ? -1 : 0;
}

/* The library's seek for a seekable file object: its seek() with the GIL taken, as the reader
 * callback takes it. An exception is kept and raised by the call that asked for the seek. */
static int python_seeker(void *context, uint64_t offset) {
  StreamObject *self = (StreamObject *)context;
  if (self->closing || offset > (uint64_t)INT64_MAX) return -1;
  PyGILState_STATE gil = PyGILState_Ensure();
  int r = -1;
  if (self->exc_type == NULL && self->seek != NULL) {
    PyObject *result = NULL;
    if (offset <= (uint64_t)INT64_MAX - self->seek_base)
      result = PyObject_CallFunction(self->seek, "L", (long long)(self->seek_base + offset));
    else
      PyErr_SetString(PyExc_OverflowError, "seek position out of range");
    if (result == NULL) {
      PyErr_Fetch(&self->exc_type, &self->exc_value, &self->exc_tb);
    } else {
      r = 0;
      Py_DECREF(result);
    }
  }
  PyGILState_Release(gil);
  return r;
}

/* ---- Construction ---- */

static PyTypeObject StreamType;

/* (source, format, flags[, spacing]): spacing is the index's checkpoint spacing in bytes of
 * output, 0 for the library's default. */
static int parse_options(PyObject *args, PyObject **source, vavavo_options *options) {
  const vavavo_options defaults = VAVAVO_OPTIONS_INIT;
  *options = defaults;
  /* threads and spacing: optional, so that a caller that passes three arguments keeps
   * working. */
  unsigned long long spacing = 0;
  if (!PyArg_ParseTuple(args, "OiI|IK", source, &options->format, &options->flags,
                        &options->threads, &spacing))
    return 0;
  /* The caller's flags replace the defaults' OPTIONS_SIZED, without which the library reads
   * only format and flags and would ignore threads and spacing. */
  options->flags |= VAVAVO_OPTIONS_SIZED;
  options->index_spacing = (uint64_t)spacing;
  return 1;
}

static StreamObject *new_stream(void) {
  StreamObject *self = PyObject_GC_New(StreamObject, &StreamType);
  if (self == NULL) return NULL;
  self->stream = NULL;
  memset(&self->options, 0, sizeof self->options);
  self->busy = 1; /* until the open is done */
  self->closed = 0;
  self->empty = 0;
  self->empty_position = 0;
  self->closing = 0;
  self->fd = -1;
  self->read_errno = 0;
  self->input_count = 0;
  self->has_view = 0;
  self->path = NULL;
  self->input_size = self->gzip_isize = 0;
  self->regular = 0;
  self->seek_base = 0;
  self->readinto = self->read = self->seek = self->scratch = NULL;
  self->exc_type = self->exc_value = self->exc_tb = NULL;
  PyObject_GC_Track((PyObject *)self);
  return self;
}

static uint64_t little_endian32(const unsigned char *p) {
  return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24;
}

/* Opens the library stream over the source this object holds (at its start). Called with the
 * GIL held; releases it for the library. Returns the library's code. */
static int start_stream(StreamObject *self) {
  int code;
  self->input_count = 0;
  self->read_errno = 0;
  char fd_path[32];
  snprintf(fd_path, sizeof fd_path, "/dev/fd/%d", self->fd);
  Py_BEGIN_ALLOW_THREADS
  code = VAVAVO_E_OPEN;
  if (self->regular) {
    /* A regular file is read by the library itself, through the descriptor's own name (the
     * same file, whatever happened to its path since): only a file source can write and take
     * index files, which record the file's length and its first and last bytes. */
    code = vavavo_open_file(&self->stream, fd_path, &self->options);
    if (code != VAVAVO_E_OPEN) self->input_count = self->input_size;
  }
  if (code != VAVAVO_E_OPEN) {
    /* opened, or the file's own fault */
  } else if (self->fd >= 0 && lseek(self->fd, 0, SEEK_CUR) >= 0) {
    code = vavavo_open_reader_seekable(&self->stream, descriptor_reader, descriptor_seeker, self,
                                       &self->options);
  } else if (self->fd >= 0) {
    code = vavavo_open_reader(&self->stream, descriptor_reader, self, &self->options);
  } else if (self->has_view) {
    code = vavavo_open_memory(&self->stream, self->view.buf, (size_t)self->view.len,
                              &self->options);
    self->input_count = (uint64_t)self->view.len;
  } else if (self->seek != NULL) {
    code = vavavo_open_reader_seekable(&self->stream, python_reader, python_seeker, self,
                                       &self->options);
  } else {
    code = vavavo_open_reader(&self->stream, python_reader, self, &self->options);
  }
  Py_END_ALLOW_THREADS
  /* A source without a single byte reads as empty, as the gzip module has it; a zip archive
   * or raw deflate data cannot be empty. */
  if (code != 0 && self->input_count == 0 && self->exc_type == NULL && self->read_errno == 0 &&
      (self->options.format == VAVAVO_FORMAT_AUTO || self->options.format == VAVAVO_FORMAT_GZIP)) {
    self->empty = 1;
    code = 0;
  }
  return code;
}

/* Ends the library stream without reading anything more from the source: the readers see
 * `closing`, so the close needs neither the source nor the GIL. The collector's tp_clear keeps
 * the GIL (nothing else may run in the middle of a collection); other callers release it. */
static int stop_stream(StreamObject *self, int keep_gil) {
  if (self->stream == NULL) return 0;
  vavavo_stream *stream = self->stream;
  self->stream = NULL;
  self->closing = 1;
  int code;
  if (keep_gil) {
    code = vavavo_close(stream);
  } else {
    Py_BEGIN_ALLOW_THREADS
    code = vavavo_close(stream);
    Py_END_ALLOW_THREADS
  }
  self->closing = 0;
  return code;
}

static void drop_reader_exception(StreamObject *self) {
  Py_CLEAR(self->exc_type);
  Py_CLEAR(self->exc_value);
  Py_CLEAR(self->exc_tb);
}

static void release_source(StreamObject *self) {
  if (self->has_view) {
    PyBuffer_Release(&self->view);
    self->has_view = 0;
  }
  if (self->fd >= 0) {
    close(self->fd);
    self->fd = -1;
  }
  Py_CLEAR(self->path);
  Py_CLEAR(self->readinto);
  Py_CLEAR(self->read);
  Py_CLEAR(self->seek);
  Py_CLEAR(self->scratch);
  drop_reader_exception(self);
}

/* The open's verdict: the object, or the error (the object is released, which lets go of its
 * source). */
static PyObject *finish_open(StreamObject *self, int code) {
  self->busy = 0;
  if (code != 0) {
    set_stream_error(self, code);
    stop_stream(self, 0);
    self->closed = 1;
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
  self->options = options;
  self->path = Py_NewRef(path);
  int fd, saved_errno = 0;
  struct stat status;
  unsigned char tail[4];
  int have_tail = 0;
  for (;;) { /* opening a named pipe waits for its writer: signals are handled meanwhile */
    Py_BEGIN_ALLOW_THREADS
    fd = open(PyBytes_AS_STRING(encoded), O_RDONLY | O_CLOEXEC);
    saved_errno = fd < 0 ? errno : 0;
    Py_END_ALLOW_THREADS
    if (saved_errno != EINTR) break;
    if (PyErr_CheckSignals() < 0) {
      Py_DECREF(encoded);
      self->busy = 0;
      self->closed = 1;
      Py_DECREF(self);
      return NULL;
    }
  }
  if (fd >= 0) {
    Py_BEGIN_ALLOW_THREADS
    if (fstat(fd, &status) != 0) {
      saved_errno = errno;
    } else if (S_ISDIR(status.st_mode)) {
      saved_errno = EISDIR;
    } else if (S_ISREG(status.st_mode) && status.st_size >= 4) {
      /* Only a regular file has an end to look at; its position stays at the start. */
      have_tail = pread(fd, tail, 4, status.st_size - 4) == 4;
    }
    Py_END_ALLOW_THREADS
  }
  Py_DECREF(encoded);
  if (saved_errno != 0) {
    if (fd >= 0) close(fd);
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    errno = saved_errno;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  }
  self->fd = fd;
  if (S_ISREG(status.st_mode)) {
    self->input_size = (uint64_t)status.st_size;
    self->regular = 1;
  }
  if (have_tail) self->gzip_isize = little_endian32(tail);
  return finish_open(self, start_stream(self));
}

static PyObject *open_memory(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *data;
  vavavo_options options;
  if (!parse_options(args, &data, &options)) return NULL;
  StreamObject *self = new_stream();
  if (self == NULL) return NULL;
  self->options = options;
  if (PyObject_GetBuffer(data, &self->view, PyBUF_SIMPLE) < 0) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    return NULL;
  }
  self->has_view = 1;
  self->input_size = (uint64_t)self->view.len;
  if (self->view.len >= 4)
    self->gzip_isize = little_endian32((const unsigned char *)self->view.buf + self->view.len - 4);
  return finish_open(self, start_stream(self));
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

/* A file object that says it is seekable lends its seek() to the library, which moves it
 * relative to where it stood at the open; others are read as a pipe. 0, or -1 with an
 * exception. */
static int seekable_reader(StreamObject *self, PyObject *source) {
  PyObject *seekable = NULL, *answer = NULL;
  if (optional_attribute(source, "seekable", &seekable) < 0) return -1;
  if (seekable == NULL) return 0;
  answer = PyObject_CallNoArgs(seekable);
  Py_DECREF(seekable);
  int yes = answer != NULL ? PyObject_IsTrue(answer) : -1;
  Py_XDECREF(answer);
  if (yes <= 0) {
    PyErr_Clear(); /* a closed or odd file object: read as a pipe */
    return 0;
  }
  PyObject *position = PyObject_CallMethod(source, "tell", NULL);
  long long start = position != NULL ? PyLong_AsLongLong(position) : -1;
  Py_XDECREF(position);
  if (start < 0 || optional_attribute(source, "seek", &self->seek) < 0) {
    PyErr_Clear();
    Py_CLEAR(self->seek);
    return 0;
  }
  self->seek_base = (uint64_t)start;
  return 0;
}

static PyObject *open_reader(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *source;
  vavavo_options options;
  if (!parse_options(args, &source, &options)) return NULL;
  StreamObject *self = new_stream();
  if (self == NULL) return NULL;
  self->options = options;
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
  if (seekable_reader(self, source) < 0) {
    self->busy = 0;
    self->closed = 1;
    Py_DECREF(self);
    return NULL;
  }
  return finish_open(self, start_stream(self));
}

/* ---- Methods ---- */

#define LIBRARY_CALL(result, call) \
  do {                             \
    Py_BEGIN_ALLOW_THREADS         \
    result = call;                 \
    Py_END_ALLOW_THREADS           \
  } while (0)

static PyObject *stream_readinto(StreamObject *self, PyObject *arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_WRITABLE) < 0) return NULL;
  if (enter(self) < 0) {
    PyBuffer_Release(&view);
    return NULL;
  }
  ptrdiff_t n = 0;
  if (!self->empty) LIBRARY_CALL(n, vavavo_read(self->stream, view.buf, (size_t)view.len));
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
  if (self->empty) {
    self->busy = 0;
    return PyBytes_FromStringAndSize(NULL, 0);
  }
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
    ptrdiff_t n;
    char *to = PyBytes_AS_STRING(result) + length;
    LIBRARY_CALL(n, vavavo_read(self->stream, to, (size_t)(capacity - length)));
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

/* Decodes and drops up to `limit` bytes (-1: the rest of the current entry or of the stream),
 * verifying what it passes; returns the bytes dropped. */
static PyObject *stream_skip(StreamObject *self, PyObject *args) {
  long long limit = -1;
  if (!PyArg_ParseTuple(args, "|L", &limit)) return NULL;
  enum { SCRATCH = 64 * 1024 };
  char *scratch = PyMem_RawMalloc(SCRATCH);
  if (scratch == NULL) return PyErr_NoMemory();
  if (enter(self) < 0) {
    PyMem_RawFree(scratch);
    return NULL;
  }
  unsigned long long total = 0;
  ptrdiff_t n = 0;
  while (!self->empty && (limit < 0 || total < (unsigned long long)limit)) {
    size_t want = SCRATCH;
    if (limit >= 0 && (unsigned long long)limit - total < want)
      want = (size_t)((unsigned long long)limit - total);
    LIBRARY_CALL(n, vavavo_read(self->stream, scratch, want));
    if (n <= 0) break;
    total += (unsigned long long)n;
    if (PyErr_CheckSignals() < 0) break;
  }
  self->busy = 0;
  PyMem_RawFree(scratch);
  if (PyErr_Occurred()) return NULL; /* a signal handler raised */
  if (n < 0) return set_stream_error(self, n);
  return PyLong_FromUnsignedLongLong(total);
}

static PyObject *stream_next_entry(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  int r = 0;
  if (!self->empty) LIBRARY_CALL(r, vavavo_next_entry(self->stream));
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  return PyBool_FromLong(r);
}

/* zip over a file or memory: moves to the entry named `name` (bytes as stored) through the
 * central directory, without walking the entries before it. True found, False none. */
static PyObject *stream_find_entry(StreamObject *self, PyObject *arg) {
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "find_entry takes the stored name as bytes");
    return NULL;
  }
  if ((size_t)PyBytes_GET_SIZE(arg) != strlen(PyBytes_AS_STRING(arg))) return PyBool_FromLong(0);
  if (enter(self) < 0) return NULL;
  int r = 0;
  if (!self->empty) LIBRARY_CALL(r, vavavo_find_entry(self->stream, PyBytes_AS_STRING(arg)));
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  return PyBool_FromLong(r);
}

/* The archive's central directory as a list of (name bytes, method, flags, compressed size,
 * uncompressed size, crc, mtime), in its own order; empty where the stream has none (a
 * reader, gzip, raw deflate, an archive without its end record at the end). */
static PyObject *stream_directory(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  const size_t count = self->empty ? 0 : vavavo_directory_count(self->stream);
  PyObject *list = PyList_New(0);
  if (list == NULL) return NULL;
  for (size_t i = 0; i < count; ++i) {
    vavavo_entry_info info;
    memset(&info, 0, sizeof info);
    info.struct_size = (uint32_t)sizeof info;
    int r = vavavo_directory_entry(self->stream, i, &info);
    if (r < 0) {
      Py_DECREF(list);
      return set_stream_error(self, r);
    }
    PyObject *item = Py_BuildValue("(y#IIKKkk)", info.name, (Py_ssize_t)info.name_length,
                                   info.method, info.flags,
                                   (unsigned long long)info.compressed_size,
                                   (unsigned long long)info.uncompressed_size,
                                   (unsigned long)info.crc, (unsigned long)info.mtime);
    if (item == NULL || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return NULL;
    }
    Py_DECREF(item);
  }
  return list;
}

/* The current entry as a tuple (name bytes or None, format, method, flags, compressed size,
 * uncompressed size, crc, known bits, mtime), or None after the last zip entry. */
static PyObject *stream_entry(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  const vavavo_entry_info *info = self->empty ? NULL : vavavo_entry(self->stream);
  if (info == NULL) Py_RETURN_NONE;
  PyObject *name;
  if (info->name == NULL) {
    name = Py_NewRef(Py_None);
  } else {
    name = PyBytes_FromStringAndSize(info->name, (Py_ssize_t)info->name_length);
    if (name == NULL) return NULL;
  }
  return Py_BuildValue("(NiIIKKkIk)", name, info->format, info->method, info->flags,
                       (unsigned long long)info->compressed_size,
                       (unsigned long long)info->uncompressed_size, (unsigned long)info->crc,
                       info->known, (unsigned long)info->mtime);
}

/* Starts the stream again at the source's start: a path's descriptor is set back to 0, a
 * memory source is decoded from its first byte, a Python reader must have been set back by
 * the caller. What was read so far is dropped without reading anything more. */
static PyObject *stream_restart(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  if (self->fd >= 0 && lseek(self->fd, 0, SEEK_SET) < 0) {
    self->busy = 0;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
  }
  stop_stream(self, 0);
  drop_reader_exception(self);
  self->empty = 0;
  int code = start_stream(self);
  self->busy = 0;
  if (code != 0) {
    set_stream_error(self, code);
    stop_stream(self, 0);
    self->closed = 1;
    release_source(self);
    return NULL;
  }
  Py_RETURN_NONE;
}

/* ---- Random access (gzip and raw deflate; the library refuses zip with E_UNSEEKABLE) ---- */

/* Each call that may decode or read input runs without the GIL, as reads do; the seek
 * functions take it for a Python file object's seek(). */
static PyObject *stream_seek(StreamObject *self, PyObject *arg) {
  unsigned long long offset = PyLong_AsUnsignedLongLong(arg);
  if (offset == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
  if (enter(self) < 0) return NULL;
  int r = 0;
  if (self->empty) self->empty_position = (uint64_t)offset;
  else LIBRARY_CALL(r, vavavo_seek(self->stream, (uint64_t)offset));
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  Py_RETURN_NONE;
}

static PyObject *stream_tell(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  uint64_t at = self->empty ? self->empty_position : vavavo_tell(self->stream);
  return PyLong_FromUnsignedLongLong((unsigned long long)at);
}

static PyObject *stream_build_index(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  int r = 0;
  if (!self->empty) LIBRARY_CALL(r, vavavo_build_index(self->stream));
  self->busy = 0;
  if (r < 0) return set_stream_error(self, r);
  Py_RETURN_NONE;
}

/* The output's length once the index reaches the end of the data, else None. */
static PyObject *stream_output_size(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (enter(self) < 0) return NULL;
  self->busy = 0;
  uint64_t size = 0;
  if (!self->empty && vavavo_output_size(self->stream, &size) != 1) Py_RETURN_NONE;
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
  int r = VAVAVO_E_UNSEEKABLE; /* an empty source has no index */
  if (!self->empty) LIBRARY_CALL(r, call(self->stream, PyBytes_AS_STRING(encoded)));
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

/* Whether the source can seek (memory, a regular file or another descriptor that lseek
 * moves, a file object with seek()); whether the format can is the stream's entry format. */
static PyObject *stream_source_seekable(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (self->closed) Py_RETURN_FALSE;
  int yes = self->has_view || self->regular || self->seek != NULL ||
            (self->fd >= 0 && lseek(self->fd, 0, SEEK_CUR) >= 0);
  return PyBool_FromLong(yes);
}

static PyObject *stream_fileno(StreamObject *self, PyObject *unused) {
  (void)unused;
  return PyLong_FromLong(self->closed ? -1 : self->fd);
}

/* Releases the stream and its source; returns the library's verdict, which the file object
 * does not raise: closing early is not an error in Python. Nothing is read: the verdict of a
 * stream left before its end is whatever the library makes of an input that ends there. */
static PyObject *stream_close(StreamObject *self, PyObject *unused) {
  (void)unused;
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "vavavo stream closed while a call on it is running");
    return NULL;
  }
  int code = 0;
  if (!self->closed) {
    self->closed = 1;
    code = stop_stream(self, 0);
    release_source(self);
  }
  return PyLong_FromLong(code);
}

static PyObject *stream_get_closed(StreamObject *self, void *unused) {
  (void)unused;
  return PyBool_FromLong(self->closed);
}

static int stream_traverse(StreamObject *self, visitproc visit, void *arg) {
  Py_VISIT(self->readinto);
  Py_VISIT(self->read);
  Py_VISIT(self->seek);
  Py_VISIT(self->path);
  Py_VISIT(self->scratch);
  Py_VISIT(self->exc_type);
  Py_VISIT(self->exc_value);
  Py_VISIT(self->exc_tb);
  if (self->has_view) Py_VISIT(self->view.obj);
  return 0;
}

static void close_and_release(StreamObject *self, int keep_gil) {
  if (!self->busy && !self->closed) {
    self->closed = 1;
    stop_stream(self, keep_gil);
  }
  if (!self->busy) release_source(self);
}

/* Breaking a cycle closes the stream: a stream without its source cannot go on. */
static int stream_clear(StreamObject *self) {
  close_and_release(self, 1);
  return 0;
}

static void stream_dealloc(StreamObject *self) {
  PyObject_GC_UnTrack(self);
  self->busy = 0;
  close_and_release(self, 0);
  PyObject_GC_Del(self);
}

static PyMethodDef stream_methods[] = {
    {"readinto", (PyCFunction)stream_readinto, METH_O,
     "readinto(buffer) -> int: decode into a writable buffer; 0 at the verified end."},
    {"readall", (PyCFunction)stream_readall, METH_NOARGS,
     "readall() -> bytes: everything up to the verified end."},
    {"skip", (PyCFunction)stream_skip, METH_VARARGS,
     "skip([limit]) -> int: decode, verify and drop up to limit bytes (default: the rest)."},
    {"next_entry", (PyCFunction)stream_next_entry, METH_NOARGS,
     "next_entry() -> bool: zip: move to the next entry; False after the last."},
    {"find_entry", (PyCFunction)stream_find_entry, METH_O,
     "find_entry(name): zip over a file or memory: moves to the entry stored as `name` (bytes) "
     "through the central directory; True found, False none."},
    {"directory", (PyCFunction)stream_directory, METH_NOARGS,
     "directory(): the central directory's entries as tuples (name, method, flags, compressed, "
     "uncompressed, crc, mtime); empty without one."},
    {"entry", (PyCFunction)stream_entry, METH_NOARGS,
     "entry() -> tuple or None: what the current entry's header records."},
    {"restart", (PyCFunction)stream_restart, METH_NOARGS,
     "restart(): start again at the source's start (a reader must be set back first)."},
    {"seek", (PyCFunction)stream_seek, METH_O,
     "seek(offset): position at an output offset (gzip, raw deflate; not zip)."},
    {"tell", (PyCFunction)stream_tell, METH_NOARGS, "tell() -> int: the output offset."},
    {"build_index", (PyCFunction)stream_build_index, METH_NOARGS,
     "build_index(): complete the random-access index in one pass; the position stays."},
    {"output_size", (PyCFunction)stream_output_size, METH_NOARGS,
     "output_size() -> int or None: the output's length once the index reaches the end."},
    {"export_index", (PyCFunction)stream_export_index, METH_O,
     "export_index(path): write the random-access index to an index file."},
    {"import_index", (PyCFunction)stream_import_index, METH_O,
     "import_index(path): take the index in an index file (or a bgzip .gzi)."},
    {"source_seekable", (PyCFunction)stream_source_seekable, METH_NOARGS,
     "source_seekable() -> bool: whether the source lets the library seek."},
    {"fileno", (PyCFunction)stream_fileno, METH_NOARGS,
     "fileno() -> int: the descriptor of a path source, -1 for other sources."},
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
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "One decompression stream (made by open_file, open_memory or open_reader).",
    .tp_traverse = (traverseproc)stream_traverse,
    .tp_clear = (inquiry)stream_clear,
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

/* The package's exception classes by kind of fault (see error_class). */
static PyObject *set_error_classes(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *gzip_error, *zip_error, *truncated, *truncated_zip, *unrecognised;
  if (!PyArg_ParseTuple(args, "OOOOO", &gzip_error, &zip_error, &truncated, &truncated_zip,
                        &unrecognised))
    return NULL;
  Py_XSETREF(GzipError, Py_NewRef(gzip_error));
  Py_XSETREF(ZipError, Py_NewRef(zip_error));
  Py_XSETREF(TruncatedError, Py_NewRef(truncated));
  Py_XSETREF(TruncatedZipError, Py_NewRef(truncated_zip));
  Py_XSETREF(UnrecognisedError, Py_NewRef(unrecognised));
  Py_RETURN_NONE;
}

static PyMethodDef module_methods[] = {
    {"open_file", open_file, METH_VARARGS,
     "open_file(path, format, flags) -> Stream: opens the path once and reads it."},
    {"open_memory", open_memory, METH_VARARGS,
     "open_memory(data, format, flags) -> Stream: decodes a bytes-like object in place."},
    {"open_reader", open_reader, METH_VARARGS,
     "open_reader(fileobj, format, flags) -> Stream: pulls input through readinto()/read()."},
    {"error_string", error_string, METH_O, "error_string(code) -> str: the library's message."},
    {"set_error_classes", set_error_classes, METH_VARARGS,
     "set_error_classes(gzip, zip, truncated, truncated_zip, unrecognised): the classes raised."},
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
      PyModule_AddObjectRef(module, "Stream", (PyObject *)&StreamType) < 0 ||
      PyModule_AddStringConstant(module, "VERSION", VAVAVO_VERSION_STRING) < 0) {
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
      {"DEFAULT_INDEX_SPACING", VAVAVO_DEFAULT_INDEX_SPACING},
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
      {"E_DIRECTORY", VAVAVO_E_DIRECTORY},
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
