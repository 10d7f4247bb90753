// The names of altered types come from one counter for the process: the
// first two in a fresh process are "class_0" and "class_1", in declaration
// order (this file is its own process).
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpTestValues.h"

#include <gtest/gtest.h>

using namespace kyrtest;

TEST(OmpClassCounter, AlteredTypesAreNumberedFromZero)
{
    KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString("Counted"));
    KyrOmpAny target;
    KyrOmpAny::BoxingSteal(cls, vlt_class, target);
    KyrOmpAny options(KyrVltAny::CreateMap());
    options.MapSetValue(KyrVltKeyString("unit"), KyrVltAny("mm"));
    for (const char* name : {"a", "b"}) {
        KyrOmpAddDef def;
        def.m_target = target;
        def.m_type = KyrOmpAny(KyrOmpEnv::env().basic_kind(vlt_double), vlt_class);
        def.m_name = Ident(name);
        def.m_options = options;
        ASSERT_EQ(KyrOmp_class::OpDefAttr(def), S_OK);
    }
    EXPECT_STREQ(cls->KeyExist(KyrVltKeyString("a"))->get_name().asChar(), "class_0");
    EXPECT_STREQ(cls->KeyExist(KyrVltKeyString("b"))->get_name().asChar(), "class_1");
    cls->GarbageCollect();
}
