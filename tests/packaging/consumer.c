/*
 * A program built against an installed VAVAVO, once through find_package(vavavo) and once
 * through pkg-config: decompresses FILE to standard output and exits 0 only when the close
 * verified CRC and length. Reads of 65534 bytes, the largest whose full count stays apart from
 * the failure word. It also includes the stream interface's header and calls one of its
 * functions and its version query, so that both headers and both sets of names are checked as
 * installed.
 *
 *   consumer FILE
 */
#include <stdio.h>
#include <vavavo.h>
#include <vavavo_stream.h>

int main(int argc, char **argv) {
  static unsigned char buffer[65534];
  uint16_t got;
  if (argc != 2) return 2;
  if (vavavo_error_string(VAVAVO_E_CRC) == NULL) return 1;
  /* The library that was loaded is at least the one this program was built against. */
  if (vavavo_version() < VAVAVO_VERSION) return 1;
  if (VAVAVOOPEN(argv[1], VAVAVO_FORMAT_DETECT) != VAVAVO_OPEN_OK) return 1;
  do {
    got = (uint16_t)VAVAVOREAD(buffer, sizeof buffer);
    if (got == (uint16_t)VAVAVO_READ_FAILED) break;
    fwrite(buffer, 1, got, stdout);
  } while (got == sizeof buffer);
  return VAVAVOCLOSE() == VAVAVO_CLOSE_OK && fflush(stdout) == 0 ? 0 : 1;
}
