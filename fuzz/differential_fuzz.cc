// Fuzz target that checks the bytes: every input is decoded by this library and by zlib, and
// the two must agree. The other targets catch crashes, leaks and over-long reads; this one
// catches a decoder that hands out wrong bytes, whether the close would notice or not.
//
// Two kinds of input:
//   (a) the input's bytes are data. zlib compresses them with a level, strategy, window size
//       and memory level taken from the input, optionally in several segments separated by
//       flushes (sync, full, partial, block) or changes of level and strategy; level 0 gives
//       stored blocks. The deflate data goes into a gzip member or a one-entry PKZIP archive
//       (sizes in the local header, or a data descriptor with or without its signature).
//       The library must hand out exactly the data and close with 0.
//   (b) the input's bytes are raw deflate data. zlib inflates them, starting from a window of
//       32 KiB of zeros (the library's window at the start of every stream). Where zlib
//       reaches the end of the deflate stream, the data up to there goes into a gzip member
//       whose trailer holds the CRC and length of zlib's output: the library must hand out
//       the same bytes and close with 0. Where zlib meets a data error or the input ends
//       first, the gzip member is the header and all of the input: every byte the library
//       hands out must be one that zlib produced first, and a read must fail. (A failing
//       read reports -1, so whatever it placed in the buffer counts as not handed out.)
// Both kinds are read through a fresh state record or through the exports, with read sizes
// taken from the input in turn (0, 1, odd sizes, 32768, 65534 and 65535 among them).
//
// Input layout:
//   byte 0      mode: bit 0 kind (0 data, 1 raw deflate); bit 1 through the exports instead of
//               a fresh record; bits 2-3 the container of kind (a): 0 gzip, 1 zip with sizes
//               in the local header, 2 zip with a signed data descriptor, 3 zip with an
//               unsigned one; bit 4 opens with the container's format instead of detecting
//               it; bit 5 gives the gzip header a name field
//   byte 1      the low 3 bits + 1: the number of read size codes that follow
//   n bytes     read sizes, used in turn: 0 -> 0, 1..127 -> itself, 128..252 -> multiples of
//               521, 253 -> 32768, 254 -> 65534, 255 -> 65535
//   kind (a), four bytes of encoder settings, then the data:
//               level = p0 % 10, strategy = p0 / 10 % 5 (default, filtered, Huffman only,
//               run length, fixed); window bits = 9 + p1 % 7, memory level = 1 + p1 / 7 % 9;
//               p2 bits 0-1 the flush between segments (none, sync, full, partial or block
//               in turn), bits 2-4 segments - 1, bit 5 changes level and strategy at each
//               segment; p3 bits 0-5: the data is repeated to (p3 + 1) times its length
//               (at most 160 KiB, less for memory levels below 4), bit 6 makes each repeat
//               differ (each byte added to the repeat's number), so that matches reach
//               across the window's end
//   kind (b), the raw deflate data
//
// Differences from zlib that remain, each left unchecked past the point where it applies:
//   - A code-length repeat (symbol 16) as the first code length of a dynamic block repeats
//     length 0 here, as the legacy contract defines it; zlib rejects it ("invalid bit length
//     repeat"). When zlib fails so on a block that starts with that symbol, the bytes are
//     checked only up to what zlib produced before that block.
// And one of the exports' interface rather than of decoding: a full read of 65535 bytes gives
// the same 16-bit word as a failure. Through the exports, such a word is taken as a full read
// for kind (a), whose reads must all succeed, and kind (b) asks for 65534 instead.
//
// After each input nothing may stay allocated on the library's heap and no file may stay open.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds on one input's work: the data of kind (a), the reference output of kind (b) (past
// it only the bytes up to the bound are compared), and the reads taken from the schedule
// before the rest is read 65534 bytes at a time.
constexpr size_t kMaxData = 160u << 10;
constexpr size_t kMaxReference = 1u << 20;
constexpr int kMaxScheduledReads = 4096;
constexpr uint32_t kWindow = 32768;

void fail(const char* what) {
  std::fprintf(stderr, "differential_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

uint16_t readSize(uint8_t code) {
  if (code < 128) return code;
  if (code <= 252) return static_cast<uint16_t>((code - 127) * 521);
  if (code == 253) return 32768;
  if (code == 254) return 65534;
  return 65535;
}

void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

uint32_t crcOf(const Bytes& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// ---- The containers ----

Bytes gzipHeader(bool named) {
  Bytes out = {0x1f, 0x8b, 8, static_cast<uint8_t>(named ? 0x08 : 0), 0, 0, 0, 0, 0, 3};
  if (named) {
    const char name[] = "data.bin";
    out.insert(out.end(), name, name + sizeof name);  // with its terminating zero
  }
  return out;
}

Bytes gzipMember(const Bytes& deflated, uint32_t crc, uint32_t size, bool named) {
  Bytes out = gzipHeader(named);
  out.insert(out.end(), deflated.begin(), deflated.end());
  put32(out, crc);
  put32(out, size);
  return out;
}

// One entry, its central directory record and the end record. descriptor: 0 none, 1 signed,
// 2 unsigned.
Bytes zipArchive(const Bytes& deflated, const Bytes& data, int descriptor) {
  const char name[] = "data.bin";
  const uint32_t nameLength = sizeof name - 1;
  const uint32_t crc = crcOf(data);
  const auto packed = static_cast<uint32_t>(deflated.size());
  const auto size = static_cast<uint32_t>(data.size());
  const uint32_t flags = descriptor != 0 ? 0x08 : 0;
  auto header = [&](Bytes& out, bool central) {
    put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(out, 20);  // made by
    put16(out, 20);               // needed to extract
    put16(out, flags);
    put16(out, 8);       // deflate
    put32(out, 0x0021);  // time and date
    const bool sizesHere = central || descriptor == 0;
    put32(out, sizesHere ? crc : 0);
    put32(out, sizesHere ? packed : 0);
    put32(out, sizesHere ? size : 0);
    put16(out, nameLength);
    put16(out, 0);  // extra field
    if (central) {
      put16(out, 0);  // comment
      put16(out, 0);  // disk
      put16(out, 0);  // internal attributes
      put32(out, 0);  // external attributes
      put32(out, 0);  // the local header's offset
    }
    out.insert(out.end(), name, name + nameLength);
  };
  Bytes out;
  header(out, false);
  out.insert(out.end(), deflated.begin(), deflated.end());
  if (descriptor == 1) put32(out, 0x08074b50);
  if (descriptor != 0) {
    put32(out, crc);
    put32(out, packed);
    put32(out, size);
  }
  const auto centralAt = static_cast<uint32_t>(out.size());
  header(out, true);
  const auto centralSize = static_cast<uint32_t>(out.size()) - centralAt;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, centralSize);
  put32(out, centralAt);
  put16(out, 0);
  return out;
}

// ---- Kind (a): zlib compresses the input's data ----

struct EncoderPlan {
  int level;
  int strategy;
  int windowBits;
  int memLevel;
  int flush;  // 0 none, 1 sync, 2 full, 3 partial and block in turn
  int segments;
  bool changeParams;
};

// Runs deflate over the given input with one flush mode until zlib has taken it all and, for
// a flush, emitted everything.
void deflateInto(z_stream& z, const uint8_t* in, size_t n, int flush, Bytes& out) {
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  do {
    const size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = out.data() + at;
    z.avail_out = 65536;
    const int r = deflate(&z, flush);
    check(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR, "zlib's deflate failed");
    out.resize(out.size() - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in != 0);
}

Bytes compress(const Bytes& data, const EncoderPlan& plan) {
  z_stream z{};
  check(deflateInit2(&z, plan.level, Z_DEFLATED, -plan.windowBits, plan.memLevel, plan.strategy) ==
            Z_OK,
        "zlib's deflateInit2 failed");
  Bytes out;
  size_t done = 0;
  for (int k = 0; k < plan.segments; ++k) {
    const size_t end =
        data.size() * static_cast<size_t>(k + 1) / static_cast<size_t>(plan.segments);
    const bool last = k + 1 == plan.segments;
    int flush = Z_NO_FLUSH;
    if (last) {
      flush = Z_FINISH;
    } else if (plan.flush == 1) {
      flush = Z_SYNC_FLUSH;
    } else if (plan.flush == 2) {
      flush = Z_FULL_FLUSH;
    } else if (plan.flush == 3) {
      flush = k % 2 == 0 ? Z_PARTIAL_FLUSH : Z_BLOCK;
    }
    deflateInto(z, data.data() + done, end - done, flush, out);
    done = end;
    if (!last && plan.changeParams) {
      // deflateParams may emit what was pending under the old settings; give it room.
      const size_t at = out.size();
      const size_t room = deflateBound(&z, static_cast<uLong>(data.size())) + 65536;
      out.resize(at + room);
      z.next_out = out.data() + at;
      z.avail_out = static_cast<uInt>(room);
      const int r = deflateParams(&z, (plan.level + 3 * (k + 1)) % 10, (plan.strategy + k + 1) % 5);
      check(r == Z_OK, "zlib's deflateParams failed");
      out.resize(out.size() - z.avail_out);
    }
  }
  deflateEnd(&z);
  return out;
}

// ---- Kind (b): zlib inflates the input ----

struct Reference {
  Bytes output;         // what zlib produced (at most kMaxReference bytes)
  bool complete;        // zlib reached the end of the deflate stream
  bool truncated;       // output stopped at kMaxReference; only that much is compared
  size_t consumed;      // bytes of input up to the stream's end, when complete
  const char* message;  // zlib's message on a data error
  size_t blockStart;    // bit position of the block zlib was in when it stopped
};

Reference inflateReference(const uint8_t* in, size_t n) {
  Reference ref{};
  z_stream z{};
  check(inflateInit2(&z, -15) == Z_OK, "zlib's inflateInit2 failed");
  static const uint8_t zeros[kWindow] = {};
  check(inflateSetDictionary(&z, zeros, kWindow) == Z_OK, "zlib's inflateSetDictionary failed");
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  for (;;) {
    const size_t at = ref.output.size();
    if (at >= kMaxReference) {
      ref.truncated = true;
      break;
    }
    const size_t room = std::min<size_t>(65536, kMaxReference - at);
    ref.output.resize(at + room);
    z.next_out = ref.output.data() + at;
    z.avail_out = static_cast<uInt>(room);
    // Z_BLOCK stops at every block boundary, where the bit position of the next block is
    // known: total_in bytes less the unused bits of the last one.
    const int r = inflate(&z, Z_BLOCK);
    ref.output.resize(ref.output.size() - z.avail_out);
    if (r == Z_STREAM_END) {
      ref.complete = true;
      ref.consumed = z.total_in;
      break;
    }
    if (r == Z_DATA_ERROR) {
      ref.message = z.msg;
      break;
    }
    if ((z.data_type & 128) != 0) ref.blockStart = z.total_in * 8 - (z.data_type & 7);
    // No progress: the input ended inside the deflate data.
    if (r == Z_BUF_ERROR) break;
    check(r == Z_OK, "zlib's inflate gave an unexpected result");
  }
  inflateEnd(&z);
  return ref;
}

// Whether the dynamic block at bit position `bit` starts its code lengths with a repeat
// (symbol 16), read straight from RFC 1951, 3.2.7, one bit at a time.
bool startsWithRepeat(const uint8_t* in, size_t n, size_t bit) {
  bool ok = true;
  auto take = [&](int count) {
    uint32_t v = 0;
    for (int k = 0; k < count; ++k, ++bit) {
      if (bit / 8 >= n) {
        ok = false;
        return 0u;
      }
      v |= static_cast<uint32_t>((in[bit / 8] >> (bit % 8)) & 1) << k;
    }
    return v;
  };
  take(1);  // BFINAL
  if (take(2) != 2 || !ok) return false;
  take(10);  // HLIT, HDIST
  const uint32_t nc = take(4) + 4;
  static constexpr int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint32_t lengths[19] = {};
  for (uint32_t j = 0; j < nc; ++j) lengths[order[j]] = take(3);
  if (!ok) return false;
  // The first symbol of the canonical code: codes of each length in symbol order, the first
  // bit of a code being its most significant.
  uint32_t code = 0;
  uint32_t first = 0;  // first code of the current length
  for (uint32_t len = 1; len <= 7; ++len) {
    code = (code << 1) | take(1);
    if (!ok) return false;
    uint32_t index = 0;
    for (uint32_t s = 0; s < 19; ++s) {
      if (lengths[s] != len) continue;
      if (first + index == code) return s == 16;
      ++index;
    }
    first = (first + index) << 1;
  }
  return false;
}

// ---- Reading through the library ----

struct Plan {
  bool viaExports;
  int16_t format;
  uint16_t sizes[8];
  int sizeCount;
};

struct Result {
  size_t delivered = 0;
  bool readFailed = false;
  int closeResult = 0;
};

// Reads the file at path to its end, its first failed read or `stopAt` bytes, and closes it.
// Every byte handed out is compared with `expected` as far as that goes; a byte beyond it is a
// fault when `beyondIsFault`. `sureOfSuccess`: every read must succeed, so through the exports
// a word of 0xFFFF after asking for 65535 bytes is a full read (otherwise 65534 are asked).
Result readAll(const Plan& plan, const char* path, const Bytes& expected, bool beyondIsFault,
               size_t stopAt, bool sureOfSuccess) {
  Result res;
  UnzipState s{};
  int16_t opened =
      plan.viaExports ? VAVAVOOPEN(path, plan.format) : openStream(s, path, plan.format);
  check(opened == 0, "the open failed");
  std::map<uint16_t, std::unique_ptr<uint8_t[]>> buffers;
  for (int n = 0; res.delivered < stopAt; ++n) {
    uint16_t count =
        n < kMaxScheduledReads ? plan.sizes[n % plan.sizeCount] : static_cast<uint16_t>(65534);
    if (plan.viaExports && count == 65535 && !sureOfSuccess) count = 65534;
    if (stopAt - res.delivered < count) count = static_cast<uint16_t>(stopAt - res.delivered);
    // Exactly count bytes, so that the sanitizer sees any write past the caller's buffer; one
    // per size, made when the size is first asked for.
    std::unique_ptr<uint8_t[]>& buffer = buffers[count];
    if (buffer == nullptr) buffer.reset(new uint8_t[count == 0 ? 1 : count]);
    int32_t r;
    if (plan.viaExports) {
      const int16_t word = VAVAVOREAD(buffer.get(), count);
      r = word == -1 && count != 65535 ? -1 : static_cast<int32_t>(static_cast<uint16_t>(word));
    } else {
      r = readInflated(s, buffer.get(), count);
    }
    if (r < 0) {
      check(r == -1, "a read gave a negative result other than -1");
      res.readFailed = true;
      break;
    }
    if (r > count) {
      std::fprintf(stderr, "read %d of %u bytes gave %d\n", n, count, r);
      fail("a read returned more than asked");
    }
    const auto got = static_cast<size_t>(r);
    if (beyondIsFault && res.delivered + got > expected.size()) {
      std::fprintf(stderr, "%zu bytes handed out, zlib gave %zu\n", res.delivered + got,
                   expected.size());
      fail("more bytes handed out than zlib produced");
    }
    const size_t known = expected.size() - std::min(res.delivered, expected.size());
    const size_t compare = std::min(got, known);
    if (compare > 0 && std::memcmp(buffer.get(), expected.data() + res.delivered, compare) != 0) {
      size_t at = 0;
      while (buffer[at] == expected[res.delivered + at]) ++at;
      std::fprintf(stderr, "byte %zu: 0x%02x, zlib 0x%02x (read %d of %u bytes)\n",
                   res.delivered + at, buffer[at], expected[res.delivered + at], n, count);
      fail("a byte differs from zlib's");
    }
    res.delivered += got;
    if (got < count) break;
  }
  if (plan.viaExports) {
    res.closeResult = VAVAVOCLOSE();
    VAVAVOFREE();
  } else {
    res.closeResult = closeStream(s);
    freeBuffers(s);
    if (s.openedFile != nullptr) fileRelease(s.openedFile);
  }
  return res;
}

void removeInput();

const std::string& inputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::atexit(removeInput);
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vavavo-difffuzz-" +
           std::to_string(getpid()) + ".bin";
  }();
  return path;
}

void removeInput() {
  unlink(inputPath().c_str());
}

void writeInput(const Bytes& content) {
  // Rewritten in place and cut to length: opening with truncation makes some file systems
  // flush the old contents first, which slows every input down.
  const char* path = inputPath().c_str();
  int fd = open(path, O_WRONLY | O_CREAT, 0600);
  check(fd >= 0, "cannot create the input file");
  const auto length = static_cast<ssize_t>(content.size());
  check(write(fd, content.data(), content.size()) == length, "cannot write the input file");
  check(ftruncate(fd, length) == 0 && close(fd) == 0, "cannot write the input file");
}

void runData(const Plan& basePlan, uint8_t mode, const uint8_t* p, const uint8_t* in, size_t n) {
  EncoderPlan enc{};
  enc.level = p[0] % 10;
  enc.strategy = p[0] / 10 % 5;
  enc.windowBits = 9 + p[1] % 7;
  enc.memLevel = 1 + p[1] / 7 % 9;
  enc.flush = p[2] & 3;
  enc.segments = 1 + ((p[2] >> 2) & 7);
  enc.changeParams = (p[2] & 0x20) != 0;
  const size_t repeats = 1u + (p[3] & 0x3F);
  const bool vary = (p[3] & 0x40) != 0;

  // A small memory level makes small blocks (2^(memLevel + 6) symbols each), every one with
  // tables to build: at most about 256 blocks' worth.
  const size_t bound = std::min(kMaxData, size_t{256} << (enc.memLevel + 6));
  const size_t total = std::min(n * repeats, bound);
  Bytes data(total);
  for (size_t at = 0, k = 0; at < total; at += n, ++k) {
    const size_t length = std::min(n, total - at);
    std::memcpy(data.data() + at, in, length);
    if (vary) {
      for (size_t i = 0; i < length; ++i) data[at + i] = static_cast<uint8_t>(data[at + i] + k);
    }
  }
  const Bytes deflated = compress(data, enc);

  const int container = (mode >> 2) & 3;
  Plan plan = basePlan;
  const bool named = (mode & 0x20) != 0;
  if (container == 0) {
    writeInput(gzipMember(deflated, crcOf(data), static_cast<uint32_t>(data.size()), named));
  } else {
    writeInput(zipArchive(deflated, data, container - 1));
  }
  if ((mode & 0x10) != 0) plan.format = container == 0 ? 2 : 1;
  const Result res = readAll(plan, inputPath().c_str(), data, true, SIZE_MAX, true);
  if (res.readFailed || res.delivered != data.size() || res.closeResult != 0) {
    std::fprintf(stderr, "%zu of %zu bytes, read failed %d, close %d\n", res.delivered, data.size(),
                 res.readFailed, res.closeResult);
    fail("zlib's output of the data was not decoded to the data with a clean close");
  }
}

void runRaw(const Plan& basePlan, uint8_t mode, const uint8_t* in, size_t n) {
  const Reference ref = inflateReference(in, n);
  Plan plan = basePlan;
  if ((mode & 0x10) != 0) plan.format = 2;
  const bool named = (mode & 0x20) != 0;
  if (ref.complete) {
    writeInput(gzipMember(Bytes(in, in + ref.consumed), crcOf(ref.output),
                          static_cast<uint32_t>(ref.output.size()), named));
  } else {
    // No trailer: the library sees exactly the bytes that zlib saw.
    Bytes member = gzipHeader(named);
    member.insert(member.end(), in, in + n);
    writeInput(member);
  }
  const char* path = inputPath().c_str();
  if (ref.truncated) {
    // Only the first kMaxReference bytes are known; compare those and stop.
    const Result res = readAll(plan, path, ref.output, false, ref.output.size(), true);
    check(!res.readFailed && res.delivered >= ref.output.size(),
          "a read failed within what zlib decoded");
    return;
  }
  if (ref.complete) {
    const Result res = readAll(plan, path, ref.output, true, SIZE_MAX, false);
    if (res.readFailed || res.delivered != ref.output.size() || res.closeResult != 0) {
      std::fprintf(stderr, "%zu of %zu bytes, read failed %d, close %d\n", res.delivered,
                   ref.output.size(), res.readFailed, res.closeResult);
      fail("a stream that zlib decodes in full did not decode in full with a clean close");
    }
    return;
  }
  const bool knownDifference = ref.message != nullptr &&
                               std::strcmp(ref.message, "invalid bit length repeat") == 0 &&
                               startsWithRepeat(in, n, ref.blockStart);
  if (knownDifference) {
    // zlib produced nothing of the failing block: compare what came before it.
    readAll(plan, path, ref.output, false, SIZE_MAX, false);
    return;
  }
  const Result res = readAll(plan, path, ref.output, true, SIZE_MAX, false);
  if (!res.readFailed || res.closeResult == 0) {
    std::fprintf(stderr, "zlib: %s after %zu bytes; here %zu bytes, read failed %d, close %d\n",
                 ref.message != nullptr ? ref.message : "input ends", ref.output.size(),
                 res.delivered, res.readFailed, res.closeResult);
    fail("a stream that zlib rejects did not fail");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  Plan plan{};
  plan.viaExports = (mode & 0x02) != 0;
  plan.format = 0;
  plan.sizeCount = (data[1] & 7) + 1;
  size_t pos = 2;
  for (int k = 0; k < plan.sizeCount; ++k) {
    plan.sizes[k] = pos < size ? readSize(data[pos]) : 65535;
    ++pos;
  }
  if ((mode & 1) == 0) {
    if (pos + 4 > size) return 0;
    runData(plan, mode, data + pos, data + pos + 4, size - pos - 4);
  } else {
    if (pos > size) pos = size;
    runRaw(plan, mode, data + pos, size - pos);
  }
  check(heapStats().liveBlocks == 0, "heap blocks left allocated after close and free");
  check(fileOpenCount() == 0, "a file left open after close");
  return 0;
}
