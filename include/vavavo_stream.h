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
 * different streams without locks (one thread at a time on any one stream).
 *
 * Memory per stream, all of it taken at the open (x86-64 figures): a record of 336 bytes; one
 * zero-filled block of 52224 bytes that holds the window (a ring of 36864 bytes, the 32 KiB
 * that distances reach and 4 KiB of room for whole-word copies, plus 320 bytes of slack) and
 * the one set of decoding tables (15040 bytes, enough for any block); the current entry's
 * name (64 bytes, doubled as a longer stored name needs, at most 64 KiB); and for a file or a
 * reader an input buffer of 66560 bytes (64 KiB + 1 KiB kept for re-reading) with an 88-byte
 * handle, besides the C library's own FILE and its buffer for a file. In all, as measured with
 * glibc's malloc for a gzip file with a short name: 52864 bytes (52 KiB) over memory, 119440
 * (117 KiB) through a reader, 123552 (121 KiB) from a file. Reads allocate nothing, except a
 * larger name block for a longer name.
 *
 * Every function that takes a stream accepts NULL: queries answer as for "nothing", the
 * other calls return VAVAVO_E_ARGUMENT.
 */
#ifndef VAVAVO_STREAM_H
#define VAVAVO_STREAM_H
#define VAVAVO_VERSION_MAJOR 1
#define VAVAVO_VERSION_MINOR 1
#define VAVAVO_VERSION_PATCH 0
#define VAVAVO_VERSION_STRING "1.1.0"
/* One number that grows with every release: 10100 for 1.1.0. */
#define VAVAVO_VERSION (VAVAVO_VERSION_MAJOR * 10000 + VAVAVO_VERSION_MINOR * 100 + VAVAVO_VERSION_PATCH)

#include <stddef.h>
#include <stdint.h>
#if defined(_WIN32)
#include <wchar.h>
#endif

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
                                         decoded. The input read ahead past the member is given
                                         back by vavavo_pending_input */
#define VAVAVO_OPTIONS_SIZED 0x80000000u /* the record carries struct_size; set by
                                            VAVAVO_OPTIONS_INIT and vavavo_options_init */
#define VAVAVO_INDEX 0x2u /* record the random-access index from the open on (zip: from each
                             entry's start), as the data is read (see vavavo_seek); without
                             it a stream starts its index at its first seek */

/* The spacing of an index's checkpoints when index_spacing is 0: 4 MiB of output. Each
 * checkpoint keeps up to 32 KiB of output, so an index costs about 0.8% of the output. */
#define VAVAVO_DEFAULT_INDEX_SPACING ((uint64_t)4 << 20)

/* Options of an open. A record of all zeros means the defaults, and so does NULL.
 *
 * The record grows at its end. Fill it with VAVAVO_OPTIONS_INIT (or vavavo_options_init from
 * another language), then set the fields wanted: that sets VAVAVO_OPTIONS_SIZED and
 * struct_size, so a library newer than the caller's header reads only the fields the caller
 * has, and a library older than it refuses (VAVAVO_E_ARGUMENT) a record that asks for a field
 * it does not know (a non-zero byte past its own record). A record without
 * VAVAVO_OPTIONS_SIZED is read as its first two fields only: programs built against 1.0, whose
 * record had just format and flags, keep working. A struct_size below 16, a reserved field
 * that is not 0, or an unknown flag bit is VAVAVO_E_ARGUMENT.
 *
 * Adding a field: append it after the last one (never reorder, resize or reuse a field), give
 * it a zero value that means the behaviour without it, and note the version that added it. */
typedef struct vavavo_options {
  int32_t format;       /* VAVAVO_FORMAT_AUTO 0, VAVAVO_FORMAT_ZIP 1, VAVAVO_FORMAT_GZIP 2,
                           VAVAVO_FORMAT_DEFLATE 3 (raw) */
  uint32_t flags;       /* 0 = the defaults; VAVAVO_FIRST_MEMBER_ONLY, VAVAVO_INDEX,
                           VAVAVO_OPTIONS_SIZED */
  uint32_t struct_size; /* (1.1) read only with VAVAVO_OPTIONS_SIZED: sizeof(vavavo_options)
                           in the caller's header */
  uint32_t reserved;    /* (1.1) 0 */
  uint64_t index_spacing; /* (1.1) bytes of output between an index's checkpoints (about: a
                             checkpoint sits at the first deflate block boundary or member
                             start after each step); 0 = VAVAVO_DEFAULT_INDEX_SPACING */
  uint32_t threads;     /* (1.1) decoding threads: 0 or 1 one thread, the caller's (the
                           default: the library starts no thread unless asked); at most
                           VAVAVO_THREADS_MAX, more is VAVAVO_E_ARGUMENT. See "Threads" below */
  uint32_t reserved2;   /* (1.1) 0: keeps the record a multiple of 8 bytes */
  /* Fields added later go here, at the end only. */
} vavavo_options;

#define VAVAVO_OPTIONS_INIT \
  { VAVAVO_FORMAT_AUTO, VAVAVO_OPTIONS_SIZED, (uint32_t)sizeof(vavavo_options), 0, 0, 0, 0 }

/* (1.1) The largest vavavo_options.threads accepted.
 *
 * Threads. With threads > 1, a gzip stream whose first member is BGZF (a member of at most
 * 64 KiB whose header's extra field carries the subfield 'B','C' with BSIZE, the member's size
 * - 1) is decoded member by member on threads - 1 worker threads plus the caller's own, each
 * member from its own bytes. The reader (or file) is still read only on the caller's thread,
 * inside a call; the workers start at the first read that finds at least 2 x threads members
 * ahead (a smaller file never starts one) and are joined by the close, which never waits for
 * more than the members being decoded. The output, the result of every read and every error
 * (its code, the byte it comes after, vavavo_fault_offset) are those of one thread: a member
 * that is not BGZF, that decodes to more than 65536 bytes, that does not end exactly at BSIZE,
 * or that fails in any way is decoded from its header on by the one-thread decoder, together
 * with everything after it. Memory for BGZF: 4 members in flight per thread, each with 65536
 * bytes of input and 65537 of output (taken as the slots are first used), and one window and
 * table block (52224 bytes) and decoder record per thread: under 580 KiB per thread besides
 * the stream's own, whatever the input (also a member that claims a small BSIZE and decodes to
 * far more). A gzip stream of other members (a file or memory where a second
 * member header shows within the first 8 MiB, or a reader; opened without index_spacing or
 * VAVAVO_INDEX) is decoded in stretches of whole members: the caller's thread reads from a
 * member header at least 512 KiB on, to the next bytes that parse as a member header (with its
 * header CRC right when FHCRC is set), a thread decodes the stretch's members from memory, and
 * a stretch is used only as far as its members end, each verified, exactly where the next
 * begins; at the first member that does not (a false header, a fault, more than 8 MiB of input
 * or 32 MiB of output in a stretch, more than 1024 members) the one-thread decoder takes over
 * at that member's header for the rest of the stream. Memory for it: 2 stretches in flight per
 * thread, each with 8 MiB of input, 32 MiB of output and 1024 member records of 128 bytes
 * (taken as the stretches are first used), and one decoder each: under 81 MiB per thread. A
 * seek or an index operation before the first read leaves such a stream to the walk, and to
 * the indexed decoding below once its index is complete. With 6
 * threads or more, a gzip stream whose first member is neither BGZF nor followed by such
 * members (and raw deflate) over a file or memory has that member decoded from scratch: chunks of
 * its compressed bytes, each from a block header found in it, decoded with their unknown
 * history as markers and used only where each starts exactly where the output before it ended;
 * at any doubt (a fault, the member's last chunk) the one-thread decoder takes over at the last
 * block boundary handed out, so output, results and errors are again those of one thread.
 * Memory for it: threads + 2 chunk slots of at most 48 MiB and 84 KiB (64 KiB more while
 * recording the index), plus a file source's compressed bytes. With a complete index (vavavo_build_index, vavavo_import_index), a gzip stream or raw
 * deflate data over a file or memory decodes the stretches between consecutive checkpoints of
 * one member on the threads, each from its checkpoint's window, from the next read at or
 * before such a checkpoint on; a stretch is used only where its decoding ends exactly as the
 * next checkpoint records (input bit and CRC-32), and each member's last stretch, its
 * trailer and any fault are the one-thread decoder's, at the same byte with the same code.
 * Memory for it: threads + 2 slots of the run's longest stretch (at most 16 MiB of output, and
 * for a file as many compressed bytes; a longer stretch is decoded on one thread) and one
 * decoder each. With VAVAVO_INDEX (or vavavo_build_index before the first read) the decoding
 * from scratch records the index as it hands the output out, so that after a full read the
 * index is complete. Threads change nothing for zip, for members with VAVAVO_FIRST_MEMBER_ONLY,
 * for readers from scratch or with an index, nor in a build whose C++ library has no threads
 * (MinGW's win32 thread model).
 * Queries while members are decoded ahead: vavavo_entry describes the member being delivered
 * (its CRC and sizes are known once its last byte was delivered); vavavo_input_offset gives
 * the end of the last member whose output was delivered in full, and vavavo_pending_input
 * gives nothing. */
#define VAVAVO_THREADS_MAX 256u

/* (1.1) Fills `size` bytes at `options` as VAVAVO_OPTIONS_INIT does for a record of that size
 * (the defaults, VAVAVO_OPTIONS_SIZED, struct_size = size): for callers that cannot use the
 * macro. Returns 0, or VAVAVO_E_ARGUMENT for NULL or a size below 16 or above 2^32 - 1. */
VAVAVO_STREAM_API int vavavo_options_init(vavavo_options *options, size_t size);

/* (1.1) The version of the library that was loaded, as VAVAVO_VERSION and
 * VAVAVO_VERSION_STRING give the header's: a program can check at run time that
 * vavavo_version() >= VAVAVO_VERSION. A library of the same major version keeps every
 * function, record layout and behaviour of an older minor version. */
VAVAVO_STREAM_API uint32_t vavavo_version(void);
VAVAVO_STREAM_API const char *vavavo_version_string(void);

/* A reader fills up to `size` bytes at `buffer` and returns how many it placed (short counts
 * are normal), 0 at the end of its data, or a negative value for a read error (the stream then
 * fails with VAVAVO_E_READ). A count above `size` is treated as a read error too. */
typedef ptrdiff_t (*vavavo_reader)(void *context, void *buffer, size_t size); /* bytes, 0 at end, <0 error */

/* A seek for a reader (vavavo_open_reader_seekable): moves the reader's source so that its
 * next read returns the byte at `offset` from the start of the data; returns 0, or nonzero
 * when it cannot (the stream's seek then fails with VAVAVO_E_UNSEEKABLE). */
typedef int (*vavavo_seeker)(void *context, uint64_t offset);

/* Error codes: every failure is one of these negative values; 0 is success. */
#define VAVAVO_OK 0
#define VAVAVO_E_ARGUMENT (-1)      /* a NULL or invalid argument (stream, path, options) */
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
#define VAVAVO_E_UNSEEKABLE (-20)   /* vavavo_seek, vavavo_build_index: the source cannot seek
                                       (a reader opened without a seek function, or a seek
                                       function that failed), or the format has no random
                                       access (zip) */
#define VAVAVO_E_INDEX_MISMATCH (-21) /* vavavo_import_index: the index was made for another
                                         file, or the file changed since */
#define VAVAVO_E_BAD_INDEX (-22)    /* vavavo_import_index: not an index file, a version this
                                       library does not read, or damaged */
#define VAVAVO_E_WRITE (-23)        /* vavavo_export_index: the index file cannot be written */

/* Opening. options NULL means all defaults. Each returns 0 and sets *stream, or a negative
 * error code and sets *stream to NULL (when stream is not NULL). The open reads the first
 * gzip member header or zip local header, so a file that is neither fails here.
 * vavavo_open_memory decodes the caller's bytes in place: they must stay unchanged until the
 * close. A reader's context is the caller's; the close does not release it. */
VAVAVO_STREAM_API int vavavo_open_file(vavavo_stream **stream, const char *path, const vavavo_options *options);
VAVAVO_STREAM_API int vavavo_open_memory(vavavo_stream **stream, const void *data, size_t size, const vavavo_options *options);
VAVAVO_STREAM_API int vavavo_open_reader(vavavo_stream **stream, vavavo_reader read, void *context, const vavavo_options *options);
#if defined(_WIN32)
/* (1.1) Windows: as vavavo_open_file, for a path in UTF-16 (any name the file system holds,
 * whatever the process's code page). */
VAVAVO_STREAM_API int vavavo_open_file_w(vavavo_stream **stream, const wchar_t *path, const vavavo_options *options);
#endif
/* As vavavo_open_reader, with a seek function for the reader's source, so that the stream can
 * seek (vavavo_seek). The open and reads never call `seek`; seeks and index builds do. A
 * seek function that fails leaves the stream failed with VAVAVO_E_UNSEEKABLE. */
VAVAVO_STREAM_API int vavavo_open_reader_seekable(vavavo_stream **stream, vavavo_reader read, vavavo_seeker seek, void *context, const vavavo_options *options);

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

/* Releases everything and reports; it reads no input and calls no reader. Returns the first
 * error the stream met (also one that vavavo_next_entry moved past); else 0 if the reads
 * already reached the verified end (as vavavo_at_end: gzip: every member, or the first with
 * VAVAVO_FIRST_MEMBER_ONLY, and what follows the last; zip: the current entry, or the walk's
 * end; raw deflate: the data's final block); else VAVAVO_E_NOT_AT_END, whatever the rest of
 * the input holds. The read that returns 0 is the one that verifies the end: a caller that
 * read exactly the output's length and stopped has not had the last member's end-of-block
 * code, trailer, or (gzip) the check for another member or trailing data read, so its close
 * cannot know the stream is at its end and returns VAVAVO_E_NOT_AT_END. Read until 0 (or
 * call vavavo_at_end) first. NULL returns VAVAVO_E_ARGUMENT. */
VAVAVO_STREAM_API int vavavo_close(vavavo_stream *stream);

/* A static English text for an error code (or "success" for 0, "unknown error" for others). */
VAVAVO_STREAM_API const char *vavavo_error_string(int code);

/* ---- Random access (gzip, every member as one output; raw deflate; a zip entry) ----
 *
 * Offsets count the stream's output from 0, over all gzip members, as reads deliver it; in a
 * zip archive, the current entry's output (stored or deflate), from 0 at each entry. A
 * stream keeps an index of checkpoints: member starts, and deflate block boundaries about
 * every index_spacing bytes of output, each with the 32 KiB of output before it and the
 * member's CRC-32 so far. The index grows as the stream decodes forward from one of its
 * checkpoints (or from the open with VAVAVO_INDEX); a seek starts decoding at the last
 * checkpoint at or before the offset, so its cost is at most about index_spacing bytes of
 * decoding once the index reaches that far, and decoding up to the offset otherwise.
 *
 * Verification stays on: each checkpoint carries the member's CRC register of the output
 * before it, so a read that reaches a member's end after a seek checks the member's CRC-32
 * and length against its trailer exactly as a read from the start would. Members that a seek
 * passes over without decoding them to their end are not verified. File and memory sources
 * and readers with a seek function can seek; other readers cannot (VAVAVO_E_UNSEEKABLE).
 *
 * zip: the index belongs to the entry the stream stands at. It starts with the entry (at the
 * entry's start with VAVAVO_INDEX, else at its first seek) and is dropped when the stream
 * moves to another entry (vavavo_next_entry, vavavo_find_entry, also back to the same one),
 * so each entry's index is made anew when it is needed again. Stored entries have
 * checkpoints too, every index_spacing bytes, with the entry's CRC-32 register and no
 * window. A read after a seek that reaches the entry's end checks its CRC-32 and sizes (and
 * its data descriptor, read again) as the walk does, and the walk goes on from there as
 * without seeks. An entry that cannot be read (its reads' own error: encrypted, another
 * method) cannot seek either; a zip stream at no entry (its walk ended) refuses seeks with
 * VAVAVO_E_ARGUMENT. To reach an entry, use vavavo_find_entry or vavavo_next_entry. */

/* Positions the stream so that the next read returns the byte at output offset `offset`,
 * forward or backward. Returns 0, or a negative error code: VAVAVO_E_ARGUMENT for NULL or an
 * offset above INT64_MAX (a negative offset converted), VAVAVO_E_UNSEEKABLE, the stream's
 * own error if it has failed (a failed stream cannot seek), or an error met while decoding
 * to the offset (then the stream's error, as a read's). An offset past the end of the data
 * is allowed: the data is decoded to its end (the last member verified), reads then return 0
 * and vavavo_tell returns `offset`. An offset exactly at the end is verified the same way once
 * the index knows where the end is (vavavo_build_index, or an imported index); before that the
 * seek stops after the last byte as a read of exactly the data's length does, and the next
 * read (which returns 0) checks the end.
 *
 * vavavo_close after seeks: 0 only if the stream stands at its verified end (the last
 * member's trailer was checked on the way there, through the checkpoint's CRC after a seek)
 * and no error was met, as without seeks; otherwise the first error, or VAVAVO_E_NOT_AT_END.
 * A stream that seeks past the end (or to it, with a complete index) and is closed returns 0. */
VAVAVO_STREAM_API int vavavo_seek(vavavo_stream *stream, uint64_t offset);
/* The output offset of the byte the next read returns (0 for NULL). Without seeks it equals
 * vavavo_total_output (zip: vavavo_entry_output, the current entry's); after a seek,
 * vavavo_total_output still counts every byte decoded since the open (those a seek passed
 * over too), and vavavo_tell is the position. */
VAVAVO_STREAM_API uint64_t vavavo_tell(const vavavo_stream *stream);
/* Decodes the whole data once from the index's last checkpoint on, completing the index,
 * then returns to the position the stream had. 0, or a negative error code (as
 * vavavo_seek's; the data's own errors make the stream fail). */
VAVAVO_STREAM_API int vavavo_build_index(vavavo_stream *stream);
/* The whole output's length (zip: the current entry's), once the stream's index reaches the
 * end of the data (after vavavo_build_index, or after reading to the end of a stream that
 * indexes): 1 with *size set, 0 while it is not known; VAVAVO_E_ARGUMENT for NULL arguments.
 * Changes nothing. */
VAVAVO_STREAM_API int vavavo_output_size(const vavavo_stream *stream, uint64_t *size);

/* Index files (their format: docs/index_format.md), on file and memory sources (a reader's
 * length cannot be told: VAVAVO_E_UNSEEKABLE). An index file records the data file's size and
 * the CRC-32s of its first and last 64 KiB, so that it is refused for another or a changed
 * file. Call vavavo_build_index first to export the whole index; without it the index holds
 * what the stream decoded so far. A zip entry's index file also records the entry (its local
 * header's offset): it is imported only while the stream stands at that entry of that
 * archive, else VAVAVO_E_INDEX_MISMATCH.
 *
 * vavavo_export_index writes the stream's index to `path` (replacing a file there): 0, or
 * VAVAVO_E_WRITE, VAVAVO_E_NO_MEMORY, VAVAVO_E_UNSEEKABLE, VAVAVO_E_READ.
 *
 * vavavo_import_index replaces the stream's index with the one in `path` and returns to the
 * stream's position through it. The file is untrusted: whatever its bytes, it is either
 * taken or refused (VAVAVO_E_BAD_INDEX), and an index of another file is refused
 * (VAVAVO_E_INDEX_MISMATCH); the stream is unchanged by a refusal. For a gzip stream, a
 * bgzip .gzi index (a little-endian 64-bit count, then for each BGZF block after the first
 * its input and output offsets, 64-bit each) is taken too: every listed block start becomes a
 * checkpoint. A .gzi records no identity: each listed block must start with a gzip member's
 * signature (else VAVAVO_E_INDEX_MISMATCH), and a member found elsewhere than it says fails
 * the stream with VAVAVO_E_INDEX_MISMATCH when decoding meets it. Other results: VAVAVO_E_OPEN
 * (the file cannot be read), VAVAVO_E_NO_MEMORY, VAVAVO_E_UNSEEKABLE, VAVAVO_E_READ, and
 * errors met on the way back to the position (as vavavo_seek's). */
VAVAVO_STREAM_API int vavavo_export_index(vavavo_stream *stream, const char *path);
VAVAVO_STREAM_API int vavavo_import_index(vavavo_stream *stream, const char *path);

/* ---- Queries (none of them changes the stream) ---- */

/* Bits of vavavo_entry_info.known. */
#define VAVAVO_KNOWN_SIZES 0x1u /* compressed_size and uncompressed_size hold recorded values */
#define VAVAVO_KNOWN_CRC 0x2u   /* crc holds the recorded CRC-32 */

/* What the current entry's header (and, once read, its trailer or descriptor) records.
 * Owned by the stream; the pointer stays valid until the close, the fields describe the
 * current entry or member and change as the stream moves on. The library fills the record, so
 * it grows at its end: a field marked (1.1) or later is there when struct_size reaches past
 * it (offsetof + size <= struct_size). */
typedef struct vavavo_entry_info {
  const char *name;           /* as vavavo_entry_name */
  size_t name_length;         /* bytes of name without the added NUL (0 when name is NULL) */
  int format;                 /* VAVAVO_FORMAT_ZIP, _GZIP or _DEFLATE */
  unsigned method;            /* zip: compression method; gzip: CM (8); raw deflate: 8 */
  unsigned flags;             /* zip: general-purpose bit flags; gzip: FLG; raw deflate: 0 */
  unsigned long index;        /* deprecated (32 bits on Windows): use entry_index */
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
  /* Fields added later go here, at the end only; struct_size tells a caller which are filled. */
  uint64_t entry_index;       /* (1.1) 0-based number of this entry or gzip member in the input */
  uint32_t struct_size;       /* (1.1) sizeof(vavavo_entry_info) of the library that filled the
                                 record: a field is there when its end is within this size
                                 (1.0 did not fill it: check vavavo_version() >= 10100 first) */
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
/* The input that was read from the source (a file or reader, into the stream's buffer) but
 * that the decoder has not consumed: points *data (when data is not NULL) at those bytes and
 * returns their count; NULL and 0 when there are none. They start at vavavo_input_offset and
 * end where reading ahead stopped (a memory source: the rest of the caller's memory). After a
 * gzip member's or a raw deflate stream's end the count is exact: with
 * VAVAVO_FIRST_MEMBER_ONLY, these bytes followed by whatever the file or reader has not yet
 * given are exactly the input after the member. Valid until the next call on the stream (any
 * call but a query). */
VAVAVO_STREAM_API size_t vavavo_pending_input(const vavavo_stream *stream, const void **data);
/* Input offset where the current entry's or member's header starts (-1 for NULL). */
VAVAVO_STREAM_API int64_t vavavo_entry_offset(const vavavo_stream *stream);
/* Input offset at which the stream's error was met: the first byte not consumed when the
 * fault was found (-1 when there is no error). */
VAVAVO_STREAM_API int64_t vavavo_fault_offset(const vavavo_stream *stream);
/* The stream's current error (what the next read would return if negative), 0 for none. */
VAVAVO_STREAM_API int vavavo_error(const vavavo_stream *stream);
/* 1 once the stream is at its verified end (the next read returns 0), else 0. */
VAVAVO_STREAM_API int vavavo_at_end(const vavavo_stream *stream);

/* ---- zip by name: the central directory (1.1) ----
 *
 * For a zip archive opened from a file or memory, the open reads the archive's central
 * directory from the end of the input (zip64 end records included), and the walk checks every
 * local header against it. These calls use that directory directly. */

/* Moves to the entry named `name` (its bytes exactly as stored, up to the NUL; the first
 * such entry in the directory's order) without walking the entries before it: the input seeks
 * to the local header the directory gives, which is read and checked against the directory's
 * record (name, method, and the CRC-32 and sizes the header records; with a data descriptor,
 * the descriptor's values once the data was read). The stream then stands where a walk that
 * arrived there would: vavavo_entry, vavavo_read with its verification, and vavavo_next_entry
 * (which continues with the entry after it in the archive, up to the directory's end check)
 * behave as after a walk; entries before it are not decoded or verified. It may be called at
 * any point, also after the walk ended, and may move backward; the unread rest of the current
 * entry is left unread and unverified.
 * Returns 1 when the entry's local header was read (also for an entry whose reads will fail
 * with its own error, as vavavo_next_entry); 0 when the directory lists no such name (the
 * stream is unchanged); or a negative error code: VAVAVO_E_ARGUMENT for NULL arguments, and
 * for gzip and raw deflate streams (they have no entries to find); VAVAVO_E_UNSEEKABLE for a
 * reader source (read the walk instead: vavavo_next_entry); VAVAVO_E_DIRECTORY when the input
 * does not end with a central directory (the stream is unchanged and can still be walked);
 * the stream's own error when it failed with an error that ended the walk; and, recorded on
 * the stream as the walk's would be, VAVAVO_E_DIRECTORY when the local header there differs
 * from the directory's record (or is none), VAVAVO_E_READ, VAVAVO_E_TRUNCATED,
 * VAVAVO_E_HEADER_TRUNCATED, VAVAVO_E_BAD_HEADER. */
VAVAVO_STREAM_API int vavavo_find_entry(vavavo_stream *stream, const char *name);

/* The number of entries in the central directory read at the open: 0 for NULL, for gzip and
 * raw deflate streams, for reader sources (whose directory comes only at the walk's end) and
 * for an input that does not end with a central directory (vavavo_find_entry then tells the
 * cases apart: VAVAVO_E_DIRECTORY). */
VAVAVO_STREAM_API size_t vavavo_directory_count(const vavavo_stream *stream);

/* Entry i (0-based, in the directory's order) of the central directory, into the caller's
 * record: set out->struct_size to sizeof(vavavo_entry_info) first; the library fills no more
 * than that many bytes, and sets struct_size to the bytes it filled. Filled from the central
 * header: name (NUL-terminated; valid until the close), name_length, format (ZIP), method,
 * flags, crc, compressed_size, uncompressed_size (zip64 values applied; known is
 * VAVAVO_KNOWN_SIZES | VAVAVO_KNOWN_CRC), mtime, header_offset, data_descriptor (from flag bit
 * 3), index and entry_index (= i). Not known without reading the local header: data_offset
 * (-1) and zip64 (0). Returns 0, or VAVAVO_E_ARGUMENT (NULL, a struct_size smaller than
 * 1.1's record, i >= vavavo_directory_count). Changes nothing. */
VAVAVO_STREAM_API int vavavo_directory_entry(const vavavo_stream *stream, size_t i, vavavo_entry_info *out);

#ifdef __cplusplus
}
#endif

#endif /* VAVAVO_STREAM_H */
