// CRC-32 of ISO 3309 / ITU-T V.42 as gzip and PKZIP use it: reflected polynomial 0xEDB88320,
// register preset to all ones, result complemented. UnzipState::crc holds the register
// uncomplemented; crcValue applies the complement when the value is read out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/unzip_state.h"

// crcTable[n]: the reflected CRC of the single byte n. Constant data, made at compile time.
extern const uint32_t crcTable[256];

void crcReset(UnzipState& s);
void crcUpdate(UnzipState& s, const uint8_t* bytes, uint16_t length);
uint32_t crcValue(const UnzipState& s);

// Runs an uncomplemented register over a run of bytes of any length.
uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* bytes, size_t length);
