// Helpers for the stream-interface suites: opening a stream over each kind of source, reading
// it whole in reads of a chosen size, and building zip archives of several entries from
// zlib's raw deflate output and hand-written headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "vavavo_stream.h"

enum class SourceKind { File, Memory, ReaderWhole, ReaderSmall, ReaderFailing };
const char* sourceName(SourceKind kind);
inline constexpr SourceKind ALL_GOOD_SOURCES[] = {SourceKind::File, SourceKind::Memory,
                                                  SourceKind::ReaderWhole, SourceKind::ReaderSmall};

// A reader over a byte vector: hands out 1..7 bytes per call (small), or everything asked
// (whole); the failing kind returns -1 once `failAt` bytes were handed out.
struct ByteReaderSource {
  const Bytes* data = nullptr;
  size_t at = 0;
  bool small = false;
  size_t failAt = SIZE_MAX;
  uint32_t calls = 0;
  static ptrdiff_t read(void* context, void* buffer, size_t size);
};

// A stream over `content` from a source of the given kind; owns whatever the source needs.
class SourceStream {
 public:
  SourceStream(SourceKind kind, const Bytes& content, const vavavo_options* options = nullptr,
               size_t failAt = SIZE_MAX);
  ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  int opened() const { return opened_; }
  vavavo_stream* get() const { return stream_; }
  // Closes now and returns the close's result (the destructor closes otherwise).
  int close();

 private:
  Bytes content_;
  std::unique_ptr<TempFile> file_;
  ByteReaderSource reader_;
  vavavo_stream* stream_ = nullptr;
  int opened_ = -100;
};

// Reads until a read returns 0 or an error, in reads of `readSize` (0 cycles 1..9 and a few
// large sizes). `last` is the last read's result.
struct ReadAll {
  Bytes out;
  ptrdiff_t last = 0;
  uint32_t reads = 0;
};
ReadAll readAll(vavavo_stream* s, size_t readSize);

// A zip entry for buildZip.
struct ZipEntry {
  std::string name;
  Bytes data;
  uint16_t method = 8;      // 8: zlib's raw deflate; 0: stored
  uint16_t flags = 0;       // extra general-purpose bits (bit 3 is set by `descriptor`)
  bool descriptor = false;  // data descriptor after the data (sizes 0 in the header)
  bool signature = true;    // the descriptor's signature
  bool zip64 = false;       // zip64 extra field; header sizes 0xFFFFFFFF; 8-byte
                            // descriptor sizes
  int level = 6;
  bool headerValues = false;         // with a descriptor: the local header records the
                                     // CRC and sizes too
  bool badCrc = false;               // record a CRC that does not match
  uint16_t recordedMethod = 0xFFFF;  // write this method instead (data as `method` made it)
};
// Local headers and data of every entry, then a central directory and its end record (or
// `tail` instead of them when not empty).
Bytes buildZip(const std::vector<ZipEntry>& entries, const Bytes& tail = {});
// The offset of each entry's local header in what buildZip made.
std::vector<size_t> zipEntryOffsets(const std::vector<ZipEntry>& entries);
