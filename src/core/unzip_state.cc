// Texts of the last-error codes, indexed by the code.
#include "core/unzip_state.h"

const char* const errorMessages[ERROR_MESSAGE_COUNT] = {
    "uninitialized zip processing",
    "not enough memory",
    "bad magic header",
    "reserved field or compression method",
    "EOF while processing header",
    "Invalid compressed data",
    "More data to process at close",
    "uncompressed size differs from recorded",
    "bad CRC",
    "write error",
    "generic/internal error",
};
