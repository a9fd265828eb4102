// The options record of the stream interface as the library reads it: whatever record the
// caller gave (NULL, a 1.0 record of format and flags, or a sized record of an older or newer
// header) becomes one full record of this library's size, zero where the caller said nothing.
#pragma once

#include "vavavo_stream.h"

// Fills `out` from `given` (NULL: the defaults). 0, or VAVAVO_E_ARGUMENT for a record this
// library cannot honour: a struct_size below the first sized layout, a non-zero byte past this
// library's record (a field of a newer header), a non-zero reserved field, an unknown flag bit
// or format. out.flags keeps VAVAVO_OPTIONS_SIZED as given.
int optionsNormalise(const vavavo_options* given, vavavo_options& out);
