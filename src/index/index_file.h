// Index files: the random-access index (index.h) as bytes, in the format described in
// docs/index_format.md, and bgzip's .gzi member lists. Pure transformations between an Index
// and a byte buffer; reading and writing the files is the caller's.
//
// Decoding treats the bytes as hostile: every count is checked against the bytes that are
// actually there before anything is allocated (so nothing allocated exceeds a small multiple
// of the buffer's size), every offset against the data file's recorded size, every checkpoint
// against its member and the one before it; loops run over counts so checked. Any bytes
// either give an index that a stream can use safely or are refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/index.h"

// What an index file records about the data file it belongs to. The CRC-32s cover the first
// and the last INDEX_IDENTITY_SPAN bytes (the whole file twice when it is shorter).
inline constexpr uint64_t INDEX_IDENTITY_SPAN = 65536;
// The largest data file an index can describe: its bit positions fit 64 bits.
inline constexpr uint64_t INDEX_MAX_FILE_SIZE = uint64_t{1} << 60;
struct IndexIdentity {
  uint64_t fileSize;
  uint32_t headCrc;
  uint32_t tailCrc;
  uint32_t format;  // VAVAVO_FORMAT_GZIP, VAVAVO_FORMAT_DEFLATE, or VAVAVO_FORMAT_ZIP for the
                    // index of one zip entry
};

// Results of the decoders.
inline constexpr int INDEX_FILE_OK = 0;
inline constexpr int INDEX_FILE_BAD = -1;        // not an index file, or damaged
inline constexpr int INDEX_FILE_NO_MEMORY = -2;

// Bytes indexEncode writes (SIZE_MAX when that does not fit a size_t).
size_t indexEncodedSize(const Index& x);
// Writes the index and the identity to `out` (indexEncodedSize(x) bytes).
void indexEncode(const Index& x, const IndexIdentity& id, uint8_t* out);
// Reads an index file's bytes into `x` (which must be empty) and its identity into `id`:
// INDEX_FILE_OK, or an error with `x` left empty.
int indexDecode(Index& x, IndexIdentity& id, const uint8_t* bytes, size_t size);
// True when the bytes start as an index file of this format (any version).
bool indexFileRecognised(const uint8_t* bytes, size_t size);
// Reads a .gzi list (a count, then pairs of input and output offsets of BGZF members after
// the first) into `x` (empty): every member start a checkpoint. Offsets must increase and
// the input offsets lie below fileSize. INDEX_FILE_OK, or an error with `x` left empty.
int indexDecodeGzi(Index& x, const uint8_t* bytes, size_t size, uint64_t fileSize);
