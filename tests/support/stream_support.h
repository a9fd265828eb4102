// Helpers for the stream-interface suites: opening a stream over each kind of source, reading
// it whole in reads of a chosen size, and building zip archives of several entries from
// zlib's raw deflate output and hand-written headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/thread_outcome.h"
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

// A whole read of `file` from a source of the given kind, on `threads` threads (thread_outcome.h),
// and the check that a stream decoded on threads gives exactly what one thread gives.
Outcome decode(const Bytes& file, uint32_t threads, size_t readSize,
               SourceKind kind = SourceKind::File);
void expectSameOutcome(const Outcome& serial, const Outcome& parallel,
                       const std::string& what = std::string());

// An options record as a program built against this header fills it: VAVAVO_OPTIONS_INIT,
// then the format and flags.
inline vavavo_options optionsOf(int32_t format, uint32_t flags = 0) {
  vavavo_options options = VAVAVO_OPTIONS_INIT;
  options.format = format;
  options.flags |= flags;
  return options;
}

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

// Hand-made zip records, for archives that no writer would make: a local header (no extra
// field), a central directory header (no extra field, comment or attributes), an end record.
Bytes localHeader(const std::string& name, uint16_t method, uint32_t crc, uint32_t compressed,
                  uint32_t size, uint16_t flags = 0);
Bytes centralHeader(const std::string& name, uint16_t method, uint32_t crc, uint32_t compressed,
                    uint32_t size, uint32_t offset);
Bytes endRecord(uint32_t count, size_t size, size_t offset);
Bytes joined(std::initializer_list<Bytes> parts);
// An archive whose first entry records 5 compressed bytes: the header of the stored deflate
// block that really holds its data, which is a local header of another file (hidden.txt), its
// content and a central directory that lists both. The archive's own directory, at its end,
// lists the first entry alone.
Bytes forgedArchive();

// Threads of this process (Linux); -1 where that cannot be told.
int threadCount();
