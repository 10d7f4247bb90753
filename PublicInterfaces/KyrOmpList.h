// Script lists: the list protocol of nodes that hold items (script lists,
// maps and facet bags), and the script list itself, an array of script
// values indexed from 1, of the built-in class "List", held in values under
// vlt_instance. Copies of a value share the list: writes go in place.
#pragma once

#include "KyrOmpNode.h"
#include "KyrVltBaseArray.h"

class KyrOmpList : public KyrOmpNode
{
public:
    KyrOmpList* AsList() override;

    // Appends a copy of item.
    virtual HRESULT OpAppend(const KyrOmpAny& item, int flags) = 0;
    // out = the item under key; a failure code when there is none.
    virtual HRESULT OpGetItem(const KyrOmpAny& key, KyrOmpAny& out) = 0;
    virtual HRESULT OpSetItem(const KyrOmpAny& key, const KyrOmpAny& value) = 0;
    virtual int OpGetSize() = 0;
    // The position of the first item equal to value (NaturalOpCmp) from start
    // on, as a vlt_int; 0 when there is none.
    virtual KyrOmpAny OpFind(const KyrOmpAny& value, const KyrOmpAny& start) = 0;
    virtual KyrVltSR<KyrOmpIterator> OpIterator() = 0;
    void GarbageCollect() override = 0;

protected:
    ~KyrOmpList() override = default;
};

class KyrOmpArrayList : public KyrOmpList
{
public:
    // A new empty list with one reference; null when memory is short.
    static KyrOmpArrayList* Create() noexcept;

    // Items 1 to size; key read with GetInteger (a text or double key reads
    // as 0). VLT_E_OUT_OF_BOUND outside.
    HRESULT OpAppend(const KyrOmpAny& item, int flags) override;
    HRESULT OpGetItem(const KyrOmpAny& key, KyrOmpAny& out) override;
    HRESULT OpSetItem(const KyrOmpAny& key, const KyrOmpAny& value) override;
    int OpGetSize() override;
    // Scans from max(1, start) to the end.
    KyrOmpAny OpFind(const KyrOmpAny& value, const KyrOmpAny& start) override;
    // Walks the items as they are when it is made (later writes do not
    // disturb it).
    KyrVltSR<KyrOmpIterator> OpIterator() override;
    // Removes every item.
    void GarbageCollect() override;

    // The built-in class "List".
    KyrOmp_type* GetOmpType() override;
    // A vlt_any list of the kernel forms of the items (an empty list stays
    // an empty vlt_any list). Lists nested deeper than KyrVltAnyMaxNesting
    // (a list holding itself) give E_FAIL, the deep items left void.
    HRESULT GetVariant(KyrVltAny& out) override;
    // Lists in step, item by item; a list that ends first is lower only when
    // the other still has items. Against a binary node: the negated order of
    // the binary node; against any other node: 1.
    int NaturalOpCmp(KyrOmpNode& other) override;
    // "[", the items' text forms separated by ", ", "]" ("[...]" for a list
    // nested too deep); 0.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override;

    // The items (for the library's own code).
    const KyrVltBaseArray& Items() const noexcept { return m_items; }

protected:
    KyrOmpArrayList() noexcept = default;
    ~KyrOmpArrayList() override;

private:
    KyrVltBaseArray m_items;
};
