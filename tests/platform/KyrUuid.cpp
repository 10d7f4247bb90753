// The platform's 16-byte identifier.
#include "KyrUuid.h"
#include "KyrTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks the identifier's text form in both directions, with bytes written in their given order,
// and that malformed text is refused without changing the target.
TEST(KyrUuid, TextRoundTrip)
{
    const unsigned char bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                     0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    KyrUuid id;
    id.set(bytes);
    KyrString text = id.UUID_to_chaine(0);
    EXPECT_STREQ(text.CastToCharPtr(), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_STREQ(id.UUID_to_chaine(1).CastToCharPtr(), "01234567-89AB-CDEF-FEDC-BA9876543210");
    KyrUuid parsed(text.CastToCharPtr());
    EXPECT_EQ(parsed, id);
    unsigned char out[16];
    parsed.get(out);
    EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
    // Braces are accepted, hyphens may be left out, and upper-case digits give the same bytes as
    // lower-case ones.
    EXPECT_EQ(KyrUuid("{0123456789ABCDEFFEDCBA9876543210}"), id);
    EXPECT_NE(KyrUuid(), id);
}

TEST(KyrUuid, MalformedTextIsRefused)
{
    // The fourth text has one digit too many, and the fifth has its hyphens in the wrong places.
    const char* bad[] = {"",
                         "0123",
                         "01234567-89ab-cdef-fedc-ba987654321",
                         "01234567-89ab-cdef-fedc-ba98765432100",
                         "0123456789ab-cdef-fedc-ba9876543210-",
                         "g1234567-89ab-cdef-fedc-ba9876543210",
                         "{01234567-89ab-cdef-fedc-ba9876543210",
                         "01234567x89ab-cdef-fedc-ba9876543210"};
    for (const char* text : bad) {
        // Starts from a value that is not the default, so that a refused text can be seen to keep
        // it. The constructor has no result to return and gives the default identifier instead.
        KyrUuid id("11111111-1111-1111-1111-111111111111");
        EXPECT_EQ(id.SetFromText(text), E_INVALIDARG) << text;
        EXPECT_EQ(id, KyrUuid("11111111111111111111111111111111")) << text;
        EXPECT_EQ(KyrUuid(text), KyrUuid()) << text;
    }
    EXPECT_EQ(KyrUuid(nullptr), KyrUuid());
}

} // namespace
