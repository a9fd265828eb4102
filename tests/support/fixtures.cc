/*
 * Test fixtures built on zlib and plain files: temporary files with unique names, raw deflate and
 * CRC-32, gzip, ZIP and BGZF framing around deflated bytes, and repeatable sample data. gzipOf and
 * zipOf run deflateRaw and then the matching wrapper. zipWrap may pass its local entry to
 * withCentralDirectory, which rereads the local headers and appends a central directory and end
 * record. The sample generators share one xorshift step and each seeds its own state, so equal
 * seeds and sizes always reproduce the same bytes.
 */
#include "support/fixtures.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Names join TMPDIR (or /tmp when it is unset or empty), the process id and a counter shared by
// all threads, so concurrent threads and processes get distinct paths.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return base + "/vavavo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}
}  // namespace

TempFile::TempFile() : path_(uniqueName()) {}
TempFile::TempFile(const Bytes& content) : path_(uniqueName()) {
  write(content);
}
// The result of the removal is ignored, so a file that was never written raises no error.
TempFile::~TempFile() {
  std::remove(path_.c_str());
}

// "wb" truncates any earlier content, an empty Bytes leaves an empty file, and a failure to open
// aborts the test binary.
void TempFile::write(const Bytes& content) const {
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Little-endian: putLe32(out, 0x04034B50) appends 50 4B 03 04.
void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
void putLe32(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

Bytes deflateRaw(const Bytes& input, int level, int strategy) {
  z_stream z{};
  // Window bits -15 give raw deflate with no zlib header or trailer, as gzip and ZIP framing
  // expect.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
  // The buffer is sized from deflateBound so that a single Z_FINISH call must finish the stream;
  // any other result aborts.
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 16);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  // total_out trims the buffer to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crc32Of(const Bytes& data) {
  // crc32(0, Z_NULL, 0) gives the initial CRC value, so the result is the CRC-32 of data alone.
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

Bytes gzipWrap(const Bytes& deflated, const Bytes& original, const GzipOptions& o) {
  // The fixed ten bytes are the magic, method and flags as given without checks, a zero
  // modification time and zero extra flags, then the OS byte.
  Bytes out = {0x1F, 0x8B, o.method, o.flags, 0, 0, 0, 0, 0, 3};
  // Optional fields follow in FEXTRA, FNAME, FCOMMENT order, and each is present only when its
  // flag bit is set.
  if (o.flags & 0x04) {
    putLe16(out, static_cast<uint32_t>(o.extra.size()));
    out.insert(out.end(), o.extra.begin(), o.extra.end());
  }
  if (o.flags & 0x08) {
    out.insert(out.end(), o.name.begin(), o.name.end());
    out.push_back(0);
  }
  if (o.flags & 0x10) {
    out.insert(out.end(), o.comment.begin(), o.comment.end());
    out.push_back(0);
  }
  out.insert(out.end(), deflated.begin(), deflated.end());
  // The trailer is the CRC-32 and the length of the original bytes, with the length truncated to
  // 32 bits.
  putLe32(out, crc32Of(original));
  putLe32(out, static_cast<uint32_t>(original.size()));
  return out;
}

namespace {
// Reads n bytes little-endian; bytes past the end count as zero rather than being read out of
// range, so a truncated header yields small values.
uint64_t le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n && at + static_cast<size_t>(i) < b.size(); ++i) {
    v |= static_cast<uint64_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
  }
  return v;
}

// Where the raw deflate data that starts at `at` ends (zlib finds it), or 0 if it does not.
size_t deflateEnd(const Bytes& b, size_t at) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(b.data() + at);
  z.avail_in = static_cast<uInt>(b.size() - at);
  std::vector<uint8_t> scratch(65536);
  int r;
  // Output is thrown away into scratch, since only the amount of input consumed matters. The loop
  // stops on Z_STREAM_END or on any other result, including running out of input.
  do {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    r = inflate(&z, Z_NO_FLUSH);
  } while (r == Z_OK);
  // Only a complete stream reports an end; at must not exceed the buffer size.
  size_t end = r == Z_STREAM_END ? at + z.total_in : 0;
  inflateEnd(&z);
  return end;
}
}  // namespace

Bytes withCentralDirectory(const Bytes& locals) {
  Bytes central;
  size_t at = 0;
  uint32_t count = 0;
  // The walk goes on while a whole 30-byte local header with its signature is present. Fields are
  // read at fixed offsets: flags at 6, method at 8, CRC at 14, sizes at 18 and 22, name and extra
  // lengths at 26 and 28.
  while (at + 30 <= locals.size() && le(locals, at, 4) == 0x04034B50) {
    auto flags = static_cast<uint16_t>(le(locals, at + 6, 2));
    auto method = static_cast<uint16_t>(le(locals, at + 8, 2));
    auto crc = static_cast<uint32_t>(le(locals, at + 14, 4));
    uint64_t compressed = le(locals, at + 18, 4);
    uint64_t size = le(locals, at + 22, 4);
    auto nameLength = static_cast<size_t>(le(locals, at + 26, 2));
    auto extraLength = static_cast<size_t>(le(locals, at + 28, 2));
    const size_t extra = at + 30 + nameLength;
    bool zip64 = false;
    // Each extra field is id, size, data. Id 1 is Zip64: its 8-byte sizes replace the 32-bit ones
    // only where those hold 0xFFFFFFFF, and its presence makes the descriptor fields 8 bytes wide.
    for (size_t x = extra; x + 4 <= extra + extraLength; x += 4 + le(locals, x + 2, 2)) {
      if (le(locals, x, 2) != 1) continue;
      zip64 = true;
      if (size == 0xFFFFFFFF) size = le(locals, x + 4, 8);
      if (compressed == 0xFFFFFFFF) compressed = le(locals, x + 12, 8);
    }
    const size_t data = extra + extraLength;
    size_t next = data + compressed;
    // With a data descriptor the header sizes may be zero, so the end of the deflate data comes
    // from inflating. The descriptor's optional signature is skipped, and its CRC and sizes
    // replace the header's.
    if ((flags & 0x0008) != 0) {
      if (method != 8) break;  // a stored entry's end is only in the directory
      size_t end = deflateEnd(locals, data);
      // If inflating never reaches a stream end, the walk stops and later entries are left out of
      // the directory.
      if (end == 0) break;
      size_t d = le(locals, end, 4) == 0x08074B50 ? end + 4 : end;
      const int width = zip64 ? 8 : 4;
      crc = static_cast<uint32_t>(le(locals, d, 4));
      compressed = le(locals, d + 4, width);
      size = le(locals, d + 4 + static_cast<size_t>(width), width);
      next = d + 4 + 2 * static_cast<size_t>(width);
    }
    // The central entry holds the signature, version made by, version needed, flags, method, local
    // time and date (4 bytes from offset 10), CRC and sizes cut to 32 bits. Then come the name
    // length, zero extra and comment lengths, zero disk number and attributes, and the local
    // header offset.
    putLe32(central, 0x02014B50);
    putLe16(central, 0x031E);
    putLe16(central, 20);
    putLe16(central, flags);
    putLe16(central, method);
    putLe32(central, static_cast<uint32_t>(le(locals, at + 10, 4)));
    putLe32(central, crc);
    putLe32(central, static_cast<uint32_t>(compressed));
    putLe32(central, static_cast<uint32_t>(size));
    putLe16(central, static_cast<uint32_t>(nameLength));
    putLe16(central, 0);
    putLe16(central, 0);
    putLe16(central, 0);
    putLe16(central, 0);
    putLe32(central, 0);
    putLe32(central, static_cast<uint32_t>(at));
    // The name is copied straight from the local header, so both agree.
    central.insert(central.end(), locals.begin() + static_cast<ptrdiff_t>(at + 30),
                   locals.begin() + static_cast<ptrdiff_t>(at + 30 + nameLength));
    ++count;
    at = next;
  }
  Bytes out = locals;
  out.insert(out.end(), central.begin(), central.end());
  // The end record holds the signature, zero disk numbers (one 32-bit zero covering two 16-bit
  // fields), the entry counts, the directory size and its offset. That offset is locals.size()
  // because the directory follows the local data directly.
  putLe32(out, 0x06054B50);
  putLe32(out, 0);
  // count holds only the entries the walk reached, so an early stop leaves the record listing
  // fewer entries than the data holds.
  putLe16(out, count);
  putLe16(out, count);
  putLe32(out, static_cast<uint32_t>(central.size()));
  putLe32(out, static_cast<uint32_t>(locals.size()));
  putLe16(out, 0);
  return out;
}

Bytes zipWrap(const Bytes& deflated, const Bytes& original, const ZipOptions& o) {
  uint32_t crc = crc32Of(original);
  uint16_t flags = o.flags;
  // A descriptor forces flag bit 3, and zeroHeaderFields only takes effect together with it.
  if (o.descriptor) flags = static_cast<uint16_t>(flags | 0x0008);
  bool zero = o.descriptor && o.zeroHeaderFields;
  Bytes out = {0x50, 0x4B, 0x03, 0x04};
  putLe16(out, 20);
  putLe16(out, flags);
  putLe16(out, o.method);
  // Time and date are written as zero.
  putLe16(out, 0);
  putLe16(out, 0);
  putLe32(out, zero ? 0 : crc);
  putLe32(out, zero ? 0 : static_cast<uint32_t>(deflated.size()));
  putLe32(out, zero ? 0 : static_cast<uint32_t>(original.size()));
  putLe16(out, static_cast<uint32_t>(o.name.size()));
  putLe16(out, static_cast<uint32_t>(o.extra.size()));
  out.insert(out.end(), o.name.begin(), o.name.end());
  out.insert(out.end(), o.extra.begin(), o.extra.end());
  out.insert(out.end(), deflated.begin(), deflated.end());
  // The descriptor always uses 32-bit sizes, and its signature is optional.
  if (o.descriptor) {
    if (o.descriptorSignature) putLe32(out, 0x08074B50);
    putLe32(out, crc);
    putLe32(out, static_cast<uint32_t>(deflated.size()));
    putLe32(out, static_cast<uint32_t>(original.size()));
  }
  // A directory is built only with the default trailer; any other trailer is appended verbatim and
  // no directory is added.
  if (o.directory && o.trailer == ZipOptions{}.trailer) return withCentralDirectory(out);
  out.insert(out.end(), o.trailer.begin(), o.trailer.end());
  return out;
}

Bytes gzipOf(const Bytes& input, int level, int strategy) {
  return gzipWrap(deflateRaw(input, level, strategy), input);
}
Bytes zipOf(const Bytes& input, int level, int strategy) {
  return zipWrap(deflateRaw(input, level, strategy), input);
}

namespace {
// Xorshift with shifts 13, 17 and 5; a zero state stays zero.
uint32_t nextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}
}  // namespace

Bytes textSample(size_t size, uint32_t seed) {
  static const char* words[] = {"the ",     "window ", "of ",      "deflate ", "stream ",   "and ",
                                "a ",       "block ",  "code ",    "length ",  "distance ", "\n",
                                "literal ", "match ",  "huffman ", "table "};
  // Each generator adds its own constant after the multiply, so one seed gives different streams
  // in different generators.
  uint32_t state = seed * 2654435761u + 1;
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = words[nextRandom(state) % 16];
    // The last word may be cut short so the output is exactly size bytes.
    for (const char* c = w; *c != '\0' && out.size() < size; ++c)
      out.push_back(static_cast<uint8_t>(*c));
  }
  return out;
}

Bytes proseSample(size_t size, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 5;
  std::vector<std::string> vocabulary(20000);
  // The seed fixes a vocabulary of 20000 words of 2 to 9 lowercase letters.
  for (auto& word : vocabulary) {
    const uint32_t letters = 2 + nextRandom(state) % 8;
    for (uint32_t k = 0; k < letters; ++k) {
      word.push_back(static_cast<char>('a' + nextRandom(state) % 26));
    }
  }
  Bytes out;
  out.reserve(size + 300);
  size_t lineStart = 0;
  while (out.size() < size) {
    const uint32_t roll = nextRandom(state) % 1000;
    // roll picks one of four cases per step: 0..2 gives a byte 0x80..0xA7, and 3..5 a run of 8..97
    // dashes (3) or spaces. 6..7 gives a repeated passage once the output passes 40000 bytes, and
    // anything else a word with optional punctuation and a space.
    if (roll < 3) {
      // A rare byte value: its code is longer than the main table.
      out.push_back(static_cast<uint8_t>(0x80 + nextRandom(state) % 40));
    } else if (roll < 6) {
      // A run: a match one byte back, often longer than 64 bytes.
      const uint8_t c = roll == 3 ? '-' : ' ';
      const uint32_t run = 8 + nextRandom(state) % 90;
      for (uint32_t k = 0; k < run; ++k) out.push_back(c);
    } else if (roll < 8 && out.size() > 40000) {
      // A passage repeated from up to 32 KiB back.
      const size_t length = 20 + nextRandom(state) % 180;
      // from lies 1000 to 31999 bytes back and the output already exceeds 40000 bytes, so the copy
      // stays inside out. Indexing by position avoids holding iterators while push_back grows out.
      const size_t from = out.size() - 1000 - nextRandom(state) % 31000;
      for (size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
    } else {
      // Three words in four from a skewed distribution (the square of a uniform number
      // favours the first words), the fourth uniformly from the whole vocabulary.
      const uint32_t u = nextRandom(state) % 1024;
      const uint32_t index =
          nextRandom(state) % 4 != 0 ? u * u * 20000 / (1024u * 1024u) : nextRandom(state) % 20000;
      const std::string& word = vocabulary[index];
      out.insert(out.end(), word.begin(), word.end());
      const uint32_t punctuation = nextRandom(state) % 20;
      if (punctuation == 0) out.push_back(',');
      if (punctuation == 1) out.push_back('.');
      out.push_back(' ');
    }
    // A newline is added once the current line passes 72 bytes.
    if (out.size() - lineStart > 72) {
      out.push_back('\n');
      lineStart = out.size();
    }
  }
  // resize trims the last step's overshoot back to exactly size bytes.
  out.resize(size);
  return out;
}

Bytes randomSample(size_t size, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 7;
  Bytes out(size);
  // Each byte is the top 8 bits of one xorshift output.
  for (auto& b : out) b = static_cast<uint8_t>(nextRandom(state) >> 24);
  return out;
}

Bytes runSample(size_t size, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 3;
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    auto b = static_cast<uint8_t>(nextRandom(state));
    // Each run is 1..600 copies of one random byte, and the last run is cut at size.
    size_t run = 1 + nextRandom(state) % 600;
    for (size_t k = 0; k < run && out.size() < size; ++k) out.push_back(b);
  }
  return out;
}

Bytes bgzfMember(const Bytes& piece, int level, int32_t claimed) {
  const Bytes deflated = deflateRaw(piece, level);
  // A gzip header with FEXTRA set and a 6-byte extra holding one BC subfield of length 2, whose
  // value, BSIZE, follows.
  Bytes m = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0};
  // BSIZE is the whole member size minus one: 18 header bytes, the deflated data and the 8-byte
  // trailer. For example, 100 deflated bytes give 125.
  const size_t bsize = 18 + deflated.size() + 8 - 1;
  if (bsize > 0xFFFF) std::abort();  // a piece too large for one member: the test's mistake
  // A non-negative claimed replaces the computed BSIZE, so the value written need not match the
  // member.
  putLe16(m, claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(bsize));
  m.insert(m.end(), deflated.begin(), deflated.end());
  putLe32(m, crc32Of(piece));
  putLe32(m, static_cast<uint32_t>(piece.size()));
  return m;
}

Bytes bgzfOf(const Bytes& data, size_t piece, int level, std::vector<size_t>* starts) {
  Bytes file;
  // piece must be nonzero because at advances by it; the last piece may be shorter.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    if (starts != nullptr) starts->push_back(file.size());
    const Bytes m = bgzfMember(Bytes(data.begin() + static_cast<ptrdiff_t>(at),
                                     data.begin() + static_cast<ptrdiff_t>(at + n)),
                               level);
    file.insert(file.end(), m.begin(), m.end());
  }
  // starts gets each member's offset and then the offset of the closing empty member; empty data
  // yields only that member and starts of {0}.
  if (starts != nullptr) starts->push_back(file.size());
  // An empty member marks the end of the file.
  const Bytes eof = bgzfMember({});
  file.insert(file.end(), eof.begin(), eof.end());
  return file;
}
