// Container formats around the deflate data: gzip member header and trailer, PKZIP local
// file header, data descriptor and the record after the first entry.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

// Recognises the container header at the current input position and leaves the input at the
// first byte of the deflate data. 0 when accepted (STATE_HEADER_DONE set, the stream between
// blocks); otherwise the read's result: 2 wrong signature, 3 refused flag, 4 input ended in a
// skipped part or PKZIP name and extra field too long. lastError is not touched.
int32_t readContainerHeader(UnzipState& s);

inline constexpr uint16_t GZIP_SIGNATURE = 0x8B1F;
inline constexpr uint16_t PKZIP_SIGNATURE_LOW = 0x4B50;
inline constexpr uint16_t PKZIP_LOCAL_HEADER_HIGH = 0x0403;
inline constexpr uint8_t GZIP_REFUSED_FLAGS = 0xE2;  // FHCRC and the reserved bits
inline constexpr uint8_t GZIP_FEXTRA = 0x04;
inline constexpr uint8_t GZIP_FNAME = 0x08;
inline constexpr uint8_t GZIP_FCOMMENT = 0x10;
inline constexpr uint16_t PKZIP_REFUSED_FLAGS = 0x1FF1;  // encryption and bits 4..12
inline constexpr uint16_t PKZIP_DATA_DESCRIPTOR = 0x0008;
inline constexpr uint32_t PKZIP_DESCRIPTOR_SIGNATURE = 0x08074B50;
inline constexpr uint32_t PKZIP_CENTRAL_HEADER = 0x02014B50;
inline constexpr uint32_t PKZIP_LOCAL_HEADER = 0x04034B50;
inline constexpr uint16_t METHOD_DEFLATE = 8;
