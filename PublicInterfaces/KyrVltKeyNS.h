// Key-string namespaces: the sets of interned records behind key strings.
//
// A root namespace makes and owns its records; a child interns through its
// parent (so the root makes every record) and holds references to its
// ancestors' records. The handle of a text is therefore one per root. The
// global namespace is the process-wide root of every key made without naming
// a namespace; it is never destroyed. Destroying another root frees its
// records: handles into it become invalid then. A child must die before its
// parent.
//
// Lookups take the namespace's lock shared and insertions exclusive; two
// threads interning one text at once still get one record.
#pragma once

#include "KyrVltBaseSet.h"
#include "KyrVltKeyString.h"

#include <atomic>
#include <shared_mutex>

class KyrVltKeyNS
{
public:
    // A root namespace.
    KyrVltKeyNS() noexcept;
    // A child of parent (a root when parent is null).
    explicit KyrVltKeyNS(KyrVltKeyNS* parent) noexcept;
    KyrVltKeyNS(const KyrVltKeyNS&) = delete;
    KyrVltKeyNS& operator=(const KyrVltKeyNS&) = delete;
    // Releases every record held.
    ~KyrVltKeyNS();

    // The global namespace, made on first use; null only after a reported
    // out-of-memory.
    static KyrVltKeyNS* Global() noexcept
    {
        KyrVltKeyNS* ns = s_global.load(std::memory_order_acquire);
        return ns != nullptr ? ns : MakeGlobal();
    }

    // The record of the probe's text held here, or null; the parent is not
    // consulted.
    KyrVltKSCommon* Exists(const KyrVltKSTemporary& probe) const;
    // The same for a text (null counts as "") of length bytes (negative: up
    // to the NUL).
    KyrVltKSCommon* Exists(const char* text, int length = -1) const;
    // The record held here whose text equals the record's, or null.
    KyrVltKSCommon* Exists(const KyrVltKSCommon* record) const;
    // Interns the probe's text: the record held, or a new one. Null only
    // after a reported failure or for a probe that holds no text.
    KyrVltKSCommon* Put(const KyrVltKSTemporary& probe);
    // Put, returning the handle (the record's characters).
    const char* PutS(const KyrVltKSTemporary& probe)
    {
        KyrVltKSCommon* record = Put(probe);
        return record != nullptr ? record->Chars() : nullptr;
    }
    // 1 when the record held here that equals a is exactly b, else 0.
    int Test(const KyrVltKSCommon* a, const KyrVltKSCommon* b) const;

    KyrVltKeyNS* Parent() const noexcept { return m_parent; }
    // The number of records held here.
    int Size() const;
    bool IsGlobal() const noexcept { return this == s_global.load(std::memory_order_acquire); }

private:
    static KyrVltKeyNS* MakeGlobal() noexcept;
    // The lookup itself; the caller holds the lock.
    KyrVltKSCommon* Find(const KyrVltKSTemporary& probe) const;
    // Inserts record (the set adds its reference) under the exclusive lock:
    // the record now held for its text, or null when the set failed.
    KyrVltKSCommon* Insert(KyrVltKSCommon* record);

    KyrVltKeyNS* m_parent;
    KyrVltBaseBigSet m_set;
    mutable std::shared_mutex m_lock;

    static std::atomic<KyrVltKeyNS*> s_global;
};
