// Building object values: script lists, binary nodes, identifiers from hex
// text, error values, and the conversion of kernel values into script values.
#include "KyrOmpAny.h"

#include "KyrOmpBinaryNode.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrVltAssert.h"
#include "KyrVltHex.h"

#include <cstring>
#include <vector>

// Boxes new nodes into script values and converts kernel values into script ones. The list, binary
// and error makers create a node, box it under its kind, and leave the value unset if creation
// fails. CreatePVariant copies single values, passes runs of octets to CreateBinary, and builds
// lists by calling itself on each item. The two makers that read hexadecimal text share HexBytes.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpObjectVariant";

namespace {

// The bytes of at most length hexadecimal characters, stopping at a NUL.
// Room comes from the text actually there, never from length alone.
std::vector<unsigned char> HexBytes(const char* hex, int length)
{
    std::vector<unsigned char> bytes;
    if (hex == nullptr || length <= 0) return bytes;
    const size_t n = strnlen(hex, static_cast<size_t>(length));
    // Two characters make a byte, and the extra one covers an odd count: three characters give
    // room for two bytes.
    bytes.resize(n / 2 + 1);
    const int count =
        KyrVlt::MapBinary(bytes.data(), static_cast<int>(bytes.size()), hex, static_cast<int>(n));
    // Shrinks to the bytes really written; a count of zero or less gives no bytes.
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}

} // namespace

KyrOmpList* KyrOmpAny::CreateList() noexcept
{
    KyrOmpArrayList* list = KyrOmpArrayList::Create();
    if (list == nullptr) {
        Unset();
        return nullptr;
    }
    BoxingSteal(list, vlt_instance, *this);
    return list;
}

HRESULT KyrOmpAny::CreateBinary(const KyrVltAny& bytes) noexcept
{
    KyrOmpBinaryNode* node = KyrOmpBinaryNode::Create(bytes);
    if (node == nullptr) {
        Unset();
        return E_OUTOFMEMORY;
    }
    return BoxingSteal(node, vlt_binary, *this);
}

KyrOmpAny KyrOmpAny::CreateBinary(const char* hex, int length) noexcept
{
    const std::vector<unsigned char> bytes = HexBytes(hex, length);
    KyrVltAny octets;
    if (bytes.size() == 1) {
        // A typed list never holds one item: one byte goes in an any list.
        octets = KyrVltAny::CreateList(vlt_any);
        octets.Append(KyrVltAny(bytes[0]));
    } else {
        octets.BuildFromCArray(vlt_octet, bytes.data(), static_cast<int>(bytes.size()));
    }
    KyrOmpAny out;
    out.CreateBinary(octets);
    return out;
}

KyrOmpAny KyrOmpAny::CreateUuid(const char* hex, int length) noexcept
{
    const std::vector<unsigned char> bytes = HexBytes(hex, length);
    KyrOmpAny out;
    // Too few bytes return an empty value, since set receives only a pointer and cannot tell where
    // the bytes end.
    if (bytes.size() < 16) return out;
    KyrUuid uuid;
    uuid.set(bytes.data());
    out.SetUuid(uuid);
    return out;
}

KyrVltKeyValueBlock* KyrOmpAny::NewException(const KyrVltKeyString& name, char severity) noexcept
{
    KyrOmpRTEErrorDescription* error = KyrOmpRTEErrorDescription::Create(name, severity);
    if (error == nullptr) {
        Unset();
        return nullptr;
    }
    BoxingSteal(error, vlt_exception, *this);
    // The parameters belong to the error held by this value, so the pointer must not outlive it.
    return &error->Parameters();
}

// With vlt_single, single values stay single and the rest become lists. Other collection types
// force a list, and type 2 forces each item into a list too.
HRESULT KyrOmpAny::CreatePVariant(const KyrVltAny& source, int collectionType) noexcept
{
    // The target is unset before the source is read, so the two must be different objects.
    if (!VLTASSERT_T(&source != this, "&iVariant != this")) return E_INVALIDARG;
    Unset();
    KyrOmpDepthGuard guard;
    // Each nested list adds a level, so a source nested too deeply fails here, with the value
    // unset, instead of exhausting the stack.
    if (guard.Deep()) return E_FAIL;
    int k = source.ExtendedKind();
    const int n = source.Size();
    const bool anyList = source.IsList() && source.Kind() == vlt_any;
    if (collectionType == vlt_single && !anyList) {
        // Three octets become a binary and one octet stays an octet, while two integers match
        // neither case and reach the list code below.
        if (n > 1 && k == vlt_octet) k = vlt_binary;
        if (n <= 1 || k == vlt_binary) {
            KyrVltAny::operator=(source);
            switch (k) {
            case vlt_int:
            case vlt_double:
            case vlt_octet:
            case vlt_boolean:
            case vlt_string:
            case vlt_techno:
            case vlt_void:
                return S_OK;
            case vlt_specobject:
            case vlt_component:
            case vlt_external: {
                // Host objects take the host's conversion; without one the
                // value is refused, never trusted as it came.
                const KyrOmpOperators* ops = KyrOmpEnv::env().GetOperators(static_cast<KyrVltKind>(k));
                if (ops->m_coerce == nullptr) {
                    Unset();
                    return E_UNEXPECTED;
                }
                return ops->m_coerce(*this, static_cast<KyrVltKind>(k));
            }
            case vlt_binary:
                return CreateBinary(source);
            default:
                return E_UNEXPECTED;
            }
        }
    }
    KyrOmpList* list = CreateList();
    if (list == nullptr) return E_OUTOFMEMORY;
    const int itemType = collectionType == 2 ? vlt_list : vlt_single;
    HRESULT hr = S_OK;
    // Kernel lists count from 1. A failing item is still appended, so later items keep their
    // positions, and the failure shows only in the result.
    for (int i = 1; i <= n; ++i) {
        KyrOmpAny item;
        if (FAILED(item.CreatePVariant(source.Get(i), itemType))) hr = E_FAIL;
        list->OpAppend(item, 0);
    }
    return hr;
}
