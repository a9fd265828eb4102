// Fuzz target for index files (vavavo_import_index): any bytes must be taken or refused,
// and an index that was taken must let the stream seek and read without a fault (its bytes
// may be wrong where the index lies, but never out of bounds, never a hang), and release
// everything at the close.
//
// The data files are made here: three gzip members of stored blocks of generated text, so
// that block boundaries and checkpoints are many and their positions exact; and a zip
// archive of a stored entry and a deflate entry of such blocks, each with its own index.
// Input layout:
//   byte 0   bits 0-1 the mode: 0 the rest is an index file as it stands; 1 the rest patches
//            the index the library itself exported for the data file (triplets: a 16-bit
//            little-endian offset into it, then the byte to put there); 2 the rest is a .gzi
//            list; 3 as 1, then the patched index is cut to the length in the first two
//            bytes of the rest. Bit 2: the trailing CRC-32 of the index file is made right
//            again after the changes, so that the checks behind it are reached. Bit 3: the
//            zip archive instead of the gzip file; bit 4 with it: its deflate entry (else its
//            stored one), which the stream stands at for the import and the seeks; the
//            patched index is that entry's.
//   byte 1.. the mode's bytes, then (the last 8 bytes, if there are 8) four 16-bit offsets
//            (times 37) to seek to and read from after an import that was taken.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "index_fuzz: %s\n", what);
    std::abort();
  }
}

void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One gzip member of stored blocks of `size` bytes of text from `seed`.
void appendMember(Bytes& out, size_t size, uint32_t seed) {
  Bytes text(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    text[i] = static_cast<uint8_t>('a' + (seed >> 16) % 26);
  }
  const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255};
  out.insert(out.end(), header, header + 10);
  const size_t block = 3000;
  // An empty member is one empty final block.
  for (size_t at = 0; at < size || (size == 0 && at == 0); at += block) {
    const size_t n = size - at < block ? size - at : block;
    out.push_back(at + n == size ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(at),
               text.begin() + static_cast<ptrdiff_t>(at + n));
  }
  putLe32(out, crcFinal(crcRegisterUpdate(CRC_REGISTER_START, text.data(), text.size())));
  putLe32(out, static_cast<uint32_t>(size));
}

// `size` bytes of generated text from `seed`.
Bytes textOf(size_t size, uint32_t seed) {
  Bytes text(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    text[i] = static_cast<uint8_t>('a' + (seed >> 16) % 26);
  }
  return text;
}

void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A zip archive of two entries of generated text: "stored" (method 0) and "deflate"
// (method 8, stored blocks), with its central directory.
Bytes zipArchive() {
  struct Entry {
    const char* name;
    uint16_t method;
    Bytes text;
    Bytes data;
    uint32_t offset;
  } entries[] = {{"stored", 0, textOf(40000, 4), {}, 0}, {"deflate", 8, textOf(60000, 5), {}, 0}};
  Bytes out;
  for (Entry& e : entries) {
    if (e.method == 0) {
      e.data = e.text;
    } else {
      for (size_t at = 0; at < e.text.size(); at += 3000) {
        const size_t n = e.text.size() - at < 3000 ? e.text.size() - at : 3000;
        e.data.push_back(at + n == e.text.size() ? 1 : 0);
        putLe16(e.data, static_cast<uint32_t>(n));
        putLe16(e.data, static_cast<uint32_t>(~n & 0xFFFF));
        e.data.insert(e.data.end(), e.text.begin() + static_cast<ptrdiff_t>(at),
                      e.text.begin() + static_cast<ptrdiff_t>(at + n));
      }
    }
    e.offset = static_cast<uint32_t>(out.size());
    putLe32(out, 0x04034B50);
    putLe16(out, 20);
    putLe16(out, 0);
    putLe16(out, e.method);
    putLe32(out, 0);  // time and date
    putLe32(out, crcFinal(crcRegisterUpdate(CRC_REGISTER_START, e.text.data(), e.text.size())));
    putLe32(out, static_cast<uint32_t>(e.data.size()));
    putLe32(out, static_cast<uint32_t>(e.text.size()));
    putLe16(out, static_cast<uint32_t>(std::strlen(e.name)));
    putLe16(out, 0);
    out.insert(out.end(), e.name, e.name + std::strlen(e.name));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  const auto directory = static_cast<uint32_t>(out.size());
  for (const Entry& e : entries) {
    putLe32(out, 0x02014B50);
    putLe16(out, 20);
    putLe16(out, 20);
    putLe16(out, 0);
    putLe16(out, e.method);
    putLe32(out, 0);
    putLe32(out, crcFinal(crcRegisterUpdate(CRC_REGISTER_START, e.text.data(), e.text.size())));
    putLe32(out, static_cast<uint32_t>(e.data.size()));
    putLe32(out, static_cast<uint32_t>(e.text.size()));
    putLe16(out, static_cast<uint32_t>(std::strlen(e.name)));
    for (int i = 0; i < 4; ++i) putLe16(out, 0);  // extra, comment, disk, internal attributes
    putLe32(out, 0);                              // external attributes
    putLe32(out, e.offset);
    out.insert(out.end(), e.name, e.name + std::strlen(e.name));
  }
  const auto size = static_cast<uint32_t>(out.size()) - directory;
  putLe32(out, 0x06054B50);
  putLe32(out, 0);  // disk numbers
  putLe16(out, 2);
  putLe16(out, 2);
  putLe32(out, size);
  putLe32(out, directory);
  putLe16(out, 0);
  return out;
}

// One data file and the index the library exports for it (zip: for the entry named).
struct Data {
  Bytes bytes;
  const char* entry;
  Bytes index;
};

struct Setup {
  Data gzip;
  Data zip[2];  // the stored entry, the deflate entry
  std::string path;
};

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A stream over d's bytes, at d's entry for a zip: absent when that fails.
vavavo_stream* openData(const Data& d, const vavavo_options* options) {
  vavavo_stream* stream = nullptr;
  if (vavavo_open_memory(&stream, d.bytes.data(), d.bytes.size(), options) != 0) return nullptr;
  if (d.entry != nullptr && vavavo_find_entry(stream, d.entry) != 1) {
    vavavo_close(stream);
    return nullptr;
  }
  return stream;
}

void exportIndex(Data& d, const std::string& path) {
  vavavo_options options = VAVAVO_OPTIONS_INIT;
  options.index_spacing = 8192;
  vavavo_stream* stream = openData(d, &options);
  check(stream != nullptr, "open");
  check(vavavo_build_index(stream) == 0, "build");
  check(vavavo_export_index(stream, path.c_str()) == 0, "export");
  vavavo_close(stream);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr, "reopen");
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) d.index.insert(d.index.end(), buffer, buffer + n);
  std::fclose(f);
}

const Setup& setup() {
  static Setup s = [] {
    Setup made;
    appendMember(made.gzip.bytes, 50000, 1);
    appendMember(made.gzip.bytes, 0, 2);
    appendMember(made.gzip.bytes, 70000, 3);
    made.gzip.entry = nullptr;
    made.zip[0] = {zipArchive(), "stored", {}};
    made.zip[1] = {made.zip[0].bytes, "deflate", {}};
    char name[] = "/tmp/vavavo-index-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    check(fd >= 0, "no temporary file");
    close(fd);
    made.path = name;
    exportIndex(made.gzip, made.path);
    exportIndex(made.zip[0], made.path);
    exportIndex(made.zip[1], made.path);
    return made;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const Setup& s = setup();
  const unsigned mode = input[0] & 3u;
  const bool fixCrc = (input[0] & 4u) != 0;
  const Data& data = (input[0] & 8u) == 0 ? s.gzip : s.zip[(input[0] >> 4) & 1u];
  size_t body = size - 1;
  uint16_t targets[4] = {0, 1000, 30000, 60000};
  if (body >= 8) {
    body -= 8;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = input + 1 + body + 2 * i;
      targets[i] = static_cast<uint16_t>(p[0] | p[1] << 8);
    }
  }
  const uint8_t* rest = input + 1;
  Bytes file;
  if (mode == 0 || mode == 2) {
    file.assign(rest, rest + body);
  } else {
    file = data.index;
    size_t at = 0;
    if (mode == 3 && body >= 2) {
      const size_t cut = static_cast<size_t>(rest[0] | rest[1] << 8);
      at = 2;
      if (cut < file.size()) file.resize(cut);
    }
    for (; at + 3 <= body; at += 3) {
      const size_t offset = static_cast<size_t>(rest[at] | rest[at + 1] << 8);
      if (offset < file.size()) file[offset] = rest[at + 2];
    }
  }
  if (fixCrc && mode != 2 && file.size() >= 4) {
    const uint32_t crc = crcFinal(crcRegisterUpdate(CRC_REGISTER_START, file.data(), file.size() - 4));
    for (int i = 0; i < 4; ++i) file[file.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  }
  check(writeFile(s.path, file), "cannot write the index file");

  const HeapStats before = heapStats();
  const int32_t openBefore = fileOpenCount();
  vavavo_stream* stream = openData(data, nullptr);
  check(stream != nullptr, "open");
  const int r = vavavo_import_index(stream, s.path.c_str());
  // The stream stands at 0, where every index that is taken has a member start: nothing is
  // decoded by the import, so no other result can come.
  check(r == 0 || r == VAVAVO_E_BAD_INDEX || r == VAVAVO_E_INDEX_MISMATCH ||
            r == VAVAVO_E_NO_MEMORY,
        "unexpected import result");
  if (r == 0) {
    uint8_t out[4096];
    for (uint16_t t : targets) {
      if (vavavo_seek(stream, uint64_t{t} * 37u) != 0) break;
      const ptrdiff_t n = vavavo_read(stream, out, sizeof out);
      check(n <= static_cast<ptrdiff_t>(sizeof out), "read above its size");
      if (n < 0) break;
    }
  }
  vavavo_close(stream);
  check(heapStats().liveBlocks == before.liveBlocks, "heap blocks left after the close");
  check(fileOpenCount() == openBefore, "a source left open");
  return 0;
}
