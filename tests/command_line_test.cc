// CommandLine: the vavavo tool run as a separate process on real files. Each test checks the
// bytes written, the exit status and, for failures, the words on standard error; -o is
// checked for refusal and for leaving no file behind; -t, -l, standard input, gzip members
// and trailing data, zip entries (-a, --entry, archives made by the zip command, also through
// a pipe), tar -I, closed pipes, terminals, write failures and the progress bar are run the
// same way.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/stream_support.h"

namespace {

const char* const toolPath = VAVAVO_TOOL;
// A cross build runs its programs under an emulator (its words separated by spaces, empty in a
// native build); the tool is started under it too, since the machine cannot run it directly.
const char* const toolEmulator = VAVAVO_TOOL_EMULATOR;

// Exit statuses as documented.
constexpr int OK = 0;
constexpr int INPUT_FAILED = 1;
constexpr int USAGE = 2;
constexpr int OUTPUT_FAILED = 3;
constexpr int FURTHER_ENTRIES = 4;
constexpr int TRAILING_DATA = 5;

// Why no pseudo-terminal can be opened here, or empty when one can: the tests of terminal
// behaviour are skipped without one.
std::string pseudoTerminalMissing() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::strerror(errno);
  close(master);
  close(slave);
  return {};
}

std::string readAll(const std::string& path) {
  std::string s;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Bytes readAllBytes(const std::string& path) {
  std::string s = readAll(path);
  return Bytes(s.begin(), s.end());
}

std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct Launch {
  std::vector<std::string> args;
  std::optional<Bytes> stdinPipe;              // fed through a pipe
  std::string stdinFile;                       // else redirected from this file (else /dev/null)
  std::string stdoutFile;                      // stdout to this file instead of being captured
  bool stdoutBrokenPipe = false;               // stdout is a pipe that nobody reads
  std::optional<size_t> stdoutReadThenClosed;  // stdout is a pipe read this far, then closed
  bool stderrTerminal = false;                 // stderr is a pseudo-terminal
  bool stdinTerminal = false;  // stdin is a pseudo-terminal (that gives an end-of-file)
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

struct Result {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The descriptors of a started tool that the caller serves.
struct Served {
  int stdinWrite = -1;
  int ptyMaster = -1;    // stderr's terminal
  int stdinMaster = -1;  // stdin's terminal
  int stdoutRead = -1;   // stdout's pipe
};

// Starts the tool; returns its pid.
pid_t start(const Launch& l, const std::string& outPath, const std::string& errPath,
            Served& served) {
  int in[2] = {-1, -1};
  if (l.stdinPipe) {
    if (pipe(in) != 0) return -1;
  }
  int broken[2] = {-1, -1};
  if (l.stdoutBrokenPipe || l.stdoutReadThenClosed) {
    if (pipe(broken) != 0) return -1;
    if (l.stdoutBrokenPipe) close(broken[0]);  // no reader, ever
  }
  int master = -1;
  int slave = -1;
  if (l.stderrTerminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  int inMaster = -1;
  int inSlave = -1;
  if (l.stdinTerminal && openpty(&inMaster, &inSlave, nullptr, nullptr, nullptr) != 0) return -1;

  std::vector<std::string> argvStore;
  std::istringstream emulatorWords(toolEmulator);
  for (std::string word; emulatorWords >> word;) argvStore.push_back(word);
  argvStore.push_back(toolPath);
  argvStore.insert(argvStore.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int fd0 = l.stdinPipe            ? in[0]
              : l.stdinTerminal      ? inSlave
              : !l.stdinFile.empty() ? open(l.stdinFile.c_str(), O_RDONLY)
                                     : open("/dev/null", O_RDONLY);
    int fd1 = broken[1] >= 0 ? broken[1]
                             : open(l.stdoutFile.empty() ? outPath.c_str() : l.stdoutFile.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fd2 = l.stderrTerminal ? slave : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(126);
    dup2(fd0, 0);
    dup2(fd1, 1);
    dup2(fd2, 2);
    if (l.stdinPipe) close(in[1]);
    if (broken[0] >= 0) close(broken[0]);
    if (master >= 0) close(master);
    if (inMaster >= 0) close(inMaster);
    if (l.fileSizeLimit != RLIM_INFINITY) {
      rlimit r{l.fileSizeLimit, l.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (l.stdinPipe) {
    close(in[0]);
    served.stdinWrite = in[1];
  }
  if (broken[1] >= 0) close(broken[1]);
  served.stdoutRead = broken[0];
  if (slave >= 0) close(slave);
  served.ptyMaster = master;
  if (inSlave >= 0) {
    close(inSlave);
    // An end-of-file typed at the start of a line: a read of the terminal returns 0.
    ssize_t typed = write(inMaster, "\x04", 1);
    (void)typed;
  }
  served.stdinMaster = inMaster;
  return pid;
}

Result finish(pid_t pid, const std::string& outPath, const std::string& errPath,
              const Served& served) {
  Result r;
  int ptyMaster = served.ptyMaster;
  if (ptyMaster >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(ptyMaster, buf, sizeof buf);
      if (n > 0) {
        r.err.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the tool has closed its side
      }
    }
    close(ptyMaster);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (served.stdinMaster >= 0) close(served.stdinMaster);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (ptyMaster < 0) r.err = readAll(errPath);
  r.out = readAll(outPath);
  return r;
}

Result runTool(const Launch& l) {
  TempFile out;
  TempFile err;
  Served served;
  pid_t pid = start(l, out.path(), err.path(), served);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start the tool: " << std::strerror(errno);
    return {};
  }
  std::string early;
  if (served.stdoutRead >= 0) {
    // Read what was asked for, then close the pipe as `head` does.
    char buf[4096];
    while (early.size() < *l.stdoutReadThenClosed) {
      size_t want = std::min(sizeof buf, *l.stdoutReadThenClosed - early.size());
      ssize_t n = read(served.stdoutRead, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      early.append(buf, static_cast<size_t>(n));
    }
    close(served.stdoutRead);
  }
  int stdinWrite = served.stdinWrite;
  if (stdinWrite >= 0) {
    const Bytes& data = *l.stdinPipe;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(stdinWrite, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the tool stopped reading
      done += static_cast<size_t>(n);
    }
    close(stdinWrite);
  }
  Result r = finish(pid, out.path(), err.path(), served);
  if (served.stdoutRead >= 0) r.out = early;
  return r;
}

Result runTool(std::vector<std::string> args) {
  Launch l;
  l.args = std::move(args);
  return runTool(l);
}

// Inputs shared by the tests.
const Bytes& text() {
  static const Bytes t = textSample(200000, 11);
  return t;
}

// Its deflate data, compressed once per process.
const Bytes& deflatedText() {
  static const Bytes d = deflateRaw(text());
  return d;
}

Bytes withByte(Bytes b, size_t index, uint8_t value) {
  b[index] = value;
  return b;
}

Bytes cut(const Bytes& b, size_t dropped) {
  return Bytes(b.begin(), b.end() - static_cast<long>(dropped));
}

Bytes firstBytes(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

void putLe64(Bytes& out, uint64_t v) {
  putLe32(out, static_cast<uint32_t>(v));
  putLe32(out, static_cast<uint32_t>(v >> 32));
}

void putLe32At(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// One zip entry (local header, data, descriptor if asked), for archives put together entry by
// entry; method 0 stores the content as it is.
Bytes zipEntry(const std::string& name, const Bytes& content, uint16_t method = 8,
               bool descriptor = false, uint16_t flags = 0) {
  ZipOptions o;
  o.name = name;
  o.method = method;
  o.descriptor = descriptor;
  o.flags = flags;
  o.trailer = {};
  return zipWrap(method == 0 ? content : deflateRaw(content), content, o);
}

// Entries one after the other, then a central directory that lists them.
Bytes archiveOf(const std::vector<Bytes>& entries) {
  Bytes out;
  for (const Bytes& e : entries) out = concat(out, e);
  return withCentralDirectory(out);
}

// A deflate entry as written by a zip64 writer: 0xFFFFFFFF in the local header's size fields
// and the sizes in a zip64 extra field; with a descriptor (a writer on a pipe) the header
// records nothing and the descriptor's sizes take 8 bytes each.
Bytes zip64Entry(const std::string& name, const Bytes& content, bool descriptor) {
  Bytes data = deflateRaw(content);
  Bytes out = {0x50, 0x4B, 0x03, 0x04};
  putLe16(out, 45);
  putLe16(out, descriptor ? 0x0008 : 0);
  putLe16(out, 8);
  putLe32(out, 0);  // time and date
  putLe32(out, descriptor ? 0 : crc32Of(content));
  putLe32(out, 0xFFFFFFFF);
  putLe32(out, 0xFFFFFFFF);
  putLe16(out, static_cast<uint32_t>(name.size()));
  putLe16(out, 20);
  out.insert(out.end(), name.begin(), name.end());
  putLe16(out, 0x0001);
  putLe16(out, 16);
  putLe64(out, descriptor ? 0 : content.size());
  putLe64(out, descriptor ? 0 : data.size());
  out = concat(out, data);
  if (descriptor) {
    putLe32(out, 0x08074B50);
    putLe32(out, crc32Of(content));
    putLe64(out, data.size());
    putLe64(out, content.size());
  }
  return out;
}

class CommandLine : public testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_STRNE(toolPath, "") << "the tool target vavavo_tool is not part of the build";
    ASSERT_EQ(access(toolPath, X_OK), 0) << toolPath << ": build the target vavavo_tool first";
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string tmpl = base + "/vavavo-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string file(const std::string& name, const Bytes& content) const {
    std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return path;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Names in the work directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------------------
// Decoding to standard output.

struct DecodeCase {
  const char* behaviour;
  Bytes file;
  Bytes content;
  std::vector<std::string> options;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.behaviour;
}

std::vector<DecodeCase> decodeCases() {
  const Bytes& t = text();
  Bytes abc = {'a', 'b', 'c'};
  ZipOptions signedDescriptor;
  signedDescriptor.descriptor = true;
  ZipOptions unsignedDescriptor;
  unsignedDescriptor.descriptor = true;
  unsignedDescriptor.descriptorSignature = false;
  GzipOptions named;
  named.flags = 0x1C;
  named.extra = {1, 2, 3};
  named.name = "text.txt";
  named.comment = "a comment";
  Bytes mixed = concat(textSample(40000, 2), randomSample(70000, 3));
  ZipOptions storedEntry;
  storedEntry.method = 0;
  ZipOptions utf8Name;
  utf8Name.flags = 0x0800;
  utf8Name.name =
      "gr\xC3\xBC\xC3\x9F"
      "e.txt";
  ZipOptions longName;
  longName.name = std::string(65000, 'n');
  longName.extra = Bytes(506, 0);
  Bytes day1 = bytesOf("day 1\n");
  Bytes day2 = bytesOf("day 2\n");
  Bytes day3 = bytesOf("day 3\n");
  Bytes log = concat(concat(gzipOf(day1), gzipOf(day2)), gzipOf(day3));
  Bytes twoMembers = concat(gzipOf(t), gzipOf(mixed));
  Bytes zeroPadded = concat(gzipOf(t), Bytes(1000, 0));
  Bytes withEmptyMember = concat(concat(gzipOf(abc), gzipOf({})), gzipOf(day1));
  Bytes directoriesFirst = archiveOf({zipEntry("dir/", {}, 0), zipEntry("dir/sub/", {}, 0),
                                      zipEntry("dir/text.txt", t), zipEntry("dir/z/", {}, 0)});
  Bytes directoryFirst = archiveOf({zipEntry("dir/", {}, 0), zipEntry("dir/sub/", {}, 0),
                                    zipEntry("dir/text.txt", t), zipEntry("dir/b", abc)});
  return {
      {"Gzip", gzipOf(t), t, {}},
      {"Pkzip", zipOf(t), t, {}},
      {"PkzipWithSignedDescriptor", zipWrap(deflateRaw(t), t, signedDescriptor), t, {}},
      {"PkzipWithUnsignedDescriptor", zipWrap(deflateRaw(t), t, unsignedDescriptor), t, {}},
      {"GzipWithExtraNameAndComment", gzipWrap(deflateRaw(t), t, named), t, {}},
      {"StoredAndCodedBlocks", gzipOf(mixed, 1), mixed, {}},
      {"EmptyContent", gzipOf({}), {}, {}},
      {"EmptyPkzipEntry", zipOf({}), {}, {}},
      // Contents of 2, 3 and 4 bytes give the same read results as a rejected header.
      {"TwoByteContentIsNotARejectedHeader", gzipOf({'h', 'i'}), {'h', 'i'}, {}},
      {"ThreeByteContentIsNotARejectedHeader", gzipOf(abc), abc, {}},
      {"FourByteContentIsNotARejectedHeader",
       zipOf({'a', 'b', 'c', 'd'}),
       {'a', 'b', 'c', 'd'},
       {}},
      {"ThreeByteContentInReadsOfThree", gzipOf(abc), abc, {"--read-size", "3"}},
      {"ReadsOfOneByte", gzipOf(firstBytes(t, 30000)), firstBytes(t, 30000), {"--read-size=1"}},
      {"ReadsOfFourBytes", zipOf(firstBytes(t, 30000)), firstBytes(t, 30000), {"--read-size=4"}},
      {"ReadsOfTheLargestSize", gzipOf(t), t, {"--read-size=65534"}},
      {"ReadsOfAnOddSize", gzipOf(mixed), mixed, {"--read-size=777"}},
      {"FormatGzipAsked", gzipOf(t), t, {"--format=gzip"}},
      {"FormatZipAsked", zipOf(t), t, {"--format", "zip"}},
      {"FormatAutoAsked", zipOf(t), t, {"--format=auto"}},
      {"RawDeflateAsked", deflatedText(), t, {"--format=deflate"}},
      {"ReadsOfTheLargestSize16MiB", gzipOf(t), t, {"--read-size=16777216"}},
      // Every gzip member, verified, as zcat does.
      {"ThreeMemberLog", log, concat(concat(day1, day2), day3), {}},
      {"TwoLargeMembers", twoMembers, concat(t, mixed), {}},
      {"TwoLargeMembersInOddReads", twoMembers, concat(t, mixed), {"--read-size=4099"}},
      {"EmptyMemberBetweenTwo", withEmptyMember, concat(abc, day1), {}},
      {"ZeroPaddingAfterTheLastMemberIsIgnored", zeroPadded, t, {}},
      // The options of gzip scripts and tar -I.
      {"DecompressStdoutKeepShort", log, concat(concat(day1, day2), day3), {"-d", "-c", "-k"}},
      {"DecompressStdoutKeepBundled", gzipOf(t), t, {"-dck"}},
      {"DecompressStdoutKeepLong", zipOf(t), t, {"--decompress", "--stdout", "--keep"}},
      // zip archives as people make them.
      {"StoredEntry", zipWrap(t, t, storedEntry), t, {}},
      {"StoredEmptyEntry", zipWrap({}, {}, storedEntry), {}, {}},
      {"Utf8FlaggedName", zipWrap(deflatedText(), t, utf8Name), t, {}},
      {"LongNameAndExtraField", zipWrap(deflatedText(), t, longName), t, {}},
      {"DirectoryEntriesAround", directoriesFirst, t, {}},
      {"Zip64SizesInTheExtraField", archiveOf({zip64Entry("big", t, false)}), t, {}},
      {"Zip64WrittenToAPipe", archiveOf({zip64Entry("-", t, true)}), t, {}},
      {"NamedEntry", directoryFirst, abc, {"--entry=dir/b"}},
      {"AllEntries", directoryFirst, concat(t, abc), {"-a"}},
      {"AllEntriesLong", directoryFirst, concat(t, abc), {"--all-entries"}},
  };
}

class CommandLineDecode : public CommandLine, public testing::WithParamInterface<DecodeCase> {};

TEST_P(CommandLineDecode, WritesTheContentToStandardOutput) {
  const DecodeCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back(file("input", c.file));
  Result r = runTool(args);
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(r.out == str(c.content)) << "output of " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineDecode, testing::ValuesIn(decodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return std::string(info.param.behaviour);
                         });

TEST_F(CommandLine, SeveralFilesAreWrittenInOrder) {
  Bytes second = textSample(5000, 5);
  Result r = runTool({file("a.gz", gzipWrap(deflatedText(), text())), file("b.zip", zipOf(second)),
                      file("c.gz", gzipOf({'!'}))});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(r.out == str(text()) + str(second) + "!");
}

TEST_F(CommandLine, BundledSamplesDecodeToTheirText) {
  // This file lies in tests/ of the source tree, next to samples/.
  std::string source = __FILE__;
  const std::string samples = source.substr(0, source.rfind("/tests/")) + "/samples/";
  std::string expected = readAll(samples + "hello.txt");
  ASSERT_FALSE(expected.empty());
  Result r = runTool({samples + "hello.txt.gz", samples + "hello.zip"});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_EQ(r.out, expected + expected);
}

// ---------------------------------------------------------------------------------------
// Standard input.

TEST_F(CommandLine, ReadsStandardInputThroughAPipe) {
  for (const Bytes& input : {gzipWrap(deflatedText(), text()), zipWrap(deflatedText(), text())}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
      SCOPED_TRACE(args.empty() ? "no FILE" : "FILE -");
      Launch l;
      l.args = args;
      l.stdinPipe = input;
      Result r = runTool(l);
      EXPECT_EQ(r.status, OK) << r.err;
      EXPECT_TRUE(r.out == str(text()));
    }
  }
}

TEST_F(CommandLine, ReadsStandardInputRedirectedFromAFile) {
  Launch l;
  l.args = {"-", file("b.gz", gzipOf({'x', 'y'}))};
  l.stdinFile = file("a.zip", zipWrap(deflatedText(), text()));
  Result r = runTool(l);
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(r.out == str(text()) + "xy");
}

TEST_F(CommandLine, FailureOnStandardInputNamesIt) {
  Launch l;
  l.stdinPipe = Bytes{'p', 'l', 'a', 'i', 'n', '\n'};
  Result r = runTool(l);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find("(stdin): not a gzip file or zip archive"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// Every kind of failure: exit status 1 and the words on standard error.

struct FailureCase {
  const char* behaviour;
  std::optional<Bytes> file;  // absent: the file does not exist
  std::vector<std::string> options;
  std::vector<std::string> words;  // each must appear in the message
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.behaviour;
}

Bytes gzipWithFlags(uint8_t flags) {
  GzipOptions o;
  o.flags = flags;
  return gzipWrap(deflatedText(), text(), o);
}

Bytes zipWith(ZipOptions o) {
  return zipWrap(deflatedText(), text(), o);
}

// A gzip member around hand-made deflate data (trailer of empty content).
Bytes gzipFromDeflate(const Bytes& deflated) {
  return gzipWrap(deflated, Bytes{});
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

std::vector<FailureCase> failureCases() {
  const Bytes gz = gzipWrap(deflatedText(), text());
  const Bytes zip = zipWrap(deflatedText(), text());
  const uint32_t crc = crc32Of(text());
  ZipOptions encrypted;
  encrypted.flags = 0x0009;
  ZipOptions bzip2;
  bzip2.method = 12;
  ZipOptions garbageAfter;
  garbageAfter.trailer = {'j', 'u', 'n', 'k'};
  ZipOptions nothingAfter;
  nothingAfter.trailer = {};
  ZipOptions descriptor;
  descriptor.descriptor = true;
  descriptor.trailer = {};
  GzipOptions unterminatedName;
  unterminatedName.flags = 0x08;
  unterminatedName.name = "name";
  GzipOptions methodSeven;
  methodSeven.method = 7;
  Bytes badPkzipCrc = zipWrap(deflatedText(), text());
  badPkzipCrc[14] ^= 0x01;
  Bytes badSecondMember = concat(gzipOf({'a'}), gz);
  badSecondMember[badSecondMember.size() - 8] ^= 0x40;
  const Bytes storedWithDescriptor = archiveOf({zipEntry("s", text(), 0, true)});
  // Sizes changed alike in the local header and the central directory: the data disagrees.
  const auto zipSizesPlus = [&](uint32_t compressed, uint32_t size) {
    Bytes z = zip;
    const size_t central = 30 + 9 + deflatedText().size();
    for (size_t at : {size_t{18}, central + 20}) {
      putLe32At(z, at, static_cast<uint32_t>(deflatedText().size()) + compressed);
      putLe32At(z, at + 4, static_cast<uint32_t>(text().size()) + size);
    }
    return z;
  };
  const Bytes onlyDirectories = archiveOf({zipEntry("a/", {}, 0), zipEntry("a/b/", {}, 0)});
  const auto endsAfter = [](size_t n) {
    return "the file ends early: it is cut short after " + std::to_string(n) + " bytes";
  };
  // The library's own bracketed wording never follows the tool's words.
  return {
      {"MissingFile", std::nullopt, {}, {"cannot open the file", "No such file or directory"}},
      {"PlainText", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, {}, {"not a gzip file or zip archive"}},
      {"EmptyFile", Bytes{}, {}, {"the file is empty: not a gzip file or zip archive"}},
      {"EmptyArchive",
       Bytes{0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {},
       {"the archive is empty"}},
      {"ArchiveOfDirectoriesOnly", onlyDirectories, {}, {"no file entries, only directories"}},
      {"NoEntryOfThatName", zip, {"--entry=other"}, {"the archive holds no entry named other"}},
      {"EntryAskedOfAGzipFile", gz, {"--entry=x"}, {"--entry picks an entry of a zip archive"}},
      {"PkzipWhenGzipAsked", zip, {"--format=gzip"}, {"not a gzip file"}},
      {"GzipWhenZipAsked", gz, {"--format=zip"}, {"not a zip archive"}},
      {"GzipHeaderCrcWrong", gzipWithFlags(0x02), {}, {"the gzip header's own CRC does not match"}},
      {"GzipReservedFlag", gzipWithFlags(0x80), {}, {"reserved flag bits (flags 0x80)"}},
      {"EncryptedEntry",
       zipWith(encrypted),
       {},
       {"entry.bin: the entry is encrypted; encrypted entries are not supported"}},
      {"Bzip2Entry",
       zipWith(bzip2),
       {},
       {"entry.bin: the entry's compression method 12 (bzip2) is not supported"}},
      {"StoredEntryWithItsSizeOnlyAfterItsData",
       storedWithDescriptor,
       {},
       {"a stored entry whose size is only given after its data"}},
      {"GzipEndingAtItsFlagByte", firstBytes(gz, 3), {}, {"gzip header is cut short"}},
      {"GzipHeaderCutShort", firstBytes(gz, 7), {}, {"gzip header is cut short"}},
      {"GzipNameNeverEnds",
       firstBytes(gzipWrap(deflatedText(), text(), unterminatedName), 14),
       {},
       {"gzip header is cut short"}},
      {"PkzipHeaderCutShort", firstBytes(zip, 20), {}, {"zip local header is cut short"}},
      {"GzipMethodSeven",
       gzipWrap(deflatedText(), text(), methodSeven),
       {},
       {"unsupported compression method 7 in the gzip header"}},
      {"ReservedBlockType",
       gzipFromDeflate({0x07, 0x00}),
       {},
       {"invalid compressed data at byte 11"}},
      {"StoredLengthComplementWrong",
       gzipFromDeflate({0x01, 0x05, 0x00, 0x00, 0x00, 'a'}),
       {},
       {"invalid compressed data at byte 15"}},
      {"GzipCrcMismatch",
       withByte(gz, gz.size() - 8, static_cast<uint8_t>(gz[gz.size() - 8] ^ 0x40)),
       {},
       {"CRC mismatch: the data decodes to CRC-32 " + hex32(crc) + ", the gzip trailer records " +
        hex32(crc ^ 0x40)}},
      {"GzipCrcMismatchInTheSecondMember",
       badSecondMember,
       {},
       {"member 2: CRC mismatch: the data decodes to CRC-32 " + hex32(crc)}},
      {"PkzipCrcMismatch",
       badPkzipCrc,
       {},
       {"entry.bin: CRC mismatch: the data decodes to CRC-32 " + hex32(crc) +
        ", the archive records " + hex32(crc ^ 0x01)}},
      {"PkzipCompressedSizeSmallerThanItsData",
       zipSizesPlus(0xFFFFFFFFu, 0),
       {},
       {"entry.bin: length mismatch: the data ends after " +
        std::to_string(deflatedText().size()) + " compressed bytes, the archive records " +
        std::to_string(deflatedText().size() - 1)}},
      {"PkzipUncompressedSizeThatDiffers",
       zipSizesPlus(0, 1),
       {},
       {"entry.bin: length mismatch: the data decodes to 200000 bytes, the archive records "
        "200001"}},
      {"PkzipLocalNameThatDiffersFromTheDirectory",
       withByte(zip, 38, 'm'),
       {},
       {"the archive's central directory lists other entries than the archive holds at byte " +
        std::to_string(zip.size() - 22 - 55)}},
      {"GzipLengthMismatch",
       withByte(gz, gz.size() - 4, static_cast<uint8_t>(gz[gz.size() - 4] + 1)),
       {},
       {"length mismatch: the data decodes to 200000 bytes, the gzip trailer records 200001"}},
      {"DeflateDataEndsEarly", firstBytes(gz, gz.size() / 2), {}, {endsAfter(gz.size() / 2)}},
      {"GzipTrailerCutShort", cut(gz, 3), {}, {endsAfter(gz.size() - 3)}},
      {"GzipTrailerMissing", cut(gz, 8), {}, {endsAfter(gz.size() - 8)}},
      {"DescriptorCutShort",
       cut(zipWith(descriptor), 6),
       {},
       {endsAfter(zipWith(descriptor).size() - 6)}},
      {"PkzipEntryFollowedByNoRecord", zipWith(garbageAfter), {}, {"no zip record at byte"}},
      {"PkzipArchiveEndingAfterTheEntry",
       zipWith(nothingAfter),
       {},
       {"the archive ends early: nothing complete follows the entry entry.bin"}},
  };
}

class CommandLineFailure : public CommandLine, public testing::WithParamInterface<FailureCase> {};

TEST_P(CommandLineFailure, ExitsWithOneAndSaysWhy) {
  const FailureCase& c = GetParam();
  std::string input = c.file ? file("input", *c.file) : path("missing");
  for (const char* mode : {"decode", "-t"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = c.options;
    if (std::strcmp(mode, "-t") == 0) args.push_back("-t");
    args.push_back(input);
    Result r = runTool(args);
    EXPECT_EQ(r.status, INPUT_FAILED);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err.rfind("vavavo: " + input + ": ", 0), 0u) << r.err;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* words :
         {"(bad magic header)", "(reserved field or compression method)",
          "(EOF while processing header)", "(Invalid compressed data)", "(bad CRC)"}) {
      EXPECT_EQ(r.err.find(words), std::string::npos) << "library wording in " << r.err;
    }
    if (std::strcmp(mode, "-t") == 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineFailure, testing::ValuesIn(failureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.behaviour);
                         });

TEST_F(CommandLine, GoesOnWithTheNextFileAfterAFailure) {
  Result r = runTool({file("bad.gz", cut(gzipWrap(deflatedText(), text()), 100)), path("missing"),
                      file("good.gz", gzipOf({'o', 'k'}))});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_TRUE(r.out.size() >= 2 && r.out.substr(r.out.size() - 2) == "ok");
  EXPECT_NE(r.err.find(path("bad.gz") + ": the file ends early"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(path("missing") + ": cannot open the file"), std::string::npos) << r.err;
}

// A zip archive whose first file entry is followed by another: the first is extracted and
// verified, the tool says the rest were not extracted and exits with 4. Directories that
// follow are no further entries.
TEST_F(CommandLine, FurtherPkzipEntriesAreNotExtracted) {
  Bytes second = textSample(3000, 8);
  ZipOptions o;
  o.trailer = zipOf(second);  // a second entry, then its central directory record
  std::string archive = file("two.zip", zipWrap(deflatedText(), text(), o));

  Result r = runTool({archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_TRUE(r.out == str(text()));
  EXPECT_EQ(r.err, "vavavo: " + archive +
                       ": the archive holds further file entries; only the first, entry.bin, "
                       "was extracted (-a extracts all, --entry=NAME one)\n");

  r = runTool({"-q", archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_EQ(r.err, "");

  r = runTool({"-t", archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_NE(r.out.find(archive + ": OK (first entry;"), std::string::npos) << r.out;

  // An error in another file outranks the warning.
  r = runTool({archive, path("missing")});
  EXPECT_EQ(r.status, INPUT_FAILED);

  std::string directoriesAfter =
      file("dirs.zip",
           archiveOf({zipEntry("a", text()), zipEntry("b/", {}, 0), zipEntry("b/c/", {}, 0)}));
  r = runTool({directoriesAfter});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(r.out == str(text()));
}

// Data after the last gzip member that is no member: all members are written and verified,
// then a warning with a status of its own; zero padding is no such data.
TEST_F(CommandLine, TrailingDataIsAWarningAfterAllOutput) {
  Bytes two = concat(gzipOf(text()), gzipOf({'!'}));
  std::string junk = file("junk.gz", concat(two, bytesOf("junk\n")));
  Result r = runTool({junk});
  EXPECT_EQ(r.status, TRAILING_DATA);
  EXPECT_TRUE(r.out == str(text()) + "!");
  EXPECT_EQ(r.err, "vavavo: " + junk + ": decompression OK; the data after the last gzip member " +
                       "(from byte " + std::to_string(two.size()) +
                       " on) is no gzip member and was ignored\n");

  r = runTool({"-t", junk});
  EXPECT_EQ(r.status, TRAILING_DATA);
  EXPECT_EQ(r.out, junk + ": OK (data after the last gzip member ignored)\n");

  r = runTool({"-q", junk});
  EXPECT_EQ(r.status, TRAILING_DATA);
  EXPECT_EQ(r.err, "");

  r = runTool({"-o", path("out"), junk});
  EXPECT_EQ(r.status, TRAILING_DATA);
  EXPECT_TRUE(readAll(path("out")) == str(text()) + "!");

  // Ranks: a failed file outranks it, it outranks further zip entries.
  ZipOptions o;
  o.trailer = zipOf({'2'});
  std::string further = file("two.zip", zipWrap(deflatedText(), text(), o));
  r = runTool({"-q", further, junk});
  EXPECT_EQ(r.status, TRAILING_DATA);
  r = runTool({"-q", junk, path("missing")});
  EXPECT_EQ(r.status, INPUT_FAILED);

  std::string padded = file("padded.gz", concat(two, Bytes(4096, 0)));
  r = runTool({padded});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_EQ(r.err, "");
}

// -T changes nothing that can be seen but the time: the same output, messages and status for
// a good BGZF file, one damaged in a middle member, and one with data after its end.
TEST_F(CommandLine, ThreadsGiveTheOneThreadOutputMessagesAndStatus) {
  const Bytes data = concat(text(), textSample(600000, 3));
  std::vector<size_t> starts;
  const Bytes good = bgzfOf(data, 30000, 6, &starts);
  Bytes damaged = good;
  damaged[starts[8] + 40] ^= 0x21;
  const std::string files[] = {file("good.gz", good), file("damaged.gz", damaged),
                               file("junk.gz", concat(good, bytesOf("junk\n")))};
  for (const std::string& f : files) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"-t"}}) {
      std::vector<std::string> one = mode;
      one.push_back(f);
      const Result serial = runTool(one);
      for (const char* threads : {"-T2", "--threads=3", "-T0"}) {
        std::vector<std::string> args = mode;
        args.push_back(threads);
        args.push_back(f);
        const Result r = runTool(args);
        SCOPED_TRACE(f + " " + threads);
        EXPECT_EQ(r.status, serial.status);
        EXPECT_TRUE(r.out == serial.out);
        EXPECT_EQ(r.err, serial.err);
      }
    }
  }
  EXPECT_EQ(runTool({files[0]}).out, str(data));
  EXPECT_EQ(runTool({files[1]}).status, INPUT_FAILED);
}

// -a writes every file entry in order and goes on after an entry it cannot decode; --entry
// picks one; both walk entries with and without descriptors, stored and deflated.
TEST_F(CommandLine, AllEntriesAndNamedEntries) {
  Bytes a = textSample(70000, 21);
  Bytes b = randomSample(3000, 22);
  Bytes c = textSample(5000, 23);
  ZipOptions encrypted;
  encrypted.flags = 0x0001;
  encrypted.name = "secret";
  encrypted.trailer = {};
  Bytes locked = zipWrap(deflateRaw(c), c, encrypted);
  std::string archive =
      file("mixed.zip", archiveOf({zipEntry("d/", {}, 0), zipEntry("d/a", a, 8, true),
                                   zipEntry("d/b", b, 0), locked, zipEntry("d/c", c, 8, true)}));

  Result r = runTool({"-a", archive});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_TRUE(r.out == str(a) + str(b) + str(c)) << r.out.size();
  EXPECT_EQ(r.err, "vavavo: " + archive +
                       ": secret: the entry is encrypted; encrypted entries are not supported\n");

  for (const auto& [name, content] :
       std::vector<std::pair<std::string, Bytes>>{{"d/a", a}, {"d/b", b}, {"d/c", c}}) {
    r = runTool({"--entry=" + name, archive});
    EXPECT_EQ(r.status, OK) << r.err;
    EXPECT_TRUE(r.out == str(content)) << name;
  }
  r = runTool({"--entry", "secret", archive});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find("secret: the entry is encrypted"), std::string::npos) << r.err;

  r = runTool({"-t", "-a", archive});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");

  Launch piped;
  piped.args = {"-a"};
  piped.stdinPipe = readAllBytes(archive);
  r = runTool(piped);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_TRUE(r.out == str(a) + str(b) + str(c));
}

// ---------------------------------------------------------------------------------------
// -o

TEST_F(CommandLine, OutputFileHoldsTheContentAndNothingElseIsLeft) {
  std::string in = file("in.gz", gzipWrap(deflatedText(), text()));
  Result r = runTool({"-o", path("out.txt"), in});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(readAll(path("out.txt")) == str(text()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.gz", "out.txt"}));
}

TEST_F(CommandLine, OutputFileFromStandardInput) {
  Launch l;
  l.args = {"--output=" + path("out")};
  l.stdinPipe = zipWrap(deflatedText(), text());
  Result r = runTool(l);
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(readAll(path("out")) == str(text()));
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(CommandLine, ExistingOutputFileIsRefusedWithoutForce) {
  std::string in = file("in.gz", gzipWrap(deflatedText(), text()));
  std::string out = file("out", {'o', 'l', 'd'});
  Result r = runTool({"-o", out, in});
  EXPECT_EQ(r.status, OUTPUT_FAILED);
  EXPECT_NE(r.err.find(out + ": already exists; use -f to overwrite it"), std::string::npos)
      << r.err;
  EXPECT_EQ(readAll(out), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.gz", "out"}));

  r = runTool({"-f", "-o", out, in});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(readAll(out) == str(text()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.gz", "out"}));
}

// Whatever fails, no partial output file remains, and an existing one is left as it was.
TEST_F(CommandLine, FailedDecodingLeavesNoOutputFile) {
  const Bytes gz = gzipWrap(deflatedText(), text());
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"NotGzip", Bytes{'t', 'e', 'x', 't'}},
      {"EndsEarly", firstBytes(gz, gz.size() - 500)},
      {"CrcMismatch", withByte(gz, gz.size() - 6, static_cast<uint8_t>(gz[gz.size() - 6] ^ 1))},
      {"TrailerCutShort", cut(gz, 2)},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    std::string in = file("in", bytes);
    Result r = runTool({"-o", path("out"), in});
    EXPECT_EQ(r.status, INPUT_FAILED);
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});

    std::string kept = file("kept", {'k', 'e', 'p', 't'});
    r = runTool({"-f", "-o", kept, in});
    EXPECT_EQ(r.status, INPUT_FAILED);
    EXPECT_EQ(readAll(kept), "kept");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "kept"}));
    std::remove(kept.c_str());
  }
}

TEST_F(CommandLine, WriteFailureWithOutputFileLeavesNoFile) {
  std::string in = file("in.zip", zipWrap(deflatedText(), text()));
  Launch l;
  l.args = {"-o", path("out"), in};
  l.fileSizeLimit = 64 * 1024;  // the output is 200000 bytes
  Result r = runTool(l);
  EXPECT_EQ(r.status, OUTPUT_FAILED);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("cannot write to " + path("out") + ": File too large"), std::string::npos)
      << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.zip"});
}

TEST_F(CommandLine, OutputFileInAMissingDirectoryIsAnOutputFailure) {
  std::string in = file("in.gz", gzipWrap(deflatedText(), text()));
  Result r = runTool({"-o", path("no/such/dir/out"), in});
  EXPECT_EQ(r.status, OUTPUT_FAILED);
  EXPECT_NE(r.err.find("cannot create the output file: No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.gz"});
}

// --entry on a regular file looks the name up in the central directory and reads that entry
// alone: an earlier entry whose local header is damaged is not met, while the walk of a pipe
// meets it and stops there.
TEST_F(CommandLine, NamedEntryOfAFileIsFoundThroughTheDirectory) {
  const std::vector<ZipEntry> entries = {{"a.txt", textSample(3000, 1)},
                                         {"b.txt", textSample(4000, 2)},
                                         {"c.txt", textSample(5000, 3)}};
  Bytes content = buildZip(entries);
  content[zipEntryOffsets(entries)[1]] = 'X';  // no local header signature
  const std::string archive = file("named.zip", content);

  Result r = runTool({"--entry=c.txt", archive});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_TRUE(r.out == str(entries[2].data)) << r.out.size();
  EXPECT_EQ(r.err, "");

  r = runTool({"--entry=d.txt", archive});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vavavo: " + archive + ": the archive holds no entry named d.txt\n");

  r = runTool({"--entry=b.txt", archive});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("central directory"), std::string::npos) << r.err;

  Launch piped;
  piped.args = {"--entry=c.txt"};
  piped.stdinPipe = content;
  r = runTool(piped);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST_F(CommandLine, FurtherEntriesStillGiveTheOutputFile) {
  ZipOptions o;
  o.trailer = zipOf({'2'});
  std::string in = file("two.zip", zipWrap(deflatedText(), text(), o));
  Result r = runTool({"-o", path("out"), in});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_TRUE(readAll(path("out")) == str(text()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"out", "two.zip"}));
}

// The tool is stopped by a signal while the output is half written: the temporary file goes
// with it. Standard input is a pipe that holds only part of the file, so the tool is surely
// still at work when the signal comes.
TEST_F(CommandLine, SignalLeavesNoPartialFile) {
  // Half of it decodes to more than one read of the tool (256 KiB).
  Bytes gz = gzipOf(randomSample(1500000, 4));
  Launch l;
  l.args = {"-o", path("out")};
  l.stdinPipe = gz;
  TempFile out;
  TempFile err;
  Served served;
  pid_t pid = start(l, out.path(), err.path(), served);
  ASSERT_GT(pid, 0);
  int stdinWrite = served.stdinWrite;
  size_t half = gz.size() / 2;
  ASSERT_EQ(write(stdinWrite, gz.data(), half), static_cast<ssize_t>(half));
  // Wait until the temporary file holds some output, then stop the tool.
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    for (const std::string& name : entries()) {
      struct stat st {};
      if (stat(path(name).c_str(), &st) == 0 && st.st_size > 0) started = true;
    }
    if (!started) usleep(10000);
  }
  EXPECT_TRUE(started) << "no temporary output appeared";
  kill(pid, SIGTERM);
  Result r = finish(pid, out.path(), err.path(), served);
  close(stdinWrite);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Output that cannot be written.

TEST_F(CommandLine, FullDiskIsAnOutputFailure) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string in = file("in.gz", gzipWrap(deflatedText(), text()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{in}, std::vector<std::string>{"-t", in},
        std::vector<std::string>{"-l", in}}) {
    SCOPED_TRACE(args[0]);
    Launch l;
    l.args = args;
    l.stdoutFile = "/dev/full";
    Result r = runTool(l);
    EXPECT_EQ(r.status, OUTPUT_FAILED);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

// A reader that goes away ends the tool as SIGPIPE does, without a word, as gzip and zcat
// end; the next file is not started.
TEST_F(CommandLine, ClosedPipeEndsTheToolQuietly) {
  std::string a = file("a.gz", gzipWrap(deflatedText(), text()));
  std::string b = file("b.gz", gzipWrap(deflatedText(), text()));
  Launch l;
  l.args = {a, b};
  l.stdoutBrokenPipe = true;
  Result r = runTool(l);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// `vavavo big.gz | head -c 100`: the pipe closes after the first bytes.
TEST_F(CommandLine, PipeClosedEarly) {
  Bytes big = textSample(4u << 20, 31);
  std::string in = file("big.gz", gzipOf(big));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{in}, std::vector<std::string>{"-dc", in},
        std::vector<std::string>{"--read-size=1000", in}}) {
    SCOPED_TRACE(args[0]);
    Launch l;
    l.args = args;
    l.stdoutReadThenClosed = 100;
    Result r = runTool(l);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == str(firstBytes(big, 100)));
  }
  // -t's lines go to a closed pipe just as well.
  std::vector<std::string> many = {"-t"};
  for (int i = 0; i < 2000; ++i) many.push_back(in + "x");
  file("big.gzx", gzipOf({'a'}));
  Launch l;
  l.args = many;
  l.stdoutReadThenClosed = 10;
  Result r = runTool(l);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------------------
// -t

TEST_F(CommandLine, TestSaysOkPerFileAndWritesNoData) {
  std::string a = file("a.gz", gzipWrap(deflatedText(), text()));
  std::string b = file("b.zip", zipWrap(deflatedText(), text()));
  std::string bad = file("bad.gz", cut(gzipWrap(deflatedText(), text()), 1000));
  Result r = runTool({"-t", a, b});
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_EQ(r.out, a + ": OK\n" + b + ": OK\n");
  EXPECT_EQ(r.err, "");

  r = runTool({"--test", a, bad, b});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, a + ": OK\n" + b + ": OK\n");
  EXPECT_NE(r.err.find(bad + ": the file ends early"), std::string::npos) << r.err;

  r = runTool({"-t", "-q", a, bad});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(bad + ":"), std::string::npos) << "errors are said even with -q";
}

// ---------------------------------------------------------------------------------------
// -l

// One row of -l: method, compressed, uncompressed, ratio, crc-32, name; "Archive: NAME" lines
// and the total of an archive ("total C U RATIO N entries") are kept apart.
struct Listing {
  std::string method;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  std::string ratio;
  std::string crc;
  std::string name;
};

struct ListOutput {
  std::vector<std::string> archives;
  std::vector<Listing> rows;
  std::vector<Listing> totals;  // crc holds the count of entries
};

ListOutput parseListing(const std::string& out, bool heading) {
  ListOutput l;
  std::istringstream lines(out);
  std::string line;
  if (heading) {
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("method ", 0), 0u) << line;
  }
  while (std::getline(lines, line)) {
    if (line.rfind("Archive: ", 0) == 0) {
      l.archives.push_back(line.substr(9));
      continue;
    }
    std::istringstream fields(line);
    Listing row;
    fields >> row.method >> row.compressed >> row.uncompressed >> row.ratio >> row.crc;
    std::getline(fields >> std::ws, row.name);
    (row.method == "total" ? l.totals : l.rows).push_back(row);
  }
  return l;
}

std::string ratioText(uint64_t compressed, uint64_t uncompressed) {
  char text[32];
  std::snprintf(
      text, sizeof text, "%.1f%%",
      100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(uncompressed)));
  return text;
}

// Every entry of a zip, from its headers; an entry whose sizes follow its data is decoded to
// find them; the same from a pipe.
// The first entry records fewer compressed bytes than its data holds, and the data hides a
// local header of another file: listing (which skips by the recorded size) and testing (which
// reads) both fail, and neither lists the hidden file as an entry of the archive.
TEST_F(CommandLine, ListAndTestAgreeThatAForgedEntrySizeIsAFault) {
  const std::string forged = file("forged.zip", forgedArchive());
  Result list = runTool({"-l", forged});
  EXPECT_EQ(list.status, INPUT_FAILED) << list.out;
  EXPECT_NE(list.err, "");
  Result test = runTool({"-t", forged});
  EXPECT_EQ(test.status, INPUT_FAILED) << test.out;
  EXPECT_NE(test.err.find("first.txt: length mismatch: the data ends after "), std::string::npos)
      << test.err;
  EXPECT_NE(test.err.find("the archive records 5"), std::string::npos) << test.err;
}

TEST_F(CommandLine, ListShowsEveryEntryOfAZip) {
  Bytes a = textSample(70000, 41);
  Bytes b = randomSample(3000, 42);
  Bytes c = textSample(5000, 43);
  const Bytes deflatedA = deflateRaw(a);
  const Bytes deflatedC = deflateRaw(c);
  // A name marked as UTF-8 is shown as it is; control bytes in a name are not.
  Bytes archive = archiveOf({zipEntry("d/", {}, 0), zipEntry("d/a.txt", a),
                             zipEntry("d/b\xC3\xA9", b, 0, false, 0x0800),
                             zipEntry("d/c\x1B[2J", c, 8, true), zip64Entry("z64", a, true)});
  std::string path = file("list.zip", archive);
  Launch fromPipe;
  fromPipe.args = {"-l", "-"};
  fromPipe.stdinPipe = archive;
  for (const Result& r : {runTool({"-l", path}), runTool(fromPipe)}) {
    ASSERT_EQ(r.status, OK) << r.err;
    EXPECT_EQ(r.err, "");
    ListOutput l = parseListing(r.out, true);
    ASSERT_EQ(l.archives.size(), 1u) << r.out;
    ASSERT_EQ(l.rows.size(), 5u) << r.out;
    ASSERT_EQ(l.totals.size(), 1u) << r.out;
    struct Expected {
      const char* method;
      uint64_t compressed;
      const Bytes& content;
      const char* name;
    };
    const Bytes none;
    const Expected expected[] = {{"stored", 0, none, "d/"},
                                 {"deflate", deflatedA.size(), a, "d/a.txt"},
                                 {"stored", b.size(), b, "d/b\xC3\xA9"},
                                 {"deflate", deflatedC.size(), c, "d/c?[2J"},
                                 {"deflate", deflatedA.size(), a, "z64"}};
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(expected[i].name);
      const Listing& row = l.rows[i];
      EXPECT_EQ(row.method, expected[i].method);
      EXPECT_EQ(row.compressed, expected[i].compressed);
      EXPECT_EQ(row.uncompressed, expected[i].content.size());
      EXPECT_EQ(row.ratio, expected[i].content.empty()
                               ? "-"
                               : ratioText(expected[i].compressed, expected[i].content.size()));
      EXPECT_EQ(row.crc, hex32(crc32Of(expected[i].content)));
      EXPECT_EQ(row.name, expected[i].name);
      compressed += expected[i].compressed;
      uncompressed += expected[i].content.size();
    }
    EXPECT_EQ(l.totals[0].compressed, compressed);
    EXPECT_EQ(l.totals[0].uncompressed, uncompressed);
    EXPECT_EQ(l.totals[0].ratio, ratioText(compressed, uncompressed));
    EXPECT_EQ(l.totals[0].crc + " " + l.totals[0].name, "5 entries");
  }
}

// gzip, as gzip -l: the file's size, the last trailer's CRC and size, the header's name or the
// file's without its suffix.
TEST_F(CommandLine, ListOfGzipFilesIsLikeGzipL) {
  const Bytes gz = gzipWrap(deflatedText(), text());
  GzipOptions named;
  named.flags = 0x08;
  named.name = "inner name.txt";
  const Bytes gzNamed = gzipWrap(deflatedText(), text(), named);
  std::string a = file("a.txt.gz", gz);
  std::string b = file("b.gz", gzNamed);
  std::string d = file("d.tgz", gzipOf({}));
  Result r = runTool({"-l", a, b, d});
  ASSERT_EQ(r.status, OK) << r.err;
  ListOutput l = parseListing(r.out, true);
  ASSERT_EQ(l.rows.size(), 3u) << r.out;
  EXPECT_TRUE(l.archives.empty());
  EXPECT_TRUE(l.totals.empty());
  const std::string crc = hex32(crc32Of(text()));
  EXPECT_EQ(l.rows[0].method, "deflate");
  EXPECT_EQ(l.rows[0].compressed, gz.size());
  EXPECT_EQ(l.rows[0].uncompressed, text().size());
  EXPECT_EQ(l.rows[0].ratio, ratioText(gz.size(), text().size()));
  EXPECT_EQ(l.rows[0].crc, crc);
  EXPECT_EQ(l.rows[0].name, path("a.txt"));
  EXPECT_EQ(l.rows[1].compressed, gzNamed.size());
  EXPECT_EQ(l.rows[1].name, "inner name.txt");
  EXPECT_EQ(l.rows[2].uncompressed, 0u);
  EXPECT_EQ(l.rows[2].ratio, "-");
  EXPECT_EQ(l.rows[2].name, path("d.tar"));
}

// Raw deflate data records nothing: it is decoded, and what was counted is shown.
TEST_F(CommandLine, ListOfRawDeflateDecodesIt) {
  std::string in = file("raw", deflatedText());
  Result r = runTool({"-l", "-q", "--format=deflate", in});
  ASSERT_EQ(r.status, OK) << r.err;
  ListOutput l = parseListing(r.out, false);
  ASSERT_EQ(l.rows.size(), 1u) << r.out;
  EXPECT_EQ(l.rows[0].compressed, deflatedText().size());
  EXPECT_EQ(l.rows[0].uncompressed, text().size());
  EXPECT_EQ(l.rows[0].crc, hex32(crc32Of(text())));
  EXPECT_EQ(l.rows[0].name, in);
}

// The gzip size is the one recorded in the trailer, not a count of the data.
TEST_F(CommandLine, ListShowsTheRecordedGzipSizeEvenWhenWrong) {
  Bytes gz = gzipWrap(deflatedText(), text());
  gz.resize(gz.size() - 4);  // the real length goes,
  putLe32(gz, 123456789);    // another one is recorded
  Result r = runTool({"-l", "-q", file("a.gz", gz)});
  ASSERT_EQ(r.status, OK) << r.err;
  ListOutput l = parseListing(r.out, false);
  ASSERT_EQ(l.rows.size(), 1u) << r.out;
  EXPECT_EQ(l.rows[0].uncompressed, 123456789u);
}

TEST_F(CommandLine, ListOfGzipNeedsARegularFile) {
  Launch l;
  l.args = {"-l"};
  l.stdinPipe = gzipWrap(deflatedText(), text());
  Result r = runTool(l);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find("(stdin): cannot list a gzip file from a pipe"), std::string::npos) << r.err;

  Launch redirected;
  redirected.args = {"-l", "-q", "-"};
  redirected.stdinFile = file("a.gz", gzipWrap(deflatedText(), text()));
  r = runTool(redirected);
  EXPECT_EQ(r.status, OK) << r.err;
  ListOutput rows = parseListing(r.out, false);
  ASSERT_EQ(rows.rows.size(), 1u) << r.out;
  EXPECT_EQ(rows.rows[0].uncompressed, text().size());
  EXPECT_EQ(rows.rows[0].name, "(stdin)");
}

TEST_F(CommandLine, ListSaysWhatIsWrong) {
  Bytes cutArchive = archiveOf({zipEntry("a", text()), zipEntry("b", text())});
  cutArchive.resize(cutArchive.size() - 1000);
  Result r = runTool({"-l", file("text", {'a', 'b', 'c', 'd', 'e'}), path("missing"),
                      file("ok.gz", gzipOf({'a'})), file("cut.zip", cutArchive)});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find(path("text") + ": not a gzip file or zip archive"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(path("missing") + ": cannot open the file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(path("cut.zip") + ": the file ends early"), std::string::npos) << r.err;
  ListOutput l = parseListing(r.out, true);
  // ok.gz, and the entries of cut.zip before the cut, with its total.
  ASSERT_EQ(l.rows.size(), 3u) << r.out;
  EXPECT_EQ(l.rows[1].name, "a");
  EXPECT_EQ(l.totals.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Options.

TEST_F(CommandLine, HelpAndVersion) {
  for (const char* option : {"-h", "--help"}) {
    Result r = runTool({option});
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.out.rfind("Usage: vavavo", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    for (const char* line : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  "}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    for (const char* option :
         {"-d, --decompress", "-c, --stdout", "-k, --keep", "-a, --all-entries", "--entry=NAME"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(r.err, "");
  }
  Result r = runTool({"--version"});
  EXPECT_EQ(r.status, OK);
  EXPECT_EQ(r.out.rfind("vavavo ", 0), 0u) << r.out;
}

struct UsageCase {
  const char* behaviour;
  std::vector<std::string> args;
  const char* words;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << c.behaviour;
}

class CommandLineUsage : public CommandLine, public testing::WithParamInterface<UsageCase> {};

TEST_P(CommandLineUsage, ExitsWithTwoAndSaysWhy) {
  const UsageCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back(file("in.gz", gzipOf({'a'})));
  Result r = runTool(args);
  EXPECT_EQ(r.status, USAGE);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.gz"});
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineUsage,
    testing::Values(
        UsageCase{"ReadSizeZero", {"--read-size=0"}, "invalid read size '0'"},
        UsageCase{"ReadSizeAboveTheLimit", {"--read-size=16777217"}, "invalid read size"},
        UsageCase{"ReadSizeTooLarge", {"--read-size", "1000000000"}, "invalid read size"},
        UsageCase{"ReadSizeNotANumber", {"--read-size=12k"}, "invalid read size"},
        UsageCase{"ReadSizeNegative", {"--read-size=-1"}, "invalid read size"},
        UsageCase{"UnknownFormat", {"--format=rar"}, "unknown format 'rar'"},
        UsageCase{"ThreadsAboveTheLimit", {"--threads=257"}, "invalid thread count '257'"},
        UsageCase{"ThreadsNotANumber", {"-T", "2x"}, "invalid thread count '2x'"},
        UsageCase{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
        UsageCase{"UnknownLongOption", {"--bogus"}, "unknown option '--bogus'"},
        UsageCase{"TestAndListTogether", {"-t", "-l"}, "exclude each other"},
        UsageCase{"OutputWithTest", {"-t", "-o", "out"}, "-o cannot be used with -t or -l"},
        UsageCase{"OutputWithTwoFiles", {"-o", "out", "-"}, "-o takes one FILE at most"},
        UsageCase{"OutputAndStdoutTogether", {"-c", "-o", "out"}, "-c and -o exclude each other"},
        UsageCase{
            "AllEntriesAndOneEntry", {"-a", "--entry=x"}, "-a and --entry exclude each other"}),
    [](const testing::TestParamInfo<UsageCase>& info) {
      return std::string(info.param.behaviour);
    });

TEST_F(CommandLine, OptionWithoutItsArgument) {
  Result r = runTool({"-o"});
  EXPECT_EQ(r.status, USAGE);
  EXPECT_NE(r.err.find("needs an argument"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// With the programs people use around it: tar -I, archives made by the zip command, terminals.

// Runs a shell command; its exit status, or -1.
int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const char* name) {
  return shell(std::string("command -v ") + name + " > /dev/null 2>&1") == 0;
}

std::string shellQuoted(const std::string& s) {
  return "'" + s + "'";
}

// A real tarball (tar -z, compressed by gzip), listed and extracted by tar through the tool,
// which tar runs as `vavavo -d`.
TEST_F(CommandLine, TarExtractsThroughTheTool) {
  if (!haveProgram("tar") || !haveProgram("gzip")) GTEST_SKIP() << "tar or gzip missing";
  const Bytes one = textSample(300000, 51);
  const Bytes two = randomSample(70000, 52);
  ASSERT_EQ(mkdir(path("src").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("src/sub").c_str(), 0700), 0);
  file("src/one.txt", one);
  file("src/sub/two.bin", two);
  ASSERT_EQ(
      shell("tar -czf " + shellQuoted(path("t.tar.gz")) + " -C " + shellQuoted(dir_) + " src"), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);

  // tar splits the program's words itself; a cross build's tool runs under its emulator.
  const std::string program =
      *toolEmulator == '\0' ? toolPath : std::string(toolEmulator) + " " + toolPath;
  std::string listed = path("listed");
  ASSERT_EQ(shell("tar -I " + shellQuoted(program) + " -tf " + shellQuoted(path("t.tar.gz")) +
                  " > " + shellQuoted(listed) + " 2>&1"),
            0)
      << readAll(listed);
  EXPECT_NE(readAll(listed).find("src/sub/two.bin"), std::string::npos) << readAll(listed);

  std::string messages = path("messages");
  ASSERT_EQ(shell("tar -I " + shellQuoted(program) + " -xf " + shellQuoted(path("t.tar.gz")) +
                  " -C " + shellQuoted(path("out")) + " 2> " + shellQuoted(messages)),
            0)
      << readAll(messages);
  EXPECT_EQ(readAll(messages), "");
  EXPECT_TRUE(readAll(path("out/src/one.txt")) == str(one));
  EXPECT_TRUE(readAll(path("out/src/sub/two.bin")) == str(two));

  // The same tarball through a pipe, in the way scripts written for gzip call it.
  Launch l;
  l.args = {"-dc"};
  l.stdinFile = path("t.tar.gz");
  Result r = runTool(l);
  EXPECT_EQ(r.status, OK) << r.err;
  EXPECT_NE(r.out.find("src/one.txt"), std::string::npos);
}

// Archives as the zip command makes them: a directory entry first, deflated and stored
// entries, and the same written to a pipe (descriptors, zip64 sizes).
TEST_F(CommandLine, ArchivesMadeByTheZipCommand) {
  if (!haveProgram("zip")) GTEST_SKIP() << "the zip command is missing (.ci/run installs it)";
  const Bytes one = textSample(300000, 61);
  const Bytes two = bytesOf("two\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("e").c_str(), 0700), 0);
  file("d/one.txt", one);
  file("e/two.txt", two);
  const std::string cd = "cd " + shellQuoted(dir_) + " && ";
  ASSERT_EQ(shell(cd + "zip -qr r.zip d e"), 0);            // d/, d/one.txt, e/, e/two.txt
  ASSERT_EQ(shell(cd + "zip -qr0 s.zip d e"), 0);           // the same, stored
  ASSERT_EQ(shell(cd + "zip -qr - d e | cat > p.zip"), 0);  // written to a pipe
  for (const char* archive : {"r.zip", "s.zip", "p.zip"}) {
    SCOPED_TRACE(archive);
    Result r = runTool({path(archive)});
    EXPECT_EQ(r.status, FURTHER_ENTRIES) << r.err;
    EXPECT_TRUE(r.out == str(one));

    r = runTool({"-a", path(archive)});
    EXPECT_EQ(r.status, OK) << r.err;
    EXPECT_TRUE(r.out == str(one) + str(two));

    Launch piped;
    piped.args = {"--entry=e/two.txt"};
    piped.stdinPipe = readAllBytes(path(archive));
    r = runTool(piped);
    EXPECT_EQ(r.status, OK) << r.err;
    EXPECT_EQ(r.out, str(two));

    r = runTool({"-l", path(archive)});
    EXPECT_EQ(r.status, OK) << r.err;
    ListOutput l = parseListing(r.out, true);
    ASSERT_EQ(l.rows.size(), 4u) << r.out;
    EXPECT_EQ(l.rows[0].name, "d/");
    EXPECT_EQ(l.rows[1].name, "d/one.txt");
    EXPECT_EQ(l.rows[1].uncompressed, one.size());
    EXPECT_EQ(l.rows[1].crc, hex32(crc32Of(one)));
    EXPECT_EQ(l.rows[1].method, std::string(archive) == "s.zip" ? "stored" : "deflate");
    EXPECT_EQ(l.rows[3].name, "e/two.txt");
    EXPECT_EQ(l.rows[3].crc, hex32(crc32Of(two)));
    EXPECT_EQ(l.totals.at(0).uncompressed, one.size() + two.size());
  }
}

// Compressed data is not read from a terminal unless -f is given.
TEST_F(CommandLine, TerminalInputIsRefusedUnlessForced) {
  if (std::string why = pseudoTerminalMissing(); !why.empty()) {
    GTEST_SKIP() << "no pseudo-terminal available: " << why;
  }
  Launch l;
  l.stdinTerminal = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-d"}, std::vector<std::string>{"-t"},
        std::vector<std::string>{"-l"}}) {
    l.args = args;
    Result r = runTool(l);
    EXPECT_EQ(r.status, INPUT_FAILED);
    EXPECT_EQ(r.err,
              "vavavo: (stdin): compressed data is not read from a terminal; use -f to force "
              "decompression\n");
  }
  // Forced, the terminal is read: here it gives an end of file at once.
  l.args = {"-f"};
  Result r = runTool(l);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.err, "vavavo: (stdin): the file is empty: not a gzip file or zip archive\n");
}

// ---------------------------------------------------------------------------------------
// Progress bar: drawn only when standard error is a terminal and -q is not given.

TEST_F(CommandLine, ProgressBarOnlyOnATerminal) {
  if (std::string why = pseudoTerminalMissing(); !why.empty()) {
    GTEST_SKIP() << "no pseudo-terminal available: " << why;
  }
  // The bar is drawn for input files of 1 MiB or more: half of this does not compress.
  Bytes big = concat(textSample(3u << 19, 13), randomSample(3u << 19, 14));
  for (const Bytes& input : {gzipOf(big), zipOf(big)}) {
    std::string in = file("big", input);
    Launch l;
    l.args = {"-o", path("out"), in};
    l.stderrTerminal = true;
    Result r = runTool(l);
    EXPECT_EQ(r.status, OK) << r.err;
    EXPECT_NE(r.err.find('%'), std::string::npos) << "no progress drawn";
    EXPECT_NE(r.err.find("#"), std::string::npos);
    EXPECT_TRUE(readAll(path("out")) == str(big)) << "the bar must not go into the output";
    std::remove(path("out").c_str());

    l.args = {"-q", "-t", in};
    r = runTool(l);
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.err, "") << "-q draws nothing";

    Launch notTerminal;
    notTerminal.args = {"-t", in};
    r = runTool(notTerminal);
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Byte ranges and index files.

TEST_F(CommandLine, ByteRangesWithAndWithoutAnIndex) {
  const Bytes data = textSample(3 << 20, 61);
  const std::string gz = file("big.gz", concat(gzipOf(Bytes(data.begin(), data.begin() + 1000000), 6),
                                                gzipOf(Bytes(data.begin() + 1000000, data.end()), 1)));
  const std::string expected = str(data);
  struct Range {
    uint64_t offset;
    uint64_t length;
  } ranges[] = {{0, 10}, {999990, 20}, {2500000, 70000}, {data.size() - 5, 100}, {data.size() + 3, 10}};
  for (bool indexed : {false, true}) {
    if (indexed) {
      Result w = runTool({"--write-index", gz});
      ASSERT_EQ(w.status, OK) << w.err;
      EXPECT_TRUE(w.out.empty());
      Result l = runTool({"-l", gz});
      EXPECT_NE(l.out.find(gz + ".vvi"), std::string::npos) << l.out;
    } else {
      EXPECT_EQ(runTool({"-l", gz}).out.find(".vvi"), std::string::npos);
    }
    for (const Range& range : ranges) {
      SCOPED_TRACE(std::to_string(range.offset) + (indexed ? " indexed" : ""));
      Result r = runTool({"--offset=" + std::to_string(range.offset),
                          "--length=" + std::to_string(range.length), gz});
      EXPECT_EQ(r.status, OK) << r.err;
      const std::string want = range.offset >= expected.size() ? std::string()
                                                                : expected.substr(range.offset, range.length);
      EXPECT_TRUE(r.out == want);
    }
  }
  // --length alone starts at 0; a range of a zip archive or standard input is refused.
  EXPECT_TRUE(runTool({"--length=7", gz}).out == expected.substr(0, 7));
  EXPECT_EQ(runTool({"--offset=3", file("a.zip", zipOf(data))}).status, INPUT_FAILED);
  Launch l;
  l.args = {"--offset=3", "-"};
  l.stdinFile = gz;
  EXPECT_EQ(runTool(l).status, INPUT_FAILED);
  EXPECT_EQ(runTool({"--offset=x", gz}).status, USAGE);
  EXPECT_EQ(runTool({"--offset=1", "-t", gz}).status, USAGE);
}

// An index of another file beside FILE is refused with a warning; the range is still right.
TEST_F(CommandLine, IndexOfAnotherFileIsNotUsed) {
  const Bytes data = textSample(400000, 62);
  const std::string gz = file("x.gz", gzipOf(data));
  const std::string other = file("y.gz", gzipOf(textSample(400000, 63)));
  ASSERT_EQ(runTool({"--write-index", other}).status, OK);
  ASSERT_EQ(std::rename((other + ".vvi").c_str(), (gz + ".vvi").c_str()), 0);
  Result r = runTool({"--offset=300000", "--length=50", gz});
  EXPECT_EQ(r.status, OK);
  EXPECT_NE(r.err.find("another file"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out == str(data).substr(300000, 50));
}

}  // namespace
