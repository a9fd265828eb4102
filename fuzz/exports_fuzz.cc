// Fuzz target for the whole decoding path: each input becomes a file that is opened, read in
// pieces and closed, either on a fresh state record or through the six exports.
//
// Input layout:
//   byte 0      mode: bits 0-2 pick the format argument, bit 3 goes through the exports
//               instead of a fresh record, bit 4 allocates the window before the open, bit 5
//               frees the buffers after the second read and reads on, bit 6 closes twice,
//               bit 7 asks the size query too
//   byte 1      n: the low 3 bits + 1 give the number of read sizes that follow; the top
//               5 bits, when not 0, make that allocation from the open on fail (1 = the
//               window)
//   n bytes     read sizes, used in turn: 0 -> 0, 1..127 -> itself, 128..252 -> multiples of
//               520, 253 -> 32768, 254 -> 65534, 255 -> 65535
//   the rest    the file's contents
//
// After each input nothing may stay allocated on the library's heap and no file may stay
// open; either aborts the run, and so does a read that claims more bytes than it was asked
// for (other than a header result).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo.h"

namespace {

constexpr int16_t kFormats[8] = {0, 1, 2, 3, 0x0101, 0x0102, -1, 0x00FF};
// Bounds on one input's work, so that a small input that expands a lot stays fast.
constexpr int kMaxReads = 2048;
constexpr uint64_t kMaxOutput = 4u << 20;

uint16_t readSize(uint8_t code) {
  if (code < 128) return code;
  if (code <= 252) return static_cast<uint16_t>((code - 127) * 520);
  if (code == 253) return 32768;
  if (code == 254) return 65534;
  return 65535;
}

void removeInput();

const std::string& inputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::atexit(removeInput);
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vavavo-fuzz-" +
           std::to_string(getpid()) + ".bin";
  }();
  return path;
}

void removeInput() {
  unlink(inputPath().c_str());
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exports_fuzz: %s\n", what);
  std::abort();
}

struct Plan {
  int16_t format;
  bool viaExports;
  bool allocFirst;
  bool freeMidway;
  bool closeTwice;
  bool sizeQuery;
  uint32_t failAllocation;
  uint16_t sizes[8];
  int sizeCount;
};

// Reads until the data ends, a read fails, or the bounds are reached. read(buffer, count)
// returns the 16-bit word or wide result of one read.
template <typename Read, typename Free>
void drain(const Plan& plan, Read read, Free freeBuffersNow) {
  uint64_t total = 0;
  for (int n = 0; n < kMaxReads && total < kMaxOutput; ++n) {
    uint16_t count = plan.sizes[n % plan.sizeCount];
    // Exactly count bytes, so that the sanitizer sees any write past the caller's buffer.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[count == 0 ? 1 : count]);
    int32_t r = read(buffer.get(), count);
    // While the header is pending, 2, 3 and 4 report a header fault whatever the count.
    bool headerResult = r >= 2 && r <= 4;
    if (!headerResult && (r < -1 || r > static_cast<int32_t>(count))) {
      std::fprintf(stderr, "read %d of %u bytes gave %d\n", n, count, r);
      check(false, "a read returned more than asked");
    }
    if (n == 1 && plan.freeMidway) freeBuffersNow();
    if (r < 0) break;
    total += static_cast<uint32_t>(r);
    if (r < count) break;
  }
}

void runOnRecord(const Plan& plan, const char* path) {
  UnzipState s{};
  if (plan.allocFirst) allocWindow(s);
  if (openStream(s, path, plan.format) == 0) {
    drain(
        plan, [&](uint8_t* b, uint16_t c) { return readInflated(s, b, c); },
        [&] { freeBuffers(s); });
  }
  closeStream(s);
  if (plan.closeTwice) closeStream(s);
  freeBuffers(s);
  if (s.openedFile != nullptr) fileRelease(s.openedFile);
}

void runOnExports(const Plan& plan, const char* path) {
  if (plan.allocFirst) VAVAVOALLOC();
  if (VAVAVOOPEN(path, plan.format) == 0) {
    drain(
        plan,
        [](uint8_t* b, uint16_t c) {
          // A 16-bit word: a byte count, except that 0xFFFF is -1 (or a full read of 65535
          // bytes, which ends the drain just the same).
          int16_t r = VAVAVOREAD(b, c);
          return r == -1 ? int32_t{-1} : static_cast<int32_t>(static_cast<uint16_t>(r));
        },
        [] { VAVAVOFREE(); });
  }
  VAVAVOCLOSE();
  if (plan.closeTwice) VAVAVOCLOSE();
  VAVAVOFREE();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Plan plan{};
  uint8_t mode = data[0];
  plan.format = kFormats[mode & 7];
  plan.viaExports = (mode & 0x08) != 0;
  plan.allocFirst = (mode & 0x10) != 0;
  plan.freeMidway = (mode & 0x20) != 0;
  plan.closeTwice = (mode & 0x40) != 0;
  plan.sizeQuery = (mode & 0x80) != 0;
  plan.sizeCount = (data[1] & 7) + 1;
  plan.failAllocation = static_cast<uint32_t>(data[1] >> 3);
  size_t pos = 2;
  for (int k = 0; k < plan.sizeCount; ++k) {
    plan.sizes[k] = pos < size ? readSize(data[pos]) : 65535;
    ++pos;
  }
  if (pos > size) pos = size;

  // Rewritten in place and cut to length: opening with truncation makes some file systems
  // flush the old contents first, which slows every input down by milliseconds.
  const char* path = inputPath().c_str();
  int fd = open(path, O_WRONLY | O_CREAT, 0600);
  check(fd >= 0, "cannot create the input file");
  const auto length = static_cast<ssize_t>(size - pos);
  check(write(fd, data + pos, size - pos) == length, "cannot write the input file");
  check(ftruncate(fd, length) == 0 && close(fd) == 0, "cannot write the input file");

  if (plan.sizeQuery) DORAVEVAZEZIDU(path);
  heapFailAt(plan.failAllocation);
  if (plan.viaExports) {
    runOnExports(plan, path);
  } else {
    runOnRecord(plan, path);
  }
  heapFailAt(0);

  check(heapStats().liveBlocks == 0, "heap blocks left allocated after close and free");
  check(fileOpenCount() == 0, "a file left open after close");
  return 0;
}
