// Result codes of the library: its own codes of facility 4, and the one table
// that names every code the library returns (the platform's too) with its
// constant name and the error name and letter the script runtime shows.
#pragma once

#include "KyrPlatformTypes.h"

#include <cstddef>

// Errors the script runtime maps to an error of its own name.
constexpr HRESULT VLT_E_NO_LOCAL_VALUE = static_cast<HRESULT>(0x8004AE01u);
constexpr HRESULT VLT_E_KEY_NOT_FOUND = static_cast<HRESULT>(0x8004AF02u);
constexpr HRESULT VLT_E_OUT_OF_BOUND = static_cast<HRESULT>(0x8004AF03u);
constexpr HRESULT VLT_E_NOT_A_LIST = static_cast<HRESULT>(0x8004AF04u);
constexpr HRESULT VLT_E_VALUE_KIND = static_cast<HRESULT>(0x8004AF05u);
// A script raised an error; its name and text travel in the raised error.
constexpr HRESULT VLT_E_RAISED = static_cast<HRESULT>(0x8004AF10u);
constexpr HRESULT VLT_E_CANNOT_SET_VALUE = static_cast<HRESULT>(0x8004AF12u);
constexpr HRESULT VLT_E_INVALID_OPERATION = static_cast<HRESULT>(0x8004AF15u);
constexpr HRESULT VLT_E_DOES_NOT_MATCH = static_cast<HRESULT>(0x8004AF18u);
constexpr HRESULT VLT_E_CANNOT_SET_FACET = static_cast<HRESULT>(0x8004AF19u);
constexpr HRESULT VLT_E_CANNOT_GET_FACET = static_cast<HRESULT>(0x8004AF1Au);
constexpr HRESULT VLT_E_VALUE_DOES_NOT_EXIST = static_cast<HRESULT>(0x8004AF1Cu);
constexpr HRESULT VLT_E_FEATURE_NOT_FOUND = static_cast<HRESULT>(0x8004AF1Du);
constexpr HRESULT VLT_E_CANNOT_GET_VALUE = static_cast<HRESULT>(0x8004AF1Eu);
// Negative, so a failure, but shown by the script runtime as a warning.
constexpr HRESULT VLT_W_MISUSE_OF_ASSIGNMENT = static_cast<HRESULT>(0x8004AF1Fu);
constexpr HRESULT VLT_E_DUPLICATE_NAME = static_cast<HRESULT>(0x8004AF20u);
constexpr HRESULT VLT_E_EXPECTING_STARTUP = static_cast<HRESULT>(0x8004AF23u);
constexpr HRESULT VLT_E_INSTANCE_NAMING = static_cast<HRESULT>(0x8004AF24u);

// Background tasks; no script error name.
constexpr HRESULT VLT_E_NO_PENDING_TASK = static_cast<HRESULT>(0x800495ADu);
constexpr HRESULT VLT_E_TASK_NOT_READY = static_cast<HRESULT>(0x800495AEu);
constexpr HRESULT VLT_E_NO_WORKER = static_cast<HRESULT>(0x800495AFu);

// One row of the code table.
struct KyrVltResultInfo
{
    HRESULT m_code;
    // The constant's name in code, "E_FAIL", "VLT_E_KEY_NOT_FOUND".
    const char* m_constant;
    // True when the script runtime has a row of its own for the code. Such a
    // row may name no error (S_OK, VLT_E_RAISED): the code raises nothing.
    bool m_scripted;
    // The script error name and letter ('E' or 'W'); null and 0 when the
    // script row names no error, or when the code has no script row.
    const char* m_scriptName;
    char m_letter;
};

// The script error a code stands for.
struct KyrVltScriptError
{
    const char* m_name; // null when the code raises nothing
    char m_letter;      // 'E', 'W', or 0 with a null name
};

// The row of a code, or null for a code the library does not know.
const KyrVltResultInfo* KyrVltFindResultInfo(HRESULT code) noexcept;
// Every row, in ascending order of the code taken as unsigned.
const KyrVltResultInfo* KyrVltResultTable(size_t* count) noexcept;
// The constant's name of a code, or null for an unknown code.
const char* KyrVltResultConstantName(HRESULT code) noexcept;
// The script error of a code: its script row when it has one, else
// "InvalidOperation" with the letter 'E'.
KyrVltScriptError KyrVltResultScriptError(HRESULT code) noexcept;
