// Decompression benchmark: our library through its six exports against zlib's streaming
// inflate and, when they are installed, libdeflate (whole buffer) and ISA-L (streaming).
//
// For each .gz or .zip file of the corpus, every decoder's output is checked once against
// RAW.sha256 (sha256 and length of the decompressed content, found by the file name without
// .lN.gz / .zip), then the decoders run interleaved for several rounds in this one process.
// Every timed decode starts from the file name and includes reading the file; output goes to
// warm buffers and is discarded. The table gives the median decompressed MB/s (10^6 bytes per
// second) per file and decoder and the ratio to zlib measured in the same run. Seconds are
// wall-clock time, or with --cpu-time the CPU time of this thread (user and system), which
// leaves out the time the thread spends descheduled on a busy machine.
//
//   vavavo_bench [--rounds N] [--filter SUBSTR] [--decoders a,b,...] [--only NAME]
//                [--raw RAW.sha256] [--no-check] [--cpu-time] [CORPUS_DIR | FILE]...
//
// Decoder names: vavavo, zlib, libdeflate, isal; on request (--only) also stream and indexed,
// the stream interface without and with its random-access index. With --no-check and one round this is also
// the driver for counting instructions under callgrind (bench/callgrind.sh): each decode runs
// inside a function named bench_decode_<decoder>.
//
// The peers read a .zip file from its local header on and inflate the raw deflate data after
// it; our library is given every file by name and detects the container itself.
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sha256.h"
#include "vavavo.h"
#include "vavavo_stream.h"

#ifdef BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef BENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 64 * 1024;    // stdio reads and streaming output buffers
constexpr uint16_t kReadCount = 65534;  // the largest read whose result stays apart from -1

struct Input {
  std::string path;
  std::string name;
  bool zip = false;
  long dataOffset = 0;          // .zip: where the deflate data starts
  uint64_t compressedSize = 0;  // .zip: from the local header (0 if not recorded there)
  uint64_t fileSize = 0;
  uint64_t rawSize = 0;  // from RAW.sha256, else from the container
  std::string sha;       // from RAW.sha256, empty if not listed
};

// Warm buffers shared by all decoders, allocated once.
std::vector<uint8_t> gIn(kPiece);
std::vector<uint8_t> gOut(kPiece);
std::vector<uint8_t> gWholeIn;
std::vector<uint8_t> gWholeOut;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Each decoder: decodes the file once, feeds the output to `check` if given, and returns the
// number of decompressed bytes (0 on any failure). extern "C" so that callgrind can select
// them by name.
extern "C" __attribute__((noinline)) uint64_t bench_decode_vavavo(const Input& in, Sha256* check) {
  if (VAVAVOOPEN(in.path.c_str(), VAVAVO_FORMAT_DETECT) != VAVAVO_OPEN_OK) return 0;
  uint64_t total = 0;
  for (;;) {
    const auto n = static_cast<uint16_t>(VAVAVOREAD(gOut.data(), kReadCount));
    if (n == 0xFFFF) {
      VAVAVOCLOSE();
      return 0;
    }
    if (check != nullptr) check->update(gOut.data(), n);
    total += n;
    if (n < kReadCount) break;
  }
  return VAVAVOCLOSE() == VAVAVO_CLOSE_OK ? total : 0;
}

// The stream interface, plain and with the random-access index recorded as it reads (the
// default spacing): what indexing costs a full read. Not raced by default (--only).
uint64_t streamDecode(const Input& in, Sha256* check, unsigned flags) {
  vavavo_options options{};
  options.flags = flags;
  vavavo_stream* s = nullptr;
  if (vavavo_open_file(&s, in.path.c_str(), &options) != 0) return 0;
  uint64_t total = 0;
  ptrdiff_t n;
  while ((n = vavavo_read(s, gOut.data(), gOut.size())) > 0) {
    if (check != nullptr) check->update(gOut.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  const int closed = vavavo_close(s);
  return n == 0 && closed == 0 ? total : 0;
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_stream(const Input& in, Sha256* check) {
  return streamDecode(in, check, 0);
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_indexed(const Input& in, Sha256* check) {
  return streamDecode(in, check, VAVAVO_INDEX);
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_zlib(const Input& in, Sha256* check) {
  FILE* f = std::fopen(in.path.c_str(), "rb");
  if (f == nullptr) return 0;
  if (in.zip) std::fseek(f, in.dataOffset, SEEK_SET);
  z_stream zs{};
  if (inflateInit2(&zs, in.zip ? -15 : 31) != Z_OK) {
    std::fclose(f);
    return 0;
  }
  uint64_t total = 0;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const size_t got = std::fread(gIn.data(), 1, kPiece, f);
      if (got == 0) break;
      zs.next_in = gIn.data();
      zs.avail_in = static_cast<uInt>(got);
    }
    zs.next_out = gOut.data();
    zs.avail_out = kPiece;
    ret = inflate(&zs, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    const size_t produced = kPiece - zs.avail_out;
    if (check != nullptr) check->update(gOut.data(), produced);
    total += produced;
  }
  inflateEnd(&zs);
  std::fclose(f);
  return ret == Z_STREAM_END ? total : 0;
}

#ifdef BENCH_HAVE_LIBDEFLATE
namespace {
libdeflate_decompressor* gLibdeflate = nullptr;

bool readWholeFile(const char* path, uint64_t& size) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  size = std::fread(gWholeIn.data(), 1, gWholeIn.size(), f);
  std::fclose(f);
  return true;
}
}  // namespace

extern "C" __attribute__((noinline)) uint64_t bench_decode_libdeflate(const Input& in,
                                                                      Sha256* check) {
  uint64_t size = 0;
  if (!readWholeFile(in.path.c_str(), size)) return 0;
  size_t produced = 0;
  libdeflate_result r;
  if (in.zip) {
    if (static_cast<uint64_t>(in.dataOffset) > size) return 0;
    uint64_t length = size - static_cast<uint64_t>(in.dataOffset);
    if (in.compressedSize != 0 && in.compressedSize < length) length = in.compressedSize;
    r = libdeflate_deflate_decompress(gLibdeflate, gWholeIn.data() + in.dataOffset, length,
                                      gWholeOut.data(), gWholeOut.size(), &produced);
  } else {
    r = libdeflate_gzip_decompress(gLibdeflate, gWholeIn.data(), size, gWholeOut.data(),
                                   gWholeOut.size(), &produced);
  }
  if (r != LIBDEFLATE_SUCCESS) return 0;
  if (check != nullptr) check->update(gWholeOut.data(), produced);
  return produced;
}
#endif

#ifdef BENCH_HAVE_ISAL
namespace {
inflate_state gIsal;  // large; kept out of the stack
}

extern "C" __attribute__((noinline)) uint64_t bench_decode_isal(const Input& in, Sha256* check) {
  FILE* f = std::fopen(in.path.c_str(), "rb");
  if (f == nullptr) return 0;
  if (in.zip) std::fseek(f, in.dataOffset, SEEK_SET);
  isal_inflate_init(&gIsal);
  gIsal.crc_flag = in.zip ? ISAL_DEFLATE : ISAL_GZIP;
  uint64_t total = 0;
  bool ok = false;
  bool atEnd = false;
  for (;;) {
    if (gIsal.avail_in == 0 && !atEnd) {
      const size_t got = std::fread(gIn.data(), 1, kPiece, f);
      atEnd = got < kPiece;
      gIsal.next_in = gIn.data();
      gIsal.avail_in = static_cast<uint32_t>(got);
    }
    gIsal.next_out = gOut.data();
    gIsal.avail_out = kPiece;
    if (isal_inflate(&gIsal) < 0) break;
    const size_t produced = kPiece - gIsal.avail_out;
    if (check != nullptr) check->update(gOut.data(), produced);
    total += produced;
    if (gIsal.block_state == ISAL_BLOCK_FINISH) {
      ok = true;
      break;
    }
    if (produced == 0 && gIsal.avail_in == 0 && atEnd) break;  // cut short
  }
  std::fclose(f);
  return ok ? total : 0;
}
#endif

namespace {

struct Decoder {
  const char* name;
  uint64_t (*decode)(const Input&, Sha256*);
};

const Decoder kDecoders[] = {
    {"vavavo", bench_decode_vavavo},
    {"zlib", bench_decode_zlib},
#ifdef BENCH_HAVE_LIBDEFLATE
    {"libdeflate", bench_decode_libdeflate},
#endif
#ifdef BENCH_HAVE_ISAL
    {"isal", bench_decode_isal},
#endif
};
// Named with --only or --decoders, never in the default race.
const Decoder kExtraDecoders[] = {
    {"stream", bench_decode_stream},
    {"indexed", bench_decode_indexed},
};

struct Options {
  int rounds = 7;
  std::string filter;
  std::vector<std::string> decoders;  // empty: all built in
  std::string raw;
  bool check = true;
  bool cpuTime = false;
  std::vector<std::string> paths;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "%s\nusage: vavavo_bench [--rounds N] [--filter SUBSTR] [--decoders a,b,...] "
               "[--only NAME] [--raw RAW.sha256] [--no-check] [--cpu-time] [CORPUS_DIR | FILE]...\n"
               "decoders built in:",
               message);
  for (const auto& d : kDecoders) std::fprintf(stderr, " %s", d.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
      if (o.rounds < 1) usage("--rounds needs a positive number");
    } else if (a == "--filter") {
      o.filter = value();
    } else if (a == "--decoders" || a == "--only") {
      o.decoders = splitList(value());
    } else if (a == "--raw") {
      o.raw = value();
    } else if (a == "--cpu-time") {
      o.cpuTime = true;
    } else if (a == "--no-check") {
      o.check = false;
    } else if (a == "--help" || a == "-h") {
      usage("");
    } else if (!a.empty() && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.empty()) o.paths.push_back(VAVAVO_BENCH_CORPUS);
  return o;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The compression level of a corpus file named NAME.lN.gz ("l6"), or empty.
std::string levelOf(const std::string& name) {
  if (name.size() < 6 || !endsWith(name, ".gz")) return "";
  const std::string tail = name.substr(name.size() - 6);
  if (tail[0] != '.' || tail[1] != 'l' || tail[2] < '0' || tail[2] > '9') return "";
  return tail.substr(1, 2);
}

std::string rawNameOf(const std::string& name) {
  if (!levelOf(name).empty()) return name.substr(0, name.size() - 6);
  for (const char* tail : {".zip", ".gz"}) {
    if (endsWith(name, tail)) return name.substr(0, name.size() - std::strlen(tail));
  }
  return name;
}

struct RawEntry {
  std::string sha;
  uint64_t size;
};

std::map<std::string, RawEntry> loadRaw(const std::string& path) {
  std::map<std::string, RawEntry> raw;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string sha;
    std::string name;
    uint64_t size = 0;
    if (ls >> sha >> size >> name) raw[name] = {sha, size};
  }
  return raw;
}

// Reads what the benchmark needs from the container: for .zip the local header (where the
// data starts, sizes), for gzip the recorded length of the trailer.
bool inspect(Input& in) {
  std::error_code ec;
  in.fileSize = fs::file_size(in.path, ec);
  if (ec) return false;
  FILE* f = std::fopen(in.path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = true;
  if (in.zip) {
    uint8_t h[30];
    ok = std::fread(h, 1, 30, f) == 30 && le32(h) == 0x04034B50u && le16(h + 8) == 8;
    if (ok) {
      in.dataOffset = 30 + le16(h + 26) + le16(h + 28);
      in.compressedSize = le32(h + 18);
      if (in.rawSize == 0) in.rawSize = le32(h + 22);
    }
  } else if (in.rawSize == 0 && in.fileSize >= 18) {
    uint8_t t[4];
    std::fseek(f, -4, SEEK_END);
    ok = std::fread(t, 1, 4, f) == 4;
    in.rawSize = le32(t);
  }
  std::fclose(f);
  return ok;
}

std::vector<Input> collectInputs(const Options& o) {
  std::vector<Input> inputs;
  std::map<std::string, std::map<std::string, RawEntry>> rawByDir;
  auto rawFor = [&](const fs::path& dir) -> const std::map<std::string, RawEntry>& {
    const std::string key = o.raw.empty() ? dir.string() : o.raw;
    auto it = rawByDir.find(key);
    if (it != rawByDir.end()) return it->second;
    std::string path = o.raw;
    if (path.empty()) {
      for (const fs::path& candidate : {dir / "RAW.sha256", dir.parent_path() / "RAW.sha256"}) {
        if (fs::exists(candidate)) {
          path = candidate.string();
          break;
        }
      }
    }
    return rawByDir[key] = loadRaw(path);
  };
  std::vector<fs::path> files;
  for (const auto& p : o.paths) {
    if (fs::is_directory(p)) {
      std::vector<fs::path> inDir;
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inDir.push_back(e.path());
      }
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else if (fs::exists(p)) {
      files.emplace_back(p);
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", p.c_str());
      std::exit(2);
    }
  }
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const bool zip = endsWith(name, ".zip");
    if (!zip && !endsWith(name, ".gz")) continue;
    if (!o.filter.empty() && name.find(o.filter) == std::string::npos) continue;
    Input in;
    in.path = file.string();
    in.name = name;
    in.zip = zip;
    const auto& raw = rawFor(fs::absolute(file).parent_path());
    auto it = raw.find(rawNameOf(name));
    if (it != raw.end()) {
      in.sha = it->second.sha;
      in.rawSize = it->second.size;
    }
    if (!inspect(in)) {
      std::fprintf(stderr, "skipping %s: cannot read its container header\n", name.c_str());
      continue;
    }
    inputs.push_back(in);
  }
  return inputs;
}

double secondsNow(bool cpuTime) {
  if (cpuTime) {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The k-th decoder of round r, from a Williams design: the first order is 0, 1, n-1, 2, n-2,
// ..., each round adds r to it (mod n), and for an odd n every second block of n rounds runs
// it backwards. Over n rounds (2n when n is odd) every ordered pair of decoders is adjacent
// equally often.
size_t decoderAt(size_t round, size_t k, size_t n) {
  if (n % 2 == 1 && (round / n) % 2 == 1) k = n - 1 - k;
  const size_t base = k == 0 ? 0 : (k % 2 == 1 ? (k + 1) / 2 : n - k / 2);
  return (base + round) % n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::vector<const Decoder*> decoders;
  if (o.decoders.empty()) {
    for (const auto& d : kDecoders) decoders.push_back(&d);
  } else {
    for (const auto& name : o.decoders) {
      const Decoder* found = nullptr;
      for (const auto& d : kDecoders) {
        if (name == d.name) found = &d;
      }
      for (const auto& d : kExtraDecoders) {
        if (name == d.name) found = &d;
      }
      if (found == nullptr) usage(("decoder not built in: " + name).c_str());
      decoders.push_back(found);
    }
  }
  const std::vector<Input> inputs = collectInputs(o);
  if (inputs.empty()) usage("no .gz or .zip input found");

  uint64_t maxFile = 0;
  uint64_t maxRaw = 0;
  for (const auto& in : inputs) {
    maxFile = std::max(maxFile, in.fileSize);
    maxRaw = std::max(maxRaw, in.rawSize);
  }
  gWholeIn.assign(maxFile + 1, 0);
  gWholeOut.assign(maxRaw + 1, 0);
#ifdef BENCH_HAVE_LIBDEFLATE
  gLibdeflate = libdeflate_alloc_decompressor();
#endif

  const size_t nd = decoders.size();
  const size_t ni = inputs.size();
  // usable[i][d]: the check passed (or was skipped) for this file and decoder.
  std::vector<std::vector<bool>> usable(ni, std::vector<bool>(nd, true));
  bool anyWrong = false;
  if (o.check) {
    for (size_t i = 0; i < ni; ++i) {
      for (size_t d = 0; d < nd; ++d) {
        Sha256 sha;
        const uint64_t n = decoders[d]->decode(inputs[i], &sha);
        const std::string digest = sha.hexDigest();
        if (inputs[i].sha.empty()) {
          std::fprintf(stderr, "%s: no entry in RAW.sha256, output of %s not checked\n",
                       inputs[i].name.c_str(), decoders[d]->name);
          usable[i][d] = n > 0;
        } else if (n != inputs[i].rawSize || digest != inputs[i].sha) {
          std::fprintf(stderr, "%s: %s output WRONG (%llu bytes, sha256 %s)\n",
                       inputs[i].name.c_str(), decoders[d]->name,
                       static_cast<unsigned long long>(n), digest.c_str());
          usable[i][d] = false;
          anyWrong = true;
        }
      }
    }
  }

  // seconds[i][d]: one time per round. The order of the decoders changes from round to round
  // so that each decoder runs right after each other one equally often: what a decoder leaves
  // in the caches (a whole-file read, a large output buffer) helps or hinders the next one,
  // and a plain rotation would always give a decoder the same predecessor.
  std::vector<std::vector<std::vector<double>>> seconds(ni, std::vector<std::vector<double>>(nd));
  std::vector<uint64_t> produced(ni, 0);
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t i = 0; i < ni; ++i) {
      for (size_t k = 0; k < nd; ++k) {
        const size_t d = decoderAt(static_cast<size_t>(r), k, nd);
        if (!usable[i][d]) continue;
        const double t0 = secondsNow(o.cpuTime);
        const uint64_t n = decoders[d]->decode(inputs[i], nullptr);
        const double t1 = secondsNow(o.cpuTime);
        if (n == 0 && inputs[i].rawSize != 0) {
          usable[i][d] = false;
          anyWrong = true;
          std::fprintf(stderr, "%s: %s failed\n", inputs[i].name.c_str(), decoders[d]->name);
          continue;
        }
        produced[i] = n;
        seconds[i][d].push_back(t1 - t0);
      }
    }
  }

  if (!o.check && o.rounds == 1) {
    // Driver mode (callgrind): the decompressed byte count of each file.
    for (size_t i = 0; i < ni; ++i) {
      std::printf("bytes %llu %s\n", static_cast<unsigned long long>(produced[i]),
                  inputs[i].name.c_str());
    }
  }

  // The table: median MB/s per file and decoder, ratio to zlib.
  size_t zlibIndex = nd;
  for (size_t d = 0; d < nd; ++d) {
    if (std::strcmp(decoders[d]->name, "zlib") == 0) zlibIndex = d;
  }
  std::vector<std::vector<double>> mbps(ni, std::vector<double>(nd, 0));
  for (size_t i = 0; i < ni; ++i) {
    for (size_t d = 0; d < nd; ++d) {
      if (!seconds[i][d].empty() && produced[i] > 0) {
        mbps[i][d] = static_cast<double>(produced[i]) / 1e6 / median(seconds[i][d]);
      }
    }
  }
  auto ratio = [&](size_t i, size_t d) {
    return zlibIndex < nd && mbps[i][zlibIndex] > 0 && mbps[i][d] > 0
               ? mbps[i][d] / mbps[i][zlibIndex]
               : 0.0;
  };

  std::printf(
      "median of %d rounds, decompressed MB/s (10^6 bytes per %s second); x: ratio to zlib\n\n",
      o.rounds, o.cpuTime ? "CPU" : "wall-clock");
  std::printf("| %-22s | %6s |", "file", "MB");
  for (size_t d = 0; d < nd; ++d) {
    std::printf(" %10s |", decoders[d]->name);
    if (zlibIndex < nd && d != zlibIndex) std::printf(" %5s |", "x");
  }
  std::printf("\n|%s|%s|", std::string(24, '-').c_str(), std::string(8, '-').c_str());
  for (size_t d = 0; d < nd; ++d) {
    std::printf("%s|", std::string(12, '-').c_str());
    if (zlibIndex < nd && d != zlibIndex) std::printf("%s|", std::string(7, '-').c_str());
  }
  std::printf("\n");
  for (size_t i = 0; i < ni; ++i) {
    std::printf("| %-22s | %6.1f |", inputs[i].name.c_str(),
                static_cast<double>(inputs[i].rawSize) / 1e6);
    for (size_t d = 0; d < nd; ++d) {
      if (mbps[i][d] > 0) {
        std::printf(" %10.0f |", mbps[i][d]);
      } else {
        std::printf(" %10s |", usable[i][d] ? "-" : "FAIL");
      }
      if (zlibIndex < nd && d != zlibIndex) {
        if (ratio(i, d) > 0) {
          std::printf(" %5.2f |", ratio(i, d));
        } else {
          std::printf(" %5s |", "-");
        }
      }
    }
    std::printf("\n");
  }

  // Summary for each compression level of the corpus (.l1.gz, .l6.gz, ...): geometric mean
  // of MB/s and of the ratio, and the smallest ratio with its file.
  std::vector<std::string> levels;
  for (size_t i = 0; i < ni; ++i) {
    const std::string level = levelOf(inputs[i].name);
    if (!level.empty() && std::find(levels.begin(), levels.end(), level) == levels.end()) {
      levels.push_back(level);
    }
  }
  std::sort(levels.begin(), levels.end());
  std::string where;
  for (const std::string& level : levels) {
    std::vector<size_t> gz;
    for (size_t i = 0; i < ni; ++i) {
      if (levelOf(inputs[i].name) == level) gz.push_back(i);
    }
    const std::string label = "geomean (." + level + ".gz)";
    std::printf("| %-22s | %6s |", label.c_str(), "");
    for (size_t d = 0; d < nd; ++d) {
      double logSum = 0;
      double logRatio = 0;
      size_t count = 0;
      for (size_t i : gz) {
        if (mbps[i][d] > 0) {
          logSum += std::log(mbps[i][d]);
          logRatio += ratio(i, d) > 0 ? std::log(ratio(i, d)) : 0;
          ++count;
        }
      }
      const bool complete = count == gz.size();
      if (complete) {
        std::printf(" %10.0f |", std::exp(logSum / static_cast<double>(count)));
      } else {
        std::printf(" %10s |", "-");
      }
      if (zlibIndex < nd && d != zlibIndex) {
        if (complete) {
          std::printf(" %5.2f |", std::exp(logRatio / static_cast<double>(count)));
        } else {
          std::printf(" %5s |", "-");
        }
      }
    }
    std::printf("\n");
    if (zlibIndex < nd) {
      const std::string minLabel = "min x (." + level + ".gz)";
      std::printf("| %-22s | %6s |", minLabel.c_str(), "");
      for (size_t d = 0; d < nd; ++d) {
        std::printf(" %10s |", "");
        if (d == zlibIndex) continue;
        double least = 0;
        size_t at = ni;
        for (size_t i : gz) {
          if (ratio(i, d) > 0 && (at == ni || ratio(i, d) < least)) {
            least = ratio(i, d);
            at = i;
          }
        }
        if (at < ni) {
          std::printf(" %5.2f |", least);
          where +=
              std::string(where.empty() ? "" : ", ") + decoders[d]->name + " on " + inputs[at].name;
        } else {
          std::printf(" %5s |", "-");
        }
      }
      std::printf("\n");
    }
  }
  if (!where.empty()) std::printf("\nsmallest ratio: %s\n", where.c_str());
#ifdef BENCH_HAVE_LIBDEFLATE
  libdeflate_free_decompressor(gLibdeflate);
#endif
  return anyWrong ? 1 : 0;
}
