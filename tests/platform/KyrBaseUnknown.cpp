// Base objects, their holder, weak references, meta classes and the leak tracker.
#include "KyrBaseUnknown.h"
#include "KyrMetaClass.h"
#include "KyrSysWeakRef.h"
#include "KyrTestSupport.h"
#include "KyrVltMlkTracker.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using kyrtest::CountingBaseUnknown;
using kyrtest::IsLiveObject;

// Creation leaves a count of 1. Each query that answers with the object itself adds a reference
// the caller must release, so the count goes 1, 2, 3 over the first two queries.
TEST(KyrBaseUnknown, QueryInterface)
{
    CountingBaseUnknown* object = CountingBaseUnknown::Create();
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(object));
    EXPECT_EQ(object->GetRefCount(), 2u);
    EXPECT_EQ(object->QueryInterface(KyrBaseUnknown::ClassId(), &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(object));
    EXPECT_EQ(object->GetRefCount(), 3u);
    // The meta class id is answered with the meta object, and the object's own count stays at 3,
    // so this query needs no matching release on the object.
    EXPECT_EQ(object->QueryInterface(CLSID_KyrMetaClass, &out), S_OK);
    EXPECT_EQ(out, object->GetMetaObject());
    EXPECT_EQ(object->GetRefCount(), 3u);

    const IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Preloaded with a non-null pointer, so the null check below proves that a refused query
    // clears the output instead of leaving it untouched.
    out = object;
    EXPECT_EQ(object->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Release returns the count that is left. The three calls balance the creation and the two
    // counted queries, and the last one destroys the object.
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_FALSE(IsLiveObject(object));
}

TEST(KyrBaseUnknown, EqualityFollowsImplementation)
{
    CountingBaseUnknown* a = CountingBaseUnknown::Create();
    CountingBaseUnknown* b = CountingBaseUnknown::Create();
    EXPECT_EQ(a->IsEqual(a), 1);
    EXPECT_EQ(a->IsEqual(b), 0);
    EXPECT_EQ(a->IsEqual(nullptr), 0);
    // Two distinct objects start out unequal. Once b has a as its implementation they compare
    // equal from both sides, so equality is decided by the implementation and not by the address
    // of the object asked.
    b->SetImpl(a);
    EXPECT_EQ(b->GetImpl(0), a);
    EXPECT_EQ(a->IsEqual(b), 1);
    EXPECT_EQ(b->IsEqual(a), 1);
    EXPECT_EQ(a->IsNull(), 0);
    a->Release();
    b->Release();
}

TEST(KyrBaseUnknown, HolderCounts)
{
    CountingBaseUnknown* object = CountingBaseUnknown::Create();
    {
        // The holder adds its own reference to the one from creation, so the raw pointer still has
        // to be released at the end of the test.
        KyrBaseUnknown_var a(object);
        EXPECT_EQ(object->GetRefCount(), 2u);
        KyrBaseUnknown_var b = a;
        EXPECT_EQ(object->GetRefCount(), 3u);
        b = b; // self assignment keeps the object alive
        // Goes through the raw pointer, so the holder is assigned the very object it already
        // holds. The count must end unchanged at 3.
        b = static_cast<KyrBaseUnknown*>(b);
        EXPECT_EQ(object->GetRefCount(), 3u);
        // A move hands the reference over: b becomes empty, and the 3 now stand for the creation,
        // a and c.
        KyrBaseUnknown_var c(std::move(b));
        EXPECT_EQ(b.Get(), nullptr);
        EXPECT_EQ(object->GetRefCount(), 3u);
        c = nullptr;
        EXPECT_EQ(object->GetRefCount(), 2u);
        EXPECT_EQ(a->GetImpl(0), object);
    }
    // Only a still held a reference when the scope closed, so its destructor takes the count from
    // 2 to 1.
    EXPECT_EQ(object->GetRefCount(), 1u);
    object->Release();
}

// A release at count 0 (here from the destructor) is refused, not a second delete.
struct SelfReleasing : KyrBaseUnknown
{
    // Must be set before the last release, because the destructor writes through it
    // unconditionally. It points outside the object so that the result can still be read after the
    // deletion.
    ULONG* out = nullptr;
    ~SelfReleasing() override { *out = Release(); }
};

TEST(KyrBaseUnknown, ReleaseAtZeroIsRefused)
{
    kyrtest::RecordingHandlers handlers;
    // Starts at 99 so that a 0 can only have come from the destructor. The outer Release drops 1
    // to 0 and deletes, the destructor's Release finds the count at 0, returns 0 and reports
    // exactly one failed check.
    ULONG answer = 99;
    auto* object = new SelfReleasing;
    object->out = &answer;
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(answer, 0u);
    ASSERT_EQ(handlers.checks().size(), 1u);
    EXPECT_EQ(handlers.checks()[0].message, "KyrBaseUnknown::Release on a dead object");
}

TEST(KyrSysWeakRef, AnswersObjectUntilItDies)
{
    CountingBaseUnknown* object = CountingBaseUnknown::Create();
    KyrSysWeakRef* weak = KyrSysWeakRef::Create(object);
    ASSERT_NE(weak, nullptr);
    // An object has one weak reference, and each request for it returns the same pointer with a
    // reference of its own, which is why this one is released separately.
    KyrSysWeakRef* again = object->GetWeakRef();
    EXPECT_EQ(again, weak);
    again->Release();

    // A successful GetObject returns a counted reference. Without the release below, the object
    // would survive its owner's release and the weak reference would not expire.
    KyrBaseUnknown* strong = weak->GetObject();
    EXPECT_EQ(strong, object);
    EXPECT_EQ(object->GetRefCount(), 2u);
    strong->Release();
    EXPECT_FALSE(weak->IsExpired());

    object->Release();
    EXPECT_FALSE(IsLiveObject(object));
    EXPECT_TRUE(weak->IsExpired());
    EXPECT_EQ(weak->GetObject(), nullptr);
    EXPECT_EQ(weak->Release(), 0u);
    EXPECT_EQ(KyrSysWeakRef::Create(nullptr), nullptr);
}

// The main thread drops the creating reference while another keeps turning the weak reference into
// a strong one. Each attempt must give either null or an object that stays alive until the
// matching Release.
TEST(KyrSysWeakRef, RacesWithLastRelease)
{
    for (int round = 0; round < 200; ++round) {
        CountingBaseUnknown* object = CountingBaseUnknown::Create();
        KyrSysWeakRef* weak = KyrSysWeakRef::Create(object);
        std::thread other([weak] {
            for (int i = 0; i < 50; ++i) {
                if (KyrBaseUnknown* strong = weak->GetObject()) strong->Release();
            }
        });
        object->Release();
        // Joining comes first because the other thread may still hold the last strong reference,
        // and it uses the weak reference until its loop ends.
        other.join();
        EXPECT_EQ(weak->GetObject(), nullptr);
        weak->Release();
    }
    // Whichever thread made the last release, each of the 200 objects must have been deleted.
    EXPECT_EQ(kyrtest::LiveObjectCount(), 0);
}

TEST(KyrMetaClass, KindsAndRegistry)
{
    KyrMetaClass base("TestShape");
    KyrMetaClass derived("TestCircle", &base);
    EXPECT_STREQ(derived.GetClassName(), "TestCircle");
    EXPECT_EQ(derived.IsAKindOf("TestCircle"), 1);
    EXPECT_EQ(derived.IsAKindOf("TestShape"), 1);
    EXPECT_EQ(base.IsAKindOf("TestCircle"), 0);
    EXPECT_EQ(derived.IsAKindOf(&base), 1);
    // The cast selects the overload that takes a name, since a bare nullptr would fit the meta
    // class pointer as well.
    EXPECT_EQ(derived.IsAKindOf(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(fct_RetrieveMetaObject("TestCircle"), &derived);
    {
        // A second meta class with a taken name does not replace the first, and its destruction
        // must not remove the first one's entry either, which the lookup after the scope checks.
        KyrMetaClass duplicate("TestCircle");
        EXPECT_EQ(fct_RetrieveMetaObject("TestCircle"), &derived);
    }
    EXPECT_EQ(fct_RetrieveMetaObject("TestCircle"), &derived);
    EXPECT_EQ(fct_RetrieveMetaObject("NoSuchClass"), nullptr);

    CountingBaseUnknown* object = CountingBaseUnknown::Create();
    EXPECT_STREQ(object->GetClassName(), "KyrBaseUnknown");
    EXPECT_EQ(object->IsAKindOf("KyrBaseUnknown"), 1);
    object->Release();
}

TEST(KyrMetaClass, DestroyedMetaLeavesRegistry)
{
    {
        KyrMetaClass scoped("TestScoped");
        EXPECT_EQ(fct_RetrieveMetaObject("TestScoped"), &scoped);
    }
    EXPECT_EQ(fct_RetrieveMetaObject("TestScoped"), nullptr);
}

std::atomic<int> g_created{0};
std::atomic<int> g_addRefs{0};
void Created(const void*, unsigned int)
{
    ++g_created;
}
void AddRefSeen(const void*, unsigned int)
{
    ++g_addRefs;
}

TEST(KyrVltMlkTracker, RegistrationFillsCallbacks)
{
    // Registration keeps the address of the record, as the later callback changes show by reaching
    // it without being passed it. Being static, it stays valid after the test ends.
    static KyrVltMlkTracker record;
    KyrMetaClass meta("TestTracked");
    KyrVltMlkCallbackSet none = {{nullptr, nullptr, nullptr}};
    int before = KyrTestMlkRegisterCount();
    EXPECT_EQ(KyrVltMlkTracker::Register(&record, &meta, "Fenmark", none), S_OK);
    // Registering the same record again succeeds and is counted as another call, hence before + 2.
    EXPECT_EQ(KyrVltMlkTracker::Register(&record, &meta, "Fenmark", none), S_OK);
    EXPECT_EQ(KyrTestMlkRegisterCount(), before + 2);
    EXPECT_EQ(KyrTestMlkLastFramework(), "Fenmark");
    EXPECT_EQ(record.m_meta.load(), &meta);
    EXPECT_EQ(record.m_objectCallbacks.load(), nullptr);
    EXPECT_EQ(record.m_refCallbacks.load(), nullptr);
    EXPECT_EQ(KyrVltMlkTracker::Register(nullptr, &meta, "Fenmark", none), E_POINTER);

    static const KyrVltMlkObjectCallbacks objects = {nullptr, nullptr, &Created, nullptr};
    static const KyrVltMlkRefCallbacks refs = {&AddRefSeen, nullptr};
    // Callbacks installed after registration are written into the record already registered, and
    // passing null clears them again.
    KyrTestSetMlkCallbacks(&objects, &refs);
    EXPECT_EQ(record.m_objectCallbacks.load(), &objects);
    EXPECT_EQ(record.m_refCallbacks.load(), &refs);
    KyrTestSetMlkCallbacks(nullptr, nullptr);
    EXPECT_EQ(record.m_objectCallbacks.load(), nullptr);
    // The record outlives the local meta class, so its pointer is cleared before that object goes
    // away.
    record.m_meta = nullptr;
}

} // namespace
