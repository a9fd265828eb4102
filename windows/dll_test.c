/*
 * Checks VAVAVO.DLL the way a Windows program uses it: loads it with LoadLibrary, resolves its
 * exports by name and by ordinal, and decompresses a gzip file and the first entry of a
 * PKZIP archive through the ordinal-resolved operations.
 *
 *   dll_test DLL GZIP_FILE ZIP_FILE EXPECTED_FILE
 *
 * EXPECTED_FILE holds the bytes that were compressed into both containers. Every check that
 * fails prints a line; the exit status is 0 only when all of them pass.
 */
#define WIN32_LEAN_AND_MEAN
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int(WepFn)(int);
typedef uint32_t(SizeFn)(const char *);
typedef int16_t(CloseFn)(void);
typedef void(FreeFn)(void);
typedef int16_t(ReadFn)(void *, uint16_t);
typedef int16_t(OpenFn)(const char *, int16_t);
typedef int16_t(AllocFn)(void);

/* The export table of src/vavavo.def. */
static const struct {
  const char *name;
  WORD ordinal;
} exportTable[] = {
    {"WEP", 1},
    {"DORAVEVAZEZIDU", 2},
    {"VAVAVOCLOSE", 3},
    {"VAVAVOFREE", 4},
    {"VAVAVOREAD", 5},
    {"VAVAVOOPEN", 6},
    {"VAVAVOALLOC", 7},
    /* The stream interface (vavavo_stream.h), after the seven. */
    {"vavavo_open_file", 8},
    {"vavavo_open_memory", 9},
    {"vavavo_open_reader", 10},
    {"vavavo_read", 11},
    {"vavavo_next_entry", 12},
    {"vavavo_entry_name", 13},
    {"vavavo_close", 14},
    {"vavavo_error_string", 15},
    {"vavavo_entry", 16},
    {"vavavo_computed_crc", 17},
    {"vavavo_entry_output", 18},
    {"vavavo_total_output", 19},
    {"vavavo_input_offset", 20},
    {"vavavo_entry_offset", 21},
    {"vavavo_fault_offset", 22},
    {"vavavo_error", 23},
    {"vavavo_at_end", 24},
};
enum { EXPORT_COUNT = sizeof exportTable / sizeof exportTable[0] };

static FARPROC byOrdinal[EXPORT_COUNT + 1]; /* indexed by ordinal */
static int failures = 0;

static void fail(const char *what) {
  printf("FAIL: %s\n", what);
  ++failures;
}

/* Function pointers of different types convert through the generic function pointer type. */
typedef void (*AnyFn)(void);
#define EXPORT(type, ordinal) ((type *)(AnyFn)byOrdinal[ordinal])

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
  if (EXPORT(AllocFn, 7)() != 0) {
    snprintf(what, sizeof what, "%s: VAVAVOALLOC", label);
    fail(what);
  }
  opened = EXPORT(OpenFn, 6)(path, format);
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
    got = (uint16_t)EXPORT(ReadFn, 5)(out + total, chunk);
    if (got == 0xFFFF) break;
    total += got;
  } while (got == chunk && total <= expectedLength);
  closed = EXPORT(CloseFn, 3)();
  EXPORT(FreeFn, 4)();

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

int main(int argc, char **argv) {
  HMODULE dll;
  unsigned char *expected;
  size_t expectedLength = 0;
  int i;
  char what[200];

  if (argc != 5) {
    fprintf(stderr, "usage: %s DLL GZIP_FILE ZIP_FILE EXPECTED_FILE\n", argv[0]);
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

  for (i = 0; i < EXPORT_COUNT; ++i) {
    FARPROC named = GetProcAddress(dll, exportTable[i].name);
    FARPROC numbered = GetProcAddress(dll, MAKEINTRESOURCEA(exportTable[i].ordinal));
    if (named == NULL || numbered == NULL || named != numbered) {
      snprintf(what, sizeof what, "%s and ordinal %u resolve to %p and %p", exportTable[i].name,
               exportTable[i].ordinal, (void *)(INT_PTR)named, (void *)(INT_PTR)numbered);
      fail(what);
    }
    byOrdinal[exportTable[i].ordinal] = numbered;
  }
  if (GetProcAddress(dll, MAKEINTRESOURCEA(EXPORT_COUNT + 1)) != NULL) {
    fail("an export beyond the last ordinal");
  }
  if (failures != 0) return 1;
  printf("%d exports resolve by name and by ordinal to the same addresses\n", (int)EXPORT_COUNT);

  if (EXPORT(SizeFn, 2)(argv[2]) != (uint32_t)expectedLength) {
    snprintf(what, sizeof what, "DORAVEVAZEZIDU(%s) is %lu, not %lu", argv[2],
             (unsigned long)EXPORT(SizeFn, 2)(argv[2]), (unsigned long)expectedLength);
    fail(what);
  }
  /* Odd read sizes end reads inside matches and blocks; 65534 is the largest read whose full
   * count stays apart from the failure word. */
  decompress("gzip, detected", argv[2], 0, 1000, expected, expectedLength);
  decompress("gzip, named", argv[2], 2, 65534, expected, expectedLength);
  decompress("PKZIP, detected", argv[3], 0, 4093, expected, expectedLength);
  decompress("PKZIP, named", argv[3], 1, 7, expected, expectedLength);

  if (EXPORT(WepFn, 1)(0) != 1) fail("WEP did not return 1");
  if (!FreeLibrary(dll)) fail("FreeLibrary");
  free(expected);
  printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
