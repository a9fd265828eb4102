/*
 * Streams one compressed file through the library's operations and writes the decompressed
 * bytes to standard output, a fixed-size buffer at a time.
 *
 *   stream_file FILE [FORMAT]     FORMAT: 0 detect (default), 1 PKZIP, 2 gzip
 *
 * The order of calls is the one every caller uses: DORAVEVAZEZIDU (optional, to size the output
 * ahead; meaningful for gzip only), VAVAVOALLOC (optional), VAVAVOOPEN, VAVAVOREAD until a read
 * comes back short, VAVAVOCLOSE, and VAVAVOFREE, which releases nothing here since the close
 * already did.
 *
 * A read never returns more than it was asked for, and fewer only at the end of the data, so a
 * short read ends the loop. A rejected header answers the first read with 2, 3 or 4, the same
 * words as byte counts: the program cannot tell them apart there, but the close can, since a
 * stream whose header was never accepted closes with -1. The close result is the verdict.
 *
 * Exit status: 0 when the close verified CRC and length and every byte was written, 1 otherwise,
 * 2 on a usage error.
 */
#include <stdio.h>
#include <stdlib.h>

#include "vavavo.h"

/* At most 65534: a complete read of 65535 bytes would give the same word as a failure. */
enum { BUFFER_SIZE = 16384 };

static const char *closeMeaning(int result) {
  switch (result) {
    case VAVAVO_CLOSE_OK:
      return "verified";
    case VAVAVO_CLOSE_NOT_PKZIP:
      return "a PKZIP entry followed by something that is no PKZIP record";
    case VAVAVO_CLOSE_DATA_LEFT:
      return "data left over, or further entries follow";
    default:
      return "failed: not verifiable, bad data, or CRC or length mismatch";
  }
}

int main(int argc, char **argv) {
  static unsigned char buffer[BUFFER_SIZE];
  int16_t format = VAVAVO_FORMAT_DETECT;
  int16_t opened;
  uint16_t got;
  int16_t closed;
  unsigned long total = 0;
  int writeFailed = 0;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE [FORMAT]   (FORMAT: 0 detect, 1 PKZIP, 2 gzip)\n", argv[0]);
    return 2;
  }
  if (argc == 3) format = (int16_t)atoi(argv[2]);

  fprintf(stderr, "recorded size (gzip only): %lu\n", (unsigned long)DORAVEVAZEZIDU(argv[1]));
  if (VAVAVOALLOC() != VAVAVO_ALLOC_OK) {
    fprintf(stderr, "no memory for the window\n");
    return 1;
  }
  opened = VAVAVOOPEN(argv[1], format);
  if (opened != VAVAVO_OPEN_OK) {
    fprintf(stderr, "open: %d (%s)\n", opened,
            opened == VAVAVO_OPEN_NO_FILE ? "the file cannot be opened" : "no window");
    VAVAVOCLOSE();
    VAVAVOFREE();
    return 1;
  }
  do {
    /* A 16-bit word: all ones is a failure, anything else a byte count (read it unsigned, since
     * counts above 32767 come out negative as int16_t). */
    got = (uint16_t)VAVAVOREAD(buffer, BUFFER_SIZE);
    if (got == (uint16_t)VAVAVO_READ_FAILED) {
      fprintf(stderr, "read failed after %lu bytes\n", total);
      break;
    }
    if (fwrite(buffer, 1, got, stdout) != got) {
      fprintf(stderr, "cannot write the output\n");
      writeFailed = 1;
      break;
    }
    total += got;
  } while (got == BUFFER_SIZE);

  closed = VAVAVOCLOSE();
  VAVAVOFREE();
  if (fflush(stdout) != 0) writeFailed = 1;
  fprintf(stderr, "%lu bytes, close: %d (%s)\n", total, closed, closeMeaning(closed));
  return closed == VAVAVO_CLOSE_OK && !writeFailed ? 0 : 1;
}
