/*
 * VAVAVO: decompresses one deflate-compressed file (a gzip member, or the
 * first entry of a PKZIP archive) for the program that loads it.
 *
 * One stream at a time, one state shared by every caller:
 *   VAVAVOALLOC (optional) -> VAVAVOOPEN -> VAVAVOREAD ... -> VAVAVOCLOSE
 *   VAVAVOFREE releases a window that no close released.
 * DORAVEVAZEZIDU stands apart and may be called at any time.
 */
#ifndef VAVAVO_H
#define VAVAVO_H

#include <stdint.h>

#if defined(_WIN32)
#define VAVAVO_API
#elif defined(__GNUC__)
#define VAVAVO_API __attribute__((visibility("default")))
#else
#define VAVAVO_API
#endif

/* The calling convention of the six operations. On 32-bit Windows it is the Windows API
 * convention (__stdcall: the callee removes its arguments from the stack), which the programs
 * that load VAVAVO.DLL use, and the DLL exports the plain names (VAVAVOOPEN, not
 * _VAVAVOOPEN@8). Everywhere else a platform has one C convention and the macro is empty. */
#if defined(_WIN32) && !defined(_WIN64)
#define VAVAVO_CALL __stdcall
#else
#define VAVAVO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Container formats: the format argument of VAVAVOOPEN (only its low 8 bits
 * count; any value other than PKZIP and GZIP detects the format). */
enum { VAVAVO_FORMAT_DETECT = 0, VAVAVO_FORMAT_PKZIP = 1 };
#ifndef VAVAVO_FORMAT_GZIP_DECLARED /* vavavo_stream.h declares the same constant */
#define VAVAVO_FORMAT_GZIP_DECLARED
enum { VAVAVO_FORMAT_GZIP = 2 };
#endif

/* Results of VAVAVOALLOC. */
enum { VAVAVO_ALLOC_OK = 0, VAVAVO_ALLOC_NO_MEMORY = 1 };

/* Results of VAVAVOOPEN. */
enum {
  VAVAVO_OPEN_OK = 0,
  VAVAVO_OPEN_NO_WINDOW = 1, /* file opened, but the window cannot be allocated */
  VAVAVO_OPEN_NO_FILE = 10   /* the file cannot be opened */
};

/* Results of VAVAVOREAD other than a byte count. The header results share
 * their values with byte counts of 2, 3 and 4; a complete read of 65535
 * bytes gives the same 16-bit word as VAVAVO_READ_FAILED, so callers that
 * must tell them apart ask for at most 65534 bytes at a time. */
enum {
  VAVAVO_READ_FAILED = -1,
  VAVAVO_READ_BAD_MAGIC = 2, /* wrong signature */
  VAVAVO_READ_BAD_FLAGS = 3, /* unsupported header flag or encrypted entry */
  VAVAVO_READ_HEADER_EOF = 4 /* header cut short, or PKZIP name and extra too long */
};

/* Results of VAVAVOCLOSE. */
enum {
  VAVAVO_CLOSE_OK = 0,
  VAVAVO_CLOSE_FAILED = -1,   /* not verifiable, bad data, CRC or length mismatch */
  VAVAVO_CLOSE_NOT_PKZIP = 5, /* a PKZIP entry followed by something that is no PKZIP record */
  VAVAVO_CLOSE_DATA_LEFT = 6  /* data left over at close, or further entries follow */
};

VAVAVO_API int16_t VAVAVO_CALL VAVAVOALLOC(void);
VAVAVO_API int16_t VAVAVO_CALL VAVAVOOPEN(const char *fileName, int16_t format);
VAVAVO_API int16_t VAVAVO_CALL VAVAVOREAD(void *buffer, uint16_t count);
VAVAVO_API int16_t VAVAVO_CALL VAVAVOCLOSE(void);
VAVAVO_API void VAVAVO_CALL VAVAVOFREE(void);
VAVAVO_API uint32_t VAVAVO_CALL DORAVEVAZEZIDU(const char *fileName);

#ifdef __cplusplus
}
#endif

#endif /* VAVAVO_H */
