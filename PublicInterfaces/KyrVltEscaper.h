// Decoding of backslash escapes in UTF-8 strings. Escaping is the string's
// own operation (KyrVltUTF8String::escape).
#pragma once

#include "KyrPlatformTypes.h"

class KyrVltUTF8String;

namespace KyrVltEscaper {

// Decodes the escapes of the string in place: \" \/ \\ \b \f \n \r \t; \0
// followed by octal digits and \x followed by up to two hexadecimal digits
// (one byte each); \uXXXX as UTF-8, a surrogate pair as one character; a
// backslash before any other byte is dropped. Returns S_OK, or E_FAIL for a
// bad escape (a backslash at the end or before a NUL, \u without four digits,
// \u0000, a surrogate that is not half of a pair), keeping the text decoded up
// to it.
HRESULT unescape(KyrVltUTF8String& text);
// The same, and E_FAIL when the text used an escape that JSON does not have
// (\0, \x, or a backslash before a byte other than " / \ b f n r t u).
HRESULT unescape_json(KyrVltUTF8String& text);

} // namespace KyrVltEscaper
