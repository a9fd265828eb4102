/*
 * VAVAVO stream interface: independent decompression streams over a file, a block of memory
 * or a reader function, for gzip (every member), zip archives (walked entry by entry through
 * their local headers, so archives written to a pipe work) and raw deflate data.
 *
 * A zip walk is checked against the archive's own central directory, so that reading the
 * entries and skipping them never both succeed with different entries. For a file or memory
 * source that ends with an end record, the open reads the directory it points to (zip64
 * records included), and every local header met must be the next entry it lists, in order,
 * with the same name, method, CRC-32 and sizes; the walk ends where the directory starts,
 * after all its entries. Any other source (a reader; or a file without an end record at its
 * end) keeps a record of each entry passed and checks it against the first central directory
 * the walk meets, then reads the end record: an input that ends before it is cut short
 * (VAVAVO_E_TRUNCATED), and input after it is VAVAVO_E_TRAILING_DATA. The memory for these
 * records is the heap's, in proportion to the entries and their names (for a file or memory
 * source: at most about twice the input's own central directory).
 *
 *   vavavo_stream *s;
 *   if (vavavo_open_file(&s, "logs.gz", NULL) == 0) {
 *     char buf[65536];
 *     ptrdiff_t n;
 *     while ((n = vavavo_read(s, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stdout);
 *     int r = vavavo_close(s);  // 0: everything was read and verified
 *     if (n < 0 || r != 0) fprintf(stderr, "%s\n", vavavo_error_string(n < 0 ? (int)n : r));
 *   }
 *
 * Streams share nothing: any number may be open at once, and different threads may use
 * different streams without locks (one thread at a time on any one stream). Each stream
 * holds a 32 KiB window, the decoding tables of the current block, and, for file and reader
 * sources, an input buffer; see the README for the figures.
 *
 * Every function that takes a stream accepts NULL: queries answer as for "nothing", the
 * other calls return VAVAVO_E_ARGUMENT.
 */
#ifndef VAVAVO_STREAM_H
#define VAVAVO_STREAM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VAVAVO_STREAM_API
#elif defined(__GNUC__)
#define VAVAVO_STREAM_API __attribute__((visibility("default")))
#else
#define VAVAVO_STREAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vavavo_stream vavavo_stream;

/* Formats (vavavo_options.format). AUTO recognises gzip (1F 8B) and zip (a local file header,
 * or an end-of-central-directory record: an empty archive); raw deflate is never guessed.
 * VAVAVO_FORMAT_GZIP is the same constant as in vavavo.h, declared once whichever header comes
 * first. */
#define VAVAVO_FORMAT_AUTO 0
#define VAVAVO_FORMAT_ZIP 1
#define VAVAVO_FORMAT_DEFLATE 3
#ifndef VAVAVO_FORMAT_GZIP_DECLARED
#define VAVAVO_FORMAT_GZIP_DECLARED
enum { VAVAVO_FORMAT_GZIP = 2 };
#endif

/* Option bits (vavavo_options.flags). */
#define VAVAVO_FIRST_MEMBER_ONLY 0x1u /* gzip: stop after the first member; nothing after it is
                                         looked at */

typedef struct vavavo_options {
  int format;     /* VAVAVO_FORMAT_AUTO 0, VAVAVO_FORMAT_ZIP 1, VAVAVO_FORMAT_GZIP 2, VAVAVO_FORMAT_DEFLATE 3 (raw) */
  unsigned flags; /* 0 = the defaults below; VAVAVO_FIRST_MEMBER_ONLY: stop after the first gzip member */
} vavavo_options;

/* A reader fills up to `size` bytes at `buffer` and returns how many it placed (short counts
 * are normal), 0 at the end of its data, or a negative value for a read error (the stream then
 * fails with VAVAVO_E_READ). A count above `size` is treated as a read error too. */
typedef ptrdiff_t (*vavavo_reader)(void *context, void *buffer, size_t size); /* bytes, 0 at end, <0 error */

/* Error codes: every failure is one of these negative values; 0 is success. */
#define VAVAVO_OK 0
#define VAVAVO_E_ARGUMENT (-1)      /* a NULL or invalid argument (stream, path, format, flags) */
#define VAVAVO_E_NO_MEMORY (-2)     /* memory for the stream, window or tables ran out */
#define VAVAVO_E_OPEN (-3)          /* the file cannot be opened (errno tells why) */
#define VAVAVO_E_READ (-4)          /* the input cannot be read (file read error, reader < 0) */
#define VAVAVO_E_NOT_RECOGNISED (-5) /* neither a gzip member nor a zip local header (or
                                        end record) where one must start */
#define VAVAVO_E_HEADER_TRUNCATED (-6) /* the input ends inside a gzip or zip header */
#define VAVAVO_E_BAD_HEADER (-7)    /* reserved gzip flag bits, a header CRC that does not match,
                                       zip sizes of 0xFFFFFFFF without zip64 values (and no data
                                       descriptor to give them), or a zip central directory or
                                       end record whose counts, sizes or offsets do not fit in
                                       the input */
#define VAVAVO_E_ENCRYPTED (-8)     /* the zip entry is encrypted (flag bit 0 or 6) */
#define VAVAVO_E_METHOD (-9)        /* a compression method other than stored (zip 0) or deflate
                                       (8); see vavavo_entry_info.method */
#define VAVAVO_E_STORED_UNKNOWN_SIZE (-10) /* a stored zip entry whose sizes are only in a data
                                              descriptor: its end cannot be found without the
                                              central directory */
#define VAVAVO_E_BAD_DATA (-11)     /* invalid deflate data */
#define VAVAVO_E_TRUNCATED (-12)    /* the input ends inside the compressed data, a trailer or a
                                       data descriptor, or before the end of the zip's central
                                       directory (its end record); also a zip size that no input
                                       can hold */
#define VAVAVO_E_CRC (-13)          /* the CRC-32 of the output differs from the one recorded */
#define VAVAVO_E_LENGTH (-14)       /* the output's length differs from the one recorded; zip:
                                       also the compressed data ending elsewhere than its
                                       recorded size says, which ends the walk
                                       (vavavo_fault_offset is then where the data ends) */
#define VAVAVO_E_TRAILING_DATA (-15) /* gzip: data after the last member that is neither a
                                        member nor zero bytes; reported by the read after all
                                        output was delivered and verified. zip: data after the
                                        end record, from vavavo_next_entry at the walk's end */
#define VAVAVO_E_NOT_AT_END (-16)   /* vavavo_close: the stream was closed before its verified
                                       end */
#define VAVAVO_E_BAD_RECORD (-17)   /* zip: after an entry, a record that is neither a local
                                       header nor a part of the central directory */
#define VAVAVO_E_INTERNAL (-18)     /* an internal inconsistency; please report it */
#define VAVAVO_E_DIRECTORY (-19)    /* zip: the archive's entries differ from its central
                                       directory (an entry it does not list or lists elsewhere,
                                       a name, method, CRC-32 or size that differs, entries it
                                       lists that are missing, a directory not where its end
                                       record says); ends the walk */

/* Opening. options NULL means all defaults. Each returns 0 and sets *stream, or a negative
 * error code and sets *stream to NULL (when stream is not NULL). The open reads the first
 * gzip member header or zip local header, so a file that is neither fails here.
 * vavavo_open_memory decodes the caller's bytes in place: they must stay unchanged until the
 * close. A reader's context is the caller's; the close does not release it. */
VAVAVO_STREAM_API int vavavo_open_file(vavavo_stream **stream, const char *path, const vavavo_options *options);
VAVAVO_STREAM_API int vavavo_open_memory(vavavo_stream **stream, const void *data, size_t size, const vavavo_options *options);
VAVAVO_STREAM_API int vavavo_open_reader(vavavo_stream **stream, vavavo_reader read, void *context, const vavavo_options *options);

/* Reads up to `size` decoded bytes (any size, 0 included) into `buffer`. Returns the bytes
 * placed, fewer than `size` only at the end of the data (of the current zip entry; of the
 * last gzip member), 0 at the end once everything was verified, or a negative error code.
 * Nothing is decoded beyond `size`; the next read resumes at the next byte.
 *
 * Verification happens at the read that reaches the end: a gzip member's CRC-32 and length
 * (ISIZE) as the member ends (later members are then decoded into the same read), a zip
 * entry's CRC-32 and sizes from its local header or its data descriptor. A read that
 * delivered bytes before it met a fault returns those bytes; the next read returns the error.
 * After an error every later read returns it again (zip: until vavavo_next_entry moves past
 * an entry-level error, see there). A zip entry whose header was reached but whose data cannot
 * be decoded (VAVAVO_E_ENCRYPTED, VAVAVO_E_METHOD, VAVAVO_E_STORED_UNKNOWN_SIZE) returns its
 * error from the first read.
 *
 * gzip: after the last member, zero bytes (padding) are ignored; any other data makes the
 * read after the last good byte return VAVAVO_E_TRAILING_DATA (all members before it were
 * delivered and verified). */
VAVAVO_STREAM_API ptrdiff_t vavavo_read(vavavo_stream *stream, void *buffer, size_t size);

/* zip: moves to the next entry. The unread rest of the current entry is passed over: an entry
 * of which nothing was read and whose local header gives its compressed size is skipped by
 * that size, without decoding (so listing an archive decodes nothing; the central directory
 * check above still holds); any other entry is decoded to its end and verified on the way.
 * Returns 1 when the next entry's local header was read, also when that entry cannot be
 * decoded (encrypted, another method, stored with its size only after its data: its reads and
 * vavavo_error then give that entry's error); 0 when the central directory follows and was
 * checked (no more entries: the stream is at its verified end); or a negative error code that
 * ends the walk (then sticky, like a read's): a fault of the archive, or VAVAVO_E_DIRECTORY.
 * An entry-level error (VAVAVO_E_ENCRYPTED, VAVAVO_E_METHOD, VAVAVO_E_CRC, VAVAVO_E_LENGTH of
 * the decoded length, and VAVAVO_E_STORED_UNKNOWN_SIZE never) leaves the walk possible when
 * the entry's compressed size is known or its data was read to the end; every other error,
 * and compressed data that does not end where its recorded size says, ends it.
 * gzip and raw deflate: returns 0 and changes nothing (members are read as one stream; the
 * stream's own error, if any, is what vavavo_read and vavavo_error report). */
VAVAVO_STREAM_API int vavavo_next_entry(vavavo_stream *stream);

/* The current entry's name as stored (zip: the local header's name, bytes as recorded, NUL
 * added; gzip: FNAME of the member being read, NULL when it has none; raw deflate: NULL).
 * Valid until the next read, vavavo_next_entry or close. */
VAVAVO_STREAM_API const char *vavavo_entry_name(const vavavo_stream *stream);

/* Releases everything. Returns 0 only if the stream was read to its verified end (gzip: every
 * member, or the first with VAVAVO_FIRST_MEMBER_ONLY; zip: the current entry, or the walk's
 * end; raw deflate: the data's final block); otherwise the first error the stream met (also
 * one that vavavo_next_entry moved past), or VAVAVO_E_NOT_AT_END. NULL returns
 * VAVAVO_E_ARGUMENT. */
VAVAVO_STREAM_API int vavavo_close(vavavo_stream *stream);

/* A static English text for an error code (or "success" for 0, "unknown error" for others). */
VAVAVO_STREAM_API const char *vavavo_error_string(int code);

/* ---- Queries (none of them changes the stream) ---- */

/* Bits of vavavo_entry_info.known. */
#define VAVAVO_KNOWN_SIZES 0x1u /* compressed_size and uncompressed_size hold recorded values */
#define VAVAVO_KNOWN_CRC 0x2u   /* crc holds the recorded CRC-32 */

/* What the current entry's header (and, once read, its trailer or descriptor) records.
 * Owned by the stream; the pointer stays valid until the close, the fields describe the
 * current entry or member and change as the stream moves on. */
typedef struct vavavo_entry_info {
  const char *name;           /* as vavavo_entry_name */
  size_t name_length;         /* bytes of name without the added NUL (0 when name is NULL) */
  int format;                 /* VAVAVO_FORMAT_ZIP, _GZIP or _DEFLATE */
  unsigned method;            /* zip: compression method; gzip: CM (8); raw deflate: 8 */
  unsigned flags;             /* zip: general-purpose bit flags; gzip: FLG; raw deflate: 0 */
  unsigned long index;        /* 0-based number of this entry or gzip member in the input */
  uint32_t crc;               /* recorded CRC-32 (VAVAVO_KNOWN_CRC) */
  uint64_t compressed_size;   /* recorded compressed size (VAVAVO_KNOWN_SIZES); gzip: the
                                 member's length in the input, header to trailer, known once
                                 its trailer was read */
  uint64_t uncompressed_size; /* recorded uncompressed size (VAVAVO_KNOWN_SIZES); gzip: ISIZE,
                                 the length modulo 2^32, known once the trailer was read */
  unsigned known;             /* VAVAVO_KNOWN_* bits: which recorded values are present; a zip
                                 entry with a data descriptor has them once its data was read
                                 to the end (read until 0, then ask, then move on) */
  int zip64;                  /* zip: 1 if a zip64 extra field gave the sizes (its descriptor
                                 then has 8-byte sizes) */
  int data_descriptor;        /* zip: 1 if flag bit 3 is set (sizes and CRC follow the data) */
  uint32_t mtime;             /* gzip: MTIME (Unix time, 0 none); zip: DOS time (low 16 bits)
                                 and date (high 16 bits) */
  int64_t header_offset;      /* input offset where this entry's header starts */
  int64_t data_offset;        /* input offset where its compressed data starts */
} vavavo_entry_info;

/* The current entry (zip) or the member being read (gzip); NULL for NULL, and for a zip stream
 * whose walk has ended (or an empty archive). */
VAVAVO_STREAM_API const vavavo_entry_info *vavavo_entry(const vavavo_stream *stream);

/* CRC-32 of the bytes of the current entry or member delivered so far: 0 when none were (an
 * entry that failed at its header, a zip walk that has ended, an empty archive). */
VAVAVO_STREAM_API uint32_t vavavo_computed_crc(const vavavo_stream *stream);
/* Bytes of the current entry or member delivered so far. */
VAVAVO_STREAM_API uint64_t vavavo_entry_output(const vavavo_stream *stream);
/* Bytes delivered by the stream since the open, over all members and entries. */
VAVAVO_STREAM_API uint64_t vavavo_total_output(const vavavo_stream *stream);
/* Input offset of the first byte that the decoder has not consumed (bytes read ahead into the
 * input buffer do not count). */
VAVAVO_STREAM_API int64_t vavavo_input_offset(const vavavo_stream *stream);
/* Input offset where the current entry's or member's header starts (-1 for NULL). */
VAVAVO_STREAM_API int64_t vavavo_entry_offset(const vavavo_stream *stream);
/* Input offset at which the stream's error was met: the first byte not consumed when the
 * fault was found (-1 when there is no error). */
VAVAVO_STREAM_API int64_t vavavo_fault_offset(const vavavo_stream *stream);
/* The stream's current error (what the next read would return if negative), 0 for none. */
VAVAVO_STREAM_API int vavavo_error(const vavavo_stream *stream);
/* 1 once the stream is at its verified end (the next read returns 0), else 0. */
VAVAVO_STREAM_API int vavavo_at_end(const vavavo_stream *stream);

#ifdef __cplusplus
}
#endif

#endif /* VAVAVO_STREAM_H */
