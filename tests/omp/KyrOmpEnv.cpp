// The environment's core: one environment however many threads ask first,
// the basic types, the built-in classes, the special names.
#include "KyrOmpEnv.h"
#include "KyrVltEvent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Checks the process-wide environment: that it is created once, which basic types and built-in
// classes it offers, its special names, and its event source. The tests all work on the same
// object that env() returns, so a change made by one is visible to the next. That is why the test
// that stops the environment also starts it again; otherwise later tests would find the built-in
// classes missing.
TEST(OmpEnv, ConcurrentFirstCallsMakeOneEnvironment)
{
    std::vector<KyrOmpEnv*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector sized beforehand, so the slots need no
    // lock and never move.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &KyrOmpEnv::env(); });
    // Joining comes before the slots are read, which makes the threads' writes visible here.
    for (std::thread& t : threads)
        t.join();
    for (KyrOmpEnv* e : seen)
        EXPECT_EQ(e, &KyrOmpEnv::env());
    // It came started.
    EXPECT_NE(KyrOmpEnv::env().List(), nullptr);
}

TEST(OmpEnv, BasicTypesAreNamedByTheKindsLabels)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    struct
    {
        KyrVltKind kind;
        const char* name;
    } cases[] = {{vlt_int, "int"}, {vlt_double, "double"}, {vlt_string, "string"}, {vlt_void, "void"},
                 {vlt_map, "map"}, {vlt_class, "class"},   {vlt_binary, "binary"}};
    for (const auto& c : cases) {
        KyrOmp_class* type = env.basic_kind(c.kind);
        ASSERT_NE(type, nullptr);
        EXPECT_STREQ(type->get_name().asChar(), c.name);
        EXPECT_EQ(type->GetVltKind(), c.kind);
        EXPECT_EQ(type->Operators(), env.GetOperators(c.kind));
        EXPECT_EQ(env.basic_kind(c.kind), type) << "made once";
        EXPECT_TRUE(type->Scope().IsNull());
    }
    // Kinds outside the table share one type.
    KyrOmp_class* invalid = env.basic_kind(static_cast<KyrVltKind>(77));
    ASSERT_NE(invalid, nullptr);
    EXPECT_STREQ(invalid->get_name().asChar(), "__invalid_kind__");
    // One kind lies above the table and one below zero, so both ends of the range check are
    // exercised.
    EXPECT_EQ(env.basic_kind(static_cast<KyrVltKind>(-3)), invalid);
    // The method table of a type is its own.
    EXPECT_EQ(&env.basic_vft(vlt_int), &env.basic_kind(vlt_int)->Methods());
}

TEST(OmpEnv, BuiltinClassesAndTheirKinds)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    struct
    {
        KyrOmp_class* cls;
        const char* name;
        KyrVltKind kind;
        KyrOmp_class* super;
    } cases[] = {
        {env.Collection(), "Collection", vlt_instance, nullptr},
        {env.List(), "List", vlt_instance, env.Collection()},
        {env.Set(), "Set", vlt_map, env.Collection()},
        {env.MetaData(), "MetaData", vlt_map, env.Set()},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.cls, nullptr) << c.name;
        EXPECT_STREQ(c.cls->get_name().asChar(), c.name);
        EXPECT_EQ(c.cls->GetVltKind(), c.kind) << c.name;
        // Class() gives the parent: MetaData leads to Set and Set to Collection, where the chain
        // ends with null.
        EXPECT_EQ(c.cls->Class(), c.super) << c.name;
        EXPECT_EQ(c.cls->Operators(), env.GetOperators(c.kind)) << c.name;
        // Types are of the basic type of vlt_class, their own meta type.
        EXPECT_EQ(c.cls->GetOmpType(), env.basic_kind(vlt_class));
        EXPECT_EQ(c.cls->AsMetaType(), c.cls);
    }
    // Super() gives the same parent as a value: void at the root, otherwise a value of kind
    // vlt_class around the very same object.
    EXPECT_TRUE(env.Collection()->Super().IsVoid());
    EXPECT_EQ(static_cast<IUnknown*>(env.List()->Super()), static_cast<IUnknown*>(env.Collection()));
    EXPECT_EQ(env.List()->Super().ExtendedKindField(), vlt_class);
}

TEST(OmpEnv, SpecialNames)
{
    const KyrOmpEnv& env = KyrOmpEnv::env();
    EXPECT_EQ(env.InitName(), KyrVltKeyString("__init__"));
    EXPECT_EQ(env.CoerceName(), KyrVltKeyString("__coerce__"));
    EXPECT_EQ(env.GetAttrName(), KyrVltKeyString("__getattr__"));
    EXPECT_EQ(env.SetAttrName(), KyrVltKeyString("__setattr__"));
    EXPECT_EQ(env.UrnsName(), KyrVltKeyString("urns"));
}

TEST(OmpEnv, StopAndStartAgain)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    env.stop();
    EXPECT_EQ(env.List(), nullptr);
    // Without the built-in classes, lists and maps fall back to basic types.
    KyrOmpAny list;
    // The list is made while List() is null and kept across the restart, so the same object can be
    // asked for its type in both states.
    list.CreateList();
    EXPECT_EQ(list.GetOmpType(), env.basic_kind(vlt_instance));
    env.start();
    ASSERT_NE(env.List(), nullptr);
    // The list itself was not touched, yet its type changed from the basic one to List: the type
    // is looked up on each request, not fixed when the list is created.
    EXPECT_EQ(list.GetOmpType(), env.List());
}

TEST(OmpEnv, EventSourceOfCompilationAndExecution)
{
    KyrVltEventSource& source = KyrOmpEnv::env().EventSource();
    EXPECT_EQ(&source, KyrVltEventController::get().GetSource(KyrVltKeyString("omp")));
    const char* const names[] = {"parser", "parse_error", "vmthrow",      "vmstart",
                                 "vmstop", "vmstep",      "vmstop_error", "dumper"};
    // Ids start at 1 and the array at 0, so id 1 is parser and id 8 is dumper.
    for (uint64_t id = 1; id <= 8; ++id)
        EXPECT_EQ(source.LocateByName(KyrVltKeyString(names[id - 1])), source.LocateById(id))
            << names[id - 1];
    // The loop would also pass if both lookups gave null, so this makes sure that the last id
    // really finds an event.
    EXPECT_NE(source.LocateById(8), nullptr);
    EXPECT_EQ(source.LocateById(9), nullptr);
    // Nobody listens yet: nothing is emitted.
    EXPECT_FALSE(source.IsEmitted(4));
}
