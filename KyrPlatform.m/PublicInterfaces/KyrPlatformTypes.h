// Basic types of the platform layer: result codes, identifiers, characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A result code is always 32 bits, whatever the width of long.
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef char16_t UCChar;

#ifndef SUCCEEDED
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif

#define KYR_HRESULT(v) static_cast<HRESULT>(v##u)

// Codes of the platform.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = KYR_HRESULT(0x80004005);
constexpr HRESULT E_INVALIDARG = KYR_HRESULT(0x80070057);
constexpr HRESULT E_UNEXPECTED = KYR_HRESULT(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = KYR_HRESULT(0x8007000E);
constexpr HRESULT E_POINTER = KYR_HRESULT(0x80004003);
constexpr HRESULT E_NOTIMPL = KYR_HRESULT(0x80004001);
constexpr HRESULT E_NOINTERFACE = KYR_HRESULT(0x80004002);
constexpr HRESULT E_ACCESSDENIED = KYR_HRESULT(0x80070005);
constexpr HRESULT STG_E_INVALIDHANDLE = KYR_HRESULT(0x80030006);
constexpr HRESULT STG_E_INVALIDHEADER = KYR_HRESULT(0x800300FB);

// A 16-byte identifier in the COM layout.
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
inline bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
static_assert(sizeof(GUID) == 16);
