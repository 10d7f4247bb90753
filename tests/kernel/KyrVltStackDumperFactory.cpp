// Stack factories of other libraries: an installed "safer" walker becomes
// the default, and unknown names fall back to it. Its own executable, since
// the factories are looked up once per process.
#include "KyrVltStackDumper.h"

#include "KyrPlatformTest.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name the dumper passed to the factory, kept so that the test can check which walker was
// asked for.
std::string g_askedName;

class OneFrameCursor final : public KyrVltAbstractStackCursor
{
public:
    KyrVltKeyString GetName() const override { return "one"; }
    int GetDepth() const override { return 1; }
    // With a single frame, first and last are both the current position and succeed without
    // moving; the other directions have nowhere to go.
    HRESULT Move(unsigned int direction) override
    {
        return direction == kFirst || direction == kLast ? S_OK : E_FAIL;
    }
    int GetPosition() const override { return 0; }
    int GetFrame(KyrVltStackFrame& frame) const override
    {
        // Resets the fields not set below, so nothing from an earlier use of the frame remains.
        frame = KyrVltStackFrame();
        frame.m_symbol = "walker";
        frame.m_source = "safer.cpp";
        frame.m_line = 3;
        return 0;
    }
};

// Registered as an untyped pointer, so the compiler cannot check that this signature matches the
// one the dumper calls.
KyrVltAbstractStackCursor* SaferFactory(const char* name)
{
    g_askedName = name;
    return new OneFrameCursor();
}

TEST(KyrVltStackDumperFactory, InstalledFactoryBecomesTheDefault)
{
    // Has to come before any other dumper call, because the lookup happens once per process.
    KyrTestRegisterFunction("KyrVltStackDumper", "KyrVltSaferStackDumperFactory",
                            reinterpret_cast<void*>(&SaferFactory));
    EXPECT_STREQ(KyrVltStackDumper::get_default_stack_factory(nullptr).asChar(), "safer");

    KyrVltStackDumper byDefault = KyrVltStackDumper::GetStack(nullptr);
    EXPECT_STREQ(byDefault.GetCursor()->GetName().asChar(), "one");
    // The caller gave no name, yet the factory receives that of the chosen default.
    EXPECT_EQ(g_askedName, "safer");
    KyrVltStackDumper unknown = KyrVltStackDumper::GetStack("tallowstack");
    EXPECT_STREQ(unknown.GetCursor()->GetName().asChar(), "one")
        << "an absent walker falls back to the default";

    KyrVltTextStream out;
    out.StartMemory();
    // A default-constructed dumper uses the default walker too, here with its one frame.
    KyrVltStackDumper().Dump(out, "{{symbol}}@{{source}}:{{line}}");
    EXPECT_STREQ(out.ToUTF8String().asChar(), "walker@safer.cpp:3");

    // Naming a factory also makes it the default: the next GetStack without a name gives the
    // built-in cursor, while "safer" remains reachable by name.
    EXPECT_STREQ(KyrVltStackDumper::get_default_stack_factory("default").asChar(), "default");
    EXPECT_STREQ(KyrVltStackDumper::GetStack(nullptr).GetCursor()->GetName().asChar(), "basic");
    EXPECT_STREQ(KyrVltStackDumper::GetStack("safer").GetCursor()->GetName().asChar(), "one");
    KyrTestRegisterFunction("KyrVltStackDumper", "KyrVltSaferStackDumperFactory", nullptr);
}

} // namespace
