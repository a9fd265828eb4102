/*
 * Checks VAVAVO.DLL the way a C program that includes include/vavavo.h and links the import
 * library uses it: the operations are called by their declarations, in the header's calling
 * convention, and Windows loads the DLL with the program. It decompresses a gzip file and
 * compares the bytes, the size query and the close result.
 *
 *   import_test GZIP_FILE EXPECTED_FILE       (VAVAVO.dll beside it or on the path)
 *
 * Exit status 0 only when every check passes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vavavo.h"

int main(int argc, char **argv) {
  static unsigned char out[16384];
  FILE *f;
  unsigned char *expected;
  long length;
  size_t total = 0;
  uint16_t got = 0;
  uint32_t recorded;
  int16_t opened, closed;
  int failures = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: %s GZIP_FILE EXPECTED_FILE\n", argv[0]);
    return 2;
  }
  f = fopen(argv[2], "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 ||
      fseek(f, 0, SEEK_SET) != 0 || (expected = (unsigned char *)malloc((size_t)length)) == NULL ||
      fread(expected, 1, (size_t)length, f) != (size_t)length) {
    printf("FAIL: cannot read %s\n", argv[2]);
    return 1;
  }
  fclose(f);

  recorded = DORAVEVAZEZIDU(argv[1]);
  if (recorded != (uint32_t)length) {
    printf("FAIL: DORAVEVAZEZIDU is %lu, not %ld\n", (unsigned long)recorded, length);
    ++failures;
  }
  if (VAVAVOALLOC() != VAVAVO_ALLOC_OK) {
    printf("FAIL: VAVAVOALLOC\n");
    ++failures;
  }
  opened = VAVAVOOPEN(argv[1], VAVAVO_FORMAT_GZIP);
  if (opened != VAVAVO_OPEN_OK) {
    printf("FAIL: VAVAVOOPEN returned %d\n", opened);
    return 1;
  }
  do {
    got = (uint16_t)VAVAVOREAD(out, sizeof out);
    if (got == (uint16_t)VAVAVO_READ_FAILED) break;
    if (total + got > (size_t)length || memcmp(out, expected + total, got) != 0) {
      printf("FAIL: the bytes from %lu on differ from the expected ones\n", (unsigned long)total);
      ++failures;
      break;
    }
    total += got;
  } while (got == sizeof out);
  closed = VAVAVOCLOSE();
  VAVAVOFREE();
  if (got == (uint16_t)VAVAVO_READ_FAILED) {
    printf("FAIL: VAVAVOREAD failed after %lu bytes\n", (unsigned long)total);
    ++failures;
  } else if (total != (size_t)length) {
    printf("FAIL: %lu bytes decompressed, not %ld\n", (unsigned long)total, length);
    ++failures;
  }
  if (closed != VAVAVO_CLOSE_OK) {
    printf("FAIL: VAVAVOCLOSE returned %d\n", closed);
    ++failures;
  }
  printf("linked through the import library: %lu bytes, close %d\n", (unsigned long)total, closed);
  free(expected);
  return failures == 0 ? 0 : 1;
}
