// StreamDirectory: zip entries found by name through the central directory that the open
// reads from the end of a file or memory (vavavo_find_entry), and the directory listed
// (vavavo_directory_count, vavavo_directory_entry). After a jump the stream behaves as a
// walk that arrived there: reads verify, the walk goes on to its end check.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/stream_support.h"

namespace {

// Entries of every kind the walk knows, many of them, so that a jump passes over some.
std::vector<ZipEntry> manyEntries() {
  std::vector<ZipEntry> v;
  for (int i = 0; i < 60; ++i) {
    v.push_back({"entry-" + std::to_string(i) + ".txt", textSample(static_cast<size_t>(300 + 97 * i),
                                                                   static_cast<uint32_t>(i))});
    if (i % 4 == 1) v.back().method = 0;
    if (i % 5 == 2 && i % 4 != 1) v.back().descriptor = true;  // stored: no descriptor
    if (i % 7 == 3) v.back().zip64 = true;
  }
  return v;
}

constexpr SourceKind SEEKABLE_SOURCES[] = {SourceKind::File, SourceKind::Memory};

// Reads the current entry whole and checks it is entries[i], then walks on to the end.
void readFromHereToTheEnd(vavavo_stream* s, const std::vector<ZipEntry>& entries,
                          const std::vector<size_t>& offsets, size_t i) {
  for (; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const vavavo_entry_info* info = vavavo_entry(s);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->name), entries[i].name);
    EXPECT_EQ(info->entry_index, i);
    EXPECT_EQ(info->header_offset, static_cast<int64_t>(offsets[i]));
    ReadAll r = readAll(s, 0);
    EXPECT_EQ(r.last, 0);
    EXPECT_TRUE(r.out == entries[i].data);
    EXPECT_EQ(vavavo_at_end(s), 1);
    EXPECT_EQ(vavavo_next_entry(s), i + 1 < entries.size() ? 1 : 0);
  }
  EXPECT_EQ(vavavo_entry(s), nullptr);
}

TEST(StreamDirectory, AnEntryIsFoundByNameAndTheWalkGoesOnFromIt) {
  const std::vector<ZipEntry> entries = manyEntries();
  const Bytes archive = buildZip(entries);
  const std::vector<size_t> offsets = zipEntryOffsets(entries);
  struct Case {
    const char* name;
    size_t target;  // SIZE_MAX: a name the archive does not hold
    size_t readFirst;  // bytes of the first entry read before the jump
  };
  const Case cases[] = {
      {"TheFirst", 0, 0},
      {"AMiddleOne", 29, 0},
      {"TheLast", 59, 0},
      {"AStoredOneAfterAPartRead", 33, 100},
      {"OneWithADescriptor", 42, 0},
      {"AZip64One", 45, 0},
      {"AMissingOne", SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : SEEKABLE_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      if (c.readFirst > 0) {
        Bytes buffer(c.readFirst);
        ASSERT_EQ(vavavo_read(s.get(), buffer.data(), buffer.size()),
                  static_cast<ptrdiff_t>(c.readFirst));
      }
      const bool missing = c.target == SIZE_MAX;
      const std::string name = missing ? "entry-60.txt" : entries[c.target].name;
      ASSERT_EQ(vavavo_find_entry(s.get(), name.c_str()), missing ? 0 : 1);
      if (missing) {
        // Nothing moved: the first entry is still the current one.
        EXPECT_EQ(std::string(vavavo_entry_name(s.get())), entries[0].name);
        EXPECT_EQ(vavavo_error(s.get()), 0);
        continue;
      }
      readFromHereToTheEnd(s.get(), entries, offsets, c.target);
      EXPECT_EQ(s.close(), 0);
    }
  }
}

// The jump reads only the directory and the entry's own header: entries before it that a walk
// would refuse do not matter, and going back to one of them fails as the walk would.
TEST(StreamDirectory, TheJumpPassesOverEntriesBeforeItAndChecksItsOwnHeader) {
  const std::vector<ZipEntry> entries = manyEntries();
  const std::vector<size_t> offsets = zipEntryOffsets(entries);
  Bytes archive = buildZip(entries);
  // The local header of entry 10 names another file than the directory does.
  archive[offsets[10] + 30] ^= 0x20;
  for (SourceKind kind : SEEKABLE_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    {
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      ASSERT_EQ(vavavo_find_entry(s.get(), entries[50].name.c_str()), 1);
      readFromHereToTheEnd(s.get(), entries, offsets, 50);
      EXPECT_EQ(s.close(), 0);
    }
    {
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      EXPECT_EQ(vavavo_find_entry(s.get(), entries[10].name.c_str()), VAVAVO_E_DIRECTORY);
      EXPECT_EQ(vavavo_error(s.get()), VAVAVO_E_DIRECTORY);
      EXPECT_EQ(vavavo_fault_offset(s.get()), static_cast<int64_t>(offsets[10]));
      // It ends the walk, as when the walk meets it.
      EXPECT_EQ(vavavo_next_entry(s.get()), VAVAVO_E_DIRECTORY);
      EXPECT_EQ(vavavo_find_entry(s.get(), entries[50].name.c_str()), VAVAVO_E_DIRECTORY);
      EXPECT_EQ(s.close(), VAVAVO_E_DIRECTORY);
    }
  }
}

TEST(StreamDirectory, JumpsBackwardAfterTheWalkEndedAndReadsAreVerified) {
  std::vector<ZipEntry> entries = manyEntries();
  entries.resize(6);
  entries[4].badCrc = true;  // recorded alike in the local header and the directory
  const std::vector<size_t> offsets = zipEntryOffsets(entries);
  const Bytes archive = buildZip(entries);
  for (SourceKind kind : SEEKABLE_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    SourceStream s(kind, archive);
    ASSERT_EQ(s.opened(), 0);
    int r = 1;
    while (r == 1) r = vavavo_next_entry(s.get());
    ASSERT_EQ(r, 0);
    ASSERT_EQ(vavavo_find_entry(s.get(), entries[4].name.c_str()), 1);
    ReadAll bad = readAll(s.get(), 0);
    EXPECT_EQ(bad.last, VAVAVO_E_CRC);
    // An entry-level error: the jump moves on from it as vavavo_next_entry does.
    ASSERT_EQ(vavavo_find_entry(s.get(), entries[1].name.c_str()), 1);
    ASSERT_EQ(vavavo_next_entry(s.get()), 1);
    ASSERT_EQ(vavavo_next_entry(s.get()), 1);
    ASSERT_EQ(vavavo_next_entry(s.get()), 1);
    EXPECT_EQ(vavavo_entry(s.get())->entry_index, 4u);
    EXPECT_EQ(readAll(s.get(), 0).last, VAVAVO_E_CRC);
    ASSERT_EQ(vavavo_find_entry(s.get(), entries[5].name.c_str()), 1);
    readFromHereToTheEnd(s.get(), entries, offsets, 5);
    EXPECT_EQ(s.close(), VAVAVO_E_CRC);  // the first error met stays the close's
  }
}

TEST(StreamDirectory, WhereThereIsNoDirectoryToLookIn) {
  const std::vector<ZipEntry> entries = {{"a.txt", textSample(1000, 1)},
                                         {"b.txt", textSample(2000, 2)}};
  const Bytes archive = buildZip(entries);
  struct Case {
    const char* name;
    SourceKind kind;
    Bytes content;
    int found;
    size_t firstSize;  // what a read of the first entry or member gives
  };
  const Case cases[] = {
      {"AReader", SourceKind::ReaderWhole, archive, VAVAVO_E_UNSEEKABLE, 1000},
      {"AReaderInSmallPieces", SourceKind::ReaderSmall, archive, VAVAVO_E_UNSEEKABLE, 1000},
      {"AGzipFile", SourceKind::File, gzipOf(textSample(1500, 3)), VAVAVO_E_ARGUMENT, 1500},
      // An end record that is not at the end of the file: the walk alone can tell.
      {"AFileWithoutADirectoryAtItsEnd", SourceKind::File, joined({archive, {'x'}}),
       VAVAVO_E_DIRECTORY, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceStream s(c.kind, c.content);
    ASSERT_EQ(s.opened(), 0);
    EXPECT_EQ(vavavo_find_entry(s.get(), "b.txt"), c.found);
    EXPECT_EQ(vavavo_directory_count(s.get()), 0u);
    // The stream is unchanged: it reads its first entry or member whole.
    EXPECT_EQ(vavavo_error(s.get()), 0);
    ReadAll r = readAll(s.get(), 0);
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(r.out.size(), c.firstSize);
  }
  EXPECT_EQ(vavavo_find_entry(nullptr, "a"), VAVAVO_E_ARGUMENT);
}

// A walk can be forged to read an entry that the directory does not list: by name, the
// directory has the last word.
TEST(StreamDirectory, AnEntryTheDirectoryDoesNotListIsNotFound) {
  const Bytes archive = forgedArchive();
  for (SourceKind kind : SEEKABLE_SOURCES) {
    SourceStream s(kind, archive);
    ASSERT_EQ(s.opened(), 0);
    EXPECT_EQ(vavavo_find_entry(s.get(), "hidden.txt"), 0);
    EXPECT_EQ(vavavo_find_entry(s.get(), "first.txt"), 1);
  }
}

TEST(StreamDirectory, TheListingIsWhatAWalkFinds) {
  const std::vector<ZipEntry> entries = manyEntries();
  const Bytes archive = buildZip(entries);
  for (SourceKind kind : SEEKABLE_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    SourceStream listed(kind, archive);
    SourceStream walked(kind, archive);
    ASSERT_EQ(listed.opened(), 0);
    ASSERT_EQ(walked.opened(), 0);
    ASSERT_EQ(vavavo_directory_count(listed.get()), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      // Read whole, so that a descriptor's values are known too.
      ASSERT_EQ(readAll(walked.get(), 0).last, 0);
      const vavavo_entry_info* w = vavavo_entry(walked.get());
      vavavo_entry_info d{};
      d.struct_size = sizeof d;
      ASSERT_EQ(vavavo_directory_entry(listed.get(), i, &d), 0);
      EXPECT_EQ(d.struct_size, sizeof d);
      EXPECT_EQ(std::string(d.name), std::string(w->name));
      EXPECT_EQ(d.name_length, w->name_length);
      EXPECT_EQ(d.format, VAVAVO_FORMAT_ZIP);
      EXPECT_EQ(d.method, w->method);
      EXPECT_EQ(d.flags, w->flags);
      EXPECT_EQ(d.crc, w->crc);
      EXPECT_EQ(d.compressed_size, w->compressed_size);
      EXPECT_EQ(d.uncompressed_size, w->uncompressed_size);
      EXPECT_EQ(d.known, w->known);
      EXPECT_EQ(d.mtime, w->mtime);
      EXPECT_EQ(d.data_descriptor, w->data_descriptor);
      EXPECT_EQ(d.header_offset, w->header_offset);
      EXPECT_EQ(d.entry_index, w->entry_index);
      EXPECT_EQ(d.index, w->index);
      EXPECT_EQ(d.data_offset, -1);
      EXPECT_EQ(vavavo_next_entry(walked.get()), i + 1 < entries.size() ? 1 : 0);
    }
    vavavo_entry_info d{};
    d.struct_size = sizeof d;
    EXPECT_EQ(vavavo_directory_entry(listed.get(), entries.size(), &d), VAVAVO_E_ARGUMENT);
    d.struct_size = offsetof(vavavo_entry_info, entry_index);  // 1.0's record had no size
    EXPECT_EQ(vavavo_directory_entry(listed.get(), 0, &d), VAVAVO_E_ARGUMENT);
    EXPECT_EQ(vavavo_directory_entry(listed.get(), 0, nullptr), VAVAVO_E_ARGUMENT);
    EXPECT_EQ(listed.close(), VAVAVO_E_NOT_AT_END);
    EXPECT_EQ(walked.close(), 0);
  }
}

}  // namespace
