/*
 * Maps HRESULT codes to their constant names and to the name and letter of a script error. The
 * data sits in one constant table, ordered by code and checked at compile time. Lookups by code go
 * through one binary search, and the name and script-error functions build on its result. Nothing
 * is allocated or changed at run time, so returned pointers stay valid for the life of the module.
 */
#include "KyrVltResult.h"

#include <cstdint>

namespace {

// The name may be null with letter 0, as for S_OK and VLT_E_RAISED; the entry still counts as
// scripted.
constexpr KyrVltResultInfo Scripted(HRESULT code, const char* constant, const char* name, char letter)
{
    return {code, constant, true, name, letter};
}
constexpr KyrVltResultInfo Plain(HRESULT code, const char* constant)
{
    return {code, constant, false, nullptr, 0};
}

// Sorted by the code taken as unsigned, so that it can be searched at once.
constexpr KyrVltResultInfo g_results[] = {
    Scripted(S_OK, "S_OK", nullptr, 0),
    Plain(S_FALSE, "S_FALSE"),
    Plain(E_NOTIMPL, "E_NOTIMPL"),
    Plain(E_NOINTERFACE, "E_NOINTERFACE"),
    Plain(E_POINTER, "E_POINTER"),
    Plain(E_FAIL, "E_FAIL"),
    Scripted(E_UNEXPECTED, "E_UNEXPECTED", "UnexpectedResult", 'E'),
    Plain(STG_E_INVALIDHANDLE, "STG_E_INVALIDHANDLE"),
    Plain(STG_E_INVALIDHEADER, "STG_E_INVALIDHEADER"),
    Plain(VLT_E_NO_PENDING_TASK, "VLT_E_NO_PENDING_TASK"),
    Plain(VLT_E_TASK_NOT_READY, "VLT_E_TASK_NOT_READY"),
    Plain(VLT_E_NO_WORKER, "VLT_E_NO_WORKER"),
    Scripted(VLT_E_NO_LOCAL_VALUE, "VLT_E_NO_LOCAL_VALUE", "NoLocalValueError", 'E'),
    Scripted(VLT_E_KEY_NOT_FOUND, "VLT_E_KEY_NOT_FOUND", "KeyNotFoundError", 'E'),
    Scripted(VLT_E_OUT_OF_BOUND, "VLT_E_OUT_OF_BOUND", "OutOfBound", 'E'),
    Scripted(VLT_E_NOT_A_LIST, "VLT_E_NOT_A_LIST", "NotAList", 'E'),
    Scripted(VLT_E_VALUE_KIND, "VLT_E_VALUE_KIND", "ValueKindError", 'E'),
    Scripted(VLT_E_RAISED, "VLT_E_RAISED", nullptr, 0),
    Scripted(VLT_E_CANNOT_SET_VALUE, "VLT_E_CANNOT_SET_VALUE", "CannotSetValueError", 'E'),
    Scripted(VLT_E_INVALID_OPERATION, "VLT_E_INVALID_OPERATION", "InvalidOperation", 'E'),
    Scripted(VLT_E_DOES_NOT_MATCH, "VLT_E_DOES_NOT_MATCH", "DoesNotMatch", 'E'),
    Scripted(VLT_E_CANNOT_SET_FACET, "VLT_E_CANNOT_SET_FACET", "CannotSetFacetError", 'E'),
    Scripted(VLT_E_CANNOT_GET_FACET, "VLT_E_CANNOT_GET_FACET", "CannotGetFacetError", 'E'),
    Scripted(VLT_E_VALUE_DOES_NOT_EXIST, "VLT_E_VALUE_DOES_NOT_EXIST", "ValueDoesNotExist", 'E'),
    Scripted(VLT_E_FEATURE_NOT_FOUND, "VLT_E_FEATURE_NOT_FOUND", "FeatureNotFoundError", 'E'),
    Scripted(VLT_E_CANNOT_GET_VALUE, "VLT_E_CANNOT_GET_VALUE", "CannotGetValueError", 'E'),
    Scripted(VLT_W_MISUSE_OF_ASSIGNMENT, "VLT_W_MISUSE_OF_ASSIGNMENT", "MisuseOfAssignementOperator", 'W'),
    Scripted(VLT_E_DUPLICATE_NAME, "VLT_E_DUPLICATE_NAME", "DuplicateNameError", 'E'),
    Scripted(VLT_E_EXPECTING_STARTUP, "VLT_E_EXPECTING_STARTUP", "ExpectingStartUp", 'E'),
    Scripted(VLT_E_INSTANCE_NAMING, "VLT_E_INSTANCE_NAMING", "InstanceNamingError", 'E'),
    Plain(E_ACCESSDENIED, "E_ACCESSDENIED"),
    Plain(E_OUTOFMEMORY, "E_OUTOFMEMORY"),
    Plain(E_INVALIDARG, "E_INVALIDARG"),
};
constexpr size_t g_resultCount = sizeof(g_results) / sizeof(g_results[0]);

// HRESULT is signed, so failure codes are negative and would sort before S_OK. As unsigned, S_OK
// (0) and S_FALSE (1) come first and E_NOTIMPL (0x80004001) follows.
constexpr uint32_t Key(HRESULT code)
{
    return static_cast<uint32_t>(code);
}

// Equal neighbours fail too, so a code listed twice breaks the build.
constexpr bool IsSorted()
{
    for (size_t i = 1; i < g_resultCount; ++i)
        if (Key(g_results[i - 1].m_code) >= Key(g_results[i].m_code)) return false;
    return true;
}
static_assert(IsSorted(), "the code table must be sorted and free of repeats");

} // namespace

const KyrVltResultInfo* KyrVltFindResultInfo(HRESULT code) noexcept
{
    size_t lo = 0, hi = g_resultCount;
    const uint32_t key = Key(code);
    // The candidates are the half-open range [lo, hi). With 33 entries, S_FALSE at index 1 is
    // reached through mid 16, 8, 4, 2 and 1.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const uint32_t k = Key(g_results[mid].m_code);
        if (k == key) return &g_results[mid];
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The count is optional; the entries come in unsigned code order.
const KyrVltResultInfo* KyrVltResultTable(size_t* count) noexcept
{
    if (count) *count = g_resultCount;
    return g_results;
}

// Gives null for a code that is not in the table, so check before printing.
const char* KyrVltResultConstantName(HRESULT code) noexcept
{
    const KyrVltResultInfo* info = KyrVltFindResultInfo(code);
    return info ? info->m_constant : nullptr;
}

// S_OK and VLT_E_RAISED give a null name and letter 0, so callers must allow for that.
KyrVltScriptError KyrVltResultScriptError(HRESULT code) noexcept
{
    const KyrVltResultInfo* info = KyrVltFindResultInfo(code);
    if (info && info->m_scripted) return {info->m_scriptName, info->m_letter};
    // Unlisted codes and plain entries such as E_FAIL both end here, reported under the same name
    // as VLT_E_INVALID_OPERATION.
    return {"InvalidOperation", 'E'};
}
