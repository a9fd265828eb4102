// Buffered file input: see buffered_file.h.
#include "runtime/buffered_file.h"

#include <cstdlib>
#include <cstring>

// 64-bit file positions: POSIX fseeko/ftello with off_t, or the Windows C runtime's own pair
// (MinGW's fseeko takes a 32-bit offset).
#ifdef _WIN32
using FileOffset = __int64;
#define fseeko _fseeki64
#define ftello _ftelli64
#else
using FileOffset = off_t;  // 64-bit: the build defines _FILE_OFFSET_BITS=64
#endif
static_assert(sizeof(FileOffset) == 8, "file positions must be 64-bit on every platform");

namespace {
uint32_t refillFaultCountdown = 0;
int32_t openHandles = 0;
}  // namespace

void fileFailRefillAt(uint32_t n) {
  refillFaultCountdown = n;
}
int32_t fileOpenCount() {
  return openHandles;
}

BufferedFile* fileOpen(const char* name) {
  if (name == nullptr) return nullptr;
  std::FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) return nullptr;
  auto* f = static_cast<BufferedFile*>(std::malloc(sizeof(BufferedFile)));
  auto* buffer = static_cast<uint8_t*>(std::malloc(FILE_KEEP_BACK + FILE_BUFFER_SIZE));
  if (f == nullptr || buffer == nullptr) {
    std::free(f);
    std::free(buffer);
    std::fclose(stream);
    return nullptr;
  }
  f->stream = stream;
  f->buffer = buffer;
  f->next = f->end = f->floor = buffer + FILE_KEEP_BACK;
  f->base = 0;
  f->atEnd = false;
  ++openHandles;
  return f;
}

int16_t fileRefill(BufferedFile& f) {
  if (f.atEnd || f.stream == nullptr) {
    f.atEnd = true;
    return -1;
  }
  if (refillFaultCountdown != 0 && --refillFaultCountdown == 0) {
    f.atEnd = true;
    return -1;
  }
  // Keep the tail of what is buffered just before the new bytes, so that it can be re-read.
  uint8_t* const data = f.buffer + FILE_KEEP_BACK;
  auto keep = static_cast<size_t>(f.end - f.floor);
  if (keep > FILE_KEEP_BACK) keep = FILE_KEEP_BACK;
  std::memmove(data - keep, f.end - keep, keep);
  f.base += f.end - data;
  f.floor = data - keep;
  f.next = f.end = data;
  size_t got = std::fread(data, 1, FILE_BUFFER_SIZE, f.stream);
  if (got == 0) {
    f.atEnd = true;
    return -1;
  }
  f.next = data + 1;
  f.end = data + got;
  return data[0];
}

size_t fileRead(BufferedFile& f, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  size_t held = static_cast<size_t>(f.end - f.next);
  if (held > 0) {
    done = held < n ? held : n;
    std::memcpy(dst, f.next, done);
    f.next += done;
  }
  if (done < n && !f.atEnd && f.stream != nullptr) {
    // A read straight from the stream counts as a refill for fault injection.
    if (refillFaultCountdown != 0 && --refillFaultCountdown == 0) {
      f.atEnd = true;
      return done;
    }
    // Read the rest straight from the stream; the buffer then starts empty after it.
    size_t direct = std::fread(dst + done, 1, n - done, f.stream);
    if (direct < n - done) f.atEnd = true;
    uint8_t* const data = f.buffer + FILE_KEEP_BACK;
    f.base += (f.end - data) + static_cast<int64_t>(direct);
    f.next = f.end = f.floor = data;
    done += direct;
  }
  return done;
}

bool fileSeek(BufferedFile& f, int64_t position) {
  if (f.stream == nullptr || position < 0) return false;
  if (fseeko(f.stream, static_cast<FileOffset>(position), SEEK_SET) != 0) return false;
  f.next = f.end = f.floor = f.buffer + FILE_KEEP_BACK;
  f.base = position;
  f.atEnd = false;
  return true;
}

int64_t filePosition(const BufferedFile& f) {
  return f.base + (f.next - (f.buffer + FILE_KEEP_BACK));
}

bool fileRewind(BufferedFile& f, int64_t position) {
  if (f.buffer == nullptr) return false;
  int64_t back = filePosition(f) - position;
  if (back < 0 || back > f.next - f.floor) return false;
  f.next -= back;
  return true;
}

int64_t fileLength(BufferedFile& f) {
  if (f.stream == nullptr) return -1;
  FileOffset here = ftello(f.stream);
  if (here < 0 || fseeko(f.stream, 0, SEEK_END) != 0) return -1;
  FileOffset length = ftello(f.stream);
  if (fseeko(f.stream, here, SEEK_SET) != 0) return -1;
  return length;
}

bool fileIsOpen(const BufferedFile& f) {
  return f.stream != nullptr;
}

void fileClose(BufferedFile& f) {
  if (f.stream == nullptr) return;
  std::fclose(f.stream);
  f.stream = nullptr;
  std::free(f.buffer);
  f.buffer = f.next = f.end = f.floor = nullptr;
  f.atEnd = true;
  --openHandles;
}

void fileRelease(BufferedFile* f) {
  if (f == nullptr) return;
  fileClose(*f);
  std::free(f);
}
