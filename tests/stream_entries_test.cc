// StreamEntries: zip archives walked through their local headers. Entries of both methods,
// with and without data descriptors (signed or not), zip64 sizes, UTF-8 names; moving on over
// unread entries; entry-level errors that the walk can pass; faults that end it; archives
// written by the zip command, also to a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zlib.h>

#include "support/stream_support.h"

namespace {

struct Expected {
  std::string name;
  Bytes data;
};

// Walks every entry, reading each whole; returns false (with a failure) on any deviation.
void walkAll(vavavo_stream* s, const std::vector<ZipEntry>& entries, size_t readSize) {
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const ZipEntry& e = entries[i];
    ASSERT_NE(vavavo_entry_name(s), nullptr);
    EXPECT_EQ(std::string(vavavo_entry_name(s)), e.name);
    const vavavo_entry_info* info = vavavo_entry(s);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->index, i);
    EXPECT_EQ(info->method, e.method);
    EXPECT_EQ(info->data_descriptor, e.descriptor ? 1 : 0);
    EXPECT_EQ(info->zip64, e.zip64 ? 1 : 0);
    EXPECT_EQ(info->format, VAVAVO_FORMAT_ZIP);
    if (!e.descriptor) {
      EXPECT_EQ(info->known, VAVAVO_KNOWN_SIZES | VAVAVO_KNOWN_CRC);
      EXPECT_EQ(info->uncompressed_size, e.data.size());
      EXPECT_EQ(info->crc, crc32Of(e.data));
    } else {
      EXPECT_EQ(info->known, 0u);
    }
    ReadAll r = readAll(s, readSize);
    EXPECT_EQ(r.last, 0);
    EXPECT_TRUE(r.out == e.data);
    EXPECT_EQ(vavavo_at_end(s), 1);
    // Once read, the recorded values are known, also from a descriptor.
    EXPECT_EQ(info->known, VAVAVO_KNOWN_SIZES | VAVAVO_KNOWN_CRC);
    EXPECT_EQ(info->uncompressed_size, e.data.size());
    EXPECT_EQ(info->crc, crc32Of(e.data));
    EXPECT_EQ(vavavo_computed_crc(s), crc32Of(e.data));
    EXPECT_EQ(info->compressed_size,
              e.method == 8 ? deflateRaw(e.data, e.level).size() : e.data.size());
    EXPECT_EQ(vavavo_next_entry(s), i + 1 < entries.size() ? 1 : 0);
  }
  EXPECT_EQ(vavavo_entry(s), nullptr);
  EXPECT_EQ(vavavo_entry_name(s), nullptr);
  Bytes buffer(10);
  EXPECT_EQ(vavavo_read(s, buffer.data(), 10), 0);
  EXPECT_EQ(vavavo_next_entry(s), 0);
}

std::vector<ZipEntry> mixedEntries() {
  std::vector<ZipEntry> v;
  v.push_back({"dir/", {}});
  v.back().method = 0;
  v.push_back({"dir/text.txt", textSample(70000, 1)});
  v.push_back({"dir/stored.bin", randomSample(3000, 2)});
  v.back().method = 0;
  v.push_back({"signed-descriptor.txt", textSample(20000, 3)});
  v.back().descriptor = true;
  v.push_back({"unsigned-descriptor.txt", runSample(50000, 4)});
  v.back().descriptor = true;
  v.back().signature = false;
  v.push_back({"zip64.txt", textSample(9000, 5)});
  v.back().zip64 = true;
  v.push_back({"zip64-descriptor.txt", textSample(12000, 6)});
  v.back().zip64 = true;
  v.back().descriptor = true;
  v.push_back({"\xC3\xA9t\xC3\xA9.txt", textSample(500, 8)});  // UTF-8, bit 11
  v.back().flags = 0x0800;
  v.push_back({"empty.txt", {}});
  v.push_back({"empty-descriptor.txt", {}});
  v.back().descriptor = true;
  return v;
}

TEST(StreamEntries, EveryEntryOfAMixedArchiveIsReadFromEverySource) {
  const std::vector<ZipEntry> entries = mixedEntries();
  const Bytes archive = buildZip(entries);
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    for (size_t readSize : {size_t{0}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(sourceName(kind)) + " " + std::to_string(readSize));
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      walkAll(s.get(), entries, readSize);
      EXPECT_EQ(s.close(), 0);
    }
  }
}

TEST(StreamEntries, MovingOnPassesOverUnreadAndPartlyReadEntries) {
  const std::vector<ZipEntry> entries = mixedEntries();
  const Bytes archive = buildZip(entries);
  const std::vector<size_t> offsets = zipEntryOffsets(entries);
  for (size_t partial : {size_t{0}, size_t{1}, size_t{100}}) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(sourceName(kind)) + " read " + std::to_string(partial));
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(std::string(vavavo_entry_name(s.get())), entries[i].name);
        EXPECT_EQ(vavavo_entry_offset(s.get()), static_cast<int64_t>(offsets[i]));
        Bytes buffer(partial + 1);
        if (partial > 0) {
          ptrdiff_t got = vavavo_read(s.get(), buffer.data(), partial);
          size_t expected = std::min(partial, entries[i].data.size());
          ASSERT_EQ(got, static_cast<ptrdiff_t>(expected));
          EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, entries[i].data.begin()));
        }
        EXPECT_EQ(vavavo_next_entry(s.get()), i + 1 < entries.size() ? 1 : 0);
      }
      EXPECT_EQ(s.close(), 0);
    }
  }
}

TEST(StreamEntries, AnEntryThatCannotBeDecodedFailsItsReadsAndTheWalkGoesOnWhenItsSizeIsKnown) {
  const Bytes after = textSample(4000, 9);
  struct Case {
    const char* name;
    ZipEntry entry;
    int readResult;
    int nextResult;  // 1: the walk goes on to the entry after it
  };
  ZipEntry encrypted{"secret.txt", textSample(3000, 1)};
  encrypted.flags = 0x0001;
  ZipEntry encryptedDescriptor = encrypted;
  encryptedDescriptor.descriptor = true;
  ZipEntry strongEncryption{"strong.txt", textSample(3000, 1)};
  strongEncryption.flags = 0x0041;
  ZipEntry bzip2{"other-method.txt", textSample(3000, 2)};
  bzip2.recordedMethod = 12;
  ZipEntry storedUnknown{"stored-descriptor.bin", randomSample(300, 3)};
  storedUnknown.method = 0;
  storedUnknown.descriptor = true;
  ZipEntry badCrc{"bad-crc.txt", textSample(5000, 4)};
  badCrc.badCrc = true;
  ZipEntry badCrcDescriptor = badCrc;
  badCrcDescriptor.descriptor = true;
  ZipEntry badCrcStored = badCrc;
  badCrcStored.method = 0;
  const Case cases[] = {
      {"Encrypted", encrypted, VAVAVO_E_ENCRYPTED, 1},
      {"EncryptedWithDescriptor", encryptedDescriptor, VAVAVO_E_ENCRYPTED, VAVAVO_E_ENCRYPTED},
      {"StrongEncryption", strongEncryption, VAVAVO_E_ENCRYPTED, 1},
      {"OtherMethod", bzip2, VAVAVO_E_METHOD, 1},
      {"StoredWithDescriptor", storedUnknown, VAVAVO_E_STORED_UNKNOWN_SIZE,
       VAVAVO_E_STORED_UNKNOWN_SIZE},
      {"BadCrc", badCrc, VAVAVO_E_CRC, 1},
      {"BadCrcInDescriptor", badCrcDescriptor, VAVAVO_E_CRC, 1},
      {"BadCrcStored", badCrcStored, VAVAVO_E_CRC, 1},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      const Bytes archive = buildZip({c.entry, ZipEntry{"after.txt", after}});
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);  // the entry is named, whatever its fault
      EXPECT_EQ(std::string(vavavo_entry_name(s.get())), c.entry.name);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, c.readResult);
      EXPECT_EQ(vavavo_error(s.get()), c.readResult);
      Bytes buffer(10);
      EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 10), c.readResult);
      EXPECT_EQ(vavavo_next_entry(s.get()), c.nextResult);
      if (c.nextResult == 1) {
        EXPECT_EQ(std::string(vavavo_entry_name(s.get())), "after.txt");
        EXPECT_EQ(vavavo_error(s.get()), 0);
        ReadAll next = readAll(s.get(), 0);
        EXPECT_EQ(next.last, 0);
        EXPECT_TRUE(next.out == after);
        EXPECT_EQ(vavavo_next_entry(s.get()), 0);
      } else {
        EXPECT_EQ(vavavo_next_entry(s.get()), c.nextResult);  // stays
        EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 10), c.nextResult);
      }
      // The close reports the fault met, even one the walk moved past.
      EXPECT_EQ(s.close(), c.readResult);
    }
  }
}

// An entry that cannot be decoded, with its sizes in a zip64 extra field and a data
// descriptor (flag bit 3) after its data, as some writers make them: moving on skips the data
// by the recorded size and passes over the descriptor's 8-byte sizes. Reading them once
// shifted a 64-bit value by 64 bits (found by stream_fuzz: fuzz/corpus/stream/
// regression_zip64_descriptor_passed_over; the sanitizer build catches it).
TEST(StreamEntries, AnUndecodableZip64EntryWithADescriptorIsPassedOver) {
  const Bytes after = textSample(4000, 9);
  ZipEntry other{"other-method.txt", textSample(3000, 2)};
  other.recordedMethod = 12;
  other.zip64 = true;
  // Flag bit 3 in the local header, and a zip64 descriptor after the data.
  other.descriptor = true;
  other.headerValues = true;
  const Bytes archive = buildZip({other, ZipEntry{"after.txt", after}});
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    SourceStream s(kind, archive);
    ASSERT_EQ(s.opened(), 0);
    ASSERT_NE(vavavo_entry(s.get()), nullptr);
    EXPECT_EQ(vavavo_entry(s.get())->zip64, 1);
    EXPECT_EQ(vavavo_entry(s.get())->data_descriptor, 1);
    EXPECT_EQ(vavavo_error(s.get()), VAVAVO_E_METHOD);
    ASSERT_EQ(vavavo_next_entry(s.get()), 1);
    EXPECT_EQ(std::string(vavavo_entry_name(s.get())), "after.txt");
    ReadAll next = readAll(s.get(), 0);
    EXPECT_EQ(next.last, 0);
    EXPECT_TRUE(next.out == after);
    EXPECT_EQ(vavavo_next_entry(s.get()), 0);
    EXPECT_EQ(s.close(), VAVAVO_E_METHOD);
  }
}

TEST(StreamEntries, FaultsOfTheArchiveEndTheWalk) {
  const std::vector<ZipEntry> two = {{"a.txt", textSample(6000, 1)},
                                     {"b.txt", textSample(7000, 2)}};
  const Bytes archive = buildZip(two);
  const std::vector<size_t> offsets = zipEntryOffsets(two);
  const Bytes entriesOnly(
      archive.begin(),
      archive.begin() + static_cast<ptrdiff_t>(offsets[1] + (offsets[1] - offsets[0]) + 50));
  auto prefix = [&](size_t n) {
    return Bytes(archive.begin(), archive.begin() + static_cast<ptrdiff_t>(n));
  };
  Bytes garbageAfter = prefix(offsets[1]);
  garbageAfter.insert(garbageAfter.end(), {'n', 'o', 'p', 'e', 0, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes content;
    int nextResult;  // vavavo_next_entry after the first entry was read
  };
  const Case cases[] = {
      {"CutBeforeTheSecondEntry", prefix(offsets[1]), VAVAVO_E_TRUNCATED},
      {"CutInTheSecondHeader", prefix(offsets[1] + 20), VAVAVO_E_HEADER_TRUNCATED},
      {"CutInTheSecondName", prefix(offsets[1] + 32), VAVAVO_E_HEADER_TRUNCATED},
      {"SomethingElseAfterTheEntry", garbageAfter, VAVAVO_E_BAD_RECORD},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      SourceStream s(kind, c.content);
      ASSERT_EQ(s.opened(), 0);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, 0);
      EXPECT_TRUE(r.out == two[0].data);
      EXPECT_EQ(vavavo_next_entry(s.get()), c.nextResult);
      EXPECT_EQ(vavavo_next_entry(s.get()), c.nextResult);
      EXPECT_GE(vavavo_fault_offset(s.get()), static_cast<int64_t>(offsets[1]));
      EXPECT_EQ(s.close(), c.nextResult);
    }
  }
  // Cut inside the first entry's data: the read says so.
  SourceStream cut(SourceKind::Memory, prefix(offsets[1] / 2));
  ASSERT_EQ(cut.opened(), 0);
  EXPECT_EQ(readAll(cut.get(), 0).last, VAVAVO_E_TRUNCATED);
  EXPECT_EQ(cut.close(), VAVAVO_E_TRUNCATED);
}

TEST(StreamEntries, AnEmptyArchiveHasNoEntryAndEndsClean) {
  const Bytes empty = buildZip({});
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    SourceStream s(kind, empty);
    ASSERT_EQ(s.opened(), 0);
    EXPECT_EQ(vavavo_entry(s.get()), nullptr);
    EXPECT_EQ(vavavo_at_end(s.get()), 1);
    Bytes buffer(4);
    EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 4), 0);
    EXPECT_EQ(vavavo_next_entry(s.get()), 0);
    EXPECT_EQ(s.close(), 0);
  }
}

TEST(StreamEntries, TheCloseLooksOnlyAtTheCurrentEntry) {
  const std::vector<ZipEntry> two = {{"a.txt", textSample(6000, 1)},
                                     {"b.txt", textSample(7000, 2)}};
  const Bytes archive = buildZip(two);
  {
    SourceStream s(SourceKind::Memory, archive);
    EXPECT_EQ(readAll(s.get(), 0).last, 0);
    EXPECT_EQ(s.close(), 0);  // the first entry was read and verified
  }
  {
    SourceStream s(SourceKind::Memory, archive);
    Bytes buffer(100);
    EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 100), 100);
    EXPECT_EQ(s.close(), VAVAVO_E_NOT_AT_END);
  }
  {
    SourceStream s(SourceKind::Memory, archive);
    EXPECT_EQ(vavavo_next_entry(s.get()), 1);
    EXPECT_EQ(s.close(), VAVAVO_E_NOT_AT_END);
  }
}

// The zip command's output, from files and from a pipe (where it writes zip64 extra fields
// with zero sizes and descriptors with 8-byte sizes).
TEST(StreamEntries, ArchivesWrittenByTheZipCommandFilesAndPipe) {
  if (std::system("zip -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  TempFile dirName;
  const std::string dir = dirName.path();
  const Bytes text = textSample(120000, 3);
  const Bytes small = {'h', 'i', '\n'};
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/top/sub'").c_str()), 0);
  {
    TempFile t;
    t.write(text);
    ASSERT_EQ(
        std::system(("cp '" + std::string(t.path()) + "' '" + dir + "/top/sub/text.txt'").c_str()),
        0);
    t.write(small);
    ASSERT_EQ(
        std::system(("cp '" + std::string(t.path()) + "' '" + dir + "/top/small.txt'").c_str()), 0);
  }
  TempFile fromFiles;
  TempFile fromPipe;
  ASSERT_EQ(
      std::system(("cd '" + dir + "' && zip -q -r - top > '" + fromFiles.path() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("cat '" + dir + "/top/sub/text.txt' | zip -q - - | cat > '" +
                         fromPipe.path() + "'")
                            .c_str()),
            0);
  // From files: directories first (stored, empty), then the files in some order.
  vavavo_stream* s = nullptr;
  ASSERT_EQ(vavavo_open_file(&s, fromFiles.path(), nullptr), 0);
  int files = 0;
  int r = 1;
  for (; r == 1; r = vavavo_next_entry(s)) {
    std::string name = vavavo_entry_name(s);
    ReadAll all = readAll(s, 0);
    EXPECT_EQ(all.last, 0) << name;
    if (name == "top/sub/text.txt") {
      EXPECT_TRUE(all.out == text);
      ++files;
    } else if (name == "top/small.txt") {
      EXPECT_TRUE(all.out == small);
      ++files;
    } else {
      EXPECT_EQ(name.back(), '/');
      EXPECT_TRUE(all.out.empty());
    }
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(vavavo_close(s), 0);
  // From a pipe, read through a reader too.
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    std::FILE* f = std::fopen(fromPipe.path(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes content;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) content.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    SourceStream p(kind, content);
    ASSERT_EQ(p.opened(), 0);
    EXPECT_EQ(vavavo_entry(p.get())->zip64, 1);
    EXPECT_EQ(vavavo_entry(p.get())->data_descriptor, 1);
    ReadAll all = readAll(p.get(), 0);
    EXPECT_EQ(all.last, 0);
    EXPECT_TRUE(all.out == text);
    EXPECT_EQ(vavavo_entry(p.get())->uncompressed_size, text.size());
    EXPECT_EQ(vavavo_next_entry(p.get()), 0);
    EXPECT_EQ(p.close(), 0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

namespace {

TEST(StreamEntries, ReadingAndSkippingNeverBothSucceedOnAForgedEntrySize) {
  const Bytes archive = forgedArchive();
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    const bool seekable = kind == SourceKind::File || kind == SourceKind::Memory;
    {
      // Reading: the data ends after more than the 5 bytes recorded; the walk cannot go on.
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, VAVAVO_E_LENGTH);
      EXPECT_EQ(vavavo_next_entry(s.get()), VAVAVO_E_LENGTH);
      EXPECT_EQ(vavavo_fault_offset(s.get()), static_cast<int64_t>(archive.size() - 22 - 55));
      EXPECT_EQ(s.close(), VAVAVO_E_LENGTH);
    }
    {
      // Skipping by the recorded size lands on the hidden header: the archive's directory
      // does not list it; a pipe meets the forged directory, and input after its end.
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      int r = vavavo_next_entry(s.get());
      if (seekable) {
        EXPECT_EQ(r, VAVAVO_E_DIRECTORY);
        EXPECT_EQ(vavavo_fault_offset(s.get()), 44);
      } else {
        EXPECT_EQ(r, 1);
        r = vavavo_next_entry(s.get());
        EXPECT_LT(r, 0);
      }
      EXPECT_EQ(vavavo_next_entry(s.get()), r);
      EXPECT_NE(s.close(), 0);
    }
  }
}

// A walk that meets the directory checks that it saw exactly the entries it lists.
TEST(StreamEntries, TheWalkEndsInSuccessOnlyWithTheEntriesTheDirectoryLists) {
  const Bytes a = textSample(3000, 1);
  const Bytes b = textSample(2000, 2);
  const Bytes da = deflateRaw(a);
  const Bytes db = deflateRaw(b);
  const Bytes ea = joined({localHeader("a.txt", 8, crc32Of(a), static_cast<uint32_t>(da.size()),
                                       static_cast<uint32_t>(a.size())),
                           da});
  const Bytes eb = joined({localHeader("b.txt", 8, crc32Of(b), static_cast<uint32_t>(db.size()),
                                       static_cast<uint32_t>(b.size())),
                           db});
  const Bytes ca = centralHeader("a.txt", 8, crc32Of(a), static_cast<uint32_t>(da.size()),
                                 static_cast<uint32_t>(a.size()), 0);
  const Bytes cb = centralHeader("b.txt", 8, crc32Of(b), static_cast<uint32_t>(db.size()),
                                 static_cast<uint32_t>(b.size()),
                                 static_cast<uint32_t>(ea.size()));
  const size_t at = ea.size() + eb.size();
  Bytes renamed = cb;
  renamed[renamed.size() - 5] = 'c';
  Bytes otherCrc = cb;
  otherCrc[16] ^= 1;
  struct Case {
    const char* name;
    Bytes archive;
    int open;  // file and memory sources: the archive's directory is read at the open
    int walk;  // where the walk meets the difference
  };
  const Case cases[] = {
      {"AnEntryMissingFromTheDirectory",
       joined({ea, eb, ca, endRecord(1, ca.size(), at)}), 0, VAVAVO_E_DIRECTORY},
      {"AnEntryTheWalkDidNotMeet",
       joined({ea, eb, ca, cb, ca, endRecord(3, 2 * ca.size() + cb.size(), at)}), 0,
       VAVAVO_E_DIRECTORY},
      {"ANameThatDiffers",
       joined({ea, eb, ca, renamed, endRecord(2, ca.size() + cb.size(), at)}), 0,
       VAVAVO_E_DIRECTORY},
      {"ACrcThatDiffers",
       joined({ea, eb, ca, otherCrc, endRecord(2, ca.size() + cb.size(), at)}), 0,
       VAVAVO_E_DIRECTORY},
      {"ADirectoryOffsetThatDiffers",
       joined({ea, eb, ca, cb, endRecord(2, ca.size() + cb.size(), at - 1)}),
       VAVAVO_E_BAD_HEADER, VAVAVO_E_DIRECTORY},
      {"DataAfterTheEndRecord",
       joined({ea, eb, ca, cb, endRecord(2, ca.size() + cb.size(), at), {'x'}}), 0,
       VAVAVO_E_TRAILING_DATA},
      {"NoEndRecord", joined({ea, eb, ca, cb}), 0, VAVAVO_E_TRUNCATED},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      for (bool reading : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind) + (reading ? " read" : " skip"));
        SourceStream s(kind, c.archive);
        const bool seekable = kind == SourceKind::File || kind == SourceKind::Memory;
        ASSERT_EQ(s.opened(), seekable ? c.open : 0);
        if (s.opened() != 0) continue;
        int r = 1;
        int entries = 0;
        while (r == 1) {
          if (reading) {
            EXPECT_EQ(readAll(s.get(), 0).last, 0);
          }
          ++entries;
          r = vavavo_next_entry(s.get());
        }
        EXPECT_EQ(r, c.walk);
        EXPECT_LE(entries, 2);
        EXPECT_EQ(vavavo_error(s.get()), c.walk);
        EXPECT_EQ(s.close(), c.walk);
      }
    }
  }
  // The same archive as it should be ends clean.
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SourceStream s(kind, joined({ea, eb, ca, cb, endRecord(2, ca.size() + cb.size(), at)}));
    ASSERT_EQ(s.opened(), 0);
    EXPECT_EQ(vavavo_next_entry(s.get()), 1);
    EXPECT_EQ(vavavo_next_entry(s.get()), 0);
    EXPECT_EQ(s.close(), 0);
  }
}

// Sizes of 0xFFFFFFFF promise zip64 values; without them the entry's end is unknown, unless a
// descriptor gives it.
TEST(StreamEntries, SizesOfAllOnesWithoutZip64ValuesAreABadHeaderUnlessADescriptorFollows) {
  const Bytes after = textSample(2000, 3);
  for (bool descriptor : {false, true}) {
    ZipEntry e{"ones.bin", textSample(1000, 4)};
    e.method = descriptor ? 8 : 0;
    e.descriptor = descriptor;
    const std::vector<ZipEntry> entries = {ZipEntry{"a.txt", after}, e, ZipEntry{"b.txt", after}};
    Bytes archive = buildZip(entries, {'P', 'K', 1, 2});  // no directory: every source as a pipe
    const size_t at = zipEntryOffsets(entries)[1];
    for (size_t i = 18; i < 26; ++i) archive[at + i] = 0xFF;
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(sourceName(kind)) + (descriptor ? " descriptor" : ""));
      SourceStream s(kind, archive);
      ASSERT_EQ(s.opened(), 0);
      if (!descriptor) {
        EXPECT_EQ(vavavo_next_entry(s.get()), VAVAVO_E_BAD_HEADER);
        EXPECT_EQ(s.close(), VAVAVO_E_BAD_HEADER);
        continue;
      }
      ASSERT_EQ(vavavo_next_entry(s.get()), 1);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, 0);
      EXPECT_TRUE(r.out == e.data);
      ASSERT_EQ(vavavo_next_entry(s.get()), 1);
      EXPECT_EQ(std::string(vavavo_entry_name(s.get())), "b.txt");
    }
  }
}

// zip64 sizes that no input holds: the walk is cut short, with no overflow on the way.
TEST(StreamEntries, HostileZip64SizesAreCutShortNeverInternal) {
  for (uint64_t size : {uint64_t{0x7FFFFFFFFFFFFFFF}, uint64_t{0x7FFFFFFFFFFFFFF0},
                        uint64_t{0xFFFFFFFFFFFFFFFF}}) {
    for (uint16_t method : {uint16_t{0}, uint16_t{12}}) {
      ZipEntry e{"huge", textSample(100, 5)};
      e.method = 0;
      e.recordedMethod = method;
      e.zip64 = true;
      const std::vector<ZipEntry> entries = {e, ZipEntry{"after", textSample(100, 6)}};
      Bytes archive = buildZip(entries, {'P', 'K', 1, 2});
      // The zip64 field's values, uncompressed and compressed, after the 4-byte name.
      for (size_t field : {38u, 46u}) {
        for (int i = 0; i < 8; ++i) {
          archive[field + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
        }
      }
      for (SourceKind kind : ALL_GOOD_SOURCES) {
        SCOPED_TRACE(std::string(sourceName(kind)) + " method " + std::to_string(method) + " " +
                     std::to_string(size));
        SourceStream s(kind, archive);
        ASSERT_EQ(s.opened(), 0);
        ReadAll r = readAll(s.get(), 0);
        EXPECT_EQ(r.last, method == 0 ? VAVAVO_E_TRUNCATED : VAVAVO_E_METHOD);
        EXPECT_EQ(vavavo_next_entry(s.get()), VAVAVO_E_TRUNCATED);
        EXPECT_EQ(s.close(), method == 0 ? VAVAVO_E_TRUNCATED : VAVAVO_E_METHOD);
      }
    }
  }
}

// Moving to an entry that cannot be decoded arrives there: 1, and the entry's reads say why.
// The CRC of the bytes delivered is that of the entry's own (none yet), never the previous
// entry's; after the walk's end there is none.
TEST(StreamEntries, MovingToAnUndecodableEntryArrivesAndItsCrcStartsAtZero) {
  const Bytes first = textSample(3000, 7);
  ZipEntry encrypted{"secret.txt", textSample(3000, 1)};
  encrypted.flags = 0x0001;
  ZipEntry other{"other.txt", textSample(3000, 2)};
  other.recordedMethod = 12;
  ZipEntry storedUnknown{"stored.bin", randomSample(300, 3)};
  storedUnknown.method = 0;
  storedUnknown.descriptor = true;
  const std::pair<ZipEntry, int> cases[] = {{encrypted, VAVAVO_E_ENCRYPTED},
                                            {other, VAVAVO_E_METHOD},
                                            {storedUnknown, VAVAVO_E_STORED_UNKNOWN_SIZE}};
  for (const auto& [entry, code] : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(entry.name + " " + sourceName(kind));
      SourceStream s(kind, buildZip({ZipEntry{"first.txt", first}, entry}));
      ASSERT_EQ(s.opened(), 0);
      EXPECT_EQ(readAll(s.get(), 0).last, 0);
      EXPECT_EQ(vavavo_computed_crc(s.get()), crc32Of(first));
      EXPECT_EQ(vavavo_next_entry(s.get()), 1);
      EXPECT_EQ(std::string(vavavo_entry_name(s.get())), entry.name);
      EXPECT_EQ(vavavo_error(s.get()), code);
      EXPECT_EQ(vavavo_computed_crc(s.get()), 0u);
      Bytes buffer(10);
      EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 10), code);
      if (code != VAVAVO_E_STORED_UNKNOWN_SIZE) {
        EXPECT_EQ(vavavo_next_entry(s.get()), 0);
        EXPECT_EQ(vavavo_computed_crc(s.get()), 0u);
      }
      EXPECT_EQ(s.close(), code);
    }
    // As the first entry: the open arrives there too.
    SourceStream s(SourceKind::Memory, buildZip({entry}));
    ASSERT_EQ(s.opened(), 0);
    EXPECT_EQ(vavavo_error(s.get()), code);
    EXPECT_EQ(vavavo_computed_crc(s.get()), 0u);
  }
}

}  // namespace

namespace {

// StreamEntriesLarge: decodes 4 GiB, a few seconds; a sanitizer run may leave it out
// (ctest -E StreamEntriesLarge).
//
// Some writers give an entry of 4 GiB or more 8-byte sizes in its data descriptor without a
// zip64 extra field in its local header. The data's real length tells the layout: the entry
// is verified and the walk goes on to the next entry.
TEST(StreamEntriesLarge, AnEightByteDescriptorWithoutAZip64FieldIsReadByTheDataLength) {
  constexpr uint64_t chunk = uint64_t{1} << 20;
  constexpr uint64_t size = (uint64_t{4} << 30) + chunk;
  const Bytes zeros(chunk, 0);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes deflated;
  Bytes out(1 << 16);
  uLong crc = crc32(0, nullptr, 0);
  const uLong chunkCrc = crc32(crc, zeros.data(), static_cast<uInt>(chunk));
  for (uint64_t done = 0; done < size; done += chunk) {
    crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunk));
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(chunk);
    const int flush = done + chunk == size ? Z_FINISH : Z_NO_FLUSH;
    int r;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = deflate(&z, flush);
      deflated.insert(deflated.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  }
  deflateEnd(&z);

  const std::string name = "zeros.bin";
  const Bytes after = textSample(1000, 9);
  const Bytes afterDeflated = deflateRaw(after);
  Bytes descriptor;
  putLe32(descriptor, 0x08074B50);
  putLe32(descriptor, static_cast<uint32_t>(crc));
  for (uint64_t v : {uint64_t{deflated.size()}, size}) {
    putLe32(descriptor, static_cast<uint32_t>(v));
    putLe32(descriptor, static_cast<uint32_t>(v >> 32));
  }
  const Bytes first = joined({localHeader(name, 8, 0, 0, 0, 0x0008), deflated, descriptor});
  const Bytes second =
      joined({localHeader("after.txt", 8, crc32Of(after),
                          static_cast<uint32_t>(afterDeflated.size()),
                          static_cast<uint32_t>(after.size())),
              afterDeflated});
  // The directory gives the size in a zip64 extra field, as such writers do there.
  Bytes central = centralHeader(name, 8, static_cast<uint32_t>(crc),
                                static_cast<uint32_t>(deflated.size()), 0xFFFFFFFFu, 0);
  central[6] = 0x08;  // flag bit 3
  central[30] = 12;   // extra field length
  Bytes extra;
  putLe16(extra, 1);
  putLe16(extra, 8);
  putLe32(extra, static_cast<uint32_t>(size));
  putLe32(extra, static_cast<uint32_t>(size >> 32));
  central.insert(central.end(), extra.begin(), extra.end());
  central = joined({central, centralHeader("after.txt", 8, crc32Of(after),
                                           static_cast<uint32_t>(afterDeflated.size()),
                                           static_cast<uint32_t>(after.size()),
                                           static_cast<uint32_t>(first.size()))});
  const Bytes archive =
      joined({first, second, central, endRecord(2, central.size(), first.size() + second.size())});

  SourceStream s(SourceKind::Memory, archive);
  ASSERT_EQ(s.opened(), 0);
  Bytes buffer(chunk);
  uint64_t total = 0;
  bool allZero = true;
  ptrdiff_t got;
  while ((got = vavavo_read(s.get(), buffer.data(), buffer.size())) > 0) {
    total += static_cast<uint64_t>(got);
    allZero = allZero && buffer[0] == 0 && buffer[static_cast<size_t>(got) - 1] == 0;
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(total, size);
  EXPECT_TRUE(allZero);
  ASSERT_NE(vavavo_entry(s.get()), nullptr);
  EXPECT_EQ(vavavo_entry(s.get())->uncompressed_size, size);
  EXPECT_EQ(vavavo_entry(s.get())->compressed_size, deflated.size());
  ASSERT_EQ(vavavo_next_entry(s.get()), 1);
  EXPECT_EQ(std::string(vavavo_entry_name(s.get())), "after.txt");
  ReadAll r = readAll(s.get(), 0);
  EXPECT_EQ(r.last, 0);
  EXPECT_TRUE(r.out == after);
  EXPECT_EQ(vavavo_next_entry(s.get()), 0);
  EXPECT_EQ(s.close(), 0);
}

}  // namespace

namespace {

void putLe64(Bytes& out, uint64_t v) {
  putLe32(out, static_cast<uint32_t>(v));
  putLe32(out, static_cast<uint32_t>(v >> 32));
}

// A directory as zip64 writers leave it: a central header whose sizes and offset are in its
// zip64 extra field, and the zip64 end record, found through its locator, giving the count,
// size and offset that the end record leaves at all ones.
Bytes zip64DirectoryArchive(uint64_t recordedCount) {
  const ZipEntry a{"a.txt", textSample(3000, 1)};
  ZipEntry b{"b.bin", randomSample(500, 2)};
  b.method = 0;
  const std::vector<ZipEntry> entries = {a, b};
  Bytes locals = buildZip(entries, {'x'});
  locals.pop_back();
  const std::vector<size_t> offsets = zipEntryOffsets(entries);
  const Bytes packed = deflateRaw(a.data);
  Bytes central = centralHeader(a.name, 8, crc32Of(a.data), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  central[30] = 28;  // extra field length
  putLe16(central, 1);
  putLe16(central, 24);
  putLe64(central, a.data.size());
  putLe64(central, packed.size());
  putLe64(central, offsets[0]);
  central = joined({central, centralHeader(b.name, 0, crc32Of(b.data),
                                           static_cast<uint32_t>(b.data.size()),
                                           static_cast<uint32_t>(b.data.size()),
                                           static_cast<uint32_t>(offsets[1]))});
  Bytes end;
  putLe32(end, 0x06064B50);
  putLe64(end, 44);
  putLe16(end, 45);
  putLe16(end, 45);
  putLe32(end, 0);
  putLe32(end, 0);
  putLe64(end, recordedCount);
  putLe64(end, recordedCount);
  putLe64(end, central.size());
  putLe64(end, locals.size());
  putLe32(end, 0x07064B50);
  putLe32(end, 0);
  putLe64(end, locals.size() + central.size());
  putLe32(end, 1);
  putLe32(end, 0x06054B50);
  putLe32(end, 0);
  putLe32(end, 0xFFFFFFFFu);
  putLe32(end, 0xFFFFFFFFu);
  putLe32(end, 0xFFFFFFFFu);
  putLe16(end, 0);
  return joined({locals, central, end});
}

TEST(StreamEntries, Zip64DirectoryRecordsAreFollowedAndChecked) {
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    SCOPED_TRACE(sourceName(kind));
    const bool seekable = kind == SourceKind::File || kind == SourceKind::Memory;
    {
      SourceStream s(kind, zip64DirectoryArchive(2));
      ASSERT_EQ(s.opened(), 0);
      EXPECT_EQ(readAll(s.get(), 0).last, 0);
      EXPECT_EQ(vavavo_next_entry(s.get()), 1);
      EXPECT_EQ(readAll(s.get(), 0).last, 0);
      EXPECT_EQ(vavavo_next_entry(s.get()), 0);
      EXPECT_EQ(s.close(), 0);
    }
    {
      // The zip64 end record counts an entry that is not there.
      SourceStream s(kind, zip64DirectoryArchive(3));
      if (seekable) {
        EXPECT_EQ(s.opened(), VAVAVO_E_BAD_HEADER);
        continue;
      }
      ASSERT_EQ(s.opened(), 0);
      EXPECT_EQ(vavavo_next_entry(s.get()), 1);
      EXPECT_EQ(vavavo_next_entry(s.get()), VAVAVO_E_DIRECTORY);
      EXPECT_EQ(s.close(), VAVAVO_E_DIRECTORY);
    }
  }
}

}  // namespace
