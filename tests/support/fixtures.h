// Fixtures made by the tests themselves: temporary files, compression with zlib (used only
// as an encoder), and the gzip and PKZIP containers around raw deflate data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A temporary file that is removed when the object goes away.
class TempFile {
 public:
  explicit TempFile(const Bytes& content);
  TempFile();  // a unique name, no file created
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }
  void write(const Bytes& content) const;

 private:
  std::string path_;
};

// Raw deflate data of input, from zlib at the given level and strategy (Z_DEFAULT_STRATEGY,
// Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED).
Bytes deflateRaw(const Bytes& input, int level = 6, int strategy = 0);

uint32_t crc32Of(const Bytes& data);

// A gzip member around raw deflate data (header with the given FLG fields, trailer).
struct GzipOptions {
  uint8_t flags = 0;
  Bytes extra;
  std::string name;
  std::string comment;
  uint8_t method = 8;
};
Bytes gzipWrap(const Bytes& deflated, const Bytes& original, const GzipOptions& options = {});

// A PKZIP archive: one local header with the entry, an optional data descriptor (with or
// without its signature), then what follows (a central directory header by default).
struct ZipOptions {
  uint16_t flags = 0;
  uint16_t method = 8;
  std::string name = "entry.bin";
  Bytes extra;
  bool descriptor = false;          // set bit 3 and write a data descriptor
  bool descriptorSignature = true;  // with the 50 4B 07 08 signature
  bool zeroHeaderFields = true;     // with a descriptor: CRC and sizes 0 in the local header
  Bytes trailer = {0x50, 0x4B, 0x01, 0x02};  // the record after the entry
  bool directory = true;  // with the default trailer: a whole central directory and end
                          // record that list the entry, not only the signature
};
// `locals` (local headers, data and descriptors, one entry after the other), then a central
// directory and end record that list them (zlib finds where the deflate data of an entry with
// a descriptor ends). The listing stops at a stored entry with a descriptor.
Bytes withCentralDirectory(const Bytes& locals);
Bytes zipWrap(const Bytes& deflated, const Bytes& original, const ZipOptions& options = {});

// Convenience: compress with zlib and wrap.
Bytes gzipOf(const Bytes& input, int level = 6, int strategy = 0);
Bytes zipOf(const Bytes& input, int level = 6, int strategy = 0);

// BGZF: a gzip member whose extra field holds 'B','C' with BSIZE, the member's length - 1
// (`claimed` instead when not negative), around zlib's raw deflate of `piece`.
Bytes bgzfMember(const Bytes& piece, int level = 6, int32_t claimed = -1);
// A BGZF file: `data` in members of `piece` bytes, then the 28-byte empty member. `starts`
// (when given) receives each member's offset, the empty one's last.
Bytes bgzfOf(const Bytes& data, size_t piece, int level = 6, std::vector<size_t>* starts = nullptr);

// Sample inputs.
Bytes textSample(size_t size, uint32_t seed = 1);    // word-like text
Bytes randomSample(size_t size, uint32_t seed = 1);  // incompressible bytes
Bytes runSample(size_t size, uint32_t seed = 1);     // long runs and repeats
// Prose-like text: a vocabulary of 20,000 words in skewed frequencies, with rare bytes,
// runs of dashes and spaces, and passages repeated from far back; deflated, its literals
// take a third to nearly half of the literal/length code, as in real prose.
Bytes proseSample(size_t size, uint32_t seed = 1);

void putLe16(Bytes& out, uint32_t v);
void putLe32(Bytes& out, uint32_t v);
