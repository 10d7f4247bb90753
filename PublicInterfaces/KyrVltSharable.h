// The counted base object of the library. It speaks the platform's COM
// conventions, has an identity hash and order, and reports its creations,
// destructions and count changes to the platform's leak tracker. Objects live
// in the memory manager's Document pool.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrVltMlkTracker.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class KyrMetaClass;

class KyrVltSharable : public IUnknown
{
public:
    // Flag of an object that makes no tracker report (iterators, for example).
    static constexpr unsigned int kUntracked = 0x8000;

    // Count 1, flags 0, tracked.
    KyrVltSharable() noexcept;
    // Count 1; tracked unless flags has kUntracked.
    explicit KyrVltSharable(unsigned int flags) noexcept;
    // Takes flags written as int literals (0 would otherwise also read as a null meta object).
    explicit KyrVltSharable(int flags) noexcept : KyrVltSharable(static_cast<unsigned int>(flags)) {}
    // Count 1; tracked and reported under meta, or untracked when meta is null.
    explicit KyrVltSharable(const KyrMetaClass* meta) noexcept;
    // A new object with the other's flags and meta object and a count of 1.
    KyrVltSharable(const KyrVltSharable& other) noexcept;
    // The count, flags and meta object are the object's own.
    KyrVltSharable& operator=(const KyrVltSharable&) noexcept { return *this; }

    // IID_IUnknown (adds a reference), CLSID_KyrMetaClass (the meta object, no
    // reference) and IID_KyrVltMlkRefCounter (the count in the first 32 bits of
    // *out, no reference). Anything else clears *out and gives E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    // Deletes the object when the count goes from 1 to 0.
    ULONG Release() override;
    // The low 32 bits of the object's address.
    virtual unsigned int Hash() const;
    // Address order: 1 when this object lies higher, -1 lower, 0 for itself.
    virtual int Cmp(const KyrVltSharable* other) const;
    virtual ~KyrVltSharable();

    // Ends the count of an object that is not on the heap (a member or a
    // local), so that its ordinary destruction may follow. The count must be 1.
    void AutomaticRelease();

    ULONG GetRefCount() const noexcept { return m_cRef.load(std::memory_order_relaxed); }
    unsigned int GetFlags() const noexcept { return m_flags; }
    bool IsTracked() const noexcept { return (m_flags & kUntracked) == 0; }
    // The meta object the object is reported under.
    const KyrMetaClass* GetMetaObject() const noexcept;

    // The class-wide tracker record, and the class meta object "KyrVltSharable".
    static KyrVltMlkTracker& TrackerRecord() noexcept { return s_tracker; }
    static const KyrMetaClass* ClassMetaObject();

    // Objects come from the Document pool; blocks above the pool's limit from
    // the heap. A shortage gives null (reported), never an exception.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

protected:
    std::atomic<uint32_t> m_cRef;
    // Bit 0x8000: untracked; the other bits belong to the derived classes.
    uint32_t m_flags;

private:
    void TrackConstruction() noexcept;

    // Null: the class meta object.
    const KyrMetaClass* m_meta;

    static KyrVltMlkTracker s_tracker;
};
