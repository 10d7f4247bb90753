// Number text: the character classes of bytes, and the two families of
// decimal conversion between doubles and text.
//
// The legacy family (vltftoa, vltatof, vltatoint64, vlt_glob_double) is the
// library's own digit-by-digit conversion with a limited number of significant
// digits; a value written and read back may move in its last digits. The
// consistent family (KyrVltFtoA, KyrVltAtoF) writes 17 significant digits as
// the standard library's classic-locale stream does, and reads that stream's
// number syntax, so that a finite value written and read back is the same
// double. Which family a component uses is chosen by the switches below.
//
// Every function is reentrant and allocates nothing.
#pragma once

#include "KyrPlatformTypes.h"

#include <cstdint>

namespace KyrVlt {

// Class bits of match_table.
enum : unsigned short {
    vlt_match_identifier_start = 0x001, // A-Z a-z _ $
    vlt_match_identifier_part = 0x002,  // the start bytes and 0-9
    vlt_match_white_space = 0x004,      // space, backspace, tab, LF, FF, CR (not VT)
    vlt_match_xml_special = 0x008,      // " & < >
    vlt_match_url_special = 0x010,      // 0x00-0x20 % & + / : ; = ? @ [ \ ] ^ ` { | } ~ 0x80-0xFF
    vlt_match_lower = 0x020,            // a-z
    vlt_match_upper = 0x040,            // A-Z
    vlt_match_digit = 0x080,            // 0-9
    vlt_match_hex_digit = 0x100,        // 0-9 A-F a-f
    vlt_match_control = 0x200,          // 0x00-0x1F
};

// The class mask of each byte value.
extern const unsigned short match_table[256];

// The number-text switches, each read once per process at its first use
// (KyrVltGetIntEnvValue with default 0). True selects the consistent family.
// "KyrVltActivateConsistentVltFtoAForKyrVltTextStream" greater than 0.
bool IsConsistentForTextStream();
// "KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson" not 0.
bool IsConsistentForJson();
// "KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion" not 0; each
// direction of the coercion reads the variable on its own first use.
bool IsConsistentForCoercionToText();
bool IsConsistentForCoercionFromText();
// "KyrOsmActivateConsistentVltFtoAAndVltAtoFForCatalogStreamAndUnstream" not 0.
bool IsConsistentForCatalogStream();

} // namespace KyrVlt

// Legacy text of a finite value into out (at least 32 bytes). The maximum
// fixed exponent is 1 when negative, else at most 15; the digit count is 5
// when negative, else 2 to 15; one digit less than the count is written. A
// value whose first digit has a decimal exponent from 0 to the maximum is
// written in fixed form ("1234.5", "3.", integer digits beyond those written
// as zeros), one in [0.1, 1) as "0.66666666666667", any other in scientific
// form ("5.e-2", "1.23457e+8"); a magnitude below 1e-307 is "0.". With
// zeroAfterPoint, a text ending in "." gets a "0". A value that is not finite
// is a broken precondition (out becomes "").
void vltftoa(double value, char* out, int maxFixedExponent, int digits, int zeroAfterPoint);

// Legacy reading of a decimal number at the start of text (no blanks
// skipped); never fails: what cannot be read counts as 0.0, and exponents out
// of range saturate to +-1.7976931348623157e308 or 0.0. A null text is a
// broken precondition.
double vltatof(const char* text);

// Legacy reading of a number after optional blanks: S_OK when the number is
// the whole text, S_FALSE when other text follows it, E_INVALIDARG (value
// untouched) when the text does not start with a number.
HRESULT vltatof(const char* text, double& value);

// Integer reading: an optional sign and 1 to 20 decimal digits, nothing else.
// On success value is the number and the result the narrowest signed width
// that holds it (8, 16, 32 or 64); otherwise E_FAIL and value 0. A null text is
// a broken precondition.
HRESULT vltatoint64(const char* text, int64_t& value);

// Recognizes a decimal number after optional blanks: sign, digits, optional
// "." and digits (at least one digit in all), optional exponent with at least
// one digit. Returns its start and sets end after it; otherwise returns null
// and sets end to null.
const char* vlt_glob_double(const char* text, const char** end);

// The consistent text of value into out (at least 32 bytes): "%.17g" in the
// classic locale with ".0" added when the text has no "." ("3.0",
// "1.0e+20"). False for a value that is not finite, whose text ("inf",
// "-nan") is written as it is.
bool KyrVltFtoA(double value, char* out);

// The consistent reading: true, with value set, only when the whole text is
// one number of the stream's syntax ([+-] digits [. digits] [e [+-] digits],
// or a mantissa starting with ".") whose value is finite; a value too small
// for a double reads as zero. Otherwise false and value untouched: blanks
// around the number, an empty text, "inf" or "nan", and overflow all fail.
bool KyrVltAtoF(const char* text, double& value);
