// Message catalogs, message building, platform errors and their frame.
#include "KyrMsgCatalog.h"
#include "KyrError.h"
#include "KyrMetaClass.h"
#include "KyrTestSupport.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Catalogs are registered outside the fixture object, so TearDown clears them to keep one test's
// entries from reaching the next. A plain message is stored under its own key. The texts of an
// error are stored under its id or name, a dot and the part, as in "ERR_1.Request".
class Catalogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KyrTestRegisterMsg("TestCat", "Greeting", "Hello /p1, you are /p2");
        KyrTestRegisterMsg("TestCat", "ERR_1.Message", "File /p1 is missing");
        KyrTestRegisterMsg("TestCat", "ERR_1.Request", "Open /p1");
        KyrTestRegisterMsg("TestCat", "NamedOnly.Advice", "Try again");
    }
    void TearDown() override { KyrTestClearMsgCatalogs(); }
};

// "/pN" is replaced by params[N - 1], so "/p2/p1" gives "lateAnn". A number above the count is
// removed: "/p3" with two parameters leaves nothing. "/p" without a number and "/p0" are not
// placeholders and stay in the text.
TEST(KyrMsg, BuildMessageSubstitutes)
{
    KyrUnicodeString params[] = {"Ann", "late"};
    struct Case
    {
        const char* text;
        int count;
        const char* expected;
    } cases[] = {
        {"Hello /p1, you are /p2", 2, "Hello Ann, you are late"},
        {"/p2/p1", 2, "lateAnn"},
        {"only /p1 and /p3", 2, "only Ann and "},
        {"none /p1", 0, "none "},
        {"/p /pa /p0 /", 2, "/p /pa /p0 /"},
        {"ends with /p", 2, "ends with /p"},
        {"", 2, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KyrMsg::BuildMessage(c.text, params, c.count), KyrUnicodeString(c.expected)) << c.text;
    }
    // A null array counts as having no parameters, whatever the count says.
    EXPECT_EQ(KyrMsg::BuildMessage("x /p1", nullptr, 3), KyrUnicodeString("x "));
}

TEST_F(Catalogs, LoadAndFetch)
{
    KyrMsgCatalog catalog;
    EXPECT_EQ(catalog.GetCatalogMsg("Greeting"), KyrUnicodeString()); // not loaded yet
    ASSERT_EQ(catalog.LoadMsgCatalog("TestCat"), S_OK);
    EXPECT_TRUE(catalog.GetErrorText().IsNull());
    EXPECT_EQ(catalog.GetCatalogMsg("Greeting"), KyrUnicodeString("Hello /p1, you are /p2"));
    KyrUnicodeString params[] = {"Bo", "early"};
    EXPECT_EQ(catalog.GetCatalogMsg("Greeting", params, 2), KyrUnicodeString("Hello Bo, you are early"));
    EXPECT_TRUE(catalog.GetCatalogMsg("Absent").IsNull());
    EXPECT_TRUE(catalog.GetCatalogMsg(nullptr).IsNull());
}

TEST_F(Catalogs, LoadFailuresGiveErrorText)
{
    KyrMsgCatalog catalog;
    EXPECT_EQ(catalog.LoadMsgCatalog("Missing"), E_FAIL);
    EXPECT_FALSE(catalog.GetErrorText().IsNull());
    // A failed load leaves the catalog unloaded but with an error text to show.
    EXPECT_EQ(catalog.IsLoaded(), 0);
    EXPECT_EQ(catalog.LoadMsgCatalog(nullptr), E_FAIL);

    // Makes loading fail with this text until null is passed below. The same catalog object can
    // then load, so an earlier failure does not stick.
    KyrTestSetMsgCatalogDamage("TestCat", "line 3: bad quote");
    EXPECT_EQ(catalog.LoadMsgCatalog("TestCat"), E_FAIL);
    EXPECT_EQ(catalog.GetErrorText(), KyrUnicodeString("line 3: bad quote"));
    KyrTestSetMsgCatalogDamage("TestCat", nullptr);
    EXPECT_EQ(catalog.LoadMsgCatalog("TestCat"), S_OK);
}

TEST_F(Catalogs, ErrorTextsComeFromCatalogWithParameters)
{
    // The id and the part form the key: "ERR_1.Message" gives "File /p1 is missing", and the
    // parameter turns it into "File model.osm is missing". Parts without an entry, here diagnostic
    // and advice, are null.
    KyrError error("ERR_1", "TestCat");
    KyrUnicodeString file[] = {"model.osm"};
    EXPECT_EQ(error.SetNLSMessageParams(1, file), S_OK);
    EXPECT_EQ(error.SetNLSRequestParams(1, file), S_OK);
    EXPECT_EQ(error.GetNLSMessage(), KyrUnicodeString("File model.osm is missing"));
    EXPECT_EQ(error.GetNLSRequest(), KyrUnicodeString("Open model.osm"));
    EXPECT_TRUE(error.GetNLSDiagnostic().IsNull());
    EXPECT_TRUE(error.GetNLSAdvice().IsNull());

    // A text set on the error itself serves for a part that the catalog lacks, and parameters are
    // put into it in the same way.
    EXPECT_EQ(error.SetNLSText(KyrErrorDiagnosticPart, "Disk /p1"), S_OK);
    KyrUnicodeString disk[] = {"C"};
    EXPECT_EQ(error.SetNLSDiagnosticParams(1, disk), S_OK);
    EXPECT_EQ(error.GetNLSDiagnostic(), KyrUnicodeString("Disk C"));

    KyrError named;
    named.SetName("NamedOnly");
    named.SetCatalogName("TestCat");
    // With no id set, the name forms the key, here "NamedOnly.Advice".
    EXPECT_EQ(named.GetNLSAdvice(), KyrUnicodeString("Try again"));
    EXPECT_STREQ(named.GetId(), "");
    EXPECT_TRUE(KyrError("ERR_1").GetNLSMessage().IsNull()); // no catalog
}

TEST(KyrError, ParametersBySpecifier)
{
    // The third argument is the class name the error reports. It does not change the ancestry: the
    // error is still a kind of KyrError.
    KyrError error("E", "C", "KyrSpecialError");
    EXPECT_STREQ(error.GetClassName(), "KyrSpecialError");
    EXPECT_EQ(error.IsAKindOf("KyrError"), 1);
    EXPECT_EQ(error.IsAKindOf("KyrBaseUnknown"), 1);
    KyrUnicodeString three[] = {"a", "b", "c"};
    EXPECT_EQ(error.SetNLSParameters(3, three, KyrErrorAdvicePart), S_OK);
    // Starts at -1 so that the later 3 and 0 must have been written by the getter.
    int count = -1;
    const KyrUnicodeString* params = nullptr;
    ASSERT_EQ(error.GetNLSParametersArray(&count, &params, 2), S_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(params[2], KyrUnicodeString("c"));
    // The parameters were set for the advice part alone, so part 0 still has none. That is a
    // success with count 0, while the unknown part 4 is an argument error.
    ASSERT_EQ(error.GetNLSParametersArray(&count, &params, 0), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error.GetNLSParametersArray(&count, &params, 4), E_INVALIDARG);
    EXPECT_EQ(error.GetNLSParametersArray(nullptr, &params, 0), E_POINTER);
    EXPECT_EQ(error.SetNLSParameters(-1, three, 0), E_INVALIDARG);
    EXPECT_EQ(error.SetNLSParameters(2, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(error.SetNLSParameters(1, three, -1), E_INVALIDARG);

    error.SetSourceLocation("src/a.cpp", 12);
    // The copy takes over the location and the parameters but counts its own references from 1.
    KyrError copy(error);
    EXPECT_STREQ(copy.GetSourceFileName(), "src/a.cpp");
    EXPECT_EQ(copy.GetSourceLineNumber(), 12);
    EXPECT_EQ(copy.GetRefCount(), 1u);
    ASSERT_EQ(copy.GetNLSParametersArray(&count, &params, KyrErrorAdvicePart), S_OK);
    EXPECT_EQ(count, 3);
    // The error keeps its own parameters and does not point into the caller's array.
    EXPECT_NE(params, three);
}

TEST(KyrXHContext, CatchesPlatformErrorsOnly)
{
    KyrXHContext frame;
    // Run() returns 0 when the function ends normally and 1 when a platform error was caught.
    EXPECT_EQ(frame.Run([] {}), 0);
    EXPECT_EQ(frame.GetError(), nullptr);

    KyrError* raised = new KyrError("ERR_X", "Cat");
    EXPECT_EQ(frame.Run([raised] { KyrXHContext::Throw(raised); }), 1);
    // The frame hands back the very object that was thrown, not a copy.
    EXPECT_EQ(frame.GetError(), raised);
    EXPECT_STREQ(frame.GetError()->GetId(), "ERR_X");
    frame.ClearError();
    EXPECT_EQ(frame.GetError(), nullptr);

    // Exceptions of other types pass through Run() to the caller.
    EXPECT_THROW(frame.Run([] { throw std::runtime_error("other"); }), std::runtime_error);
}

} // namespace
