// The one record of decoding state. Every operation of the library reads and writes it
// directly; the six exports work on a single zero-initialised instance in static storage
// (`globalState`), so every caller shares one stream, while tests make records of their own.
//
// Field widths are part of the design: counts within one read are 16-bit, totals, recorded
// sizes and CRCs 32-bit. A block decoder's result is int32_t so that a full read of 65535
// bytes stays apart from -1 until the export takes the low 16 bits.
#pragma once

#include <cstdint>

struct BufferedFile;

// State flags: the bits of UnzipState::state.
inline constexpr uint8_t STATE_BLOCK_KIND = 0x03;  // 0 none, else the deflate block type + 1
inline constexpr uint8_t BLOCK_STORED = 1;
inline constexpr uint8_t BLOCK_FIXED = 2;
inline constexpr uint8_t BLOCK_DYNAMIC = 3;
inline constexpr uint8_t STATE_COPY_PENDING = 0x10;
inline constexpr uint8_t STATE_BLOCK_READY = 0x20;
inline constexpr uint8_t STATE_HEADER_DONE = 0x40;
inline constexpr uint8_t STATE_LAST_BLOCK = 0x80;
// Ending a block keeps only these two flags, so the block kind returns to 0.
inline constexpr uint8_t STATE_END_OF_BLOCK_MASK = STATE_HEADER_DONE | STATE_LAST_BLOCK;

// Container formats (values of UnzipState::format).
inline constexpr uint8_t FORMAT_DETECT = 0;
inline constexpr uint8_t FORMAT_PKZIP = 1;
inline constexpr uint8_t FORMAT_GZIP = 2;

// Last-error codes, indexes into errorMessages.
inline constexpr int16_t ERR_UNINITIALIZED = 0;
inline constexpr int16_t ERR_NO_MEMORY = 1;
inline constexpr int16_t ERR_BAD_MAGIC = 2;
inline constexpr int16_t ERR_BAD_METHOD = 3;
inline constexpr int16_t ERR_HEADER_EOF = 4;
inline constexpr int16_t ERR_BAD_DATA = 5;
inline constexpr int16_t ERR_DATA_LEFT = 6;
inline constexpr int16_t ERR_SIZE_MISMATCH = 7;
inline constexpr int16_t ERR_BAD_CRC = 8;
inline constexpr int16_t ERR_WRITE = 9;
inline constexpr int16_t ERR_INTERNAL = 10;
inline constexpr int ERROR_MESSAGE_COUNT = 11;

extern const char* const errorMessages[ERROR_MESSAGE_COUNT];

// The sliding window: the dictionary and the only output buffer.
inline constexpr uint32_t WINDOW_SIZE = 32768;
// Bytes allocated after the window: the fast loop may write up to 259 bytes past the
// window's end before it wraps, and a match copy that moves whole words may touch up to 32
// bytes past its own end (and puts them back).
inline constexpr uint32_t WINDOW_SLACK = 320;

// One decoding table entry. op: 0..13 base value with that many extra bits, 15 end of block,
// 16 simple symbol, 16 + k link to a subtable of k index bits, 99 invalid code.
struct HuffEntry {
  uint8_t op;
  uint8_t bits;
  union {
    uint16_t value;
    HuffEntry* subtable;
  };
};

struct FastTables;

struct UnzipState {
  // Stream and container.
  BufferedFile* openedFile;  // opened by VAVAVOOPEN, closed by VAVAVOCLOSE (handle kept)
  BufferedFile* input;       // the file the decoder reads; absent when no stream is open
  uint8_t format;
  uint8_t state;
  uint16_t method;
  uint16_t headerFlags;
  uint32_t expectedCrc;
  uint32_t expectedSize;
  int16_t lastError;

  // Buffers.
  uint8_t* window;
  HuffEntry* litTables;
  HuffEntry* distTables;
  uint16_t litBits;
  uint16_t distBits;

  // Positions and counters.
  uint16_t windowPos;
  uint16_t flushPos;
  uint8_t* outCursor;
  uint32_t outTotal;
  uint16_t copyLength;
  uint16_t copySource;
  uint16_t storedLeft;

  // Bit reader and CRC.
  uint32_t bitBuffer;
  uint16_t bitCount;
  uint32_t crc;

  // End of input inside the deflate data: how many of the bits held in bitBuffer are zero
  // bits supplied by a fill that found no byte (always the top padBits of the bitCount).
  // Consuming one of them means the stream is cut short; see bit_reader.h.
  uint16_t padBits;
  // Set once a decoder found the deflate data cut short (why a stream failed, for messages).
  bool inputFailed;
  // Set when a read failed because of the data: a reserved block type, a LEN/NLEN mismatch,
  // an invalid code or dynamic header, or data cut short. The stream stays failed until the
  // next open: every later read fails and the close fails. Only running out of memory for a
  // block's tables leaves a stream that can go on. Set in one place, readInflated.
  bool streamFailed;
  // Set when VAVAVOFREE released the window and tables of a stream whose header was
  // accepted: what state describes is gone, so the stream can only fail.
  bool streamLost;

  // Wide single-lookup tables for the fast decoding loop, held in the window's block; valid
  // (fastValid) from the set-up of a Huffman-coded block until its tables are freed.
  FastTables* fast;
  bool fastValid;
};

// The instance that the six exports use.
UnzipState& globalState();
