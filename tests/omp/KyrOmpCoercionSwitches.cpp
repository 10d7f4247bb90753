// Text and double coercion with the consistent conversions chosen by the
// environment (see the sidecar KyrOmpCoercionSwitches.cmake, which runs this
// in a process of its own with the switch set).
#include "KyrOmpOperators.h"
#include "KyrOmpTestValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace kyrtest;

// Under the switch a text must be a number as a whole: a leading space, a trailing letter or an
// empty text fails. A failed coercion still fills out with a value of the target kind, double 0.
// or an empty string.
TEST(OmpCoercionSwitches, ConsistentConversionsFailOnWhatTheyCannotRead)
{
    // Only the presence of the variable is tested, so setting it to an empty or zero text counts
    // as on too.
    if (std::getenv("KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion") == nullptr)
        GTEST_SKIP() << "needs its own process";
    struct
    {
        KyrOmpAny value;
        KyrVltKind to;
        HRESULT hr;
        const char* expected;
    } cases[] = {
        {Str("2.5"), vlt_double, S_OK, "double:2.5"},
        {Str("abc"), vlt_double, E_FAIL, "double:0."},
        {Str(" 2.5"), vlt_double, E_FAIL, "double:0."},
        {Str("2.5x"), vlt_double, E_FAIL, "double:0."},
        {Str(""), vlt_double, E_FAIL, "double:0."},
        {0.1, vlt_string, S_OK, "string:\"0.10000000000000001\""},
        {3.0, vlt_string, S_OK, "string:\"3.0\""},
        {std::numeric_limits<double>::infinity(), vlt_string, E_FAIL, "string:\"\""},
        {std::nan(""), vlt_string, E_FAIL, "string:\"\""},
    };
    for (const auto& c : cases) {
        KyrOmpAny out;
        EXPECT_EQ(c.value.Coerce(c.to, out), c.hr) << Show(c.value);
        EXPECT_EQ(Show(out), c.expected) << Show(c.value);
    }
}

// Without the switch "abc" reads as 0. with S_OK, so the code does not reveal a bad text. 0.1 is
// written in short form here, against 17 significant digits in the other mode.
TEST(OmpCoercionSwitches, LegacyConversionsAlwaysReadAText)
{
    if (std::getenv("KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion") != nullptr)
        GTEST_SKIP() << "runs without the switch";
    KyrOmpAny out;
    EXPECT_EQ(Str("abc").Coerce(vlt_double, out), S_OK);
    EXPECT_EQ(Show(out), "double:0.");
    EXPECT_EQ(KyrOmpAny(0.1).Coerce(vlt_string, out), S_OK);
    EXPECT_EQ(Show(out), "string:\"0.1\"");
    // Writing a NaN fails in both modes.
    EXPECT_EQ(KyrOmpAny(std::nan("")).Coerce(vlt_string, out), E_FAIL);
}
