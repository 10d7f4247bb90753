// Bytes and identifiers as hexadecimal text.
//
// Writers use upper-case digits unless the flags hold vlt_hex_lower_case
// (only the buffer form of BytesToHex and both UuidToHex forms look at it);
// readers take digits of either case whatever the flags.
#pragma once

#include "KyrBinary.h"
#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"

#include <cstddef>

namespace KyrVlt {

// "0123456789abcdef" instead of "0123456789ABCDEF".
constexpr unsigned int vlt_hex_lower_case = 16;

// Writes 2 * count digits, high nibble first, and a NUL when outLength is
// greater than 2 * count; returns 2 * count. -1 (nothing written) when
// outLength is below 2 * count, count is negative, or a pointer is null.
int BytesToHex(const unsigned char* bytes, int count, char* out, int outLength, unsigned int flags);
// 2 * count upper-case digits (the flags are ignored). A count whose text
// length does not fit an int is reported as an integer overflow and gives the
// empty string.
KyrUnicodeString BytesToHex(const void* bytes, size_t count, unsigned int flags = 0);
// BytesToHex of the array's bytes.
KyrUnicodeString BinaryToHex(const KyrBinary& data, unsigned int flags = 0);

// Reads hexLength digits into hexLength / 2 bytes and returns that count; 0
// when hexLength is below 1. -1 for an odd hexLength, an outLength below
// hexLength / 2, or a character that is not a digit (bytes before it stay
// written).
int HexToBytes(const char* hex, int hexLength, unsigned char* out, int outLength, unsigned int flags = 0);
// Replaces data with the bytes of the NUL-terminated digits: S_OK (an empty
// text gives an empty array); E_FAIL, data emptied, for an odd count or a bad
// digit; the out-of-memory code when the array cannot grow. A null text
// counts as "".
HRESULT HexToBinary(const char* hex, KyrBinary& data, unsigned int flags = 0);

// Reads the first min(hexLength, 32) digits; 16 on success, with uuid set from
// the bytes in order, else what HexToBytes returned (uuid untouched).
int HexToUuid(const char* hex, int hexLength, KyrUuid& uuid, unsigned int flags = 0);
// S_OK when the text is exactly 32 digits; E_INVALIDARG otherwise.
HRESULT HexToUuid(const KyrUnicodeString& hex, KyrUuid& uuid, unsigned int flags = 0);
// The 16 bytes as 32 digits, no separators.
KyrUnicodeString UuidToHex(const KyrUuid& uuid, unsigned int flags = 0);
// Writes the 32 digits and a NUL when outLength is over 32; returns 32, or -1
// (nothing written) when outLength is below 32 or out is null.
int UuidToHex(const KyrUuid& uuid, char* out, int outLength, unsigned int flags = 0);

// Reads at most hexLength characters, stopping at a NUL: "-" is skipped (the
// dashed identifier form), two successive digits make one byte, any other
// character is skipped without breaking a pending pair (logged once per call,
// "OMP-CVT"). Returns the number of bytes written; a last half pair is
// dropped. A null hex, and a byte at or beyond targetLength, are broken
// preconditions.
int MapBinary(unsigned char* target, int targetLength, const char* hex, int hexLength);

} // namespace KyrVlt

// 1 when all 16 bytes are zero, else 0.
int KyrVltUuidIsNull(const KyrUuid& uuid);
// The identifier's own text form (UUID_to_chaine with option 0).
KyrUnicodeString KyrVltUuidToString(const KyrUuid& uuid);
