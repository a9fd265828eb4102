// Stage times of decoding one gzip member on threads from scratch, for a model of more cores
// than this machine has. Loads FILE (a gzip file) into memory, decodes it once with the
// ordinary decoder (one thread, through the stream interface) and once through the decoding
// ahead with THREADS threads and the chunk size the stream would choose, and prints the
// thread seconds of each stage summed over threads: block finding, marker decoding (with the
// plain part's narrowing and CRC), marker replacement (with the chunk's CRC) on any thread; and
// on the delivering thread the window hand-off (each chunk's last 32 KiB resolved), the
// ordinary decoder's stretches and the copy out to the reader.
//
//     vavavo_scratch_stages FILE [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "crc/crc32.h"
#include "parallel/parallel_scratch.h"
#include "vavavo_stream.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// This thread's CPU seconds: the stage times are thread times too, so that a loaded machine
// does not count waiting as work.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The deflate data's first byte after the gzip header (FEXTRA, FNAME, FCOMMENT, FHCRC).
size_t gzipDataOffset(const std::vector<uint8_t>& f) {
  size_t at = 10;
  const uint8_t flags = f[3];
  if ((flags & 4) != 0) at += 2 + static_cast<size_t>(f[at] | f[at + 1] << 8);
  if ((flags & 8) != 0)
    while (f[at++] != 0) {
    }
  if ((flags & 16) != 0)
    while (f[at++] != 0) {
    }
  if ((flags & 2) != 0) at += 2;
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [THREADS]\n", argv[0]);
    return 2;
  }
  const uint32_t threads = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  std::vector<uint8_t> file;
  uint8_t piece[1 << 16];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, in)) > 0)
    file.insert(file.end(), piece, piece + n);
  std::fclose(in);
  std::vector<uint8_t> out(1 << 20);

  const double cpu = threadSeconds();
  const auto serialStart = std::chrono::steady_clock::now();
  vavavo_stream* s = nullptr;
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  if (vavavo_open_memory(&s, file.data(), file.size(), &o) != 0) return 1;
  uint64_t serialBytes = 0;
  ptrdiff_t r;
  while ((r = vavavo_read(s, out.data(), out.size())) > 0) serialBytes += static_cast<uint64_t>(r);
  vavavo_close(s);
  const double serial = threadSeconds() - cpu;
  const double serialWall = secondsSince(serialStart);

  // The chunking of the stream (scratch_stream.cc).
  const size_t offset = gzipDataOffset(file);
  size_t chunk = (file.size() - offset) / (threads * 4);
  if (chunk > (size_t{2} << 20)) chunk = size_t{2} << 20;
  const ScratchSettings settings{threads, chunk, chunk * 8};
  auto t = std::chrono::steady_clock::now();
  ScratchDecode* d =
      scratchStart(file.data(), file.size(), offset * 8, settings, CRC_REGISTER_START);
  if (d == nullptr) return 1;
  uint64_t aheadBytes = 0;
  double copying = 0;
  while ((n = scratchRead(*d, out.data(), out.size())) > 0) aheadBytes += n;
  const double ahead = secondsSince(t);
  // Side by side with the model: the wall-clock ratio of the two runs just made, for the
  // same bytes (noisy on a shared machine).
  const double wallRatio =
      serialWall * static_cast<double>(aheadBytes) / static_cast<double>(serialBytes) / ahead;
  const ScratchTimes times = scratchTimes(*d);
  scratchRelease(d);
  // The copy out, measured alone on the same amount.
  {
    std::vector<uint8_t> from(out.size(), 1);
    const double copyStart = threadSeconds();
    for (uint64_t done = 0; done < aheadBytes; done += out.size()) {
      std::copy(from.begin(), from.end(), out.begin());
      from[done % from.size()] ^= out[done % out.size()];
    }
    copying = threadSeconds() - copyStart;
  }

  const double finding = static_cast<double>(times.finding) / 1e9;
  const double markers = static_cast<double>(times.markers) / 1e9;
  const double replacing = static_cast<double>(times.replacing) / 1e9;
  const double bytes = static_cast<double>(times.bytes) / 1e9;
  const double handoff = static_cast<double>(times.handoff) / 1e9;
  const double plain = static_cast<double>(times.serial) / 1e9;
  std::printf("file %s: %llu bytes of output, %zu of input, chunks of %zu bytes\n", argv[1],
              static_cast<unsigned long long>(serialBytes), file.size(), chunk);
  std::printf("ordinary decoder, 1 thread: %.3f thread s (%.0f MB/s)\n", serial,
              static_cast<double>(serialBytes) / 1e6 / serial);
  std::printf(
      "decoding ahead, %u threads: %.3f s of wall time (a shared machine) for the %llu bytes "
      "before its hand-off "
      "(%llu of %llu stretches joined, %llu chunks went on as bytes); wall-clock ratio to the "
      "one-thread run's %.3f s: %.2fx\n",
      threads, ahead, static_cast<unsigned long long>(aheadBytes),
      static_cast<unsigned long long>(times.joined), static_cast<unsigned long long>(times.chunks),
      static_cast<unsigned long long>(times.switched), serialWall, wallRatio);
  std::printf(
      "stages (thread s): finding %.3f, marker decoding %.3f, byte decoding %.3f, replacing %.3f; "
      "delivering thread: window hand-off %.3f, ordinary decoder %.3f, copy out %.3f\n",
      finding, markers, bytes, replacing, handoff, plain, copying);
  // Model: the stages of any thread spread over the cores; the delivering thread's own work
  // (the window hand-off, the ordinary decoder's stretches, the copy out) does not. The last
  // chunk, left to the serial walk, is not counted.
  const double parallelPart = finding + markers + bytes + replacing;
  const double deliveringPart = handoff + plain + copying;
  for (const uint32_t cores : {2u, 4u, 8u, 16u}) {
    const double spread = parallelPart / cores;
    const double wall = spread > deliveringPart ? spread : deliveringPart;
    std::printf("model, %2u cores: %.3f s, %.0f MB/s, %.2fx the ordinary decoder, limited by %s\n",
                cores, wall, static_cast<double>(aheadBytes) / 1e6 / wall,
                serial * static_cast<double>(aheadBytes) / static_cast<double>(serialBytes) / wall,
                spread > deliveringPart ? "finding + decoding + replacing"
                                        : "the delivering thread (hand-off, copy out)");
  }
  return 0;
}
