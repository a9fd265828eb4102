// CRC-32 of ISO 3309 / ITU-T V.42 as gzip and PKZIP use it: reflected polynomial 0xEDB88320,
// register preset to all ones, result complemented. It works on bytes and a running value,
// the register (uncomplemented): start from CRC_REGISTER_START, run it over the bytes in as
// many pieces as wanted, and read the CRC out with crcFinal.
#pragma once

#include <cstddef>
#include <cstdint>

// crcTable[n]: the reflected CRC of the single byte n. Constant data, made at compile time.
extern const uint32_t crcTable[256];

inline constexpr uint32_t CRC_REGISTER_START = 0xFFFFFFFFu;
inline constexpr uint32_t crcFinal(uint32_t reg) {
  return reg ^ 0xFFFFFFFFu;
}

// Runs an uncomplemented register over a run of bytes of any length. Runs of
// crcFoldMinimum bytes or more go through carry-less multiply folding when the processor
// has it (crcFoldingAvailable), everything else through the slicing tables.
uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* bytes, size_t length);
// crcRegisterUpdate over a run of bytes that are copied to `to` at the same time (the two
// areas do not overlap): one pass over the bytes instead of two.
uint32_t crcRegisterUpdateCopy(uint32_t reg, const uint8_t* from, uint8_t* to, size_t length);

// The ways of running the register, each usable on its own so that tests can compare
// them. crcRegisterUpdateFolded must only be called when crcFoldingAvailable() is true; it
// hands runs shorter than crcFoldMinimum to the sliced way.
inline constexpr size_t crcFoldMinimum = 64;
bool crcFoldingAvailable();
uint32_t crcRegisterUpdateSliced(uint32_t reg, const uint8_t* bytes, size_t length);
uint32_t crcRegisterUpdateFolded(uint32_t reg, const uint8_t* bytes, size_t length);
// The wide way: folding on 512-bit registers (VPCLMULQDQ with AVX-512) for runs of
// crcWideMinimum bytes or more; shorter runs go the folded way. Only when
// crcWideFoldingAvailable() is true.
inline constexpr size_t crcWideMinimum = 256;
bool crcWideFoldingAvailable();
uint32_t crcRegisterUpdateWide(uint32_t reg, const uint8_t* bytes, size_t length);

// The CRC-32 of A followed by B from the CRC-32 of A, that of B and B's length, without the
// bytes (final values, as crcFinal gives them). Appending B multiplies A's remainder by
// x^(8 * lengthB) modulo the polynomial before B's own CRC is added; that power is built from
// the squares x^(2^k), so the cost grows with the number of bits of lengthB, not with it.
uint32_t crcCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);
