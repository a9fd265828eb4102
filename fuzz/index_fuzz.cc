// Fuzz target for index files (vavavo_import_index): any bytes must be taken or refused,
// and an index that was taken must let the stream seek and read without a fault (its bytes
// may be wrong where the index lies, but never out of bounds, never a hang), and release
// everything at the close.
//
// The data file is made here: three gzip members of stored blocks of generated text, so
// that block boundaries and checkpoints are many and their positions exact. Input layout:
//   byte 0   bits 0-1 the mode: 0 the rest is an index file as it stands; 1 the rest patches
//            the index the library itself exported for the data file (triplets: a 16-bit
//            little-endian offset into it, then the byte to put there); 2 the rest is a .gzi
//            list; 3 as 1, then the patched index is cut to the length in the first two
//            bytes of the rest. Bit 2: the trailing CRC-32 of the index file is made right
//            again after the changes, so that the checks behind it are reached.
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

struct Setup {
  Bytes data;
  Bytes index;  // what the library exports for `data`
  std::string path;
};

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

const Setup& setup() {
  static Setup s = [] {
    Setup made;
    appendMember(made.data, 50000, 1);
    appendMember(made.data, 0, 2);
    appendMember(made.data, 70000, 3);
    char name[] = "/tmp/vavavo-index-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    check(fd >= 0, "no temporary file");
    close(fd);
    made.path = name;
    vavavo_options options = VAVAVO_OPTIONS_INIT;
    options.index_spacing = 8192;
    vavavo_stream* stream = nullptr;
    check(vavavo_open_memory(&stream, made.data.data(), made.data.size(), &options) == 0, "open");
    check(vavavo_build_index(stream) == 0, "build");
    check(vavavo_export_index(stream, made.path.c_str()) == 0, "export");
    vavavo_close(stream);
    std::FILE* f = std::fopen(made.path.c_str(), "rb");
    check(f != nullptr, "reopen");
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) made.index.insert(made.index.end(), buffer, buffer + n);
    std::fclose(f);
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
    file = s.index;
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
  vavavo_stream* stream = nullptr;
  check(vavavo_open_memory(&stream, s.data.data(), s.data.size(), nullptr) == 0, "open");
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
