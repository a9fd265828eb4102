/*
 * A caller of the stream interface (vavavo_stream.h): writes every gzip member, or every zip
 * entry in turn, of FILE to standard output and exits 0 only when everything was read and
 * verified. Standard input is read through a reader when FILE is "-".
 *
 *   stream_entries FILE
 */
#include <stdio.h>
#include <vavavo_stream.h>

static ptrdiff_t readStdin(void *context, void *buffer, size_t size) {
  size_t got = fread(buffer, 1, size, (FILE *)context);
  return got == 0 && ferror((FILE *)context) ? -1 : (ptrdiff_t)got;
}

int main(int argc, char **argv) {
  static char buffer[1 << 16];
  vavavo_stream *s;
  ptrdiff_t n;
  int r;
  int more = 1;
  if (argc != 2) {
    fprintf(stderr, "usage: stream_entries FILE\n");
    return 2;
  }
  r = argv[1][0] == '-' && argv[1][1] == '\0' ? vavavo_open_reader(&s, readStdin, stdin, NULL)
                                              : vavavo_open_file(&s, argv[1], NULL);
  if (r != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], vavavo_error_string(r));
    return 1;
  }
  while (more == 1) {
    const char *name = vavavo_entry_name(s);
    if (name != NULL) fprintf(stderr, "%s\n", name);
    while ((n = vavavo_read(s, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)n, stdout);
    if (n < 0) break;
    more = vavavo_next_entry(s);
  }
  if (n < 0 || more < 0) {
    r = n < 0 ? (int)n : more;
    fprintf(stderr, "%s: %s at byte %lld\n", argv[1], vavavo_error_string(r),
            (long long)vavavo_fault_offset(s));
  }
  r = vavavo_close(s);
  if (r != 0) fprintf(stderr, "%s: %s\n", argv[1], vavavo_error_string(r));
  return r == 0 && fflush(stdout) == 0 ? 0 : 1;
}
