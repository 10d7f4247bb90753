// The platform's 16-byte identifier. Its text form is the 16 bytes in order
// as 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, with dashes.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrString.h"

class KyrUuid
{
public:
    // All sixteen bytes zero.
    KyrUuid() noexcept : m_bytes{} {}
    // From text (see SetFromText); a null or malformed text gives all zeros.
    explicit KyrUuid(const char* text) noexcept;
    KyrUuid(const KyrUuid&) noexcept = default;
    KyrUuid& operator=(const KyrUuid&) noexcept = default;

    // The sixteen bytes, in order.
    void get(unsigned char bytes[16]) const noexcept;
    void set(const unsigned char bytes[16]) noexcept;

    // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same without dashes,
    // either of them inside braces; hexadecimal digits of either case.
    // E_INVALIDARG (value unchanged) for anything else.
    HRESULT SetFromText(const char* text) noexcept;

    // The text form: option 0 gives lower-case digits, any other option
    // upper-case digits.
    KyrString UUID_to_chaine(int option = 0) const;

    friend bool operator==(const KyrUuid& a, const KyrUuid& b) noexcept;
    friend bool operator!=(const KyrUuid& a, const KyrUuid& b) noexcept { return !(a == b); }

private:
    unsigned char m_bytes[16];
};

static_assert(sizeof(KyrUuid) == 16, "KyrUuid is 16 bytes");
