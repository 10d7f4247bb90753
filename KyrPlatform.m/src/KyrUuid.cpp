// The platform's 16-byte identifier and its text form.
#include "KyrUuid.h"

#include <cstring>

namespace {
// Gives 0 to 15 for a hexadecimal digit of either case and -1 for anything else, so SetFromText
// can reject a pair by its sign.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte positions after which the dashed form has a dash.
bool DashAfter(int byte)
{
    // Groups of 4, 2, 2, 2 and 6 bytes: 32 digits plus 4 dashes make the 36 characters of the
    // dashed form.
    return byte == 3 || byte == 5 || byte == 7 || byte == 9;
}
} // namespace

// The bytes start at zero, so null or malformed text leaves an all-zero identifier.
KyrUuid::KyrUuid(const char* text) noexcept : m_bytes{}
{
    if (text) SetFromText(text);
}

void KyrUuid::get(unsigned char bytes[16]) const noexcept
{
    if (bytes) std::memcpy(bytes, m_bytes, 16);
}

void KyrUuid::set(const unsigned char bytes[16]) noexcept
{
    if (bytes) std::memcpy(m_bytes, bytes, 16);
}

HRESULT KyrUuid::SetFromText(const char* text) noexcept
{
    if (!text) return E_INVALIDARG;
    size_t n = std::strlen(text);
    // Braces are optional around either form: 38 characters with them become 36. From here n, not
    // the terminator, marks the end of the text.
    if (n >= 2 && text[0] == '{' && text[n - 1] == '}') {
        ++text;
        n -= 2;
    }
    bool dashed;
    if (n == 36)
        dashed = true;
    else if (n == 32)
        dashed = false;
    else
        return E_INVALIDARG;
    // Decoded aside and copied only once everything has parsed, so a failure keeps the previous
    // value.
    unsigned char bytes[16];
    const char* p = text;
    for (int i = 0; i < 16; ++i) {
        int hi = HexValue(p[0]), lo = HexValue(p[1]);
        if (hi < 0 || lo < 0) return E_INVALIDARG;
        // "7f" gives 7 * 16 + 15 = 127.
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
        p += 2;
        if (dashed && DashAfter(i)) {
            if (*p != '-') return E_INVALIDARG;
            ++p;
        }
    }
    std::memcpy(m_bytes, bytes, 16);
    return S_OK;
}

KyrString KyrUuid::UUID_to_chaine(int option) const
{
    // Option 0 selects lower case, any other value upper case.
    const char* digits = option == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
    char text[37];
    char* p = text;
    for (int i = 0; i < 16; ++i) {
        *p++ = digits[m_bytes[i] >> 4];
        *p++ = digits[m_bytes[i] & 15];
        if (DashAfter(i)) *p++ = '-';
    }
    *p = '\0';
    return KyrString(text, 36);
}

bool operator==(const KyrUuid& a, const KyrUuid& b) noexcept
{
    return std::memcmp(a.m_bytes, b.m_bytes, 16) == 0;
}
