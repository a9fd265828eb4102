// The stream interface (vavavo_stream.h). STUBS: every call fails with VAVAVO_E_INTERNAL until
// the implementation lands; only the error texts are real.
#include "vavavo_stream.h"

extern "C" {

VAVAVO_STREAM_API int vavavo_open_file(vavavo_stream** stream, const char*, const vavavo_options*) {
  if (stream != nullptr) *stream = nullptr;
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API int vavavo_open_memory(vavavo_stream** stream, const void*, size_t,
                                         const vavavo_options*) {
  if (stream != nullptr) *stream = nullptr;
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API int vavavo_open_reader(vavavo_stream** stream, vavavo_reader, void*,
                                         const vavavo_options*) {
  if (stream != nullptr) *stream = nullptr;
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API ptrdiff_t vavavo_read(vavavo_stream*, void*, size_t) {
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API int vavavo_next_entry(vavavo_stream*) {
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API const char* vavavo_entry_name(const vavavo_stream*) {
  return nullptr;
}
VAVAVO_STREAM_API int vavavo_close(vavavo_stream* stream) {
  return stream == nullptr ? VAVAVO_E_ARGUMENT : VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API const vavavo_entry_info* vavavo_entry(const vavavo_stream*) {
  return nullptr;
}
VAVAVO_STREAM_API uint32_t vavavo_computed_crc(const vavavo_stream*) {
  return 0;
}
VAVAVO_STREAM_API uint64_t vavavo_entry_output(const vavavo_stream*) {
  return 0;
}
VAVAVO_STREAM_API uint64_t vavavo_total_output(const vavavo_stream*) {
  return 0;
}
VAVAVO_STREAM_API int64_t vavavo_input_offset(const vavavo_stream*) {
  return -1;
}
VAVAVO_STREAM_API int64_t vavavo_entry_offset(const vavavo_stream*) {
  return -1;
}
VAVAVO_STREAM_API int64_t vavavo_fault_offset(const vavavo_stream*) {
  return -1;
}
VAVAVO_STREAM_API int vavavo_error(const vavavo_stream*) {
  return VAVAVO_E_INTERNAL;
}
VAVAVO_STREAM_API int vavavo_at_end(const vavavo_stream*) {
  return 0;
}

VAVAVO_STREAM_API const char* vavavo_error_string(int code) {
  switch (code) {
    case VAVAVO_OK: return "success";
    case VAVAVO_E_ARGUMENT: return "invalid argument";
    case VAVAVO_E_NO_MEMORY: return "not enough memory";
    case VAVAVO_E_OPEN: return "cannot open the file";
    case VAVAVO_E_READ: return "cannot read the input";
    case VAVAVO_E_NOT_RECOGNISED: return "not a gzip file or zip archive";
    case VAVAVO_E_HEADER_TRUNCATED: return "the input ends inside a header";
    case VAVAVO_E_BAD_HEADER: return "invalid header";
    case VAVAVO_E_ENCRYPTED: return "the entry is encrypted";
    case VAVAVO_E_METHOD: return "unsupported compression method";
    case VAVAVO_E_STORED_UNKNOWN_SIZE:
      return "stored entry whose size is only given after its data";
    case VAVAVO_E_BAD_DATA: return "invalid compressed data";
    case VAVAVO_E_TRUNCATED: return "the input ends early: it is cut short";
    case VAVAVO_E_CRC: return "CRC-32 mismatch";
    case VAVAVO_E_LENGTH: return "length mismatch";
    case VAVAVO_E_TRAILING_DATA: return "data after the end of the compressed data";
    case VAVAVO_E_NOT_AT_END: return "closed before the end of the data";
    case VAVAVO_E_BAD_RECORD: return "unexpected record after a zip entry";
    case VAVAVO_E_INTERNAL: return "internal error";
    default: return "unknown error";
  }
}

}  // extern "C"
