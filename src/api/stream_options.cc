// The options record's normalisation: see stream_options.h.
//
// A 1.0 caller's record is 8 bytes (format, flags) and its flags never have
// VAVAVO_OPTIONS_SIZED, so nothing beyond those 8 bytes is read unless that bit says the record
// carries its size; then exactly struct_size bytes are read, no more.
#include "api/stream_options.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t KNOWN_FLAGS = VAVAVO_FIRST_MEMBER_ONLY | VAVAVO_INDEX | VAVAVO_OPTIONS_SIZED;
// The first sized layout (1.1): format, flags, struct_size, reserved.
constexpr uint32_t SIZED_BASE = 16;
static_assert(sizeof(vavavo_options) >= SIZED_BASE, "the record only grows");
static_assert(offsetof(vavavo_options, struct_size) == 8 && offsetof(vavavo_options, reserved) == 12,
              "the 1.1 layout is published");
static_assert(sizeof(vavavo_options) % 8 == 0, "the same size on 32- and 64-bit builds");

}  // namespace

int optionsNormalise(const vavavo_options* given, vavavo_options& out) {
  std::memset(&out, 0, sizeof out);
  if (given == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  // Field by field through memcpy, so that no read reaches past what the caller's layout has.
  std::memcpy(&out.format, bytes + offsetof(vavavo_options, format), sizeof out.format);
  std::memcpy(&out.flags, bytes + offsetof(vavavo_options, flags), sizeof out.flags);
  if ((out.flags & VAVAVO_OPTIONS_SIZED) != 0) {
    uint32_t size = 0;
    std::memcpy(&size, bytes + offsetof(vavavo_options, struct_size), sizeof size);
    if (size < SIZED_BASE) return VAVAVO_E_ARGUMENT;
    const size_t ours = sizeof(vavavo_options);
    std::memcpy(&out, bytes, size < ours ? size : ours);
    // A newer header's field that is set asks for something this library does not do.
    for (size_t i = ours; i < size; ++i) {
      if (bytes[i] != 0) return VAVAVO_E_ARGUMENT;
    }
    // Reserved for a later meaning: a caller that sets it expects that meaning.
    if (out.reserved != 0 || out.reserved2 != 0) return VAVAVO_E_ARGUMENT;
  }
  // Refused rather than clamped: a count that large is a mistake (a negative number cast to
  // unsigned, say), and memory grows with it.
  if (out.threads > VAVAVO_THREADS_MAX) return VAVAVO_E_ARGUMENT;
  if (out.format < VAVAVO_FORMAT_AUTO || out.format > VAVAVO_FORMAT_DEFLATE) return VAVAVO_E_ARGUMENT;
  if ((out.flags & ~KNOWN_FLAGS) != 0) return VAVAVO_E_ARGUMENT;
  return 0;
}

extern "C" VAVAVO_STREAM_API int vavavo_options_init(vavavo_options* options, size_t size) {
  if (options == nullptr || size < SIZED_BASE ||
      size != static_cast<uint32_t>(size)) return VAVAVO_E_ARGUMENT;
  std::memset(options, 0, size);
  options->format = VAVAVO_FORMAT_AUTO;
  options->flags = VAVAVO_OPTIONS_SIZED;
  options->struct_size = static_cast<uint32_t>(size);
  return 0;
}
