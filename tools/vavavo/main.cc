// vavavo: the command-line decompressor built on the library.
//
// Each FILE is decoded through the six exported operations (open, reads, close), so the tool
// behaves exactly as any other caller of the library. The library tells a failure only by a
// small result code; the tool links the core and looks at the shared decoding state after a
// failing call (lastError, errorMessages, the recorded header values, whether the input ran
// out) to say what went wrong in words.
//
// Reads ask for at most 65534 bytes: a complete read of 65535 bytes would give the same
// 16-bit word as a failure. While the header is pending, the results 2, 3 and 4 share their
// values with byte counts; the state's header flag tells them apart.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/unzip_state.h"
#include "container/container.h"
#include "crc/crc32.h"
#include "runtime/buffered_file.h"
#include "vavavo.h"

#ifndef VAVAVO_VERSION
#define VAVAVO_VERSION "unknown"
#endif

namespace {

// Exit statuses, also listed in the help text and the README.
constexpr int EXIT_OK = 0;
constexpr int EXIT_INPUT = 1;    // a file could not be decoded or failed verification
constexpr int EXIT_USAGE = 2;    // bad command line
constexpr int EXIT_OUTPUT = 3;   // the output could not be written
constexpr int EXIT_WARNING = 4;  // further PKZIP entries were not extracted

constexpr uint16_t MAX_READ_SIZE = 65534;
constexpr uint16_t DEFAULT_READ_SIZE = 65534;
constexpr uint64_t PROGRESS_MIN_SIZE = 1u << 20;
constexpr const char* STDIN_PATH = "/dev/stdin";

const char* const helpText =
    "Usage: vavavo [OPTION]... [FILE]...\n"
    "Decompress each gzip FILE, or the first entry of each PKZIP archive FILE, to standard\n"
    "output. With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "  -o, --output=OUT   write to OUT instead of standard output (at most one FILE); an\n"
    "                     existing OUT is refused unless -f is given. OUT appears only once\n"
    "                     the whole file has been decoded and verified; on any failure no\n"
    "                     partial file is left behind\n"
    "  -f, --force        let -o replace an existing file\n"
    "  -t, --test         decode and verify each FILE, discard the data, say OK or what is wrong\n"
    "  -l, --list         list each FILE: format, compressed size, uncompressed size that the\n"
    "                     container records (gzip: modulo 4 GiB), space saved\n"
    "      --format=FMT   auto (the default), gzip or zip: which container to accept\n"
    "      --read-size=N  bytes asked of the library per read, 1 to 65534 (default 65534)\n"
    "  -q, --quiet        no progress bar, no OK lines, no warnings; errors are still reported\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Standard input is opened as /dev/stdin. Decoding and -t work on a pipe; -l needs a\n"
    "regular file (redirect with < FILE), since the recorded sizes lie at the end of the file.\n"
    "A gzip file is taken as one member; of a PKZIP archive only the first entry is decoded.\n"
    "A progress bar is drawn on standard error when it is a terminal, the container records\n"
    "1 MiB or more, and the output does not go to the terminal too.\n"
    "\n"
    "Exit status:\n"
    "  0  every FILE was decoded and verified\n"
    "  1  a FILE could not be decoded or failed verification (the other FILEs are still done)\n"
    "  2  usage error\n"
    "  3  the output could not be written (OUT exists, disk full, closed pipe, ...)\n"
    "  4  warning: a PKZIP archive holds further entries; the first was extracted and\n"
    "     verified, the others were not\n"
    "When several apply, 3 outranks 1, and 1 outranks 4.\n";

enum class Mode { Decompress, Test, List };

struct Options {
  Mode mode = Mode::Decompress;
  const char* output = nullptr;
  bool force = false;
  bool quiet = false;
  int16_t format = VAVAVO_FORMAT_DETECT;
  uint16_t readSize = DEFAULT_READ_SIZE;
  std::vector<const char*> files;
};

// What became of one file; the order of severity for the exit status is Output, Input,
// Warning, Ok.
enum class Verdict { Ok, Warning, InputError, OutputError };

int exitStatusOf(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return EXIT_OK;
    case Verdict::Warning:
      return EXIT_WARNING;
    case Verdict::InputError:
      return EXIT_INPUT;
    case Verdict::OutputError:
      return EXIT_OUTPUT;
  }
  return EXIT_INPUT;
}

int severity(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return 0;
    case Verdict::Warning:
      return 1;
    case Verdict::InputError:
      return 2;
    case Verdict::OutputError:
      return 3;
  }
  return 2;
}

// ---------------------------------------------------------------------------------------
// The temporary file behind -o, removed by a signal that ends the program.

char tempPath[4096];
volatile sig_atomic_t haveTemp = 0;

void onFatalSignal(int sig) {
  if (haveTemp != 0) unlink(tempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignalHandlers() {
  // Write failures are reported as errors (EPIPE, EFBIG), not as deaths by signal.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// Messages and progress.

struct Progress {
  bool enabled = false;  // the terminal conditions hold
  bool active = false;   // a bar is being drawn for the current file
  uint64_t total = 0;
  int shown = -1;
  std::string label;

  void start(const char* name, uint64_t recorded) {
    active = enabled && recorded >= PROGRESS_MIN_SIZE;
    total = recorded;
    shown = -1;
    label = name;
  }
  void update(uint64_t done) {
    if (!active) return;
    // The recorded size may be wrong or reduced modulo 4 GiB: never claim 100% early.
    uint64_t percent = done >= total ? 99 : done * 100 / total;
    if (static_cast<int>(percent) == shown) return;
    shown = static_cast<int>(percent);
    constexpr int width = 30;
    int filled = static_cast<int>(percent * width / 100);
    std::string line = "\r" + label + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(width - filled), '.');
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", shown);
    line += tail;
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  void clear() {
    if (!active || shown < 0) return;
    std::string blank(label.size() + 42, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    ssize_t ignored = write(STDERR_FILENO, blank.data(), blank.size());
    (void)ignored;
    shown = -1;
  }
};

Progress progress;

void complain(const char* name, const std::string& message) {
  progress.clear();
  std::fprintf(stderr, "vavavo: %s: %s\n", name, message.c_str());
}

std::string libraryWords(int16_t code) {
  if (code < 0 || code >= ERROR_MESSAGE_COUNT) return "";
  return std::string(" (") + errorMessages[code] + ")";
}

// ---------------------------------------------------------------------------------------
// Output.

struct Sink {
  int fd = -1;  // -1 discards
  const char* name = "standard output";
  int error = 0;  // errno of the failed write
};

bool writeAll(Sink& sink, const uint8_t* data, size_t n) {
  if (sink.fd < 0) return true;
  while (n > 0) {
    ssize_t w = write(sink.fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink.error = errno;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Looking into the state after a call.

// Bytes of the file after the point where decoding stopped: the file's length minus what the
// buffered file has taken from it, plus what it and the bit reader still hold. -1 when that
// cannot be told (a pipe). Used before the close, to tell a trailer that is cut short from a
// trailer that disagrees with the data.
int64_t bytesAfterData() {
  const UnzipState& s = globalState();
  const BufferedFile* f = s.input;
  if (f == nullptr || f->stream == nullptr) return -1;
  struct stat st {};
  if (fstat(fileno(f->stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t taken = ftello(f->stream);
  if (taken < 0) return -1;
  int64_t held = static_cast<int64_t>(f->end - f->next);
  if (s.bitCount >= s.padBits) held += (s.bitCount - s.padBits) / 8;
  return static_cast<int64_t>(st.st_size) - (static_cast<int64_t>(taken) - held);
}

bool inputRanOut() {
  const BufferedFile* f = globalState().input;
  return f != nullptr && f->atEnd;
}

const char* containerWords(int16_t format) {
  switch (format) {
    case VAVAVO_FORMAT_GZIP:
      return "not a gzip file";
    case VAVAVO_FORMAT_PKZIP:
      return "not a PKZIP archive";
    default:
      return "not a gzip or PKZIP file";
  }
}

// The words for a header that the first read rejected with 2, 3 or 4.
std::string headerFailure(int16_t result, int16_t requestedFormat) {
  const UnzipState& s = globalState();
  std::string words;
  if (result == VAVAVO_READ_BAD_MAGIC) {
    words = containerWords(requestedFormat);
  } else if (inputRanOut()) {
    words = "the header is cut short: the file ends inside it";
  } else if (result == VAVAVO_READ_BAD_FLAGS) {
    char text[160];
    if (s.format == FORMAT_PKZIP && (s.headerFlags & 0x0001) != 0) {
      std::snprintf(text, sizeof text, "the entry is encrypted (flags 0x%04X)", s.headerFlags);
    } else if (s.format == FORMAT_PKZIP) {
      std::snprintf(text, sizeof text, "unsupported header flags 0x%04X in the PKZIP entry",
                    s.headerFlags);
    } else {
      std::snprintf(text, sizeof text,
                    "unsupported header flags 0x%02X in the gzip header (header CRC or "
                    "reserved bits)",
                    s.headerFlags);
    }
    words = text;
  } else {
    words = "the PKZIP file name and extra field are too long";
  }
  return words + libraryWords(result);
}

// The words for a read that returned -1.
std::string readFailure() {
  const UnzipState& s = globalState();
  switch (s.lastError) {
    case ERR_BAD_METHOD: {
      char text[96];
      std::snprintf(text, sizeof text,
                    "unsupported compression method %u (only 8, deflate, is decoded)",
                    static_cast<unsigned>(s.method));
      return text + libraryWords(s.lastError);
    }
    case ERR_BAD_DATA:
      if (s.status == StreamStatus::cutShort) {
        return "the compressed data ends early: the file is cut short" + libraryWords(s.lastError);
      }
      return "invalid compressed data" + libraryWords(s.lastError);
    case ERR_NO_MEMORY:
      return "not enough memory" + libraryWords(s.lastError);
    default:
      return "decoding failed" + libraryWords(s.lastError);
  }
}

// Bytes that must follow the deflate data: the gzip trailer or the PKZIP data descriptor
// (without signature, the shorter layout), not counting the record after a PKZIP entry.
int64_t trailerLength(const UnzipState& s) {
  if (s.format == FORMAT_GZIP) return 8;
  return (s.headerFlags & PKZIP_DATA_DESCRIPTOR) != 0 ? 12 : 0;
}

// ---------------------------------------------------------------------------------------
// Decoding one file.

struct Decoded {
  Verdict verdict = Verdict::Ok;
  uint8_t format = 0;
  uint16_t headerFlags = 0;
  uint32_t recordedSize = 0;  // after a clean close: what the trailer or descriptor recorded
  uint64_t delivered = 0;
  int64_t dataEnd = -1;  // file offset where the deflate data ended, -1 unknown
};

// VAVAVOOPEN, saying why when the file cannot be opened.
int16_t openInput(const char* path, const char* name, int16_t format) {
  errno = 0;
  int16_t opened = VAVAVOOPEN(path, format);
  if (opened == VAVAVO_OPEN_NO_FILE) {
    int e = errno;
    complain(name, std::string("cannot open the file") +
                       (e != 0 ? std::string(": ") + std::strerror(e) : std::string()));
  }
  return opened;
}

// Opens, reads to the end into the sink, closes, and says what went wrong, if anything.
// Warnings are left to the caller (they are worded differently for -t).
Decoded decodeFile(const char* path, const char* name, const Options& opt, Sink& sink,
                   std::vector<uint8_t>& buffer) {
  Decoded d;
  int16_t opened = openInput(path, name, opt.format);
  if (opened == VAVAVO_OPEN_NO_FILE) {
    d.verdict = Verdict::InputError;
    return d;
  }
  if (opened != VAVAVO_OPEN_OK) {
    complain(name, "not enough memory" + libraryWords(globalState().lastError));
    VAVAVOCLOSE();
    d.verdict = Verdict::InputError;
    return d;
  }

  UnzipState& s = globalState();
  bool headerSeen = false;
  for (;;) {
    int16_t r = VAVAVOREAD(buffer.data(), opt.readSize);
    if (!headerSeen) {
      if ((s.state & STATE_HEADER_DONE) == 0) {
        complain(name, r == VAVAVO_READ_FAILED ? readFailure() : headerFailure(r, opt.format));
        VAVAVOCLOSE();
        d.verdict = Verdict::InputError;
        return d;
      }
      headerSeen = true;
      d.format = s.format;
      d.headerFlags = s.headerFlags;
      uint64_t recorded = 0;
      if (!progress.enabled) {
        // No bar: nothing to size.
      } else if (s.format == FORMAT_GZIP) {
        recorded = DORAVEVAZEZIDU(path);  // 0 for a pipe: no bar
      } else if ((s.headerFlags & PKZIP_DATA_DESCRIPTOR) == 0) {
        recorded = s.expectedSize;
      }
      progress.start(name, recorded);
    }
    if (r == VAVAVO_READ_FAILED) {
      complain(name, readFailure());
      VAVAVOCLOSE();
      d.verdict = Verdict::InputError;
      return d;
    }
    auto n = static_cast<uint16_t>(r);
    if (!writeAll(sink, buffer.data(), n)) {
      complain(name, std::string("cannot write to ") + sink.name + ": " +
                         std::strerror(sink.error) + libraryWords(ERR_WRITE));
      VAVAVOCLOSE();
      d.verdict = Verdict::OutputError;
      return d;
    }
    d.delivered += n;
    progress.update(d.delivered);
    if (n < opt.readSize) break;
  }

  int64_t after = bytesAfterData();
  if (after >= 0) {
    struct stat st {};
    if (fstat(fileno(s.input->stream), &st) == 0) d.dataEnd = st.st_size - after;
  }
  int64_t trailer = trailerLength(s);
  int16_t closed = VAVAVOCLOSE();
  progress.clear();
  d.recordedSize = s.expectedSize;
  bool trailerCut = after >= 0 && after < trailer;
  switch (closed) {
    case VAVAVO_CLOSE_OK:
      return d;
    case VAVAVO_CLOSE_DATA_LEFT:
      if (s.format == FORMAT_PKZIP) {
        d.verdict = Verdict::Warning;
      } else {
        complain(name, "data left over at the end" + libraryWords(s.lastError));
        d.verdict = Verdict::InputError;
      }
      return d;
    case VAVAVO_CLOSE_NOT_PKZIP:
      if (after >= 0 && after < trailer + 4) {
        complain(name,
                 "the archive ends early: nothing follows the first entry, not even the "
                 "central directory" +
                     libraryWords(s.lastError));
      } else {
        complain(name, "the entry is followed by something that is no PKZIP record" +
                           libraryWords(s.lastError));
      }
      d.verdict = Verdict::InputError;
      return d;
    default:
      break;
  }
  char text[200];
  if (trailerCut && (s.lastError == ERR_BAD_CRC || s.lastError == ERR_SIZE_MISMATCH)) {
    std::snprintf(text, sizeof text, "the data ends early: the %s is cut short",
                  s.format == FORMAT_GZIP ? "gzip trailer" : "data descriptor");
    complain(name, text + libraryWords(s.lastError));
  } else if (s.lastError == ERR_BAD_CRC) {
    std::snprintf(text, sizeof text,
                  "CRC mismatch: the data decodes to CRC-32 %08" PRIX32
                  ", the container records %08" PRIX32,
                  crcFinal(s.crc), s.expectedCrc);
    complain(name, text + libraryWords(s.lastError));
  } else if (s.lastError == ERR_SIZE_MISMATCH) {
    std::snprintf(text, sizeof text,
                  "length mismatch: the data decodes to %" PRIu32
                  " bytes, the container records %" PRIu32,
                  s.outTotal, s.expectedSize);
    complain(name, text + libraryWords(s.lastError));
  } else {
    complain(name, readFailure());
  }
  d.verdict = Verdict::InputError;
  return d;
}

const char* furtherEntriesWords() {
  return "the archive holds further entries after the first; they were not extracted";
}

// ---------------------------------------------------------------------------------------
// -o: a temporary file next to OUT, renamed into place on success.

bool createTemp(const char* out) {
  std::string path = out;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".vavavo-XXXXXX";
  if (tmpl.size() >= sizeof tempPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(tempPath, tmpl.c_str(), tmpl.size() + 1);
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  int fd = mkstemp(tempPath);
  int e = errno;
  if (fd >= 0) haveTemp = 1;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    errno = e;
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, static_cast<mode_t>(0666 & ~mask));
  close(fd);
  return true;
}

void dropTemp() {
  if (haveTemp == 0) return;
  unlink(tempPath);
  haveTemp = 0;
}

// Moves the finished temporary file to OUT; without force it never replaces a file that
// appeared meanwhile.
bool placeTemp(const char* out, bool force) {
  int r;
  if (force) {
    r = rename(tempPath, out);
  } else {
    r = renameat2(AT_FDCWD, tempPath, AT_FDCWD, out, RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot rename without replacing: a hard link fails on an
      // existing name just as well.
      r = link(tempPath, out);
      if (r == 0) unlink(tempPath);
    }
  }
  if (r == 0) haveTemp = 0;
  return r == 0;
}

// ---------------------------------------------------------------------------------------
// -l

struct LocalHeader {
  bool ok = false;
  uint32_t compressedSize = 0;
  uint32_t dataStart = 0;
};

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

LocalHeader readLocalHeader(const char* path) {
  LocalHeader h;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return h;
  uint8_t b[30];
  if (std::fread(b, 1, sizeof b, f) == sizeof b && le(b, 4) == PKZIP_LOCAL_HEADER) {
    h.ok = true;
    h.compressedSize = le(b + 18, 4);
    h.dataStart = 30 + le(b + 26, 2) + le(b + 28, 2);
  }
  std::fclose(f);
  return h;
}

void printListing(const char* format, uint64_t compressed, uint64_t uncompressed,
                  const char* name) {
  char ratio[16];
  if (uncompressed == 0) {
    std::snprintf(ratio, sizeof ratio, "-");
  } else {
    double saved =
        100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(uncompressed));
    std::snprintf(ratio, sizeof ratio, "%.1f%%", saved);
  }
  std::printf("%-6s %14" PRIu64 " %14" PRIu64 " %7s  %s\n", format, compressed, uncompressed, ratio,
              name);
}

Verdict listFile(const char* path, const char* name, const Options& opt,
                 std::vector<uint8_t>& buffer) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    complain(name, std::string("cannot open the file: ") + std::strerror(errno));
    return Verdict::InputError;
  }
  if (!S_ISREG(st.st_mode)) {
    complain(name,
             "cannot list: not a regular file (the recorded sizes lie at the end of the "
             "file; redirect a file with < instead of a pipe)");
    return Verdict::InputError;
  }
  int16_t opened = openInput(path, name, opt.format);
  if (opened == VAVAVO_OPEN_NO_FILE) return Verdict::InputError;
  UnzipState& s = globalState();
  // A read of no bytes takes the container header and makes the method test.
  int16_t r = VAVAVO_READ_FAILED;
  if (opened == VAVAVO_OPEN_OK) r = VAVAVOREAD(buffer.data(), 0);
  if ((s.state & STATE_HEADER_DONE) == 0 || r == VAVAVO_READ_FAILED) {
    complain(name, (s.state & STATE_HEADER_DONE) == 0 && r != VAVAVO_READ_FAILED
                       ? headerFailure(r, opt.format)
                       : readFailure());
    VAVAVOCLOSE();
    return Verdict::InputError;
  }
  if (s.format == FORMAT_GZIP) {
    // The size query, made while the stream is open on the same file.
    uint32_t recorded = DORAVEVAZEZIDU(path);
    VAVAVOCLOSE();
    printListing("gzip", static_cast<uint64_t>(st.st_size), recorded, name);
    return Verdict::Ok;
  }
  uint32_t expected = s.expectedSize;
  bool descriptor = (s.headerFlags & PKZIP_DATA_DESCRIPTOR) != 0;
  VAVAVOCLOSE();
  LocalHeader h = readLocalHeader(path);
  if (!h.ok) {
    complain(name, "cannot read the PKZIP local header");
    return Verdict::InputError;
  }
  if (!descriptor) {
    printListing("zip", h.compressedSize, expected, name);
    return Verdict::Ok;
  }
  // The sizes follow the data in a descriptor: decode the entry to find it.
  Sink discard;
  Options quiet = opt;
  Decoded d = decodeFile(path, name, quiet, discard, buffer);
  if (d.verdict == Verdict::InputError || d.verdict == Verdict::OutputError) return d.verdict;
  uint64_t compressed = d.dataEnd >= 0 ? static_cast<uint64_t>(d.dataEnd) - h.dataStart : 0;
  printListing("zip", compressed, d.recordedSize, name);
  return Verdict::Ok;
}

// ---------------------------------------------------------------------------------------
// Command line.

int usageError(const std::string& message) {
  std::fprintf(stderr, "vavavo: %s\nTry 'vavavo --help' for more information.\n", message.c_str());
  return EXIT_USAGE;
}

bool parseReadSize(const char* text, uint16_t& out) {
  if (*text == '\0' || std::strlen(text) > 6) return false;
  uint32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (v < 1 || v > MAX_READ_SIZE) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

enum LongOnly { OPT_FORMAT = 256, OPT_READ_SIZE, OPT_VERSION };

// Returns -1 to go on, else the exit status.
int parseCommandLine(int argc, char** argv, Options& opt) {
  static const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                       {"force", no_argument, nullptr, 'f'},
                                       {"test", no_argument, nullptr, 't'},
                                       {"list", no_argument, nullptr, 'l'},
                                       {"quiet", no_argument, nullptr, 'q'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"format", required_argument, nullptr, OPT_FORMAT},
                                       {"read-size", required_argument, nullptr, OPT_READ_SIZE},
                                       {"version", no_argument, nullptr, OPT_VERSION},
                                       {nullptr, 0, nullptr, 0}};
  bool test = false;
  bool list = false;
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":o:ftlqh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'o':
        opt.output = optarg;
        break;
      case 'f':
        opt.force = true;
        break;
      case 't':
        test = true;
        break;
      case 'l':
        list = true;
        break;
      case 'q':
        opt.quiet = true;
        break;
      case 'h':
        std::fputs(helpText, stdout);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
      case OPT_VERSION:
        std::printf("vavavo %s\n", VAVAVO_VERSION);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
      case OPT_FORMAT:
        if (std::strcmp(optarg, "auto") == 0) {
          opt.format = VAVAVO_FORMAT_DETECT;
        } else if (std::strcmp(optarg, "gzip") == 0) {
          opt.format = VAVAVO_FORMAT_GZIP;
        } else if (std::strcmp(optarg, "zip") == 0) {
          opt.format = VAVAVO_FORMAT_PKZIP;
        } else {
          return usageError(std::string("unknown format '") + optarg + "' (use auto, gzip or zip)");
        }
        break;
      case OPT_READ_SIZE:
        if (!parseReadSize(optarg, opt.readSize)) {
          return usageError(std::string("invalid read size '") + optarg +
                            "' (a number from 1 to 65534)");
        }
        break;
      case ':':
        return usageError(std::string("option '") + argv[optind - 1] + "' needs an argument");
      default:
        if (optopt != 0)
          return usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  for (int i = optind; i < argc; ++i) opt.files.push_back(argv[i]);
  if (opt.files.empty()) opt.files.push_back("-");
  if (test && list) return usageError("-t and -l exclude each other");
  opt.mode = test ? Mode::Test : list ? Mode::List : Mode::Decompress;
  if (opt.output != nullptr) {
    if (opt.mode != Mode::Decompress) return usageError("-o cannot be used with -t or -l");
    if (opt.files.size() > 1) return usageError("-o takes one FILE at most");
    if (std::strcmp(opt.output, "-") == 0) opt.output = nullptr;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int early = parseCommandLine(argc, argv, opt);
  if (early >= 0) return early;
  installSignalHandlers();

  Sink sink;
  if (opt.mode == Mode::Decompress) {
    sink.fd = STDOUT_FILENO;
    if (opt.output != nullptr) {
      struct stat st {};
      if (!opt.force && lstat(opt.output, &st) == 0) {
        std::fprintf(stderr, "vavavo: %s: already exists; use -f to overwrite it\n", opt.output);
        return EXIT_OUTPUT;
      }
      if (!createTemp(opt.output)) {
        std::fprintf(stderr, "vavavo: %s: cannot create the output file: %s\n", opt.output,
                     std::strerror(errno));
        return EXIT_OUTPUT;
      }
      sink.fd = open(tempPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (sink.fd < 0) {
        std::fprintf(stderr, "vavavo: %s: cannot create the output file: %s\n", opt.output,
                     std::strerror(errno));
        dropTemp();
        return EXIT_OUTPUT;
      }
      sink.name = opt.output;
    }
  }
  progress.enabled =
      !opt.quiet && opt.mode != Mode::List && isatty(STDERR_FILENO) != 0 &&
      (opt.mode == Mode::Test || opt.output != nullptr || isatty(STDOUT_FILENO) == 0);

  std::vector<uint8_t> buffer(MAX_READ_SIZE);
  Verdict worst = Verdict::Ok;
  if (opt.mode == Mode::List && !opt.quiet) {
    std::printf("%-6s %14s %14s %7s  %s\n", "format", "compressed", "uncompressed", "saved",
                "name");
  }
  for (const char* file : opt.files) {
    bool isStdin = std::strcmp(file, "-") == 0;
    const char* path = isStdin ? STDIN_PATH : file;
    const char* name = isStdin ? "(stdin)" : file;
    Verdict v;
    if (opt.mode == Mode::List) {
      v = listFile(path, name, opt, buffer);
    } else {
      Sink discard;
      Decoded d = decodeFile(path, name, opt, opt.mode == Mode::Test ? discard : sink, buffer);
      v = d.verdict;
      if (opt.mode == Mode::Test) {
        if (v == Verdict::Ok && !opt.quiet) std::printf("%s: OK\n", name);
        if (v == Verdict::Warning && !opt.quiet) {
          std::printf("%s: OK (first entry; the archive holds further entries, not tested)\n",
                      name);
        }
      } else if (v == Verdict::Warning && !opt.quiet) {
        complain(name, std::string(furtherEntriesWords()) + libraryWords(globalState().lastError));
      }
    }
    if (severity(v) > severity(worst)) worst = v;
    if (v == Verdict::OutputError) break;  // the output is gone; nothing more can be written
  }

  if (opt.output != nullptr) {
    bool closedWell = close(sink.fd) == 0;
    if (worst == Verdict::Ok || worst == Verdict::Warning) {
      if (!closedWell) {
        std::fprintf(stderr, "vavavo: %s: cannot write the output file: %s\n", opt.output,
                     std::strerror(errno));
        worst = Verdict::OutputError;
      } else if (!placeTemp(opt.output, opt.force)) {
        std::fprintf(stderr, "vavavo: %s: cannot create the output file: %s\n", opt.output,
                     std::strerror(errno));
        worst = Verdict::OutputError;
      }
    }
    dropTemp();
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vavavo: cannot write to standard output: %s\n", std::strerror(errno));
    worst = Verdict::OutputError;
  }
  return exitStatusOf(worst);
}
