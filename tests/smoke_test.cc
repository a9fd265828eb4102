/*
 * Decodes a gzip file of 200000 text bytes in reads of 1000 and expects the input back and a close
 * that returns 0.
 */
#include <gtest/gtest.h>

#include "api/stream.h"
#include "support/fixtures.h"

TEST(Smoke, GzipRoundTrip) {
  Bytes input = textSample(200000);
  TempFile f(gzipOf(input));
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), 0), 0);
  Bytes out(input.size() + 10);
  size_t got = 0;
  for (;;) {
    int32_t r = readInflated(s, out.data() + got, 1000);
    ASSERT_GE(r, 0);
    got += static_cast<size_t>(r);
    // A read shorter than asked for, zero included, ends the loop.
    if (r < 1000) break;
  }
  out.resize(got);
  EXPECT_EQ(out, input);
  EXPECT_EQ(closeStream(s), 0);
  freeBuffers(s);
}
