// Result codes and the table that names them.
#include "KyrVltResult.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// One expected row per result code, written out independently of the table under test. The code
// field holds the constant from the header and value holds its bits as a literal, so the two can
// be compared. The scriptName and letter fields hold what the script error lookup must return, not
// what the table row stores: E_FAIL expects "InvalidOperation" here although its row is unscripted
// and has a null name.
struct Expected
{
    HRESULT code;
    uint32_t value;
    const char* constant;
    const char* scriptName; // null: raises nothing
    // 'E' for most rows, 'W' for the assignment misuse code, and 0 where nothing is raised.
    char letter;
};

// Every code with its value as written down, so that a constant with a
// wrong value or a row out of step with its constant shows.
const Expected kCodes[] = {
    {S_OK, 0x00000000u, "S_OK", nullptr, 0},
    {S_FALSE, 0x00000001u, "S_FALSE", "InvalidOperation", 'E'},
    {E_FAIL, 0x80004005u, "E_FAIL", "InvalidOperation", 'E'},
    {E_INVALIDARG, 0x80070057u, "E_INVALIDARG", "InvalidOperation", 'E'},
    {E_UNEXPECTED, 0x8000FFFFu, "E_UNEXPECTED", "UnexpectedResult", 'E'},
    {E_OUTOFMEMORY, 0x8007000Eu, "E_OUTOFMEMORY", "InvalidOperation", 'E'},
    {E_POINTER, 0x80004003u, "E_POINTER", "InvalidOperation", 'E'},
    {E_NOTIMPL, 0x80004001u, "E_NOTIMPL", "InvalidOperation", 'E'},
    {E_NOINTERFACE, 0x80004002u, "E_NOINTERFACE", "InvalidOperation", 'E'},
    {E_ACCESSDENIED, 0x80070005u, "E_ACCESSDENIED", "InvalidOperation", 'E'},
    {STG_E_INVALIDHANDLE, 0x80030006u, "STG_E_INVALIDHANDLE", "InvalidOperation", 'E'},
    {STG_E_INVALIDHEADER, 0x800300FBu, "STG_E_INVALIDHEADER", "InvalidOperation", 'E'},
    {VLT_E_NO_LOCAL_VALUE, 0x8004AE01u, "VLT_E_NO_LOCAL_VALUE", "NoLocalValueError", 'E'},
    {VLT_E_KEY_NOT_FOUND, 0x8004AF02u, "VLT_E_KEY_NOT_FOUND", "KeyNotFoundError", 'E'},
    {VLT_E_OUT_OF_BOUND, 0x8004AF03u, "VLT_E_OUT_OF_BOUND", "OutOfBound", 'E'},
    {VLT_E_NOT_A_LIST, 0x8004AF04u, "VLT_E_NOT_A_LIST", "NotAList", 'E'},
    {VLT_E_VALUE_KIND, 0x8004AF05u, "VLT_E_VALUE_KIND", "ValueKindError", 'E'},
    {VLT_E_RAISED, 0x8004AF10u, "VLT_E_RAISED", nullptr, 0},
    {VLT_E_CANNOT_SET_VALUE, 0x8004AF12u, "VLT_E_CANNOT_SET_VALUE", "CannotSetValueError", 'E'},
    {VLT_E_INVALID_OPERATION, 0x8004AF15u, "VLT_E_INVALID_OPERATION", "InvalidOperation", 'E'},
    {VLT_E_DOES_NOT_MATCH, 0x8004AF18u, "VLT_E_DOES_NOT_MATCH", "DoesNotMatch", 'E'},
    {VLT_E_CANNOT_SET_FACET, 0x8004AF19u, "VLT_E_CANNOT_SET_FACET", "CannotSetFacetError", 'E'},
    {VLT_E_CANNOT_GET_FACET, 0x8004AF1Au, "VLT_E_CANNOT_GET_FACET", "CannotGetFacetError", 'E'},
    {VLT_E_VALUE_DOES_NOT_EXIST, 0x8004AF1Cu, "VLT_E_VALUE_DOES_NOT_EXIST", "ValueDoesNotExist", 'E'},
    {VLT_E_FEATURE_NOT_FOUND, 0x8004AF1Du, "VLT_E_FEATURE_NOT_FOUND", "FeatureNotFoundError", 'E'},
    {VLT_E_CANNOT_GET_VALUE, 0x8004AF1Eu, "VLT_E_CANNOT_GET_VALUE", "CannotGetValueError", 'E'},
    {VLT_W_MISUSE_OF_ASSIGNMENT, 0x8004AF1Fu, "VLT_W_MISUSE_OF_ASSIGNMENT", "MisuseOfAssignementOperator",
     'W'},
    {VLT_E_DUPLICATE_NAME, 0x8004AF20u, "VLT_E_DUPLICATE_NAME", "DuplicateNameError", 'E'},
    {VLT_E_EXPECTING_STARTUP, 0x8004AF23u, "VLT_E_EXPECTING_STARTUP", "ExpectingStartUp", 'E'},
    {VLT_E_INSTANCE_NAMING, 0x8004AF24u, "VLT_E_INSTANCE_NAMING", "InstanceNamingError", 'E'},
    {VLT_E_NO_PENDING_TASK, 0x800495ADu, "VLT_E_NO_PENDING_TASK", "InvalidOperation", 'E'},
    {VLT_E_TASK_NOT_READY, 0x800495AEu, "VLT_E_TASK_NOT_READY", "InvalidOperation", 'E'},
    {VLT_E_NO_WORKER, 0x800495AFu, "VLT_E_NO_WORKER", "InvalidOperation", 'E'},
};

// Makes a null name comparable, since building a std::string from a null pointer is undefined.
// Returning a string also makes EXPECT_EQ compare characters, where two const char* arguments
// would be compared by address.
std::string Text(const char* s)
{
    return s ? s : "(null)";
}

} // namespace

TEST(ResultCodes, ValuesNamesAndScriptErrors)
{
    size_t rows = 0;
    KyrVltResultTable(&rows);
    // Equal counts, together with the lookup of each code below, catch a table row added without a
    // matching entry in kCodes. A new code therefore needs a row in both places.
    EXPECT_EQ(rows, sizeof(kCodes) / sizeof(kCodes[0]));
    for (const Expected& e : kCodes) {
        // Adds the constant's name to any failure in this pass, because the checks below would
        // otherwise not say which row they were on.
        SCOPED_TRACE(e.constant);
        EXPECT_EQ(static_cast<uint32_t>(e.code), e.value);
        // Facility 4 and the platform's failures are negative 32-bit values.
        EXPECT_EQ(FAILED(e.code), e.value >= 0x80000000u);
        EXPECT_EQ(Text(KyrVltResultConstantName(e.code)), e.constant);
        const KyrVltScriptError error = KyrVltResultScriptError(e.code);
        // Both sides go through Text because S_OK and VLT_E_RAISED expect a null name.
        EXPECT_EQ(Text(error.m_name), Text(e.scriptName));
        EXPECT_EQ(error.m_letter, e.letter);
    }
}

TEST(ResultCodes, ScriptRowsAreTheScriptRuntimesOnly)
{
    // Codes that the script runtime lists, and nothing more: 18 named
    // errors, plus S_OK and VLT_E_RAISED, which raise nothing.
    size_t rows = 0;
    const KyrVltResultInfo* table = KyrVltResultTable(&rows);
    size_t scripted = 0;
    for (size_t i = 0; i < rows; ++i) {
        // An unscripted row must leave its name null, so the "InvalidOperation" expected for such
        // codes in kCodes comes from the lookup's fallback and not from the row.
        if (!table[i].m_scripted) {
            EXPECT_EQ(table[i].m_scriptName, nullptr) << table[i].m_constant;
            continue;
        }
        ++scripted;
        // Name and letter go together: a row has both or neither.
        EXPECT_EQ(table[i].m_scriptName == nullptr, table[i].m_letter == 0) << table[i].m_constant;
    }
    EXPECT_EQ(scripted, 20u);
    EXPECT_EQ(KyrVltFindResultInfo(VLT_E_RAISED)->m_scripted, true);
    EXPECT_EQ(KyrVltFindResultInfo(E_FAIL)->m_scripted, false);
}

TEST(ResultCodes, UnknownCodes)
{
    // The values sit in gaps and at edges: 0x8004AF01 is just below VLT_E_KEY_NOT_FOUND,
    // 0x8004AF25 just above VLT_E_INSTANCE_NAMING, and 0x80004004 between E_POINTER and E_FAIL.
    // The value 2 is a success code. The casts give the list a single element type, which its
    // deduction requires.
    for (HRESULT code :
         {static_cast<HRESULT>(0x8004AF01u), static_cast<HRESULT>(0x8004AF25u), static_cast<HRESULT>(2),
          static_cast<HRESULT>(0xFFFFFFFFu), static_cast<HRESULT>(0x80004004u)}) {
        EXPECT_EQ(KyrVltFindResultInfo(code), nullptr) << code;
        EXPECT_EQ(KyrVltResultConstantName(code), nullptr) << code;
        const KyrVltScriptError error = KyrVltResultScriptError(code);
        // An unlisted code still raises the general error, even the non-negative 2; only S_OK and
        // VLT_E_RAISED raise nothing.
        EXPECT_STREQ(error.m_name, "InvalidOperation");
        EXPECT_EQ(error.m_letter, 'E');
    }
}

TEST(ResultCodes, AreThirtyTwoBitsWide)
{
    static_assert(sizeof(HRESULT) == 4);
    // The sign carries the failure bit. In a wider signed type 0x8004AF02 would be the positive
    // number 2147790594 and would pass for success.
    static_assert(VLT_E_KEY_NOT_FOUND < 0);
    // Its script letter is 'W', yet as an HRESULT it counts as a failure like the 'E' codes.
    static_assert(VLT_W_MISUSE_OF_ASSIGNMENT < 0);
    static_assert(SUCCEEDED(S_FALSE) && !FAILED(S_FALSE));
    EXPECT_TRUE(FAILED(VLT_E_NO_WORKER));
}
