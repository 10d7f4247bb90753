// Bytes as base64 text: the standard alphabet ("A"-"Z", "a"-"z", "0"-"9",
// "+", "/") with "=" padding, four characters per group of three bytes, most
// significant bits first.
#pragma once

#include <cstddef>

namespace KyrVlt {

// A new NUL-terminated text of 4 * ceil(count / 3) characters that the caller
// releases with free; null after a reported allocation failure, or for null
// bytes with a non-zero count.
char* BytesToBase64(const unsigned char* bytes, size_t count);
// Writes the text and a NUL into out (room for 4 * ceil(count / 3) + 1
// bytes) and returns the text length. -1, nothing written, when that length
// does not fit an int (reported as an integer overflow), out is null, or
// bytes is null with a non-zero count.
int BytesToBase64Here(const unsigned char* bytes, size_t count, char* out);

} // namespace KyrVlt
