// Exchange with the platform's legacy lists.
#include "KyrVltList.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltList";

namespace {
// The list's items are contiguous from position 1.
IUnknown* const* PointersOf(const KyrRawCollPV& list) noexcept
{
    // The empty list is tested first because it has no item 1 whose address could be taken.
    return list.Size() > 0 ? reinterpret_cast<IUnknown* const*>(&list[1]) : nullptr;
}
} // namespace

void KyrVltArrayToList(const KyrVltArray<KyrUnicodeString>& array, KyrListValKyrUnicodeString& list)
{
    const int size = array.Size();
    // If the list cannot be resized, nothing is copied. List positions start at 1 and array
    // indices at 0, so list[1] receives items[0].
    if (list.Resize(size) != 0) return;
    const KyrUnicodeString* items = array.GetArray();
    for (int i = 1; i <= size; ++i)
        list[i] = items[i - 1];
}

void KyrVltListToArray(const KyrListValKyrUnicodeString& list, KyrVltArray<KyrUnicodeString>& array)
{
    const int size = list.Size();
    array.Resize(size);
    // A failed resize would leave too few slots for the loop below.
    if (!VLTASSERT(array.Size() == size)) return;
    if (size == 0) return;
    KyrUnicodeString* items = array.GetArrayW();
    for (int i = 1; i <= size; ++i)
        items[i - 1] = list[i];
}

void _KyrVltListPtrToVector(const KyrRawCollPV& list, KyrVltBaseVector& vector)
{
    vector._BuildFromCArray(PointersOf(list), list.Size());
}

KyrVltBaseIter* _KyrVltListPtrToIterator(const KyrRawCollPV& list)
{
    KyrVltBaseVector vector;
    _KyrVltListPtrToVector(list, vector);
    // The vector is local, so the returned iterator has to keep the contents alive by itself.
    return vector.Iterator();
}

void _KyrVltToListPtr(KyrVltBaseIterVar iter, KyrRawCollPV& list)
{
    // A null item ends the walk just as the end of the iterator does.
    while (IUnknown* p = static_cast<IUnknown*>(iter.nextItem())) {
        p->AddRef();
        // The reference was taken on behalf of the list, so it is given back when the append
        // fails.
        if (list.Append(p) != 0) p->Release();
    }
}

void _KyrVltReleaseListPtr(KyrRawCollPV& list)
{
    // The references must go before RemoveAll, since the pointers are read from the list's own
    // storage. This is the counterpart of the AddRef in _KyrVltToListPtr.
    if (list.Size() > 0)
        com_manager().UnsetVect(const_cast<IUnknown**>(PointersOf(list)),
                                static_cast<unsigned int>(list.Size()));
    list.RemoveAll();
}
