/*
 * Implements the stream-suite helpers: opening a stream over a temporary file, memory or a reader
 * callback, reading a stream whole while checking that no read writes past its size, and building
 * zip archives. Archives are made from `ZipEntry` values (each entry's local part and central
 * record are built together and then laid out) or from hand-written records, as in the forged
 * archive. `decode` runs one whole read and records the outcome, so that `expectSameOutcome` can
 * compare a threaded decode with a serial one field by field.
 */
#include "support/stream_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>

const char* sourceName(SourceKind kind) {
  switch (kind) {
    case SourceKind::File:
      return "File";
    case SourceKind::Memory:
      return "Memory";
    case SourceKind::ReaderWhole:
      return "ReaderWhole";
    case SourceKind::ReaderSmall:
      return "ReaderSmall";
    case SourceKind::ReaderFailing:
      return "ReaderFailing";
  }
  return "?";
}

// Works as the reader callback, with `context` being this record. `at` is how many bytes went out.
// Once `at` reaches `failAt`, every call returns -1, and a call at the end of the data returns 0.
ptrdiff_t ByteReaderSource::read(void* context, void* buffer, size_t size) {
  auto* r = static_cast<ByteReaderSource*>(context);
  ++r->calls;
  if (r->at >= r->failAt) return -1;
  size_t left = r->data->size() - r->at;
  size_t n = std::min(size, left);
  // `calls` is already counted, so the caps run 6, 4, 2, 7, 5, 3, 1 and repeat (calls 1 to 7),
  // always between 1 and 7.
  if (r->small) n = std::min<size_t>(n, 1 + (r->calls * 5) % 7);
  // Stops a read exactly at `failAt`, so every byte before it goes out and the next call fails.
  if (r->failAt != SIZE_MAX) n = std::min(n, r->failAt - r->at);
  if (n > 0) std::memcpy(buffer, r->data->data() + r->at, n);
  r->at += n;
  return static_cast<ptrdiff_t>(n);
}

// Both the memory source and the reader point into `content_`, the stream's own copy, so they stay
// valid for as long as the stream does, whatever happens to the caller's vector.
SourceStream::SourceStream(SourceKind kind, const Bytes& content, const vavavo_options* options,
                           size_t failAt)
    : content_(content) {
  switch (kind) {
    case SourceKind::File:
      file_ = std::make_unique<TempFile>(content_);
      opened_ = vavavo_open_file(&stream_, file_->path(), options);
      break;
    case SourceKind::Memory:
      opened_ = vavavo_open_memory(&stream_, content_.data(), content_.size(), options);
      break;
    case SourceKind::ReaderWhole:
    case SourceKind::ReaderSmall:
    case SourceKind::ReaderFailing:
      reader_.data = &content_;
      reader_.small = kind == SourceKind::ReaderSmall;
      if (kind == SourceKind::ReaderFailing) reader_.failAt = failAt;
      opened_ = vavavo_open_reader(&stream_, &ByteReaderSource::read, &reader_, options);
      break;
  }
}

SourceStream::~SourceStream() {
  if (stream_ != nullptr) vavavo_close(stream_);
}

// Clearing the pointer keeps the destructor from closing the stream a second time.
int SourceStream::close() {
  int r = vavavo_close(stream_);
  stream_ = nullptr;
  return r;
}

// With `readSize` 0, read n takes size cycle[n mod 13]: 1, 2, … 9, then 65535, 65536, 100000, 31,
// then 1 again.
ReadAll readAll(vavavo_stream* s, size_t readSize) {
  static const size_t cycle[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 65535, 65536, 100000, 31};
  ReadAll r;
  Bytes buffer;
  for (;;) {
    size_t size = readSize != 0 ? readSize : cycle[r.reads % (sizeof cycle / sizeof cycle[0])];
    // The 16 guard bytes past `size` stay 0xA5 unless the read writes beyond what it was asked
    // for; -1000 reports that.
    buffer.assign(size + 16, 0xA5);
    ptrdiff_t got = vavavo_read(s, buffer.data(), size);
    ++r.reads;
    r.last = got;
    if (got <= 0) break;
    // `last` keeps the oversized count here, so the caller can tell this case from an end or an
    // error.
    if (static_cast<size_t>(got) > size) break;  // the caller's check reports it
    // Nothing is written beyond the size asked for.
    for (size_t i = size; i < buffer.size(); ++i) {
      if (buffer[i] != 0xA5) {
        r.last = -1000;
        return r;
      }
    }
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + got);
  }
  return r;
}

namespace {

struct Made {
  Bytes local;  // local header, data, descriptor
  Bytes central;
};

void putLe64(Bytes& out, uint64_t v) {
  putLe32(out, static_cast<uint32_t>(v));
  putLe32(out, static_cast<uint32_t>(v >> 32));
}

// `offset` is where this entry's local header will sit, and it is written into the central record.
// The CRC is always over the uncompressed data; `badCrc` flips its lowest bit in the header,
// descriptor and central record alike.
Made makeEntry(const ZipEntry& e, size_t offset) {
  Bytes payload = e.method == 8 ? deflateRaw(e.data, e.level) : e.data;
  uint32_t crc = crc32Of(e.data);
  if (e.badCrc) crc ^= 0x1;
  uint16_t flags = e.flags;
  if (e.descriptor) flags = static_cast<uint16_t>(flags | 0x0008);
  uint16_t method = e.recordedMethod != 0xFFFF ? e.recordedMethod : e.method;
  Bytes extra;
  // With a descriptor and no `headerValues`, the local header carries zero CRC and sizes, and so
  // do the zip64 extra's sizes.
  const bool headerZero = e.descriptor && !e.headerValues;
  // The zip64 extra field has ID 1 and 16 bytes of data: the uncompressed size, then the
  // compressed size, each 8 bytes.
  if (e.zip64) {
    putLe16(extra, 1);
    putLe16(extra, 16);
    putLe64(extra, headerZero ? 0 : e.data.size());
    putLe64(extra, headerZero ? 0 : payload.size());
  }
  Made m;
  Bytes& h = m.local;
  putLe32(h, 0x04034B50);
  putLe16(h, e.zip64 ? 45 : 20);
  putLe16(h, flags);
  putLe16(h, method);
  putLe16(h, 0x6000);
  putLe16(h, 0x5A21);
  putLe32(h, headerZero ? 0 : crc);
  if (e.zip64) {
    putLe32(h, 0xFFFFFFFF);
    putLe32(h, 0xFFFFFFFF);
  } else {
    putLe32(h, headerZero ? 0 : static_cast<uint32_t>(payload.size()));
    putLe32(h, headerZero ? 0 : static_cast<uint32_t>(e.data.size()));
  }
  putLe16(h, static_cast<uint32_t>(e.name.size()));
  putLe16(h, static_cast<uint32_t>(extra.size()));
  h.insert(h.end(), e.name.begin(), e.name.end());
  h.insert(h.end(), extra.begin(), extra.end());
  h.insert(h.end(), payload.begin(), payload.end());
  if (e.descriptor) {
    if (e.signature) putLe32(h, 0x08074B50);
    putLe32(h, crc);
    if (e.zip64) {
      putLe64(h, payload.size());
      putLe64(h, e.data.size());
    } else {
      putLe32(h, static_cast<uint32_t>(payload.size()));
      putLe32(h, static_cast<uint32_t>(e.data.size()));
    }
  }
  // The central record always has the real CRC and 32-bit sizes and no extra field, even for zip64
  // entries.
  Bytes& c = m.central;
  putLe32(c, 0x02014B50);
  putLe16(c, 0x031E);
  putLe16(c, e.zip64 ? 45 : 20);
  putLe16(c, flags);
  putLe16(c, method);
  putLe16(c, 0x6000);
  putLe16(c, 0x5A21);
  putLe32(c, crc);
  putLe32(c, static_cast<uint32_t>(payload.size()));
  putLe32(c, static_cast<uint32_t>(e.data.size()));
  putLe16(c, static_cast<uint32_t>(e.name.size()));
  putLe16(c, 0);
  putLe16(c, 0);
  putLe16(c, 0);
  putLe16(c, 0);
  putLe32(c, 0);
  putLe32(c, static_cast<uint32_t>(offset));
  c.insert(c.end(), e.name.begin(), e.name.end());
  return m;
}

}  // namespace

Bytes buildZip(const std::vector<ZipEntry>& entries, const Bytes& tail) {
  Bytes out;
  Bytes central;
  for (const ZipEntry& e : entries) {
    // Each entry's offset is the archive's length before it is added. For example, a first entry
    // with a 5-character name and 10 payload bytes (no extra field, no descriptor) takes 30 + 5 +
    // 10 = 45 bytes, so the second entry is placed at 45.
    Made m = makeEntry(e, out.size());
    out.insert(out.end(), m.local.begin(), m.local.end());
    central.insert(central.end(), m.central.begin(), m.central.end());
  }
  // A non-empty `tail` takes the place of the whole central directory and end record.
  if (!tail.empty()) {
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  size_t centralOffset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  putLe32(out, 0x06054B50);
  putLe16(out, 0);
  putLe16(out, 0);
  putLe16(out, static_cast<uint32_t>(entries.size()));
  putLe16(out, static_cast<uint32_t>(entries.size()));
  putLe32(out, static_cast<uint32_t>(central.size()));
  putLe32(out, static_cast<uint32_t>(centralOffset));
  putLe16(out, 0);
  return out;
}

std::vector<size_t> zipEntryOffsets(const std::vector<ZipEntry>& entries) {
  std::vector<size_t> offsets;
  size_t at = 0;
  for (const ZipEntry& e : entries) {
    offsets.push_back(at);
    // Builds each entry again only to measure its local part, so the offsets follow buildZip's
    // layout as long as both use makeEntry.
    at += makeEntry(e, at).local.size();
  }
  return offsets;
}

Bytes localHeader(const std::string& name, uint16_t method, uint32_t crc, uint32_t compressed,
                  uint32_t size, uint16_t flags) {
  Bytes h;
  putLe32(h, 0x04034B50);
  putLe16(h, 20);
  putLe16(h, flags);
  putLe16(h, method);
  // A single zero 32-bit value fills both the time field and the date field.
  putLe32(h, 0);
  putLe32(h, crc);
  putLe32(h, compressed);
  putLe32(h, size);
  putLe16(h, static_cast<uint32_t>(name.size()));
  putLe16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  return h;
}

Bytes centralHeader(const std::string& name, uint16_t method, uint32_t crc, uint32_t compressed,
                    uint32_t size, uint32_t offset) {
  Bytes c;
  putLe32(c, 0x02014B50);
  putLe16(c, 20);
  putLe16(c, 20);
  putLe16(c, 0);
  putLe16(c, method);
  putLe32(c, 0);
  putLe32(c, crc);
  putLe32(c, compressed);
  putLe32(c, size);
  putLe16(c, static_cast<uint32_t>(name.size()));
  // These are zero extra length, comment length, starting disk and internal attributes. The zero
  // external attributes follow.
  for (int i = 0; i < 4; ++i) putLe16(c, 0);
  putLe32(c, 0);
  putLe32(c, offset);
  c.insert(c.end(), name.begin(), name.end());
  return c;
}

Bytes endRecord(uint32_t count, size_t size, size_t offset) {
  Bytes e;
  putLe32(e, 0x06054B50);
  // A single zero 32-bit value fills both disk-number fields.
  putLe32(e, 0);
  putLe16(e, count);
  putLe16(e, count);
  putLe32(e, static_cast<uint32_t>(size));
  putLe32(e, static_cast<uint32_t>(offset));
  putLe16(e, 0);
  return e;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes forgedArchive() {
  const std::string first = "first.txt";
  const Bytes hidden = {'h', 'i', 'd', 'd', 'e', 'n', '\n'};
  // hidden.txt's local header starts after first.txt's 30-byte header, its 9-byte name and the
  // 5-byte stored-block header: offset 44.
  const size_t hiddenAt = 30 + first.size() + 5;
  const Bytes hiddenEntry =
      joined({localHeader("hidden.txt", 0, crc32Of(hidden), 7, 7), hidden});
  Bytes forgedCentral = joined({centralHeader(first, 8, 0, 5, 0, 0),
                                centralHeader("hidden.txt", 0, crc32Of(hidden), 7, 7,
                                              static_cast<uint32_t>(hiddenAt))});
  // hiddenEntry is 30 + 10 + 7 = 47 bytes long, so the forged directory starts at 91.
  const size_t forgedAt = hiddenAt + hiddenEntry.size();
  // The forged directory's first record must carry the real CRC and size of what the block
  // holds, which include the forged directory itself: the walk that meets it fails anyway.
  Bytes inner = joined({hiddenEntry, forgedCentral, endRecord(2, forgedCentral.size(), forgedAt)});
  // Byte 0x01 opens a final stored block. LEN and its one's complement NLEN come next, then
  // `inner` word for word.
  Bytes block = {0x01};
  putLe16(block, static_cast<uint32_t>(inner.size()));
  putLe16(block, static_cast<uint32_t>(~inner.size() & 0xFFFF));
  block.insert(block.end(), inner.begin(), inner.end());
  const uint32_t crc = crc32Of(inner);
  const auto size = static_cast<uint32_t>(inner.size());
  // The entry records 5 compressed bytes, which is the block header alone, while its CRC and
  // uncompressed size are those of `inner`.
  const Bytes entry = joined({localHeader(first, 8, crc, 5, size), block});
  const Bytes central = centralHeader(first, 8, crc, 5, size, 0);
  return joined({entry, central, endRecord(1, central.size(), entry.size())});
}

// Threads of this process (Linux); -1 where that cannot be told.
int threadCount() {
  // Each thread of the process is a directory under /proc/self/task. Names that start with a dot
  // ('.' and '..') are skipped.
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

Outcome decode(const Bytes& file, uint32_t threads, size_t readSize, SourceKind kind) {
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  o.threads = threads;
  SourceStream ss(kind, file, &o);
  Outcome r;
  r.opened = ss.opened();
  // When the open fails, only `opened` is filled in, and every other field keeps its default.
  if (r.opened != 0) return r;
  const ReadAll all = readAll(ss.get(), readSize);
  r.out = all.out;
  r.last = all.last;
  r.reads = all.reads;
  // The stream's state is recorded before the close, because the close gives up the stream.
  recordOutcome(r, ss.get());
  r.closed = ss.close();
  return r;
}

void expectSameOutcome(const Outcome& serial, const Outcome& parallel, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(parallel.opened, serial.opened);
  // Comparing the output with EXPECT_TRUE and then printing the two sizes keeps large buffers out
  // of the failure message.
  EXPECT_TRUE(parallel.out == serial.out) << "output differs: " << parallel.out.size() << " vs "
                                          << serial.out.size() << " bytes";
  EXPECT_EQ(parallel.last, serial.last);
  EXPECT_EQ(parallel.reads, serial.reads);
  EXPECT_EQ(parallel.error, serial.error);
  EXPECT_EQ(parallel.fault, serial.fault);
  EXPECT_EQ(parallel.total, serial.total);
  EXPECT_EQ(parallel.entryIndex, serial.entryIndex);
  EXPECT_EQ(parallel.entryOffset, serial.entryOffset);
  EXPECT_EQ(parallel.entryCrc, serial.entryCrc);
  EXPECT_EQ(parallel.known, serial.known);
  EXPECT_EQ(parallel.atEnd, serial.atEnd);
  EXPECT_EQ(parallel.closed, serial.closed);
}
