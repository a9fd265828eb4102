// CommandLine: the vavavo tool run as a separate process on real files. Each test checks the
// bytes written, the exit status and, for failures, the words on standard error; -o is
// checked for refusal and for leaving no file behind; -t, -l, standard input, write failures
// and the progress bar are run the same way.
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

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

std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct Launch {
  std::vector<std::string> args;
  std::optional<Bytes> stdinPipe;  // fed through a pipe
  std::string stdinFile;           // else redirected from this file (else /dev/null)
  std::string stdoutFile;          // stdout to this file instead of being captured
  bool stdoutBrokenPipe = false;   // stdout is a pipe that nobody reads
  bool stderrTerminal = false;     // stderr is a pseudo-terminal
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

struct Result {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Starts the tool; returns its pid. Fills the descriptors the caller must serve.
pid_t start(const Launch& l, const std::string& outPath, const std::string& errPath,
            int* stdinWrite, int* ptyMaster) {
  int in[2] = {-1, -1};
  if (l.stdinPipe) {
    if (pipe(in) != 0) return -1;
  }
  int broken[2] = {-1, -1};
  if (l.stdoutBrokenPipe) {
    if (pipe(broken) != 0) return -1;
    close(broken[0]);  // no reader, ever
  }
  int master = -1;
  int slave = -1;
  if (l.stderrTerminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;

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
              : !l.stdinFile.empty() ? open(l.stdinFile.c_str(), O_RDONLY)
                                     : open("/dev/null", O_RDONLY);
    int fd1 = l.stdoutBrokenPipe
                  ? broken[1]
                  : open(l.stdoutFile.empty() ? outPath.c_str() : l.stdoutFile.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fd2 = l.stderrTerminal ? slave : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(126);
    dup2(fd0, 0);
    dup2(fd1, 1);
    dup2(fd2, 2);
    if (l.stdinPipe) close(in[1]);
    if (master >= 0) close(master);
    if (l.fileSizeLimit != RLIM_INFINITY) {
      rlimit r{l.fileSizeLimit, l.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (l.stdinPipe) {
    close(in[0]);
    *stdinWrite = in[1];
  }
  if (l.stdoutBrokenPipe) close(broken[1]);
  if (slave >= 0) close(slave);
  *ptyMaster = master;
  return pid;
}

Result finish(pid_t pid, const std::string& outPath, const std::string& errPath, int ptyMaster) {
  Result r;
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
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (ptyMaster < 0) r.err = readAll(errPath);
  r.out = readAll(outPath);
  return r;
}

Result runTool(const Launch& l) {
  TempFile out;
  TempFile err;
  int stdinWrite = -1;
  int ptyMaster = -1;
  pid_t pid = start(l, out.path(), err.path(), &stdinWrite, &ptyMaster);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start the tool: " << std::strerror(errno);
    return {};
  }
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
  return finish(pid, out.path(), err.path(), ptyMaster);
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
    for (const std::string& name : entries()) std::remove((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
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
  EXPECT_NE(r.err.find("(stdin): not a gzip or PKZIP file"), std::string::npos) << r.err;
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

std::vector<FailureCase> failureCases() {
  const Bytes gz = gzipWrap(deflatedText(), text());
  const Bytes zip = zipWrap(deflatedText(), text());
  ZipOptions encrypted;
  encrypted.flags = 0x0001;
  ZipOptions utf8Name;
  utf8Name.flags = 0x0800;
  ZipOptions stored;
  stored.method = 0;
  ZipOptions longName;
  longName.name = std::string(65000, 'n');
  longName.extra = Bytes(506, 0);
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
  const std::string badMagic = "(bad magic header)";
  const std::string badFlags = "(reserved field or compression method)";
  const std::string headerEof = "(EOF while processing header)";
  const std::string badData = "(Invalid compressed data)";
  return {
      {"MissingFile", std::nullopt, {}, {"cannot open the file", "No such file or directory"}},
      {"PlainText",
       Bytes{'h', 'e', 'l', 'l', 'o', '\n'},
       {},
       {"not a gzip or PKZIP file", badMagic}},
      {"EmptyFile", Bytes{}, {}, {"not a gzip or PKZIP file", badMagic}},
      {"EmptyArchiveRecord",
       Bytes{0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0},
       {},
       {"not a gzip or PKZIP file"}},
      {"PkzipWhenGzipAsked", zip, {"--format=gzip"}, {"not a gzip file", badMagic}},
      {"GzipWhenZipAsked", gz, {"--format=zip"}, {"not a PKZIP archive", badMagic}},
      {"GzipHeaderCrcFlag", gzipWithFlags(0x02), {}, {"unsupported header flags 0x02", badFlags}},
      {"GzipReservedFlag", gzipWithFlags(0x80), {}, {"unsupported header flags 0x80", badFlags}},
      {"EncryptedEntry", zipWith(encrypted), {}, {"the entry is encrypted", badFlags}},
      {"Utf8NameFlag", zipWith(utf8Name), {}, {"unsupported header flags 0x0800", badFlags}},
      {"GzipEndingAtItsFlagByte", firstBytes(gz, 3), {}, {"header is cut short", badFlags}},
      {"GzipHeaderCutShort", firstBytes(gz, 7), {}, {"header is cut short", headerEof}},
      {"GzipNameNeverEnds",
       firstBytes(gzipWrap(deflatedText(), text(), unterminatedName), 14),
       {},
       {"header is cut short", headerEof}},
      {"PkzipHeaderCutShort", firstBytes(zip, 20), {}, {"header is cut short"}},
      {"PkzipNameAndExtraTooLong",
       zipWith(longName),
       {},
       {"name and extra field are too long", headerEof}},
      {"StoredPkzipEntry", zipWith(stored), {}, {"unsupported compression method 0", badFlags}},
      {"GzipMethodSeven",
       gzipWrap(deflatedText(), text(), methodSeven),
       {},
       {"unsupported compression method 7", badFlags}},
      {"ReservedBlockType",
       gzipFromDeflate({0x07, 0x00}),
       {},
       {"invalid compressed data", badData}},
      {"StoredLengthComplementWrong",
       gzipFromDeflate({0x01, 0x05, 0x00, 0x00, 0x00, 'a'}),
       {},
       {"invalid compressed data", badData}},
      {"GzipCrcMismatch",
       withByte(gz, gz.size() - 8, static_cast<uint8_t>(gz[gz.size() - 8] ^ 0x40)),
       {},
       {"CRC mismatch", "(bad CRC)"}},
      {"PkzipCrcMismatch", badPkzipCrc, {}, {"CRC mismatch", "(bad CRC)"}},
      {"GzipLengthMismatch",
       withByte(gz, gz.size() - 4, static_cast<uint8_t>(gz[gz.size() - 4] + 1)),
       {},
       {"length mismatch: the data decodes to 200000 bytes, the container records 200001",
        "(uncompressed size differs from recorded)"}},
      {"DeflateDataEndsEarly", firstBytes(gz, gz.size() / 2), {}, {"ends early", badData}},
      {"GzipTrailerCutShort", cut(gz, 3), {}, {"ends early: the gzip trailer is cut short"}},
      {"GzipTrailerMissing", cut(gz, 8), {}, {"ends early: the gzip trailer is cut short"}},
      {"DescriptorCutShort",
       cut(zipWith(descriptor), 6),
       {},
       {"ends early: the data descriptor is cut short"}},
      {"PkzipEntryFollowedByNoRecord", zipWith(garbageAfter), {}, {"no PKZIP record", badData}},
      {"PkzipArchiveEndingAfterTheEntry", zipWith(nothingAfter), {}, {"the archive ends early"}},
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
  EXPECT_NE(r.err.find(path("bad.gz") + ": the compressed data ends early"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(path("missing") + ": cannot open the file"), std::string::npos) << r.err;
}

// A PKZIP archive whose first entry is followed by another: the first is extracted and
// verified, the tool says the rest were not extracted and exits with 4.
TEST_F(CommandLine, FurtherPkzipEntriesAreNotExtracted) {
  Bytes second = textSample(3000, 8);
  ZipOptions o;
  o.trailer = zipOf(second);  // a second entry, then its central directory record
  std::string archive = file("two.zip", zipWrap(deflatedText(), text(), o));

  Result r = runTool({archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_TRUE(r.out == str(text()));
  EXPECT_NE(r.err.find(archive + ": the archive holds further entries after the first; they "
                                 "were not extracted (More data to process at close)"),
            std::string::npos)
      << r.err;

  r = runTool({"-q", archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_EQ(r.err, "");

  r = runTool({"-t", archive});
  EXPECT_EQ(r.status, FURTHER_ENTRIES);
  EXPECT_NE(r.out.find(archive + ": OK (first entry;"), std::string::npos) << r.out;

  // An error in another file outranks the warning.
  r = runTool({archive, path("missing")});
  EXPECT_EQ(r.status, INPUT_FAILED);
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
  EXPECT_NE(r.err.find("cannot write to " + path("out") + ": File too large (write error)"),
            std::string::npos)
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
  Bytes gz = gzipOf(randomSample(300000, 4));
  Launch l;
  l.args = {"-o", path("out")};
  l.stdinPipe = gz;
  TempFile out;
  TempFile err;
  int stdinWrite = -1;
  int ptyMaster = -1;
  pid_t pid = start(l, out.path(), err.path(), &stdinWrite, &ptyMaster);
  ASSERT_GT(pid, 0);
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
  Result r = finish(pid, out.path(), err.path(), ptyMaster);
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

TEST_F(CommandLine, ClosedPipeIsAnOutputFailureNotASignal) {
  std::string a = file("a.gz", gzipWrap(deflatedText(), text()));
  std::string b = file("b.gz", gzipWrap(deflatedText(), text()));
  Launch l;
  l.args = {a, b};
  l.stdoutBrokenPipe = true;
  Result r = runTool(l);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, OUTPUT_FAILED);
  EXPECT_NE(r.err.find(a + ": cannot write to standard output: Broken pipe (write error)"),
            std::string::npos)
      << r.err;
  // The tool stops at the first file: the second has nowhere to go.
  EXPECT_EQ(r.err.find(b), std::string::npos) << r.err;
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
  EXPECT_NE(r.err.find(bad + ": the compressed data ends early"), std::string::npos) << r.err;

  r = runTool({"-t", "-q", a, bad});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(bad + ":"), std::string::npos) << "errors are said even with -q";
}

// ---------------------------------------------------------------------------------------
// -l

struct Listing {
  std::string format;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  std::string saved;
  std::string name;
};

std::vector<Listing> parseListing(const std::string& out, bool header) {
  std::vector<Listing> rows;
  std::istringstream lines(out);
  std::string line;
  if (header) std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listing row;
    fields >> row.format >> row.compressed >> row.uncompressed >> row.saved >> row.name;
    rows.push_back(row);
  }
  return rows;
}

std::string savedText(uint64_t compressed, uint64_t uncompressed) {
  char text[32];
  std::snprintf(
      text, sizeof text, "%.1f%%",
      100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(uncompressed)));
  return text;
}

TEST_F(CommandLine, ListShowsFormatAndRecordedSizes) {
  const Bytes deflated = deflatedText();
  const Bytes gz = gzipWrap(deflatedText(), text());
  ZipOptions withDescriptor;
  withDescriptor.descriptor = true;
  std::string a = file("a.gz", gz);
  std::string b = file("b.zip", zipWrap(deflated, text()));
  std::string c = file("c.zip", zipWrap(deflated, text(), withDescriptor));
  std::string d = file("d.gz", gzipOf({}));
  Result r = runTool({"-l", a, b, c, d});
  ASSERT_EQ(r.status, OK) << r.err;
  EXPECT_EQ(r.out.rfind("format", 0), 0u) << r.out;
  std::vector<Listing> rows = parseListing(r.out, true);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[0].format, "gzip");
  EXPECT_EQ(rows[0].compressed, gz.size());
  EXPECT_EQ(rows[0].uncompressed, text().size());
  EXPECT_EQ(rows[0].saved, savedText(gz.size(), text().size()));
  EXPECT_EQ(rows[0].name, a);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(rows[i].format, "zip");
    EXPECT_EQ(rows[i].compressed, deflated.size());
    EXPECT_EQ(rows[i].uncompressed, text().size());
    EXPECT_EQ(rows[i].saved, savedText(deflated.size(), text().size()));
  }
  EXPECT_EQ(rows[1].name, b);
  EXPECT_EQ(rows[2].name, c);
  EXPECT_EQ(rows[3].uncompressed, 0u);
  EXPECT_EQ(rows[3].saved, "-");
}

// The gzip size is the one recorded in the trailer, not a count of the data.
TEST_F(CommandLine, ListShowsTheRecordedGzipSizeEvenWhenWrong) {
  Bytes gz = gzipWrap(deflatedText(), text());
  gz.resize(gz.size() - 4);  // the real length goes,
  putLe32(gz, 123456789);    // another one is recorded
  Result r = runTool({"-l", "-q", file("a.gz", gz)});
  ASSERT_EQ(r.status, OK) << r.err;
  std::vector<Listing> rows = parseListing(r.out, false);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].uncompressed, 123456789u);
}

TEST_F(CommandLine, ListNeedsARegularFile) {
  Launch l;
  l.args = {"-l"};
  l.stdinPipe = gzipWrap(deflatedText(), text());
  Result r = runTool(l);
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find("(stdin): cannot list: not a regular file"), std::string::npos) << r.err;

  Launch redirected;
  redirected.args = {"-l", "-q", "-"};
  redirected.stdinFile = file("a.zip", zipWrap(deflatedText(), text()));
  r = runTool(redirected);
  EXPECT_EQ(r.status, OK) << r.err;
  std::vector<Listing> rows = parseListing(r.out, false);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].format, "zip");
  EXPECT_EQ(rows[0].uncompressed, text().size());
  EXPECT_EQ(rows[0].name, "(stdin)");
}

TEST_F(CommandLine, ListSaysWhatIsWrong) {
  Result r = runTool({"-l", file("text", {'a', 'b', 'c', 'd', 'e'}), path("missing"),
                      file("ok.gz", gzipOf({'a'}))});
  EXPECT_EQ(r.status, INPUT_FAILED);
  EXPECT_NE(r.err.find(path("text") + ": not a gzip or PKZIP file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(path("missing") + ": cannot open the file"), std::string::npos) << r.err;
  EXPECT_EQ(parseListing(r.out, true).size(), 1u) << r.out;
}

// ---------------------------------------------------------------------------------------
// Options.

TEST_F(CommandLine, HelpAndVersion) {
  for (const char* option : {"-h", "--help"}) {
    Result r = runTool({option});
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.out.rfind("Usage: vavavo", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    for (const char* line : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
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
        UsageCase{"ReadSizeThatLooksLikeAFailure", {"--read-size=65535"}, "invalid read size"},
        UsageCase{"ReadSizeTooLarge", {"--read-size", "1000000"}, "invalid read size"},
        UsageCase{"ReadSizeNotANumber", {"--read-size=12k"}, "invalid read size"},
        UsageCase{"ReadSizeNegative", {"--read-size=-1"}, "invalid read size"},
        UsageCase{"UnknownFormat", {"--format=rar"}, "unknown format 'rar'"},
        UsageCase{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
        UsageCase{"UnknownLongOption", {"--bogus"}, "unknown option '--bogus'"},
        UsageCase{"TestAndListTogether", {"-t", "-l"}, "exclude each other"},
        UsageCase{"OutputWithTest", {"-t", "-o", "out"}, "-o cannot be used with -t or -l"},
        UsageCase{"OutputWithTwoFiles", {"-o", "out", "-"}, "-o takes one FILE at most"}),
    [](const testing::TestParamInfo<UsageCase>& info) {
      return std::string(info.param.behaviour);
    });

TEST_F(CommandLine, OptionWithoutItsArgument) {
  Result r = runTool({"-o"});
  EXPECT_EQ(r.status, USAGE);
  EXPECT_NE(r.err.find("needs an argument"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// Progress bar: drawn only when standard error is a terminal and -q is not given.

TEST_F(CommandLine, ProgressBarOnlyOnATerminal) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available: " << std::strerror(errno);
  }
  close(master);
  close(slave);
  Bytes big = textSample(3u << 20, 13);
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
