/*
 * Checks VAVAVO.DLL the way a Windows program uses it: loads it with LoadLibrary, resolves its
 * exports (the six operations and WEP, then the stream interface's) by name and by ordinal, and
 * decompresses a gzip file and the first entry of a PKZIP archive through the ordinal-resolved
 * operations; then asks the stream interface for its version and decompresses the gzip file
 * through vavavo_open_file_w from a copy whose UTF-16 name no ANSI code page holds. Built for
 * 64-bit and for 32-bit Windows.
 *
 *   dll_test DLL GZIP_FILE ZIP_FILE EXPECTED_FILE [LARGE_FILE]
 *
 * EXPECTED_FILE holds the bytes that were compressed into both containers. LARGE_FILE, when
 * given, is a file of more than 4 GiB (sparse, so it costs no space) for the size query.
 * Every check that fails prints a line; the exit status is 0 only when all of them pass.
 *
 * The exports are called through pointers declared with the Windows API convention (WINAPI:
 * __stdcall on 32-bit, the one convention on 64-bit), as the programs that load the DLL declare
 * them. On 32-bit every call is made between two readings of the stack pointer: a callee that
 * leaves its arguments for the caller to remove (cdecl) leaves the stack pointer lower after the
 * call, and the check reports it by name.
 */
#define WIN32_LEAN_AND_MEAN
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "vavavo.h"
#include "vavavo_stream.h"

typedef int(WINAPI WepFn)(int);
typedef uint32_t(WINAPI SizeFn)(const char *);
typedef int16_t(WINAPI CloseFn)(void);
typedef void(WINAPI FreeFn)(void);
typedef int16_t(WINAPI ReadFn)(void *, uint16_t);
typedef int16_t(WINAPI OpenFn)(const char *, int16_t);
typedef int16_t(WINAPI AllocFn)(void);

/* A C program that includes the header calls in the same convention as the callers above. */
#define SAME_TYPE(declared, expected) __builtin_types_compatible_p(__typeof__(declared), expected)
_Static_assert(SAME_TYPE(DORAVEVAZEZIDU, SizeFn) && SAME_TYPE(VAVAVOCLOSE, CloseFn) &&
                   SAME_TYPE(VAVAVOFREE, FreeFn) && SAME_TYPE(VAVAVOREAD, ReadFn) &&
                   SAME_TYPE(VAVAVOOPEN, OpenFn) && SAME_TYPE(VAVAVOALLOC, AllocFn),
               "include/vavavo.h declares the exports in another calling convention");

/* The export table of src/vavavo.def, with the bytes of arguments of each export on 32-bit (the
 * @N of a decorated name, which the DLL must not export). */
static const struct {
  const char *name;
  WORD ordinal;
  int argumentBytes;
} exportTable[] = {
    {"WEP", 1, 4},        {"DORAVEVAZEZIDU", 2, 4}, {"VAVAVOCLOSE", 3, 0}, {"VAVAVOFREE", 4, 0},
    {"VAVAVOREAD", 5, 8}, {"VAVAVOOPEN", 6, 8},     {"VAVAVOALLOC", 7, 0},
    /* The stream interface (vavavo_stream.h), after the seven: cdecl, undecorated names. */
    {"vavavo_open_file", 8, 0},
    {"vavavo_open_memory", 9, 0},
    {"vavavo_open_reader", 10, 0},
    {"vavavo_read", 11, 0},
    {"vavavo_next_entry", 12, 0},
    {"vavavo_entry_name", 13, 0},
    {"vavavo_close", 14, 0},
    {"vavavo_error_string", 15, 0},
    {"vavavo_entry", 16, 0},
    {"vavavo_computed_crc", 17, 0},
    {"vavavo_entry_output", 18, 0},
    {"vavavo_total_output", 19, 0},
    {"vavavo_input_offset", 20, 0},
    {"vavavo_entry_offset", 21, 0},
    {"vavavo_fault_offset", 22, 0},
    {"vavavo_error", 23, 0},
    {"vavavo_at_end", 24, 0},
    {"vavavo_version", 25, 0},
    {"vavavo_version_string", 26, 0},
    {"vavavo_open_file_w", 27, 0},
    {"vavavo_options_init", 28, 0},
    {"vavavo_pending_input", 29, 0},
    /* Random access: ordinals from 30 on. */
    {"vavavo_seek", 30, 0},
    {"vavavo_tell", 31, 0},
    {"vavavo_build_index", 32, 0},
    {"vavavo_export_index", 33, 0},
    {"vavavo_import_index", 34, 0},
    {"vavavo_find_entry", 35, 0},
    {"vavavo_open_reader_seekable", 36, 0},
    {"vavavo_output_size", 37, 0},
    /* The zip central directory. */
    {"vavavo_directory_count", 38, 0},
    {"vavavo_directory_entry", 39, 0},
};
enum { EXPORT_COUNT = sizeof exportTable / sizeof exportTable[0], LAST_ORDINAL = 39 };

static FARPROC byOrdinal[64]; /* indexed by ordinal */
static int failures = 0;

static void fail(const char *what) {
  printf("FAIL: %s\n", what);
  ++failures;
}

/* Function pointers of different types convert through the generic function pointer type. */
typedef void (*AnyFn)(void);
#define EXPORT(type, ordinal) ((type *)(AnyFn)byOrdinal[ordinal])

/* The stack check. Each call is made in a function of its own that is never inlined, so nothing
 * but the call runs between the two readings. The compiler believes the stack pointer is back
 * where it was once the call returns; when it is not, it is set back there before anything
 * else uses it, so the fault is reported and the program goes on. */
#if defined(__i386__)
#define STACK_CHECKED 1
#define READ_STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")
#define RESET_STACK_POINTER(v) __asm__ volatile("movl %0, %%esp" : : "r"(v) : "memory")
#else
#define STACK_CHECKED 0
#define READ_STACK_POINTER(v) ((v) = 0)
#define RESET_STACK_POINTER(v) ((void)(v))
#endif

static int stackFaults = 0;
static long lastStackShift = 0;
static int stackFaultExpected = 0; /* while the check checks itself */

static void stackMoved(const char *name, uintptr_t before, uintptr_t after) {
  char what[200];
  lastStackShift = (long)(before - after);
  ++stackFaults;
  if (stackFaultExpected) return;
  if (stackFaults > 5) { /* the first few tell which exports; the total is given at the end */
    ++failures;
    return;
  }
  snprintf(what, sizeof what, "%s: the stack pointer moved by %ld bytes across the call", name,
           lastStackShift);
  fail(what);
}

#define CALL_START(before) READ_STACK_POINTER(before)
#define CALL_END(name, before)              \
  do {                                      \
    uintptr_t after_;                       \
    READ_STACK_POINTER(after_);             \
    if (after_ != (before)) {               \
      RESET_STACK_POINTER(before);          \
      stackMoved((name), (before), after_); \
    }                                       \
  } while (0)

static __attribute__((noinline)) int callWep(WepFn *fn, int exitType) {
  uintptr_t before;
  int r;
  CALL_START(before);
  r = fn(exitType);
  CALL_END("WEP", before);
  return r;
}

static __attribute__((noinline)) uint32_t callSize(SizeFn *fn, const char *path) {
  uintptr_t before;
  uint32_t r;
  CALL_START(before);
  r = fn(path);
  CALL_END("DORAVEVAZEZIDU", before);
  return r;
}

/* VAVAVOALLOC and VAVAVOCLOSE */
static __attribute__((noinline)) int16_t callNoArguments(CloseFn *fn, const char *name) {
  uintptr_t before;
  int16_t r;
  CALL_START(before);
  r = fn();
  CALL_END(name, before);
  return r;
}

static __attribute__((noinline)) void callFree(FreeFn *fn) {
  uintptr_t before;
  CALL_START(before);
  fn();
  CALL_END("VAVAVOFREE", before);
}

static __attribute__((noinline)) int16_t callRead(ReadFn *fn, void *buffer, uint16_t count) {
  uintptr_t before;
  int16_t r;
  CALL_START(before);
  r = fn(buffer, count);
  CALL_END("VAVAVOREAD", before);
  return r;
}

static __attribute__((noinline)) int16_t callOpen(OpenFn *fn, const char *path, int16_t format) {
  uintptr_t before;
  int16_t r;
  CALL_START(before);
  r = fn(path, format);
  CALL_END("VAVAVOOPEN", before);
  return r;
}

#define WEP_(x) callWep(EXPORT(WepFn, 1), x)
#define SIZE_(path) callSize(EXPORT(SizeFn, 2), path)
#define CLOSE_() callNoArguments(EXPORT(CloseFn, 3), "VAVAVOCLOSE")
#define FREE_() callFree(EXPORT(FreeFn, 4))
#define READ_(buffer, count) callRead(EXPORT(ReadFn, 5), buffer, count)
#define OPEN_(path, format) callOpen(EXPORT(OpenFn, 6), path, format)
#define ALLOC_() callNoArguments(EXPORT(AllocFn, 7), "VAVAVOALLOC")

/* A function that leaves its arguments to the caller, called as a Windows API function would
 * be: the stack check must see the 8 bytes it leaves behind. */
static int16_t __cdecl callerCleans(const char *path, int16_t format) {
  return (int16_t)(path[0] + format);
}

static void checkTheStackCheck(void) {
  int faultsBefore = stackFaults;
  char what[200];
  stackFaultExpected = 1;
  callOpen((OpenFn *)(AnyFn)callerCleans, "x", 1);
  stackFaultExpected = 0;
  if (stackFaults != faultsBefore + 1 || lastStackShift != 8) {
    snprintf(what, sizeof what,
             "the stack check saw %d faults and a shift of %ld in a caller-cleans call, not 1 "
             "and 8",
             stackFaults - faultsBefore, lastStackShift);
    fail(what);
  } else {
    printf("the stack check sees the 8 bytes a caller-cleans function leaves behind\n");
  }
  stackFaults = faultsBefore;
}

static unsigned char *readWhole(const char *path, size_t *length) {
  FILE *f = fopen(path, "rb");
  unsigned char *data = NULL;
  long size;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = (unsigned char *)malloc((size_t)size + 1);
    if (data != NULL && fread(data, 1, (size_t)size, f) != (size_t)size) {
      free(data);
      data = NULL;
    }
    *length = (size_t)size;
  }
  fclose(f);
  return data;
}

/* Decompresses one file through the DLL in reads of `chunk` bytes and compares the result with
 * `expected`; the close must verify CRC and length. */
static void decompress(const char *label, const char *path, int16_t format, uint16_t chunk,
                       const unsigned char *expected, size_t expectedLength) {
  unsigned char *out = (unsigned char *)malloc(expectedLength + chunk);
  size_t total = 0;
  uint16_t got = 0;
  int16_t closed, opened;
  char what[200];

  if (out == NULL) {
    fail("no memory for the output");
    return;
  }
  if (ALLOC_() != 0) {
    snprintf(what, sizeof what, "%s: VAVAVOALLOC", label);
    fail(what);
  }
  opened = OPEN_(path, format);
  if (opened != 0) {
    snprintf(what, sizeof what, "%s: VAVAVOOPEN returned %d", label, opened);
    fail(what);
    free(out);
    return;
  }
  /* The loop stops at a short read; a read that overran `expectedLength` stops it too, since the
   * buffer has room for one more chunk only. */
  /* The result is a 16-bit word: 0xFFFF is a failure, any other word is a byte count (the
   * counts above 32767 come out negative as int16_t). */
  do {
    got = (uint16_t)READ_(out + total, chunk);
    if (got == 0xFFFF) break;
    total += got;
  } while (got == chunk && total <= expectedLength);
  closed = CLOSE_();
  FREE_();

  if (got == 0xFFFF) {
    snprintf(what, sizeof what, "%s: VAVAVOREAD failed after %lu bytes", label,
             (unsigned long)total);
    fail(what);
  } else if (total != expectedLength || memcmp(out, expected, expectedLength) != 0) {
    snprintf(what, sizeof what, "%s: the %lu bytes decompressed do not match the %lu expected",
             label, (unsigned long)total, (unsigned long)expectedLength);
    fail(what);
  }
  if (closed != 0) {
    snprintf(what, sizeof what, "%s: VAVAVOCLOSE returned %d, not 0", label, closed);
    fail(what);
  }
  printf("%s: %lu bytes in reads of %u, close %d\n", label, (unsigned long)total, chunk, closed);
  free(out);
}

/* The size query on a file past 4 GiB answers its last four bytes, which this program reads
 * itself through the Windows API. */
static void checkLargeFile(const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  LARGE_INTEGER size, last;
  unsigned char tail[4];
  DWORD got = 0;
  uint32_t expected, answered;
  char what[200];
  BOOL ok;

  if (h == INVALID_HANDLE_VALUE) {
    snprintf(what, sizeof what, "cannot open %s", path);
    fail(what);
    return;
  }
  ok = GetFileSizeEx(h, &size) && size.QuadPart > 0x100000000LL;
  last.QuadPart = size.QuadPart - 4;
  ok = ok && SetFilePointerEx(h, last, NULL, FILE_BEGIN) && ReadFile(h, tail, 4, &got, NULL) &&
       got == 4;
  CloseHandle(h);
  if (!ok) {
    snprintf(what, sizeof what, "%s is not a readable file of more than 4 GiB", path);
    fail(what);
    return;
  }
  expected = (uint32_t)tail[0] | (uint32_t)tail[1] << 8 | (uint32_t)tail[2] << 16 |
             (uint32_t)tail[3] << 24;
  answered = SIZE_(path);
  if (answered != expected) {
    snprintf(what, sizeof what, "DORAVEVAZEZIDU of a file of %lld bytes is 0x%08lx, not 0x%08lx",
             (long long)size.QuadPart, (unsigned long)answered, (unsigned long)expected);
    fail(what);
  }
  printf("size query of a file of %lld bytes: 0x%08lx\n", (long long)size.QuadPart,
         (unsigned long)answered);
}

typedef uint32_t(VersionFn)(void);
typedef const char *(VersionStringFn)(void);
typedef int(OpenWideFn)(vavavo_stream **, const wchar_t *, const vavavo_options *);
typedef int(OptionsInitFn)(vavavo_options *, size_t);
typedef ptrdiff_t(StreamReadFn)(vavavo_stream *, void *, size_t);
typedef int(StreamCloseFn)(vavavo_stream *);
_Static_assert(SAME_TYPE(vavavo_version, VersionFn) &&
                   SAME_TYPE(vavavo_version_string, VersionStringFn) &&
                   SAME_TYPE(vavavo_open_file_w, OpenWideFn) &&
                   SAME_TYPE(vavavo_options_init, OptionsInitFn) &&
                   SAME_TYPE(vavavo_read, StreamReadFn) && SAME_TYPE(vavavo_close, StreamCloseFn),
               "include/vavavo_stream.h declares the functions otherwise");

/* The DLL's version is the header's, and a file whose name exists only in UTF-16 (Greek and
 * CJK letters: no single ANSI code page holds both) opens through vavavo_open_file_w. */
static void checkVersionAndWidePath(const char *gzipPath, const unsigned char *expected,
                                    size_t expectedLength) {
  static const wchar_t copyName[] = L"vavavo-\u03b1\u4e2d.gz";
  wchar_t from[MAX_PATH];
  vavavo_options options;
  vavavo_stream *stream = NULL;
  unsigned char *out;
  size_t total = 0;
  ptrdiff_t got = 0;
  int opened, closed;
  char what[200];

  if (EXPORT(VersionFn, 25)() != VAVAVO_VERSION ||
      strcmp(EXPORT(VersionStringFn, 26)(), VAVAVO_VERSION_STRING) != 0) {
    snprintf(what, sizeof what, "the DLL is version %lu (%s), the header %d (%s)",
             (unsigned long)EXPORT(VersionFn, 25)(), EXPORT(VersionStringFn, 26)(), VAVAVO_VERSION,
             VAVAVO_VERSION_STRING);
    fail(what);
  }
  printf("DLL version %s\n", EXPORT(VersionStringFn, 26)());

  if (MultiByteToWideChar(CP_ACP, 0, gzipPath, -1, from, MAX_PATH) == 0 ||
      !CopyFileW(from, copyName, FALSE)) {
    snprintf(what, sizeof what, "cannot copy %s to a UTF-16 name: error %lu", gzipPath,
             (unsigned long)GetLastError());
    fail(what);
    return;
  }
  out = (unsigned char *)malloc(expectedLength + 1);
  if (out == NULL || EXPORT(OptionsInitFn, 28)(&options, sizeof options) != 0) {
    fail("no memory, or vavavo_options_init refused its own record");
  } else {
    options.format = VAVAVO_FORMAT_GZIP;
    opened = EXPORT(OpenWideFn, 27)(&stream, copyName, &options);
    if (opened != 0) {
      snprintf(what, sizeof what, "vavavo_open_file_w on a UTF-16 name: %d", opened);
      fail(what);
    } else {
      while (total <= expectedLength &&
             (got = EXPORT(StreamReadFn, 11)(stream, out + total, expectedLength + 1 - total)) > 0) {
        total += (size_t)got;
      }
      closed = EXPORT(StreamCloseFn, 14)(stream);
      if (got != 0 || closed != 0 || total != expectedLength ||
          memcmp(out, expected, expectedLength) != 0) {
        snprintf(what, sizeof what,
                 "vavavo_open_file_w: %lu bytes, last read %ld, close %d; wanted %lu bytes",
                 (unsigned long)total, (long)got, closed, (unsigned long)expectedLength);
        fail(what);
      }
      printf("UTF-16 path through vavavo_open_file_w: %lu bytes, close %d\n",
             (unsigned long)total, closed);
    }
  }
  free(out);
  DeleteFileW(copyName);
}

int main(int argc, char **argv) {
  HMODULE dll;
  unsigned char *expected;
  size_t expectedLength = 0;
  uint32_t recorded;
  int i;
  char what[200];

  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s DLL GZIP_FILE ZIP_FILE EXPECTED_FILE [LARGE_FILE]\n", argv[0]);
    return 2;
  }
  dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    printf("FAIL: LoadLibrary(%s): error %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  expected = readWhole(argv[4], &expectedLength);
  if (expected == NULL) {
    printf("FAIL: cannot read %s\n", argv[4]);
    return 1;
  }
  printf("%d-bit process\n", (int)sizeof(void *) * 8);

  for (i = 0; i < EXPORT_COUNT; ++i) {
    FARPROC named = GetProcAddress(dll, exportTable[i].name);
    FARPROC numbered = GetProcAddress(dll, MAKEINTRESOURCEA(exportTable[i].ordinal));
    char decorated[2][64];
    int d;
    if (named == NULL || numbered == NULL || named != numbered) {
      snprintf(what, sizeof what, "%s and ordinal %u resolve to %p and %p", exportTable[i].name,
               exportTable[i].ordinal, (void *)(INT_PTR)named, (void *)(INT_PTR)numbered);
      fail(what);
    }
    /* Only the plain name: none of the forms a __stdcall symbol takes. */
    snprintf(decorated[0], sizeof decorated[0], "%s@%d", exportTable[i].name,
             exportTable[i].argumentBytes);
    snprintf(decorated[1], sizeof decorated[1], "_%s@%d", exportTable[i].name,
             exportTable[i].argumentBytes);
    for (d = 0; d < 2; ++d) {
      if (GetProcAddress(dll, decorated[d]) != NULL) {
        snprintf(what, sizeof what, "the DLL exports %s", decorated[d]);
        fail(what);
      }
    }
    byOrdinal[exportTable[i].ordinal] = numbered;
  }
  if (GetProcAddress(dll, MAKEINTRESOURCEA(LAST_ORDINAL + 1)) != NULL) {
    fail("an export beyond the last ordinal");
  }
  if (failures != 0) return 1;
  printf("%d exports resolve by name and by ordinal to the same addresses\n", (int)EXPORT_COUNT);
  if (STACK_CHECKED) checkTheStackCheck();

  recorded = SIZE_(argv[2]);
  if (recorded != (uint32_t)expectedLength) {
    snprintf(what, sizeof what, "DORAVEVAZEZIDU(%s) is %lu, not %lu", argv[2],
             (unsigned long)recorded, (unsigned long)expectedLength);
    fail(what);
  }
  /* Odd read sizes end reads inside matches and blocks; 65534 is the largest read whose full
   * count stays apart from the failure word. */
  decompress("gzip, detected", argv[2], 0, 1000, expected, expectedLength);
  decompress("gzip, named", argv[2], 2, 65534, expected, expectedLength);
  decompress("gzip, byte by byte", argv[2], 2, 1, expected, expectedLength);
  decompress("PKZIP, detected", argv[3], 0, 4093, expected, expectedLength);
  decompress("PKZIP, named", argv[3], 1, 7, expected, expectedLength);
  checkVersionAndWidePath(argv[2], expected, expectedLength);
  if (argc == 6) checkLargeFile(argv[5]);

  if (WEP_(0) != 1) fail("WEP did not return 1");
  if (!FreeLibrary(dll)) fail("FreeLibrary");
  free(expected);
  if (STACK_CHECKED && stackFaults == 0) {
    printf("the stack pointer was unchanged across every call to the DLL\n");
  } else if (stackFaults != 0) {
    printf("FAIL: %d calls to the DLL moved the stack pointer\n", stackFaults);
  }
  printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
