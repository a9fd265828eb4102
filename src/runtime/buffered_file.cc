// Input sources: see buffered_file.h.
#include "runtime/buffered_file.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/heap.h"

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
std::atomic<uint32_t> refillFaultCountdown{0};
std::atomic<int32_t> openHandles{0};

// True when the fault switch says that this refill (or direct read) fails.
bool injectedFault() {
  return refillFaultCountdown.load(std::memory_order_relaxed) != 0 &&
         refillFaultCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

BufferedFile* newHandle(InputKind kind, bool buffered) {
  auto* f = static_cast<BufferedFile*>(std::malloc(sizeof(BufferedFile)));
  uint8_t* buffer = nullptr;
  if (buffered) buffer = static_cast<uint8_t*>(std::malloc(FILE_KEEP_BACK + FILE_BUFFER_SIZE));
  if (f == nullptr || (buffered && buffer == nullptr)) {
    std::free(f);
    std::free(buffer);
    return nullptr;
  }
  *f = BufferedFile{};
  f->kind = kind;
  f->buffer = buffer;
  if (buffered) f->next = f->end = f->floor = f->origin = buffer + FILE_KEEP_BACK;
  f->open = true;
  openHandles.fetch_add(1, std::memory_order_relaxed);
  return f;
}

// Fetches up to n new bytes from a file or a reader into `to`: how many arrived, 0 at the end
// or on a read error (which marks the handle). A reader is asked once: a short count is normal.
size_t pull(BufferedFile& f, uint8_t* to, size_t n) {
  if (f.kind == InputKind::File) {
    size_t got = std::fread(to, 1, n, f.stream);
    if (got < n && std::ferror(f.stream) != 0) f.readError = true;
    return got;
  }
  ptrdiff_t got = f.reader(f.readerContext, to, n);
  if (got < 0 || static_cast<size_t>(got) > n) {
    f.readError = true;
    return 0;
  }
  return static_cast<size_t>(got);
}

// Takes over an opened C stream (absent: the open failed).
BufferedFile* fileOver(std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  BufferedFile* f = newHandle(InputKind::File, true);
  if (f == nullptr) {
    std::fclose(stream);
    return nullptr;
  }
  f->stream = stream;
  return f;
}

}  // namespace

void fileFailRefillAt(uint32_t n) {
  refillFaultCountdown.store(n, std::memory_order_relaxed);
}
int32_t fileOpenCount() {
  return openHandles.load(std::memory_order_relaxed);
}

BufferedFile* fileOpen(const char* name) {
  return name == nullptr ? nullptr : fileOver(std::fopen(name, "rb"));
}

#ifdef _WIN32
BufferedFile* fileOpenWide(const wchar_t* name) {
  return name == nullptr ? nullptr : fileOver(_wfopen(name, L"rb"));
}
#endif

BufferedFile* memoryOpen(const void* data, size_t size) {
  BufferedFile* f = newHandle(InputKind::Memory, false);
  if (f == nullptr) return nullptr;
  memoryView(*f, data, size);
  return f;
}

void memoryView(BufferedFile& f, const void* data, size_t size) {
  f = BufferedFile{};
  f.kind = InputKind::Memory;
  f.open = true;
  // The decoders never write through `next`; the handle's pointers are not const only
  // because the buffered kinds share them.
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
  if (bytes == nullptr) {
    static uint8_t none;
    bytes = &none;
    size = 0;
  }
  f.next = f.floor = f.origin = bytes;
  f.end = bytes + size;
}

BufferedFile* readerOpen(InputReader reader, void* context) {
  if (reader == nullptr) return nullptr;
  BufferedFile* f = newHandle(InputKind::Reader, true);
  if (f == nullptr) return nullptr;
  f->reader = reader;
  f->readerContext = context;
  return f;
}

int16_t fileRefill(BufferedFile& f) {
  if (f.atEnd || !f.open || f.kind == InputKind::Memory) {
    f.atEnd = true;
    return -1;
  }
  if (injectedFault()) {
    f.atEnd = true;
    f.readError = true;
    return -1;
  }
  // Keep the tail of what is buffered just before the new bytes, so that it can be re-read.
  uint8_t* const data = f.origin;
  size_t keep = byteSpan(f.floor, f.end);
  if (keep > FILE_KEEP_BACK) keep = FILE_KEEP_BACK;
  std::memmove(data - keep, f.end - keep, keep);
  f.base += static_cast<int64_t>(byteSpan(data, f.end));
  f.floor = data - keep;
  f.next = f.end = data;
  size_t got = pull(f, data, FILE_BUFFER_SIZE);
  if (got == 0) {
    f.atEnd = true;
    return -1;
  }
  f.next = data + 1;
  f.end = data + got;
  return data[0];
}

size_t fileBuffered(const BufferedFile& f, size_t back, const uint8_t** data) {
  *data = nullptr;
  if (!f.open || f.next == nullptr || back > byteSpan(f.floor, f.next)) return 0;
  *data = f.next - back;
  return byteSpan(f.next, f.end) + back;
}

size_t fileRead(BufferedFile& f, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  size_t held = byteSpan(f.next, f.end);
  if (held > 0) {
    done = held < n ? held : n;
    std::memcpy(dst, f.next, done);
    f.next += done;
  }
  if (done < n && !f.atEnd && f.open && f.kind != InputKind::Memory) {
    // A read straight from the source counts as a refill for fault injection.
    if (injectedFault()) {
      f.atEnd = true;
      f.readError = true;
      return done;
    }
    // Read the rest straight from the source; the buffer then starts empty after it.
    size_t direct = 0;
    while (done + direct < n) {
      size_t got = pull(f, dst + done + direct, n - done - direct);
      if (got == 0) {
        f.atEnd = true;
        break;
      }
      direct += got;
      if (f.kind == InputKind::File) {
        if (direct < n - done) f.atEnd = true;
        break;
      }
    }
    uint8_t* const data = f.origin;
    f.base += static_cast<int64_t>(byteSpan(data, f.end)) + static_cast<int64_t>(direct);
    f.next = f.end = f.floor = data;
    done += direct;
  } else if (done < n && f.kind == InputKind::Memory) {
    f.atEnd = true;
  }
  return done;
}

uint64_t fileSkip(BufferedFile& f, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    auto held = static_cast<uint64_t>(byteSpan(f.next, f.end));
    if (held == 0) {
      if (fileRefill(f) < 0) break;
      ++done;
      continue;
    }
    uint64_t step = held < n - done ? held : n - done;
    f.next += step;
    done += step;
  }
  return done;
}

bool fileSeekable(const BufferedFile& f) {
  if (!f.open) return false;
  if (f.kind == InputKind::File) return f.stream != nullptr;
  return f.kind == InputKind::Memory || f.seeker != nullptr;
}

bool fileSeek(BufferedFile& f, int64_t position) {
  if (!fileSeekable(f) || position < 0 || f.readError) return false;
  if (f.kind == InputKind::Memory) {
    // base stays 0: origin is the first byte and end the last one's successor for good.
    if (static_cast<uint64_t>(position) > byteSpan(f.origin, f.end)) return false;
    f.next = f.origin + static_cast<size_t>(position);
    f.floor = f.origin;
    f.atEnd = false;
    return true;
  }
  if (f.kind == InputKind::File) {
    if (fseeko(f.stream, static_cast<FileOffset>(position), SEEK_SET) != 0) return false;
  } else if (f.seeker(f.readerContext, static_cast<uint64_t>(position)) != 0) {
    return false;
  }
  f.next = f.end = f.floor = f.origin;
  f.base = position;
  f.atEnd = false;
  return true;
}

int64_t filePosition(const BufferedFile& f) {
  if (f.origin == nullptr) return f.base;
  // After a step back across a refill, next stands in the kept bytes before origin: an
  // unsigned span the other way round would wrap (by 2^32 where size_t is 32-bit).
  if (f.next < f.origin) return f.base - static_cast<int64_t>(byteSpan(f.next, f.origin));
  return f.base + static_cast<int64_t>(byteSpan(f.origin, f.next));
}

bool fileRewind(BufferedFile& f, int64_t position) {
  if (!f.open || f.next == nullptr) return false;
  int64_t back = filePosition(f) - position;
  if (back < 0 || static_cast<uint64_t>(back) > byteSpan(f.floor, f.next)) return false;
  f.next -= static_cast<size_t>(back);
  return true;
}

int64_t fileLength(BufferedFile& f) {
  if (f.kind == InputKind::Memory) {
    return f.open ? static_cast<int64_t>(byteSpan(f.origin, f.end)) : -1;
  }
  if (f.stream == nullptr) return -1;
  FileOffset here = ftello(f.stream);
  if (here < 0 || fseeko(f.stream, 0, SEEK_END) != 0) return -1;
  FileOffset length = ftello(f.stream);
  if (fseeko(f.stream, here, SEEK_SET) != 0) return -1;
  return length;
}

bool fileIsOpen(const BufferedFile& f) {
  return f.open;
}

void fileClose(BufferedFile& f) {
  if (!f.open) return;
  // Keep the position for anyone who asks after the close.
  f.base = filePosition(f);
  if (f.stream != nullptr) std::fclose(f.stream);
  f.stream = nullptr;
  std::free(f.buffer);
  f.buffer = f.next = f.end = f.floor = f.origin = nullptr;
  f.atEnd = true;
  f.open = false;
  openHandles.fetch_sub(1, std::memory_order_relaxed);
}

void fileRelease(BufferedFile* f) {
  if (f == nullptr) return;
  fileClose(*f);
  std::free(f);
}

size_t fileReadAt(BufferedFile& f, int64_t position, void* out, size_t n) {
  if (!f.open || position < 0) return 0;
  if (f.kind == InputKind::Memory) {
    const int64_t size = f.end - f.origin;
    if (position >= size) return 0;
    const auto left = static_cast<size_t>(size - position);
    const size_t count = n < left ? n : left;
    std::memcpy(out, f.origin + position, count);
    return count;
  }
  if (f.kind != InputKind::File || f.stream == nullptr) return 0;
  // The C stream stands just after the buffered bytes: put it back there afterwards.
  const FileOffset here = ftello(f.stream);
  if (here < 0 || fseeko(f.stream, static_cast<FileOffset>(position), SEEK_SET) != 0) return 0;
  const size_t got = std::fread(out, 1, n, f.stream);
  std::clearerr(f.stream);
  if (fseeko(f.stream, here, SEEK_SET) != 0) {
    f.atEnd = true;
    f.readError = true;
    return 0;
  }
  return got;
}

uint8_t* fileLoad(const char* name, size_t limit, size_t* size) {
  *size = 0;
  std::FILE* stream = name == nullptr ? nullptr : std::fopen(name, "rb");
  if (stream == nullptr) return nullptr;
  const FileOffset length =
      fseeko(stream, 0, SEEK_END) == 0 ? ftello(stream) : static_cast<FileOffset>(-1);
  uint8_t* data = nullptr;
  if (length >= 0 && static_cast<uint64_t>(length) > limit) {
    *size = limit + 1;
  } else if (length >= 0 && fseeko(stream, 0, SEEK_SET) == 0) {
    const auto n = static_cast<size_t>(length);
    data = static_cast<uint8_t*>(heapAlloc(n > 0 ? n : 1));
    if (data != nullptr && std::fread(data, 1, n, stream) != n) {
      heapFree(data);
      data = nullptr;
    }
    if (data != nullptr) *size = n;
  }
  std::fclose(stream);
  return data;
}

bool fileStore(const char* name, const uint8_t* data, size_t n) {
  std::FILE* stream = name == nullptr ? nullptr : std::fopen(name, "wb");
  if (stream == nullptr) return false;
  const bool written = std::fwrite(data, 1, n, stream) == n;
  return std::fclose(stream) == 0 && written;
}
