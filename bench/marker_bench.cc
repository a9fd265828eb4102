// The marker decoder's speed against the byte decoder's, on one gzip file's first member held
// in memory (the compressed bytes are read once, before anything is timed):
//   bytes     the stream interface over the memory (the byte decoder, CRC included)
//   markers   inflateMarkers from the member's first block to its end, into 16-bit symbols
//   resolve   the same, then resolveMarkers into bytes (over a window of zeros)
//   later     inflateMarkers from the first block boundary at or after the middle of the
//             deflate data, where the history is unknown and markers are made
// Each is run `--rounds` times in turn in this process (median MB/s of output, ratio to
// bytes); with --only NAME --rounds 1 it is the driver for bench/callgrind.sh, each decode
// inside a function named bench_decode_<name>:
//
//   BENCH=build/bench/marker_bench bash bench/callgrind.sh FILE bytes markers resolve
//
//   marker_bench [--rounds N] [--only NAME] [--no-check] FILE
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inflate/marker_inflate.h"
#include "vavavo_stream.h"

namespace {

std::vector<uint8_t> gFile;
size_t gDeflateStart = 0;
size_t gOutputSize = 0;
std::vector<uint16_t> gSymbols;
std::vector<uint8_t> gBytes;
std::vector<uint8_t> gPiece(64 * 1024);

// Where a gzip member's deflate data starts (its header's optional fields passed), or 0.
size_t deflateStart(const std::vector<uint8_t>& f) {
  if (f.size() < 18 || f[0] != 0x1F || f[1] != 0x8B || f[2] != 8) return 0;
  const uint8_t flags = f[3];
  size_t p = 10;
  if ((flags & 4) != 0) p += 2 + static_cast<size_t>(f[p] | f[p + 1] << 8);
  for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
    if ((flags & bit) != 0) {
      while (p < f.size() && f[p] != 0) ++p;
      ++p;
    }
  }
  if ((flags & 2) != 0) p += 2;
  return p < f.size() ? p : 0;
}

MarkerDecode markerCall(uint64_t startBit) {
  MarkerDecode d{};
  d.input = gFile.data() + gDeflateStart;
  d.inputSize = gFile.size() - gDeflateStart;
  d.startBit = startBit;
  d.stopBit = UINT64_MAX;
  d.out = gSymbols.data();
  d.outCapacity = gSymbols.size();
  inflateMarkers(d);
  return d;
}

}  // namespace

extern "C" __attribute__((noinline)) uint64_t bench_decode_bytes() {
  vavavo_stream* s = nullptr;
  if (vavavo_open_memory(&s, gFile.data(), gFile.size(), nullptr) != 0) return 0;
  uint64_t total = 0;
  ptrdiff_t n;
  while ((n = vavavo_read(s, gPiece.data(), gPiece.size())) > 0) total += static_cast<uint64_t>(n);
  return vavavo_close(s) == 0 && n == 0 ? total : 0;
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_markers() {
  const MarkerDecode d = markerCall(0);
  return d.status == 0 && d.lastBlock ? d.produced : 0;
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_resolve() {
  const MarkerDecode d = markerCall(0);
  if (d.status != 0 || !d.lastBlock) return 0;
  static const std::vector<uint8_t> zeros(32768, 0);
  resolveMarkers(gSymbols.data(), d.produced, zeros.data(), gBytes.data());
  return d.produced;
}

// The first block boundary at or after the middle of the deflate data, found once.
uint64_t gLaterStart = 0;

extern "C" __attribute__((noinline)) uint64_t bench_decode_later() {
  const MarkerDecode d = markerCall(gLaterStart);
  return d.status == 0 && d.lastBlock ? d.produced : 0;
}

int main(int argc, char** argv) {
  int rounds = 5;
  std::string only;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--no-check") {
    } else {
      path = a;
    }
  }
  std::ifstream in(path, std::ios::binary);
  gFile.assign(std::istreambuf_iterator<char>(in), {});
  gDeflateStart = deflateStart(gFile);
  if (gDeflateStart == 0) {
    std::fprintf(stderr, "not a gzip file: %s\n", path.c_str());
    return 2;
  }
  const uint8_t* t = gFile.data() + gFile.size() - 4;
  gOutputSize = uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
  gSymbols.resize(gOutputSize + 1);
  gBytes.resize(gOutputSize + 1);
  {
    MarkerDecode d{};
    d.input = gFile.data() + gDeflateStart;
    d.inputSize = gFile.size() - gDeflateStart;
    d.stopBit = d.inputSize * 4;
    d.out = gSymbols.data();
    d.outCapacity = gSymbols.size();
    inflateMarkers(d);
    gLaterStart = d.endBit;
  }

  struct Decoder {
    const char* name;
    uint64_t (*decode)();
  };
  const Decoder decoders[] = {{"bytes", bench_decode_bytes},
                              {"markers", bench_decode_markers},
                              {"resolve", bench_decode_resolve},
                              {"later", bench_decode_later}};
  std::vector<std::vector<double>> seconds(std::size(decoders));
  std::vector<uint64_t> produced(std::size(decoders));
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < std::size(decoders); ++k) {
      if (!only.empty() && only != decoders[k].name) continue;
      const auto begin = std::chrono::steady_clock::now();
      produced[k] = decoders[k].decode();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      seconds[k].push_back(took.count());
      if (produced[k] == 0) {
        std::fprintf(stderr, "%s failed\n", decoders[k].name);
        return 1;
      }
    }
  }
  double bytesSpeed = 0;
  for (size_t k = 0; k < std::size(decoders); ++k) {
    if (seconds[k].empty()) continue;
    std::sort(seconds[k].begin(), seconds[k].end());
    const double speed = static_cast<double>(produced[k]) / seconds[k][seconds[k].size() / 2] / 1e6;
    if (k == 0) bytesSpeed = speed;
    if (!only.empty()) std::printf("bytes %llu\n", static_cast<unsigned long long>(produced[k]));
    std::printf("%-8s %10.1f MB/s", decoders[k].name, speed);
    if (bytesSpeed > 0) std::printf("  %.2fx bytes", speed / bytesSpeed);
    std::printf("\n");
  }
  return 0;
}
