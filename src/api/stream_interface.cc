// The stream interface (vavavo_stream.h): argument checks and the record that each stream owns
// on the heap. The work is done by the container walk (container/container_stream.h) over the
// decoding core; nothing here is shared between streams.
#include <cstdint>
#include <cstring>

#include "api/stream_options.h"
#include "container/container_index.h"
#include "container/container_stream.h"
#include "parallel/decode_ahead.h"
#include "runtime/heap.h"
#include "vavavo_stream.h"

// The heap record behind each handle: the container walk plus its decode-ahead engines. openOver
// zero-fills it, so fields the walk does not set start at zero.
struct vavavo_stream {
  ContainerStream c;
  DecodeAhead* ahead;  // the engines that decode ahead on threads; absent without
};

namespace {

// What works on the walk itself (seeks, the index) takes it back from the decoding ahead.
int settle(vavavo_stream* stream) {
  // Seeks and index export or import call this first and stop on a negative result. Otherwise they
  // pass the walk's own result through.
  return decodeAheadSettle(stream->ahead, stream->c);
}

}  // namespace

namespace {

// Takes over `in` (absent: the source could not be opened, `failure` says why).
int openOver(vavavo_stream** stream, BufferedFile* in, int failure, const vavavo_options& options) {
  // The opener's null source arrives here with the opener's reason: VAVAVO_E_OPEN for a path,
  // VAVAVO_E_NO_MEMORY for a memory or reader source.
  if (in == nullptr) return failure;
  auto* created = static_cast<vavavo_stream*>(heapAllocZeroed(sizeof(vavavo_stream)));
  // From here on the source belongs to openOver, so every failure path must release it: directly
  // here, through containerRelease below.
  if (created == nullptr) {
    fileRelease(in);
    return VAVAVO_E_NO_MEMORY;
  }
  // A zip walk starts each entry's index itself, from the first entry on.
  created->c.indexSpacing = options.index_spacing;
  // VAVAVO_OPTIONS_SIZED only marks the options record's layout, so it is cleared before the walk
  // sees the flags.
  int r = containerStart(created->c, in, options.format, options.flags & ~VAVAVO_OPTIONS_SIZED);
  // The test reads the format that containerStart left in the walk, not options.format, so an
  // automatic format is checked once it is resolved.
  if (r >= 0 && (options.flags & VAVAVO_INDEX) != 0 &&
      (created->c.format == VAVAVO_FORMAT_GZIP || created->c.format == VAVAVO_FORMAT_DEFLATE)) {
    r = containerIndexStart(created->c, created->c.indexSpacing);
  }
  // A failed start or index start frees everything already made. *stream stays null, as each
  // opener set it before calling.
  if (r < 0) {
    containerRelease(created->c);
    heapFree(created);
    return r;
  }
  // options.threads is already capped at VAVAVO_THREADS_MAX by optionsNormalise. The engines are
  // made only once the walk has started.
  created->ahead = decodeAheadStart(created->c, options.threads);
  *stream = created;
  return 0;
}

}  // namespace

extern "C" {

VAVAVO_STREAM_API int vavavo_open_file(vavavo_stream** stream, const char* path,
                                       const vavavo_options* options) {
  // *stream is nulled before any other check, so every failing open leaves the caller's pointer
  // null.
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  *stream = nullptr;
  vavavo_options o;
  if (path == nullptr || optionsNormalise(options, o) != 0) return VAVAVO_E_ARGUMENT;
  return openOver(stream, fileOpen(path), VAVAVO_E_OPEN, o);
}

VAVAVO_STREAM_API int vavavo_open_memory(vavavo_stream** stream, const void* data, size_t size,
                                         const vavavo_options* options) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  *stream = nullptr;
  vavavo_options o;
  // A null data pointer is accepted only with size 0, which opens an empty source.
  if ((data == nullptr && size > 0) || optionsNormalise(options, o) != 0) return VAVAVO_E_ARGUMENT;
  return openOver(stream, memoryOpen(data, size), VAVAVO_E_NO_MEMORY, o);
}

VAVAVO_STREAM_API int vavavo_open_reader(vavavo_stream** stream, vavavo_reader read, void* context,
                                         const vavavo_options* options) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  *stream = nullptr;
  vavavo_options o;
  if (read == nullptr || optionsNormalise(options, o) != 0) return VAVAVO_E_ARGUMENT;
  return openOver(stream, readerOpen(read, context), VAVAVO_E_NO_MEMORY, o);
}

#if defined(_WIN32)
VAVAVO_STREAM_API int vavavo_open_file_w(vavavo_stream** stream, const wchar_t* path,
                                         const vavavo_options* options) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  *stream = nullptr;
  vavavo_options o;
  if (path == nullptr || optionsNormalise(options, o) != 0) return VAVAVO_E_ARGUMENT;
  return openOver(stream, fileOpenWide(path), VAVAVO_E_OPEN, o);
}
#endif
VAVAVO_STREAM_API int vavavo_open_reader_seekable(vavavo_stream** stream, vavavo_reader read,
                                                  vavavo_seeker seek, void* context,
                                                  const vavavo_options* options) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  *stream = nullptr;
  vavavo_options o;
  if (read == nullptr || seek == nullptr || optionsNormalise(options, o) != 0) {
    return VAVAVO_E_ARGUMENT;
  }
  BufferedFile* in = readerOpen(read, context);
  // The seeker is attached only when the reader opened. A null source still reaches openOver,
  // which reports VAVAVO_E_NO_MEMORY.
  if (in != nullptr) in->seeker = seek;
  return openOver(stream, in, VAVAVO_E_NO_MEMORY, o);
}

VAVAVO_STREAM_API int vavavo_seek(vavavo_stream* stream, uint64_t offset) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  const int settled = settle(stream);
  if (settled < 0) return settled;
  return containerSeek(stream->c, offset);
}

VAVAVO_STREAM_API uint64_t vavavo_tell(const vavavo_stream* stream) {
  // A null stream reads as position 0, the same as a fresh stream, since the result type has no
  // room for an error.
  return stream == nullptr ? 0 : containerTell(stream->c);
}

VAVAVO_STREAM_API int vavavo_build_index(vavavo_stream* stream) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  // Index building goes through the engines, which decide themselves how to reach the walk.
  return decodeAheadBuildIndex(stream->ahead, stream->c);
}

VAVAVO_STREAM_API int vavavo_output_size(const vavavo_stream* stream, uint64_t* size) {
  if (stream == nullptr || size == nullptr) return VAVAVO_E_ARGUMENT;
  // 1 when the walk knows the output size and has stored it in *size, 0 when it does not, and a
  // negative code only for bad arguments.
  return containerOutputSize(stream->c, size) ? 1 : 0;
}

VAVAVO_STREAM_API int vavavo_export_index(vavavo_stream* stream, const char* path) {
  if (stream == nullptr || path == nullptr) return VAVAVO_E_ARGUMENT;
  const int settled = settle(stream);
  if (settled < 0) return settled;
  return containerExportIndex(stream->c, path);
}

VAVAVO_STREAM_API int vavavo_import_index(vavavo_stream* stream, const char* path) {
  if (stream == nullptr || path == nullptr) return VAVAVO_E_ARGUMENT;
  const int settled = settle(stream);
  if (settled < 0) return settled;
  return containerImportIndex(stream->c, path);
}

VAVAVO_STREAM_API ptrdiff_t vavavo_read(vavavo_stream* stream, void* buffer, size_t size) {
  if (stream == nullptr || (buffer == nullptr && size > 0)) return VAVAVO_E_ARGUMENT;
  // A zero-size read decodes nothing and returns the stream's current error code, 0 while healthy.
  if (size == 0) return stream->c.error;
  // The result must be able to count what a read places.
  if (size > static_cast<size_t>(PTRDIFF_MAX)) size = static_cast<size_t>(PTRDIFF_MAX);
  auto* bytes = static_cast<uint8_t*>(buffer);
  return decodeAheadRead(stream->ahead, stream->c, bytes, size);
}

VAVAVO_STREAM_API int vavavo_next_entry(vavavo_stream* stream) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  return containerNextEntry(stream->c);
}

VAVAVO_STREAM_API int vavavo_find_entry(vavavo_stream* stream, const char* name) {
  if (stream == nullptr || name == nullptr) return VAVAVO_E_ARGUMENT;
  // The name is matched as strlen(name) raw bytes, without its terminator.
  return containerFindEntry(stream->c, reinterpret_cast<const uint8_t*>(name), std::strlen(name));
}

VAVAVO_STREAM_API size_t vavavo_directory_count(const vavavo_stream* stream) {
  return stream == nullptr ? 0 : containerDirectoryCount(stream->c);
}

VAVAVO_STREAM_API int vavavo_directory_entry(const vavavo_stream* stream, size_t i,
                                             vavavo_entry_info* out) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  return containerDirectoryEntry(stream->c, i, out);
}

VAVAVO_STREAM_API const char* vavavo_entry_name(const vavavo_stream* stream) {
  // Null while the walk holds no current entry. Otherwise the name points into the stream record
  // and lives as long as the handle.
  if (stream == nullptr || stream->c.noEntry) return nullptr;
  return stream->c.info.name;
}

VAVAVO_STREAM_API int vavavo_close(vavavo_stream* stream) {
  if (stream == nullptr) return VAVAVO_E_ARGUMENT;
  // The result is containerFinish's verdict, such as VAVAVO_E_NOT_AT_END. The handle is freed
  // whatever that verdict is, so it must not be used again.
  int r = containerFinish(stream->c);
  // The engines are released before the walk they were started over.
  decodeAheadRelease(stream->ahead);
  containerRelease(stream->c);
  heapFree(stream);
  return r;
}

VAVAVO_STREAM_API const vavavo_entry_info* vavavo_entry(const vavavo_stream* stream) {
  if (stream == nullptr || stream->c.noEntry) return nullptr;
  return &stream->c.info;
}

VAVAVO_STREAM_API uint32_t vavavo_computed_crc(const vavavo_stream* stream) {
  // 0 while there is no entry or the entry has produced no bytes yet. Otherwise the engines report
  // the CRC, since output may have been decoded on their threads.
  if (stream == nullptr || stream->c.noEntry || stream->c.entryOut == 0) return 0;
  return decodeAheadComputedCrc(stream->ahead, stream->c);
}

VAVAVO_STREAM_API uint64_t vavavo_entry_output(const vavavo_stream* stream) {
  return stream == nullptr ? 0 : stream->c.entryOut;
}

VAVAVO_STREAM_API uint64_t vavavo_total_output(const vavavo_stream* stream) {
  return stream == nullptr ? 0 : stream->c.totalOut;
}

VAVAVO_STREAM_API int64_t vavavo_input_offset(const vavavo_stream* stream) {
  if (stream == nullptr) return -1;
  return decodeAheadInputOffset(stream->ahead, stream->c);
}

VAVAVO_STREAM_API size_t vavavo_pending_input(const vavavo_stream* stream, const void** data) {
  const uint8_t* bytes = nullptr;
  // While decode-ahead is active there is nothing to report: the count is 0 and *data is null.
  const size_t n = stream == nullptr || decodeAheadActive(stream->ahead)
                       ? 0
                       : containerPendingInput(stream->c, &bytes);
  // data may be null when the caller wants only the count.
  if (data != nullptr) *data = bytes;
  return n;
}

VAVAVO_STREAM_API int64_t vavavo_entry_offset(const vavavo_stream* stream) {
  // Unlike vavavo_entry, this does not check noEntry, so with no entry it returns whatever
  // header_offset holds.
  return stream == nullptr ? -1 : stream->c.info.header_offset;
}

VAVAVO_STREAM_API int64_t vavavo_fault_offset(const vavavo_stream* stream) {
  // -1 means either a null stream or no error so far. faultOffset is read only once an error is
  // set.
  return stream == nullptr || stream->c.error == 0 ? -1 : stream->c.faultOffset;
}

VAVAVO_STREAM_API int vavavo_error(const vavavo_stream* stream) {
  return stream == nullptr ? VAVAVO_E_ARGUMENT : stream->c.error;
}

VAVAVO_STREAM_API int vavavo_at_end(const vavavo_stream* stream) {
  // A failed stream never counts as at its end, even when its input is used up.
  if (stream == nullptr || stream->c.error != 0) return 0;
  return containerAtEnd(stream->c) ? 1 : 0;
}

// Every code in the switch has a fixed message. Any other value, positive or negative, gets
// "unknown error", never null.
VAVAVO_STREAM_API const char* vavavo_error_string(int code) {
  switch (code) {
    case VAVAVO_OK:
      return "success";
    case VAVAVO_E_ARGUMENT:
      return "invalid argument";
    case VAVAVO_E_NO_MEMORY:
      return "not enough memory";
    case VAVAVO_E_OPEN:
      return "cannot open the file";
    case VAVAVO_E_READ:
      return "cannot read the input";
    case VAVAVO_E_NOT_RECOGNISED:
      return "not a gzip file or zip archive";
    case VAVAVO_E_HEADER_TRUNCATED:
      return "the input ends inside a header";
    case VAVAVO_E_BAD_HEADER:
      return "invalid header";
    case VAVAVO_E_ENCRYPTED:
      return "the entry is encrypted";
    case VAVAVO_E_METHOD:
      return "unsupported compression method";
    case VAVAVO_E_STORED_UNKNOWN_SIZE:
      return "stored entry whose size is only given after its data";
    case VAVAVO_E_BAD_DATA:
      return "invalid compressed data";
    case VAVAVO_E_TRUNCATED:
      return "the input ends early: it is cut short";
    case VAVAVO_E_CRC:
      return "CRC-32 mismatch";
    case VAVAVO_E_LENGTH:
      return "length mismatch";
    case VAVAVO_E_TRAILING_DATA:
      return "data after the end of the compressed data";
    case VAVAVO_E_NOT_AT_END:
      return "closed before the end of the data";
    case VAVAVO_E_BAD_RECORD:
      return "unexpected record after a zip entry";
    case VAVAVO_E_INTERNAL:
      return "internal error";
    case VAVAVO_E_DIRECTORY:
      return "the zip entries differ from the archive's central directory";
    case VAVAVO_E_UNSEEKABLE:
      return "the input cannot seek";
    case VAVAVO_E_INDEX_MISMATCH:
      return "the index belongs to another file";
    case VAVAVO_E_BAD_INDEX:
      return "not a valid index file";
    case VAVAVO_E_WRITE:
      return "cannot write the file";
    default:
      return "unknown error";
  }
}

}  // extern "C"
