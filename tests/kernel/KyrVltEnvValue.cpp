// Readers of single environment settings.
#include "KyrVltEnvValue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr char kName[] = "KYRTEST_ENV_VALUE";

// A null value removes the variable, so the tables can tell an unset variable from an empty one.
void Set(const char* value)
{
    if (value)
        setenv(kName, value, 1);
    else
        unsetenv(kName);
}

} // namespace

TEST(KyrVltGetIntEnvValue, ReadsTheLeadingNumber)
{
    struct Case
    {
        const char* value; // null: unset
        int expected;
    };
    // Leading white space and one sign are accepted, then decimal digits up to the first other
    // byte: "0x10" stops at the x and gives 0, while "- 5" has no digit right after its sign and
    // gives the default.
    const Case cases[] = {
        {nullptr, -5},
        {"12", 12},
        {"  12", 12},
        {"\t\n\v\f\r7", 7},
        {"-7x", -7},
        {"+3", 3},
        {"12ab", 12},
        {"0x10", 0},
        {"007", 7},
        {"abc", -5},
        {"", -5},
        {" ", -5},
        {"- 5", -5},
        {"+", -5},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", -5}, // beyond int: the default
        {"-2147483649", -5},
        {"99999999999999999999999", -5},
    };
    for (const Case& c : cases) {
        Set(c.value);
        EXPECT_EQ(KyrVltGetIntEnvValue(kName, -5), c.expected) << (c.value ? c.value : "(unset)");
    }
    Set(nullptr);
    // Neither a null nor an empty name can be looked up, so the default 9 comes back.
    EXPECT_EQ(KyrVltGetIntEnvValue(nullptr, 9), 9);
    EXPECT_EQ(KyrVltGetIntEnvValue("", 9), 9);
}

TEST(KyrVltGetBoolEnvValue, TrueOnlyForItsThreeSpellings)
{
    struct Case
    {
        const char* value;
        unsigned char expected;
    };
    const Case cases[] = {
        {"1", 1}, {"true", 1}, {"TRUE", 1}, {"True", 0}, {"yes", 0},   {"0", 0},
        {"", 0},  {" 1", 0},   {"1 ", 0},   {"2", 0},    {"truex", 0},
    };
    // Each text is read with both defaults: a variable that is set decides alone, so even an empty
    // one gives 0 when the default is 1.
    for (const Case& c : cases) {
        Set(c.value);
        EXPECT_EQ(KyrVltGetBoolEnvValue(kName, 1), c.expected) << c.value;
        EXPECT_EQ(KyrVltGetBoolEnvValue(kName, 0), c.expected) << c.value;
    }
    Set(nullptr);
    EXPECT_EQ(KyrVltGetBoolEnvValue(kName, 1), 1);
    EXPECT_EQ(KyrVltGetBoolEnvValue(kName, 0), 0);
    EXPECT_EQ(KyrVltGetBoolEnvValue(nullptr, 1), 1);
}

TEST(KyrVltOnceIntEnvValue, ReadsOnceAndKeepsTheValue)
{
    // Constant initialisation runs no code, so making the object cannot read the variable before
    // the setenv below.
    static constinit KyrVltOnceIntEnvValue setting{"KYRTEST_ONCE_VALUE", 3};
    setenv("KYRTEST_ONCE_VALUE", "41", 1);
    std::vector<std::thread> threads;
    // Each thread writes an element of its own, so the vector needs no lock.
    std::vector<int> seen(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &seen] { seen[i] = setting.Get(); });
    for (std::thread& t : threads)
        t.join();
    for (int v : seen)
        EXPECT_EQ(v, 41);
    setenv("KYRTEST_ONCE_VALUE", "7", 1);
    EXPECT_EQ(setting.Get(), 41);
    unsetenv("KYRTEST_ONCE_VALUE");
    EXPECT_EQ(setting.Get(), 41);
    EXPECT_STREQ(setting.Name(), "KYRTEST_ONCE_VALUE");

    static constinit KyrVltOnceIntEnvValue unset{"KYRTEST_ONCE_UNSET", 3};
    EXPECT_EQ(unset.Get(), 3);
}
