// vavavo: the command-line decompressor, a client of the stream interface (vavavo_stream.h)
// like any other program.
//
// Each FILE is opened by the tool itself and handed to the library through a reader over
// that descriptor: standard input is simply descriptor 0, a terminal can be refused before
// anything is read, and a failed read keeps its errno for the message. The decoded bytes come
// out of vavavo_read into one large buffer that is written out whole, so the tool adds one
// read and one write per 256 KiB to the decoder's work; the CRC is the library's.
//
// gzip: every member is decoded and verified in turn; data after the last member is ignored
// with a warning of its own status once all good output is written (zero padding silently).
// zip: the archive is walked through its local headers, so a pipe works; by default the first
// file entry is written (directory entries are passed over), --entry picks one by name, -a
// writes every file entry in order. Everything a message or -l says (sizes, CRCs, method,
// name, where a fault lies) comes from the interface's queries.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "vavavo_stream.h"

namespace {

// Exit statuses, also listed in the help text, the man page and the README.
constexpr int EXIT_OK = 0;
constexpr int EXIT_INPUT = 1;     // a file could not be decoded or failed verification
constexpr int EXIT_USAGE = 2;     // bad command line
constexpr int EXIT_OUTPUT = 3;    // the output could not be written
constexpr int EXIT_FURTHER = 4;   // warning: further zip entries were not extracted
constexpr int EXIT_TRAILING = 5;  // warning: data after the last gzip member was ignored

constexpr size_t DEFAULT_READ_SIZE = 256 * 1024;
constexpr size_t MAX_READ_SIZE = 16 * 1024 * 1024;
constexpr int64_t PROGRESS_MIN_SIZE = 1 << 20;

const char* const helpText =
    "Usage: vavavo [OPTION]... [FILE]...\n"
    "Decompress each gzip FILE (every member), or the first file entry of each zip\n"
    "archive FILE, to standard output. With no FILE, or when FILE is -, read\n"
    "standard input.\n"
    "\n"
    "  -d, --decompress   decompress: what the tool always does (for tar -I, gzip\n"
    "                     scripts)\n"
    "  -c, --stdout       write to standard output (the default)\n"
    "  -k, --keep         keep the input files (they are never removed)\n"
    "  -o, --output=OUT   write to OUT instead of standard output (one FILE at most);\n"
    "                     an existing OUT is refused unless -f is given. OUT appears\n"
    "                     only once the whole file was decoded and verified; on any\n"
    "                     failure no partial file is left behind\n"
    "  -f, --force        let -o replace a file; read compressed data from a terminal\n"
    "  -a, --all-entries  zip: write every file entry, in the archive's order\n"
    "      --entry=NAME   zip: write the entry named NAME (exactly as stored); in a\n"
    "                     file it is found through the central directory\n"
    "  -t, --test         decode and verify each FILE, discard the data, say OK or\n"
    "                     what is wrong\n"
    "  -l, --list         list each FILE: method, compressed and uncompressed size,\n"
    "                     ratio (space saved), CRC-32, name; a zip: every entry and a\n"
    "                     total; a gzip file: the size and CRC that its last trailer\n"
    "                     records (size modulo 4 GiB), as gzip -l\n"
    "      --offset=N     gzip, raw deflate: write the decompressed data from byte N\n"
    "                     on (through the index beside FILE when there is one)\n"
    "      --length=N     write at most N bytes (with or without --offset)\n"
    "      --write-index  gzip, raw deflate: write the random-access index of each\n"
    "                     FILE to FILE.vvi (decodes and verifies FILE once); nothing\n"
    "                     else is written. --offset uses FILE.vvi, or bgzip's\n"
    "                     FILE.gzi, when present; -l says when one is there\n"
    "      --format=FMT   auto (the default), gzip, zip or deflate (raw data)\n"
    "      --read-size=N  bytes asked of the library per read, 1 to 16777216\n"
    "                     (default 262144)\n"
    "  -T, --threads=N    decode gzip files on N threads, 1 to 256; 0: one per\n"
    "                     core: BGZF files (gzip members of at most 64 KiB that\n"
    "                     record their size) member by member and, with 6 threads\n"
    "                     or more, a regular file's first member in chunks found\n"
    "                     from scratch; with --offset and an index beside FILE,\n"
    "                     the stretches between its checkpoints. The default is\n"
    "                     1: one core, as gzip uses, for scripts that already run\n"
    "                     one job per core. The output, the messages and the exit\n"
    "                     status are the same for every N; zip and pipes decode on\n"
    "                     one thread\n"
    "  -q, --quiet        no progress bar, no OK lines, no warnings; errors are still\n"
    "                     reported\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Decoding, -t and -l of a zip work on a pipe; -l of a gzip file needs a regular\n"
    "file (redirect with < FILE), since its recorded sizes lie at its end. Compressed\n"
    "data is not read from a terminal unless -f is given. A closed standard output\n"
    "ends the tool quietly, as the signal SIGPIPE does. A progress bar is drawn on\n"
    "standard error when it is a terminal, the input is a regular file of 1 MiB or\n"
    "more, and the output does not go to the terminal too.\n"
    "\n"
    "Exit status:\n"
    "  0  every FILE was decoded and verified\n"
    "  1  a FILE could not be decoded or failed verification (the other FILEs are\n"
    "     still done)\n"
    "  2  usage error\n"
    "  3  the output could not be written (OUT exists, disk full, ...)\n"
    "  4  warning: a zip archive holds further file entries; the first was extracted\n"
    "     and verified, the others were not (use -a or --entry)\n"
    "  5  warning: data after the last gzip member was ignored; every member was\n"
    "     written and verified\n"
    "When several apply, 3 outranks 1, 1 outranks 5, and 5 outranks 4.\n";

enum class Mode { Decompress, Test, List };
enum class Pick { First, Named, All };

struct Options {
  Mode mode = Mode::Decompress;
  Pick pick = Pick::First;
  const char* entry = nullptr;
  const char* output = nullptr;
  bool toStdout = false;
  bool force = false;
  bool quiet = false;
  int format = VAVAVO_FORMAT_AUTO;
  size_t readSize = DEFAULT_READ_SIZE;
  uint32_t threads = 1;
  std::vector<const char*> files;
  // Random access: a byte range of the output (range), or the index written beside.
  bool range = false;
  uint64_t offset = 0;
  uint64_t length = UINT64_MAX;
  bool writeIndex = false;
};

// What became of one file, in rising order of severity for the exit status.
enum class Verdict { Ok, FurtherEntries, TrailingData, InputError, OutputError };

int exitStatusOf(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return EXIT_OK;
    case Verdict::FurtherEntries:
      return EXIT_FURTHER;
    case Verdict::TrailingData:
      return EXIT_TRAILING;
    case Verdict::InputError:
      return EXIT_INPUT;
    case Verdict::OutputError:
      return EXIT_OUTPUT;
  }
  return EXIT_INPUT;
}

Verdict worse(Verdict a, Verdict b) {
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// ---------------------------------------------------------------------------------------
// Signals: the temporary file behind -o goes with any signal that ends the program. SIGPIPE
// is among them: a closed standard output ends the tool as the signal does, without a word.

char tempPath[4096];
volatile sig_atomic_t haveTemp = 0;

void onFatalSignal(int sig) {
  if (haveTemp != 0) unlink(tempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignalHandlers() {
  // A file too large for the limit is an output error with its errno, not a death.
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// Standard output has no reader any more: end as SIGPIPE ends a program, whatever the
// disposition the tool inherited.
[[noreturn]] void endByBrokenPipe() {
  if (haveTemp != 0) unlink(tempPath);
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// ---------------------------------------------------------------------------------------
// Messages and progress.

struct Progress {
  bool enabled = false;  // the terminal conditions hold
  bool active = false;   // a bar is being drawn for the current file
  int64_t total = 0;
  int shown = -1;
  std::string label;

  void start(const std::string& name, int64_t size) {
    active = enabled && size >= PROGRESS_MIN_SIZE;
    total = size;
    shown = -1;
    label = name;
  }
  void update(int64_t done) {
    if (!active || done < 0) return;
    // The last bytes (a trailer, what follows an entry) are never shown as 100%.
    int64_t percent = done >= total ? 99 : done * 100 / total;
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

void complain(const std::string& name, const std::string& message) {
  progress.clear();
  std::fprintf(stderr, "vavavo: %s: %s\n", name.c_str(), message.c_str());
}

// A name from an archive or a gzip header, fit for a terminal: control bytes become '?'.
std::string printable(const char* text, size_t length) {
  std::string s(text, length);
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return s;
}

std::string entryName(const vavavo_entry_info* e) {
  if (e == nullptr || e->name == nullptr) return "";
  return printable(e->name, e->name_length);
}

bool isDirectory(const vavavo_entry_info* e) {
  return e->name_length > 0 && e->name[e->name_length - 1] == '/';
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIX32, v);
  return text;
}

const char* methodName(unsigned method) {
  switch (method) {
    case 0:
      return "stored";
    case 8:
      return "deflate";
    case 9:
      return "deflate64";
    case 12:
      return "bzip2";
    case 14:
      return "lzma";
    case 93:
      return "zstd";
    case 95:
      return "xz";
    default:
      return nullptr;
  }
}

std::string methodWords(unsigned method) {
  const char* known = methodName(method);
  return known != nullptr ? known : "method " + std::to_string(method);
}

// ---------------------------------------------------------------------------------------
// Input: a descriptor of the tool's own, read by the library through a reader.

struct Input {
  int fd = -1;
  std::string name;  // for messages
  bool regular = false;
  int64_t size = -1;  // a regular file's size
  int error = 0;      // errno of the read that failed
  uint8_t head[16] = {};
  size_t headLength = 0;  // the first bytes of the input, for words about a refused header
  bool byName = false;    // the stream reads the file by its name, so that it can seek
};

ptrdiff_t readInput(void* context, void* buffer, size_t size) {
  Input& in = *static_cast<Input*>(context);
  for (;;) {
    ssize_t n = read(in.fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in.error = errno;
      return -1;
    }
    if (in.headLength < sizeof in.head && n > 0) {
      size_t take = std::min(sizeof in.head - in.headLength, static_cast<size_t>(n));
      std::memcpy(in.head + in.headLength, buffer, take);
      in.headLength += take;
    }
    return n;
  }
}

// Opens FILE ("-": standard input) for reading; says why when it cannot.
bool openInput(const char* file, const Options& opt, Input& in) {
  bool isStdin = std::strcmp(file, "-") == 0;
  in.name = isStdin ? "(stdin)" : file;
  in.fd = isStdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    complain(in.name, std::string("cannot open the file: ") + std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    in.regular = true;
    in.size = static_cast<int64_t>(st.st_size);
  }
  if (!opt.force && isatty(in.fd) != 0) {
    complain(in.name, "compressed data is not read from a terminal; use -f to force decompression");
    if (!isStdin) close(in.fd);
    in.fd = -1;
    return false;
  }
  return true;
}

void closeInput(Input& in) {
  if (in.fd > STDIN_FILENO) close(in.fd);
  in.fd = -1;
}

// ---------------------------------------------------------------------------------------
// What an error code means, in words, with what the queries tell about it.

const char* notRecognisedWords(int format) {
  switch (format) {
    case VAVAVO_FORMAT_GZIP:
      return "not a gzip file";
    case VAVAVO_FORMAT_ZIP:
      return "not a zip archive";
    default:
      return "not a gzip file or zip archive";
  }
}

bool looksLikeGzip(const Input& in) {
  return in.headLength >= 2 && in.head[0] == 0x1F && in.head[1] == 0x8B;
}

std::string gzipHeaderWords(unsigned flags) {
  char text[120];
  if ((flags & 0xE0) != 0) {
    std::snprintf(text, sizeof text, "the gzip header sets reserved flag bits (flags 0x%02X)",
                  flags);
  } else if ((flags & 0x02) != 0) {
    std::snprintf(text, sizeof text, "the gzip header's own CRC does not match the header");
  } else {
    std::snprintf(text, sizeof text, "invalid gzip header");
  }
  return text;
}

std::string atByte(int64_t offset) {
  if (offset < 0) return "";
  return " at byte " + std::to_string(offset);
}

// The words for an error code; s may be NULL (a failed open), the words then come from the
// code and the first bytes of the input.
std::string errorWords(int code, const vavavo_stream* s, const Input& in, const Options& opt) {
  const vavavo_entry_info* e = vavavo_entry(s);
  bool gzip = e != nullptr ? e->format == VAVAVO_FORMAT_GZIP : looksLikeGzip(in);
  switch (code) {
    case VAVAVO_E_OPEN:
      return std::string("cannot open the file: ") + std::strerror(errno);
    case VAVAVO_E_READ:
      return std::string("cannot read the file: ") +
             (in.error != 0 ? std::strerror(in.error) : "read error");
    case VAVAVO_E_NO_MEMORY:
      return "not enough memory";
    case VAVAVO_E_NOT_RECOGNISED:
      if (in.headLength == 0)
        return std::string("the file is empty: ") + notRecognisedWords(opt.format);
      return notRecognisedWords(opt.format);
    case VAVAVO_E_HEADER_TRUNCATED:
      return std::string("the ") + (gzip ? "gzip header" : "zip local header") +
             " is cut short: the file ends inside it";
    case VAVAVO_E_BAD_HEADER:
      if (gzip) {
        unsigned flags = e != nullptr ? e->flags : in.headLength >= 4 ? in.head[3] : 0u;
        return gzipHeaderWords(flags);
      }
      return "the zip local header asks for zip64 sizes that its extra field lacks";
    case VAVAVO_E_ENCRYPTED:
      return "the entry is encrypted; encrypted entries are not supported";
    case VAVAVO_E_METHOD: {
      unsigned method = 0;
      if (e != nullptr) {
        method = e->method;
      } else if (gzip && in.headLength >= 3) {
        method = in.head[2];
      } else if (in.headLength >= 10) {
        method = static_cast<unsigned>(in.head[8] | in.head[9] << 8);
      }
      if (gzip) {
        return "unsupported compression method " + std::to_string(method) +
               " in the gzip header; only 8, deflate, is defined";
      }
      return "the entry's compression method " + std::to_string(method) +
             (methodName(method) != nullptr ? std::string(" (") + methodName(method) + ")" : "") +
             " is not supported; stored and deflate entries are";
    }
    case VAVAVO_E_STORED_UNKNOWN_SIZE:
      return "a stored entry whose size is only given after its data (an archive written to a "
             "pipe): its end cannot be found without the central directory";
    case VAVAVO_E_BAD_DATA:
      return "invalid compressed data" + atByte(vavavo_fault_offset(s));
    case VAVAVO_E_TRUNCATED: {
      int64_t end = vavavo_fault_offset(s) >= 0 ? vavavo_fault_offset(s) : in.size;
      return "the file ends early: it is cut short" +
             (end >= 0 ? " after " + std::to_string(end) + " bytes" : std::string());
    }
    case VAVAVO_E_CRC:
      return "CRC mismatch: the data decodes to CRC-32 " + hex32(vavavo_computed_crc(s)) +
             ", the " + (gzip ? "gzip trailer" : "archive") + " records " +
             (e != nullptr ? hex32(e->crc) : std::string("another"));
    case VAVAVO_E_LENGTH: {
      const std::string recorder = gzip ? "gzip trailer" : "archive";
      if (e == nullptr) return "length mismatch";
      // gzip records the length modulo 2^32.
      const uint64_t decoded = gzip ? vavavo_entry_output(s) & 0xFFFFFFFFu : vavavo_entry_output(s);
      if (decoded != e->uncompressed_size || gzip) {
        return "length mismatch: the data decodes to " + std::to_string(decoded) + " bytes, the " +
               recorder + " records " + std::to_string(e->uncompressed_size);
      }
      // Otherwise the compressed data did not end where the archive says: the fault offset is
      // where it really ends.
      const int64_t end = vavavo_fault_offset(s);
      return "length mismatch: the data ends after " +
             std::to_string(end >= e->data_offset ? end - e->data_offset : 0) +
             " compressed bytes, the archive records " + std::to_string(e->compressed_size);
    }
    case VAVAVO_E_DIRECTORY:
      if (e == nullptr) {
        return "the archive's central directory lists other entries than the archive holds" +
               atByte(vavavo_fault_offset(s));
      }
      return "the entry is not the one the archive's central directory lists in its place (a "
             "name, method, CRC-32 or size differs, or the directory does not list it)";
    case VAVAVO_E_TRAILING_DATA:
      if (!gzip) {
        return "the data after the archive's end record" + atByte(vavavo_fault_offset(s)) +
               " is no part of it";
      }
      return "decompression OK; the data after the last gzip member" +
             (vavavo_fault_offset(s) >= 0
                  ? " (from byte " + std::to_string(vavavo_fault_offset(s)) + " on)"
                  : std::string()) +
             " is no gzip member and was ignored";
    case VAVAVO_E_BAD_RECORD:
      return "the entry is followed by something that is no zip record" +
             atByte(vavavo_fault_offset(s));
    case VAVAVO_E_INTERNAL:
      return "internal error in the library; please report it";
    default:
      return vavavo_error_string(code);
  }
}

// The name under which a stream's fault is said: FILE, then the zip entry or the gzip member
// where it lies.
std::string whereWords(const Input& in, const vavavo_stream* s) {
  const vavavo_entry_info* e = vavavo_entry(s);
  if (e == nullptr) return in.name;
  if (e->format == VAVAVO_FORMAT_ZIP && e->name != nullptr) return in.name + ": " + entryName(e);
  if (e->format == VAVAVO_FORMAT_GZIP && e->entry_index > 0) {
    return in.name + ": member " + std::to_string(e->entry_index + 1);
  }
  return in.name;
}

// ---------------------------------------------------------------------------------------
// Output.

struct Sink {
  int fd = -1;  // -1 discards
  bool isStdout = false;
  const char* name = "standard output";
};

// Writes all of data; false (said) when the output failed. A closed standard output ends the
// tool as SIGPIPE would.
bool writeAll(Sink& sink, const uint8_t* data, size_t n) {
  if (sink.fd < 0) return true;
  while (n > 0) {
    ssize_t w = write(sink.fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && sink.isStdout) endByBrokenPipe();
      progress.clear();
      std::fprintf(stderr, "vavavo: cannot write to %s: %s\n", sink.name, std::strerror(errno));
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// errno of the first failed write of text to standard output.
int stdoutError = 0;

// Text on standard output (-t, -l): a closed pipe ends the tool quietly there too; other
// failures are said at the end.
void checkStdout() {
  if (std::fflush(stdout) != 0) {
    if (errno == EPIPE) endByBrokenPipe();
    if (stdoutError == 0) stdoutError = errno;
  }
}

// ---------------------------------------------------------------------------------------
// Decoding.

constexpr int OUTPUT_FAILED = 1;  // drain: the sink failed (said already)

// Reads the current zip entry, or every gzip member, to its verified end into the sink.
// Returns 0, a negative error code of the stream, or OUTPUT_FAILED.
int drain(vavavo_stream* s, Sink& sink, std::vector<uint8_t>& buffer, size_t readSize) {
  for (;;) {
    ptrdiff_t n = vavavo_read(s, buffer.data(), readSize);
    if (n <= 0) return static_cast<int>(n);
    if (!writeAll(sink, buffer.data(), static_cast<size_t>(n))) return OUTPUT_FAILED;
    progress.update(vavavo_input_offset(s));
  }
}

struct Decoding {
  Input& in;
  vavavo_stream* s;
  const Options& opt;
  Sink& sink;
  std::vector<uint8_t>& buffer;
};

// gzip members (or raw deflate): all of them, then what follows.
Verdict decodeMembers(Decoding& d) {
  if (d.opt.pick == Pick::Named) {
    complain(d.in.name, "--entry picks an entry of a zip archive; this is a gzip file");
    return Verdict::InputError;
  }
  int r = drain(d.s, d.sink, d.buffer, d.opt.readSize);
  if (r == 0) return Verdict::Ok;
  if (r == OUTPUT_FAILED) return Verdict::OutputError;
  if (r == VAVAVO_E_TRAILING_DATA) {
    if (!d.opt.quiet && d.opt.mode != Mode::Test) {
      complain(d.in.name, errorWords(r, d.s, d.in, d.opt));
    }
    return Verdict::TrailingData;
  }
  complain(whereWords(d.in, d.s), errorWords(r, d.s, d.in, d.opt));
  return Verdict::InputError;
}

// Moves on to the next entry that is no directory, as vavavo_next_entry (1 at an entry, also
// one whose reads will fail with an error of its own; 0 when none follows; or the error that
// ends the walk); `left` names the last entry moved away from.
int nextFileEntry(vavavo_stream* s, std::string& left) {
  for (;;) {
    left = entryName(vavavo_entry(s));
    int r = vavavo_next_entry(s);
    if (r != 1 || !isDirectory(vavavo_entry(s))) return r;
  }
}

// A fault met while moving from the entry just read to the next: an archive that ends there
// is said as such; a fault of the entry that could not be passed over names it.
Verdict walkFailure(Decoding& d, int code, const std::string& after) {
  if (code == VAVAVO_E_TRUNCATED && vavavo_entry(d.s) == nullptr) {
    complain(d.in.name, "the archive ends early: its central directory is cut short" +
                            atByte(vavavo_fault_offset(d.s)));
  } else if (code == VAVAVO_E_TRUNCATED && !after.empty()) {
    complain(d.in.name, "the archive ends early: nothing complete follows the entry " + after +
                            ", not even the central directory");
  } else if (code == VAVAVO_E_BAD_RECORD || code == VAVAVO_E_HEADER_TRUNCATED ||
             code == VAVAVO_E_BAD_HEADER || code == VAVAVO_E_READ || code == VAVAVO_E_NO_MEMORY) {
    complain(d.in.name, errorWords(code, d.s, d.in, d.opt));
  } else {
    complain(whereWords(d.in, d.s), errorWords(code, d.s, d.in, d.opt));
  }
  return Verdict::InputError;
}

// zip: the first file entry, the named one, or every file entry.
Verdict decodeEntries(Decoding& d) {
  const vavavo_entry_info* e = vavavo_entry(d.s);
  std::string left;
  if (d.opt.pick == Pick::All) {
    Verdict v = Verdict::Ok;
    int r = e != nullptr ? 1 : 0;
    if (r == 1 && isDirectory(e)) r = nextFileEntry(d.s, left);
    while (r == 1) {
      int got = drain(d.s, d.sink, d.buffer, d.opt.readSize);
      if (got == OUTPUT_FAILED) return Verdict::OutputError;
      if (got < 0) {
        complain(whereWords(d.in, d.s), errorWords(got, d.s, d.in, d.opt));
        v = Verdict::InputError;
      }
      r = nextFileEntry(d.s, left);
      // An error that ends the walk comes back from the move; it was said already.
      if (r < 0 && r == got) return v;
    }
    if (r < 0) return walkFailure(d, r, left);
    return v;
  }

  int r = e != nullptr ? 1 : 0;
  if (d.opt.pick == Pick::Named && d.in.byName && e != nullptr) {
    r = vavavo_find_entry(d.s, d.opt.entry);
    // No directory at the end of the file (the stream is unchanged): the walk looks instead.
    if (r == VAVAVO_E_DIRECTORY && vavavo_error(d.s) == 0) r = 1;
  }
  if (d.opt.pick == Pick::Named) {
    while (r == 1 && std::strcmp(vavavo_entry(d.s)->name, d.opt.entry) != 0) {
      left = entryName(vavavo_entry(d.s));
      r = vavavo_next_entry(d.s);
    }
    if (r < 0) return walkFailure(d, r, left);
    if (r == 0) {
      complain(d.in.name, "the archive holds no entry named " +
                              printable(d.opt.entry, std::strlen(d.opt.entry)));
      return Verdict::InputError;
    }
  } else {
    if (r == 1 && isDirectory(e)) r = nextFileEntry(d.s, left);
    if (r < 0) return walkFailure(d, r, left);
    if (r == 0) {
      complain(d.in.name, e == nullptr ? "the archive is empty: it holds no entries"
                                       : "the archive holds no file entries, only directories");
      return Verdict::InputError;
    }
  }
  int got = drain(d.s, d.sink, d.buffer, d.opt.readSize);
  if (got == OUTPUT_FAILED) return Verdict::OutputError;
  if (got < 0) {
    complain(whereWords(d.in, d.s), errorWords(got, d.s, d.in, d.opt));
    return Verdict::InputError;
  }
  if (d.opt.pick == Pick::Named) return Verdict::Ok;
  // What follows the entry: the end of the walk, directories, or further file entries.
  std::string first = entryName(vavavo_entry(d.s));
  r = nextFileEntry(d.s, left);
  if (r < 0) return walkFailure(d, r, left);
  if (r == 1) {
    if (!d.opt.quiet && d.opt.mode != Mode::Test) {
      complain(d.in.name, "the archive holds further file entries; only the first, " + first +
                              ", was extracted (-a extracts all, --entry=NAME one)");
    }
    return Verdict::FurtherEntries;
  }
  return Verdict::Ok;
}

// Opens FILE and a stream over it in the format asked for; nullptr, with the reason said
// and the file closed, when either fails.
vavavo_stream* openStream(const char* file, const Options& opt, Input& in) {
  if (!openInput(file, opt, in)) return nullptr;
  vavavo_options options = VAVAVO_OPTIONS_INIT;
  options.format = opt.format;
  options.threads = opt.threads;
  vavavo_stream* s = nullptr;
  int opened;
  if ((opt.pick == Pick::Named || opt.threads > 1) && in.regular && std::strcmp(file, "-") != 0) {
    // A named zip entry is looked up in the archive's central directory, which needs a
    // source that seeks, and a gzip file that is not BGZF is decoded on threads only from a
    // file or memory (its compressed bytes at hand); pipes keep the walk through the reader.
    ssize_t n = pread(in.fd, in.head, sizeof in.head, 0);
    in.headLength = n > 0 ? static_cast<size_t>(n) : 0;
    in.byName = opt.pick == Pick::Named;
    opened = vavavo_open_file(&s, file, &options);
  } else {
    opened = vavavo_open_reader(&s, readInput, &in, &options);
  }
  if (opened != VAVAVO_OK) {
    complain(in.name, errorWords(opened, nullptr, in, opt));
    closeInput(in);
    return nullptr;
  }
  return s;
}

// Opens FILE, decodes it into the sink, and says what went wrong, if anything. Warnings of
// -t are left to the caller.
Verdict decodeFile(const char* file, const Options& opt, Sink& sink, std::vector<uint8_t>& buffer) {
  Input in;
  vavavo_stream* s = openStream(file, opt, in);
  if (s == nullptr) return Verdict::InputError;
  progress.start(in.name, in.regular ? in.size : 0);
  Decoding d{in, s, opt, sink, buffer};
  const vavavo_entry_info* e = vavavo_entry(s);
  Verdict v = e == nullptr || e->format == VAVAVO_FORMAT_ZIP ? decodeEntries(d) : decodeMembers(d);
  progress.clear();
  vavavo_close(s);  // every outcome was said from the reads and moves
  closeInput(in);
  return v;
}

// ---------------------------------------------------------------------------------------
// Random access: byte ranges through the library's seek, and index files beside FILE.

std::string indexPath(const char* file) {
  return std::string(file) + ".vvi";
}

// The index file beside FILE that a range read would use: FILE.vvi, else FILE.gzi; empty
// when there is none.
std::string indexBeside(const char* file) {
  struct stat st {};
  for (const char* suffix : {".vvi", ".gzi"}) {
    std::string path = std::string(file) + suffix;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

// Opens FILE by name (a range needs a source that can seek); nullptr, said, on failure.
vavavo_stream* openSeekable(const char* file, const Options& opt) {
  if (std::strcmp(file, "-") == 0) {
    complain("(stdin)", "--offset, --length and --write-index need a FILE, not standard input");
    return nullptr;
  }
  vavavo_options options = VAVAVO_OPTIONS_INIT;
  options.format = opt.format;
  // With an index beside FILE, the stretches between its checkpoints decode on threads.
  options.threads = opt.threads;
  vavavo_stream* s = nullptr;
  int r = vavavo_open_file(&s, file, &options);
  if (r != VAVAVO_OK) {
    complain(file, r == VAVAVO_E_OPEN ? std::strerror(errno) : vavavo_error_string(r));
    return nullptr;
  }
  const vavavo_entry_info* e = vavavo_entry(s);
  if (e == nullptr || e->format == VAVAVO_FORMAT_ZIP) {
    complain(file, "byte ranges and index files are for gzip files and raw deflate data");
    vavavo_close(s);
    return nullptr;
  }
  return s;
}

// Writes the output bytes [offset, offset + length) of FILE. A range that reaches the end of
// a member is verified there; one that stops inside a member is not (nothing after it is
// decoded).
Verdict decodeRange(const char* file, const Options& opt, Sink& sink, std::vector<uint8_t>& buffer) {
  vavavo_stream* s = openSeekable(file, opt);
  if (s == nullptr) return Verdict::InputError;
  const std::string index = indexBeside(file);
  if (!index.empty()) {
    int r = vavavo_import_index(s, index.c_str());
    if (r != VAVAVO_OK && !opt.quiet) {
      complain(index, std::string(vavavo_error_string(r)) + "; reading without it");
    }
    if (r != VAVAVO_OK && vavavo_error(s) != 0) {
      complain(file, vavavo_error_string(vavavo_error(s)));
      vavavo_close(s);
      return Verdict::InputError;
    }
  }
  int r = vavavo_seek(s, opt.offset);
  uint64_t left = opt.length;
  while (r == VAVAVO_OK && left > 0) {
    const size_t want = left < opt.readSize ? static_cast<size_t>(left) : opt.readSize;
    ptrdiff_t n = vavavo_read(s, buffer.data(), want);
    if (n <= 0) {
      r = static_cast<int>(n);
      break;
    }
    if (!writeAll(sink, buffer.data(), static_cast<size_t>(n))) {
      vavavo_close(s);
      return Verdict::OutputError;
    }
    left -= static_cast<uint64_t>(n);
  }
  vavavo_close(s);  // a range that ends inside the data is not at the end: not a fault
  if (r == VAVAVO_OK) return Verdict::Ok;
  complain(file, vavavo_error_string(r));
  return Verdict::InputError;
}

// Builds FILE's whole index (decoding and verifying FILE) and writes it to FILE.vvi.
Verdict writeIndexOf(const char* file, const Options& opt) {
  vavavo_stream* s = openSeekable(file, opt);
  if (s == nullptr) return Verdict::InputError;
  int r = vavavo_build_index(s);
  const std::string path = indexPath(file);
  if (r == VAVAVO_OK) r = vavavo_export_index(s, path.c_str());
  vavavo_close(s);
  if (r == VAVAVO_OK) return Verdict::Ok;
  complain(r == VAVAVO_E_WRITE ? path : std::string(file),
           r == VAVAVO_E_WRITE ? std::string("cannot write the index: ") + std::strerror(errno)
                               : std::string(vavavo_error_string(r)));
  return r == VAVAVO_E_WRITE ? Verdict::OutputError : Verdict::InputError;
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
// -l: one row per gzip file or zip entry, in one table.

std::string ratioText(uint64_t compressed, uint64_t uncompressed) {
  if (uncompressed == 0) return "-";
  char text[32];
  std::snprintf(
      text, sizeof text, "%.1f%%",
      100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(uncompressed)));
  return text;
}

void printRow(const std::string& method, uint64_t compressed, uint64_t uncompressed,
              const std::string& crc, const std::string& name) {
  std::printf("%-9s %14" PRIu64 " %14" PRIu64 " %7s  %-8s  %s\n", method.c_str(), compressed,
              uncompressed, ratioText(compressed, uncompressed).c_str(), crc.c_str(), name.c_str());
}

void printListHeading() {
  std::printf("%-9s %14s %14s %7s  %-8s  %s\n", "method", "compressed", "uncompressed", "ratio",
              "crc-32", "name");
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// FILE as gzip -l shows it without a stored name: the suffix taken off.
std::string withoutSuffix(const std::string& name) {
  for (const char* suffix : {".gz", ".z", "-gz", "-z", "_z", ".Z"}) {
    size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      return name.substr(0, name.size() - n);
    }
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tgz") == 0) {
    return name.substr(0, name.size() - 4) + ".tar";
  }
  return name;
}

// gzip: as gzip -l does, the trailer at the end of the file gives CRC and size (of the last
// member, modulo 4 GiB); the name is the header's where it has one.
Verdict listGzip(Input& in, vavavo_stream* s) {
  if (!in.regular) {
    complain(in.name,
             "cannot list a gzip file from a pipe: its recorded sizes lie at its end "
             "(redirect a file with < instead)");
    return Verdict::InputError;
  }
  uint8_t trailer[8];
  if (in.size < 18 || pread(in.fd, trailer, sizeof trailer, static_cast<off_t>(in.size - 8)) !=
                          static_cast<ssize_t>(sizeof trailer)) {
    complain(in.name, "the file ends early: it is too short to hold a gzip trailer");
    return Verdict::InputError;
  }
  const vavavo_entry_info* e = vavavo_entry(s);
  std::string name = e != nullptr && e->name != nullptr ? entryName(e) : withoutSuffix(in.name);
  printRow("deflate", static_cast<uint64_t>(in.size), le32(trailer + 4), hex32(le32(trailer)),
           name);
  return Verdict::Ok;
}

// zip: every entry, walked through the local headers; an entry whose sizes follow its data in
// a descriptor is decoded to reach them.
Verdict listZip(Input& in, vavavo_stream* s, const Options& opt, std::vector<uint8_t>& buffer) {
  std::printf("Archive: %s\n", in.name.c_str());
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  unsigned long count = 0;
  Verdict v = Verdict::Ok;
  Sink discard;
  int r = vavavo_entry(s) != nullptr ? 1 : 0;
  while (r == 1) {
    const vavavo_entry_info* e = vavavo_entry(s);
    if ((e->known & VAVAVO_KNOWN_SIZES) == 0) {
      int got = drain(s, discard, buffer, opt.readSize);
      e = vavavo_entry(s);
      if (got < 0 && (e->known & VAVAVO_KNOWN_SIZES) == 0) {
        complain(whereWords(in, s), errorWords(got, s, in, opt));
        v = Verdict::InputError;
        break;
      }
    }
    std::string method = methodWords(e->method);
    if ((e->flags & 0x41) != 0) method += "*";  // encrypted
    printRow(method, e->compressed_size, e->uncompressed_size,
             (e->known & VAVAVO_KNOWN_CRC) != 0 ? hex32(e->crc) : "-", entryName(e));
    compressed += e->compressed_size;
    uncompressed += e->uncompressed_size;
    ++count;
    r = vavavo_next_entry(s);
  }
  if (r < 0) {
    complain(in.name, errorWords(r, s, in, opt));
    v = Verdict::InputError;
  }
  std::string entries = std::to_string(count) + (count == 1 ? " entry" : " entries");
  std::printf("%-9s %14" PRIu64 " %14" PRIu64 " %7s  %-8s  %s\n", "total", compressed, uncompressed,
              ratioText(compressed, uncompressed).c_str(), "", entries.c_str());
  return v;
}

// Raw deflate data records nothing: it is decoded, and what was counted is shown.
Verdict listDeflate(Input& in, vavavo_stream* s, const Options& opt, std::vector<uint8_t>& buffer) {
  Sink discard;
  int got = drain(s, discard, buffer, opt.readSize);
  if (got < 0) {
    complain(in.name, errorWords(got, s, in, opt));
    return Verdict::InputError;
  }
  printRow("deflate", static_cast<uint64_t>(vavavo_input_offset(s)), vavavo_total_output(s),
           hex32(vavavo_computed_crc(s)), in.name);
  return Verdict::Ok;
}

Verdict listFile(const char* file, const Options& opt, std::vector<uint8_t>& buffer) {
  Input in;
  vavavo_stream* s = openStream(file, opt, in);
  if (s == nullptr) return Verdict::InputError;
  const vavavo_entry_info* e = vavavo_entry(s);
  Verdict v;
  if (e == nullptr || e->format == VAVAVO_FORMAT_ZIP) {
    v = listZip(in, s, opt, buffer);
  } else if (e->format == VAVAVO_FORMAT_GZIP) {
    v = listGzip(in, s);
  } else {
    v = listDeflate(in, s, opt, buffer);
  }
  vavavo_close(s);
  closeInput(in);
  checkStdout();
  return v;
}

// ---------------------------------------------------------------------------------------
// Command line.

int usageError(const std::string& message) {
  std::fprintf(stderr, "vavavo: %s\nTry 'vavavo --help' for more information.\n", message.c_str());
  return EXIT_USAGE;
}

// A decimal number of at most 9 digits (no sign, no spaces) from `low` to `high`.
bool parseNumber(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
  if (*text == '\0' || std::strlen(text) > 9) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool parseReadSize(const char* text, size_t& out) {
  uint64_t v = 0;
  if (!parseNumber(text, 1, MAX_READ_SIZE, v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

// A decimal count of at most 19 digits (below 10^19, which fits 64 bits).
bool parseCount(const char* text, uint64_t& out) {
  if (*text == '\0' || std::strlen(text) > 19) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  out = v;
  return true;
}

enum LongOnly {
  OPT_FORMAT = 256,
  OPT_READ_SIZE,
  OPT_VERSION,
  OPT_ENTRY,
  OPT_OFFSET,
  OPT_LENGTH,
  OPT_WRITE_INDEX
};

// A thread count: 1 to VAVAVO_THREADS_MAX, or 0 for one per core.
bool parseThreads(const char* text, uint32_t& out) {
  uint64_t v = 0;
  if (!parseNumber(text, 0, VAVAVO_THREADS_MAX, v)) return false;
  if (v == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    v = cores == 0 ? 1 : cores > VAVAVO_THREADS_MAX ? VAVAVO_THREADS_MAX : cores;
  }
  out = static_cast<uint32_t>(v);
  return true;
}


// Returns -1 to go on, else the exit status.
int parseCommandLine(int argc, char** argv, Options& opt) {
  static const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                       {"decompress", no_argument, nullptr, 'd'},
                                       {"uncompress", no_argument, nullptr, 'd'},
                                       {"stdout", no_argument, nullptr, 'c'},
                                       {"to-stdout", no_argument, nullptr, 'c'},
                                       {"keep", no_argument, nullptr, 'k'},
                                       {"force", no_argument, nullptr, 'f'},
                                       {"all-entries", no_argument, nullptr, 'a'},
                                       {"entry", required_argument, nullptr, OPT_ENTRY},
                                       {"test", no_argument, nullptr, 't'},
                                       {"list", no_argument, nullptr, 'l'},
                                       {"quiet", no_argument, nullptr, 'q'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"format", required_argument, nullptr, OPT_FORMAT},
                                       {"read-size", required_argument, nullptr, OPT_READ_SIZE},
                                       {"threads", required_argument, nullptr, 'T'},
                                       {"version", no_argument, nullptr, OPT_VERSION},
                                       {"offset", required_argument, nullptr, OPT_OFFSET},
                                       {"length", required_argument, nullptr, OPT_LENGTH},
                                       {"write-index", no_argument, nullptr, OPT_WRITE_INDEX},
                                       {nullptr, 0, nullptr, 0}};
  bool test = false;
  bool list = false;
  bool all = false;
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":o:dckfatlqhT:", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'o':
        opt.output = optarg;
        break;
      case 'd':
      case 'k':
        break;  // the tool only decompresses, and never removes its input
      case 'c':
        opt.toStdout = true;
        break;
      case 'f':
        opt.force = true;
        break;
      case 'a':
        all = true;
        break;
      case OPT_ENTRY:
        opt.entry = optarg;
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
        checkStdout();
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
      case OPT_VERSION:
        std::printf("vavavo %s\n", vavavo_version_string());
        checkStdout();
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
      case OPT_FORMAT:
        if (std::strcmp(optarg, "auto") == 0) {
          opt.format = VAVAVO_FORMAT_AUTO;
        } else if (std::strcmp(optarg, "gzip") == 0) {
          opt.format = VAVAVO_FORMAT_GZIP;
        } else if (std::strcmp(optarg, "zip") == 0) {
          opt.format = VAVAVO_FORMAT_ZIP;
        } else if (std::strcmp(optarg, "deflate") == 0) {
          opt.format = VAVAVO_FORMAT_DEFLATE;
        } else {
          return usageError(std::string("unknown format '") + optarg +
                            "' (use auto, gzip, zip or deflate)");
        }
        break;
      case OPT_READ_SIZE:
        if (!parseReadSize(optarg, opt.readSize)) {
          return usageError(std::string("invalid read size '") + optarg +
                            "' (a number from 1 to 16777216)");
        }
        break;
      case OPT_OFFSET:
      case OPT_LENGTH:
        if (!parseCount(optarg, c == OPT_OFFSET ? opt.offset : opt.length)) {
          return usageError(std::string("invalid ") + (c == OPT_OFFSET ? "offset" : "length") +
                            " '" + optarg + "' (a number of bytes)");
        }
        opt.range = true;
        break;
      case OPT_WRITE_INDEX:
        opt.writeIndex = true;
        break;
      case 'T':
        if (!parseThreads(optarg, opt.threads)) {
          return usageError(std::string("invalid thread count '") + optarg +
                            "' (a number from 0 to 256)");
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
  if (all && opt.entry != nullptr) return usageError("-a and --entry exclude each other");
  if ((opt.range || opt.writeIndex) && (test || list || all || opt.entry != nullptr)) {
    return usageError("--offset, --length and --write-index go with none of -t, -l, -a, --entry");
  }
  if (opt.writeIndex && (opt.range || opt.output != nullptr)) {
    return usageError("--write-index writes no data: no --offset, --length or -o");
  }
  opt.mode = test ? Mode::Test : list ? Mode::List : Mode::Decompress;
  opt.pick = all ? Pick::All : opt.entry != nullptr ? Pick::Named : Pick::First;
  if (opt.output != nullptr) {
    if (opt.mode != Mode::Decompress) return usageError("-o cannot be used with -t or -l");
    if (opt.toStdout) return usageError("-c and -o exclude each other");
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
    sink.isStdout = true;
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
      sink.isStdout = false;
      sink.name = opt.output;
    }
  }
  progress.enabled =
      !opt.quiet && opt.mode != Mode::List && isatty(STDERR_FILENO) != 0 &&
      (opt.mode == Mode::Test || opt.output != nullptr || isatty(STDOUT_FILENO) == 0);

  std::vector<uint8_t> buffer(opt.readSize);
  Verdict worst = Verdict::Ok;
  if (opt.mode == Mode::List && !opt.quiet) printListHeading();
  for (const char* file : opt.files) {
    Verdict v;
    if (opt.mode == Mode::List) {
      v = listFile(file, opt, buffer);
      const std::string index = std::strcmp(file, "-") == 0 ? std::string() : indexBeside(file);
      if (!index.empty() && !opt.quiet) {
        std::printf("%s: random-access index %s\n", file, index.c_str());
        checkStdout();
      }
    } else if (opt.writeIndex) {
      v = writeIndexOf(file, opt);
    } else if (opt.range) {
      v = decodeRange(file, opt, sink, buffer);
    } else {
      Sink discard;
      v = decodeFile(file, opt, opt.mode == Mode::Test ? discard : sink, buffer);
      if (opt.mode == Mode::Test && !opt.quiet) {
        const char* name = std::strcmp(file, "-") == 0 ? "(stdin)" : file;
        if (v == Verdict::Ok) std::printf("%s: OK\n", name);
        if (v == Verdict::FurtherEntries) {
          std::printf("%s: OK (first entry; the archive holds further entries, not tested)\n",
                      name);
        }
        if (v == Verdict::TrailingData) {
          std::printf("%s: OK (data after the last gzip member ignored)\n", name);
        }
        checkStdout();
      }
    }
    worst = worse(worst, v);
    if (v == Verdict::OutputError) break;  // the output is gone; nothing more can be written
  }

  if (opt.output != nullptr) {
    bool closedWell = close(sink.fd) == 0;
    if (worst != Verdict::InputError && worst != Verdict::OutputError) {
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
  checkStdout();
  if (stdoutError != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vavavo: cannot write to standard output: %s\n",
                 std::strerror(stdoutError != 0 ? stdoutError : EIO));
    worst = Verdict::OutputError;
  }
  return exitStatusOf(worst);
}
