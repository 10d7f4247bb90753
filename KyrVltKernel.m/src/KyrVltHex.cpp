// Hexadecimal text of bytes and identifiers.
#include "KyrVltHex.h"

#include "KyrVltAssert.h"
#include "KyrVltLogHook.h"
#include "KyrVltMemoryManager.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Converts between bytes and hexadecimal digits, with a strict and a lenient way back. Digits are
// written by the char-buffer BytesToHex, which the string and identifier forms call with buffers
// of the right size. Strict reading goes through HexToBytes, which refuses an odd count or a
// foreign character; the binary and identifier forms compare its byte count with the one they
// expect. MapBinary stands apart: it passes over dashes and foreign characters and returns how
// many bytes it could fill.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltHex";

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

// The value of a hexadecimal digit, or -1.
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline void WriteHex(const unsigned char* bytes, int count, char* out, const char* digits)
{
    for (int i = 0; i < count; ++i) {
        // The high half of the byte comes first: 0x4A gives "4", then "A".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

// Texts of up to 255 digits are built without touching the heap.
constexpr size_t kInlineText = 256;

} // namespace

namespace KyrVlt {

int BytesToHex(const unsigned char* bytes, int count, char* out, int outLength, unsigned int flags)
{
    if (count < 0 || out == nullptr || (bytes == nullptr && count > 0)) return -1;
    // Doubled in 64 bits, because the digit count can pass INT_MAX: 1073741824 bytes would need
    // 2147483648 digits, one more than an int holds.
    const int64_t length = 2 * static_cast<int64_t>(count);
    if (!KyrVltFitsIn<int>(length)) {
        KyrVltOnIntegerOverflow(&length, 17);
        return -1;
    }
    if (outLength < length) return -1;
    WriteHex(bytes, count, out, (flags & vlt_hex_lower_case) ? kLower : kUpper);
    // The NUL is written only where there is room and is never counted: 2 bytes return 4 both for
    // a buffer of 4, left unterminated, and for one of 5.
    if (outLength > length) out[length] = '\0';
    return static_cast<int>(length);
}

KyrUnicodeString BytesToHex(const void* bytes, size_t count, unsigned int)
{
    // The text and its NUL must fit an int.
    if (count > (static_cast<size_t>(INT_MAX) - 1) / 2) {
        KyrVltOnIntegerOverflow(&count, 16);
        return KyrUnicodeString();
    }
    const int hexLen = static_cast<int>(2 * count);
    const size_t size = static_cast<size_t>(hexLen) + 1;
    char inlineText[kInlineText];
    char* text = inlineText;
    // 127 bytes need 255 characters and stay on the stack; 128 need 257 and go to the heap.
    if (size > kInlineText) {
        text = static_cast<char*>(KyrVltCheckMalloc(std::malloc(size), size));
        if (text == nullptr) return KyrUnicodeString();
    }
    const int rc =
        BytesToHex(static_cast<const unsigned char*>(bytes), static_cast<int>(count), text, hexLen + 1, 0);
    KyrUnicodeString result;
    if (VLTASSERT_T(rc == hexLen, "rc == hexLen") && rc > 0) result = KyrUnicodeString(text, rc);
    if (text != inlineText) std::free(text);
    return result;
}

KyrUnicodeString BinaryToHex(const KyrBinary& data, unsigned int flags)
{
    return BytesToHex(data.getArray(), static_cast<size_t>(data.getLength()), flags);
}

int HexToBytes(const char* hex, int hexLength, unsigned char* out, int outLength, unsigned int)
{
    if (hexLength < 1) return 0;
    if (hexLength % 2 != 0) return -1;
    const int count = hexLength / 2;
    if (outLength < count || hex == nullptr || out == nullptr) return -1;
    // A bad digit ends the decoding with the earlier bytes already stored: "4AZZ" writes 0x4A and
    // returns -1. The content of out counts only when the result is not negative.
    for (int i = 0; i < count; ++i) {
        const int high = HexValue(hex[2 * i]);
        if (high < 0) return -1;
        const int low = HexValue(hex[2 * i + 1]);
        if (low < 0) return -1;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return count;
}

HRESULT HexToBinary(const char* hex, KyrBinary& data, unsigned int flags)
{
    const size_t length = hex != nullptr ? std::strlen(hex) : 0;
    // Longer than any byte array; an odd count fails all the same.
    if (length > static_cast<size_t>(INT_MAX) - 1) {
        data = KyrBinary();
        return E_FAIL;
    }
    // Rounded up so that an odd length cannot match: 3 digits give a count of 2, HexToBytes
    // returns -1, and the data is emptied. A null or empty text gives 0 bytes and S_OK.
    const int count = static_cast<int>((length + 1) / 2);
    if (data.Resize(count) < 0) return KyrVltMemoryManager::OutOfMemory();
    if (length > 0 && HexToBytes(hex, static_cast<int>(length), data.getArray(), count, flags) != count) {
        data = KyrBinary();
        return E_FAIL;
    }
    return S_OK;
}

int HexToUuid(const char* hex, int hexLength, KyrUuid& uuid, unsigned int flags)
{
    unsigned char bytes[16];
    // Digits past the 32nd are ignored here. A shorter even text returns its own byte count, such
    // as 8 for 16 digits, and leaves uuid untouched, so callers must test for 16.
    const int rc = HexToBytes(hex, hexLength < 32 ? hexLength : 32, bytes, 16, flags);
    if (rc == 16) uuid.set(bytes);
    return rc;
}

HRESULT HexToUuid(const KyrUnicodeString& hex, KyrUuid& uuid, unsigned int flags)
{
    // Too long a text is refused here, since the overload called below would cut it at 32 and
    // succeed.
    if (hex.GetLengthInChar() > 32) return E_INVALIDARG;
    return HexToUuid(hex.ConvertToChar(), hex.GetLengthInByte(), uuid, flags) == 16 ? S_OK : E_INVALIDARG;
}

KyrUnicodeString UuidToHex(const KyrUuid& uuid, unsigned int flags)
{
    // Room for 32 digits and the NUL.
    char text[33];
    UuidToHex(uuid, text, sizeof(text), flags);
    return KyrUnicodeString(text, 32);
}

int UuidToHex(const KyrUuid& uuid, char* out, int outLength, unsigned int flags)
{
    if (out == nullptr || outLength < 32) return -1;
    unsigned char bytes[16];
    uuid.get(bytes);
    return BytesToHex(bytes, 16, out, outLength, flags);
}

int MapBinary(unsigned char* target, int targetLength, const char* hex, int hexLength)
{
    if (!VLTASSERT_T(hex, "iHexString")) return 0;
    // With no target, the first complete byte fails the bounds check below and the result is 0.
    if (target == nullptr) targetLength = 0;
    int written = 0;
    // The high digit waiting for its partner, or -1. It survives skipped characters: "1-2G3" pairs
    // 1 with 2 into 0x12, skips G, and drops the final 3 for want of a partner, returning 1.
    int pending = -1;
    bool logged = false;
    for (int k = 0; k < hexLength && hex[k] != '\0'; ++k) {
        const char c = hex[k];
        if (c == '-') continue;
        const int v = HexValue(c);
        if (v < 0) {
            // The message quotes the whole text: once per text is enough.
            if (!logged) {
                logged = true;
                static const char kMessage[] = "String contain an invalid hex char ";
                std::string text;
                try {
                    size_t n = 0;
                    while (n < static_cast<size_t>(hexLength) && hex[n] != '\0')
                        ++n;
                    text.reserve(sizeof(kMessage) + n);
                    text.append(kMessage).append(hex, n);
                } catch (const std::bad_alloc&) {
                    // An empty text makes the log call fall back to the fixed message, so running
                    // out of memory here does not stop the conversion.
                    text.clear();
                }
                KyrVltLog('w', "OMP-CVT", text.empty() ? kMessage : text.c_str());
            }
            continue;
        }
        if (pending < 0) {
            pending = v;
            continue;
        }
        if (!VLTASSERT_T(written < targetLength, "i < target_len")) return written;
        target[written++] = static_cast<unsigned char>(pending << 4 | v);
        pending = -1;
    }
    return written;
}

} // namespace KyrVlt

int KyrVltUuidIsNull(const KyrUuid& uuid)
{
    unsigned char bytes[16];
    uuid.get(bytes);
    for (unsigned char b : bytes)
        if (b != 0) return 0;
    return 1;
}

KyrUnicodeString KyrVltUuidToString(const KyrUuid& uuid)
{
    return KyrUnicodeString(uuid.UUID_to_chaine(0).CastToCharPtr());
}
