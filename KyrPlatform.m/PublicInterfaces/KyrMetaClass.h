// Class meta objects of the platform layer: one named object per class,
// optionally derived from a parent meta object.
#pragma once

#include "KyrPlatformTypes.h"

extern const CLSID CLSID_KyrMetaClass;

class KyrMetaClass
{
public:
    // The name is copied. The first meta object of a name is the one that
    // fct_RetrieveMetaObject finds, until it is destroyed.
    explicit KyrMetaClass(const char* className, const KyrMetaClass* parent = nullptr);
    ~KyrMetaClass();
    KyrMetaClass(const KyrMetaClass&) = delete;
    KyrMetaClass& operator=(const KyrMetaClass&) = delete;

    // Never null ("" for a meta object built from a null name).
    const char* GetClassName() const noexcept { return m_name ? m_name : ""; }
    const KyrMetaClass* GetParent() const noexcept { return m_parent; }

    // 1 when this class or one of its parents has the given name, else 0.
    int IsAKindOf(const char* className) const noexcept;
    int IsAKindOf(const KyrMetaClass* other) const noexcept;

private:
    char* m_name;
    const KyrMetaClass* m_parent;
};

// The meta object registered under className, or null.
const KyrMetaClass* fct_RetrieveMetaObject(const char* className);
