// Compilation units: emitting, double pairs, growth, the line table, locking,
// copies, collection and the listing.
#include "KyrOmpCompilationUnit.h"

#include "KyrOmpEnv.h"
#include "KyrOmpTestUnitBuilder.h"
#include "KyrOmpTestValues.h"
#include "KyrTestSupport.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <string>

using namespace kyrtest;

namespace {

// Lists the slots from "from" up to but not including "to". A null text becomes an empty string,
// since std::string cannot be built from null.
std::string Listing(const KyrOmpCompilationUnit& unit, unsigned int from, unsigned int to)
{
    KyrVltTextStream s;
    unit.disasm(s, from, to);
    const KyrVltUTF8String text = s.ToUTF8String();
    return text.rawMeat() != nullptr ? text.rawMeat() : "";
}

// Fixture that starts the environment before each test, ahead of the first unit and value the test
// makes.
class CompilationUnitTest : public ::testing::Test
{
protected:
    void SetUp() override { KyrOmpEnv::env().start(); }
};

// A double takes two slots and starts on an even one. After Pushi at 0 the next free slot is 1, so
// a Nop fills it, Pushd goes to 2 and its second half at 3 reads as a Nop. addOp returns the last
// slot written, here 3, and pc is then 4.
TEST_F(CompilationUnitTest, DoublePairIsAlignedAndFusesAppend)
{
    KyrOmpCompilationUnit u;
    EXPECT_EQ(u.addOp(RTE_Pushi, 1, 1), 0u);
    EXPECT_EQ(u.addOp(RTE_Pushd, 2.5, 1), 3u);
    EXPECT_EQ(u.pc(), 4u);
    EXPECT_EQ(u.fetch(1).op, RTE_Nop);
    EXPECT_EQ(u.fetch(1).arg, 0);
    EXPECT_EQ(u.fetch(2).op, RTE_Pushd);
    EXPECT_EQ(u.fetch(3).op, RTE_Nop);
    EXPECT_EQ(u.fetch_imm_double(2), 2.5);

    // Append right after the pair takes its Nop; the double stays intact.
    EXPECT_EQ(u.addOp(RTE_Append, 99, 2), 3u);
    EXPECT_EQ(u.pc(), 4u);
    EXPECT_EQ(u.fetch(3).op, RTE_Append);
    EXPECT_EQ(u.fetch_imm_double(2), 2.5);
    // Either slot of the pair gives the double, so the fused Append can reach it from its own
    // position.
    EXPECT_EQ(u.fetch_imm_double(3), 2.5);
    EXPECT_EQ(u.pc_to_lineno(3), 2u);

    // A pair in the second half of a block, then NewListAppend.
    u.addOp(RTE_Pushd, -1.25, 3);
    EXPECT_EQ(u.addOp(RTE_NewListAppend, 0, 3), 5u);
    EXPECT_EQ(u.fetch(5).op, RTE_NewListAppend);
    EXPECT_EQ(u.fetch_imm_double(4), -1.25);
    // A second one after a fused pair ([[1.5]]) is a plain instruction, as
    // is Append after anything else.
    EXPECT_EQ(u.addOp(RTE_NewListAppend, 0, 3), 6u);
    EXPECT_EQ(u.addOp(RTE_Append, 7, 3), 7u);
    EXPECT_EQ(u.fetch(7).arg, 7);
    EXPECT_EQ(u.fetch_imm_double(4), -1.25);
}

TEST_F(CompilationUnitTest, LineTableKeepsOneEntryPerRun)
{
    KyrOmpCompilationUnit u;
    EXPECT_EQ(u.pc_to_lineno(0), 0u);
    for (int i = 0; i < 10; ++i)
        u.addOp(RTE_Pushi, i, 5);
    u.addOp(RTE_Pushi, 0, 7);
    u.addOp(RTE_Pushi, 0, 7);
    ASSERT_EQ(u.lineno_count(), 2u);
    EXPECT_EQ(u.lines()[0].line, 5u);
    EXPECT_EQ(u.lines()[0].pc, 0u);
    EXPECT_EQ(u.lines()[1].line, 7u);
    EXPECT_EQ(u.lines()[1].pc, 10u);
    EXPECT_EQ(u.pc_to_lineno(9), 5u);
    EXPECT_EQ(u.pc_to_lineno(11), 7u);
    EXPECT_EQ(u.pc_to_lineno(500), 7u);

    // The line step of a double comes before its alignment Nop.
    KyrOmpCompilationUnit d;
    d.addOp(RTE_Pushi, 0, 1);
    d.addOp(RTE_Pushd, 1.0, 2);
    EXPECT_EQ(d.lines()[1].pc, 1u);

    // Dropping the instruction that opened a run drops the run.
    u.ungetOp();
    u.ungetOp();
    EXPECT_EQ(u.lineno_count(), 1u);
    u.addOp(RTE_Pushi, 0, 9);
    EXPECT_EQ(u.pc_to_lineno(10), 9u);
}

// Doubles on odd positions across the growth steps (2048, 2457, ...) write
// inside the array (checked by the address sanitizer).
TEST_F(CompilationUnitTest, GrowthAcrossCapacitiesKeepsEverything)
{
    KyrOmpCompilationUnit u;
    unsigned int line = 0;
    // Each round uses four slots: Pushi on an even one, a Nop, then the pair. 6000 rounds make
    // 24000 slots, with the last Pushd at 23998.
    for (int i = 0; i < 6000; ++i) {
        u.addOp(RTE_Pushi, i, ++line);
        u.addOp(RTE_Pushd, i + 0.5, ++line);
    }
    ASSERT_GE(u.capacity(), u.pc());
    unsigned int seen = 0;
    for (unsigned int p = 0; p < u.pc(); ++p) {
        // The scan also passes Nops and second halves, so the pairs are counted by their opcode;
        // the n-th pair found must hold n + 0.5, counting from 0.
        const KyrOmpOpCode c = u.fetch(p);
        if (c.op == RTE_Pushd) {
            EXPECT_EQ(u.fetch_imm_double(p), static_cast<double>(seen) + 0.5);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 6000u);
    EXPECT_EQ(u.pc_to_lineno(u.pc() - 1), line);
    u.finish_link();
    // finish_link cuts the array down to the next multiple of four above pc, always with room to
    // spare: 24000 slots give 24004.
    EXPECT_EQ(u.capacity(), (u.pc() / 4 + 1) * 4);
    EXPECT_EQ(u.fetch_imm_double(u.pc() - 2), 5999.5);
}

TEST_F(CompilationUnitTest, ConstantsAndGlobals)
{
    KyrOmpCompilationUnit u;
    EXPECT_EQ(u.addConstant(KyrOmpAny(1)), 0u);
    EXPECT_EQ(u.addConstant(KyrOmpAny(1)), 1u); // not merged
    EXPECT_EQ(Show(u.getConstant(1)), "int:1");
    // An index past the end or below zero yields a void value, not an error.
    EXPECT_TRUE(u.getConstant(2).IsVoid());
    EXPECT_TRUE(u.getConstant(-1).IsVoid());
    // addGlobal hands out numbers from 0, and initGlobals sizes the list to match: empty at first,
    // two entries after two calls.
    u.initGlobals();
    EXPECT_EQ(u.globals().Size(), 0);
    EXPECT_EQ(u.addGlobal(), 0);
    EXPECT_EQ(u.addGlobal(), 1);
    u.initGlobals();
    EXPECT_EQ(u.globals().Size(), 2);
}

TEST_F(CompilationUnitTest, LockedUnitRefusesInstructions)
{
    KyrOmpCompilationUnit u;
    u.addOp(RTE_Pushi, 1, 1);
    u.finish_link();
    // Created after the first finish_link, which locks the unit, so the three records come from
    // the two refused addOp calls and the second finish_link.
    RecordingHandlers handlers;
    u.addOp(RTE_Pushi, 2, 1);
    u.addOp(RTE_Pushd, 2.0, 1);
    u.finish_link();
    ASSERT_EQ(handlers.fatal().size(), 3u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:0 == m_lock");
    EXPECT_EQ(u.pc(), 1u);
}

TEST_F(CompilationUnitTest, CopiesOwnTheirArrays)
{
    auto* u = new KyrOmpCompilationUnit;
    u->addOp(RTE_Pushd, 3.0, 4);
    u->addConstant(ScriptList({KyrOmpAny(1)}));
    KyrOmpCompilationUnit copy(*u);
    KyrOmpCompilationUnit assigned;
    // Gives the target content of its own, so that the assignment has to replace an array and not
    // just fill an empty unit.
    assigned.addOp(RTE_Pushi, 1, 1);
    assigned = *u;
    // Deleted before the checks: a copy that shared an array with the original would now read
    // freed memory.
    delete u;
    for (const KyrOmpCompilationUnit* c : {&copy, &assigned}) {
        EXPECT_EQ(c->pc(), 2u);
        EXPECT_EQ(c->fetch_imm_double(0), 3.0);
        EXPECT_EQ(c->pc_to_lineno(1), 4u);
    }
}

// A constant list that holds itself is a cycle only collection breaks (the
// leak checker of the sanitizer build sees the rest).
TEST_F(CompilationUnitTest, GarbageCollectBreaksCyclesAndEmpties)
{
    KyrOmpCompilationUnit u;
    KyrOmpAny list = ScriptList({});
    list.AsList()->OpAppend(list, 0);
    u.addConstant(list);
    u.addGlobal();
    u.initGlobals();
    // Positions in the globals list count from 1, so the global numbered 0 sits at position 1.
    u.globals().Set(1, list);
    // Drops the local reference, which leaves the list held only by the unit and by itself.
    list = KyrOmpAny();
    u.addOp(RTE_Pushi, 1, 1);
    u.GarbageCollect();
    EXPECT_EQ(u.pc(), 0u);
    EXPECT_EQ(u.constantCount(), 0);
    EXPECT_EQ(u.lineno_count(), 0u);
    // An emptied unit lists like a new one: a single #NoCode line with the given end.
    EXPECT_EQ(Listing(u, 0, 1), "0        #NoCode 1\n");
}

TEST_F(CompilationUnitTest, ListingOfEachFamily)
{
    EXPECT_EQ(Listing(KyrOmpCompilationUnit(), 0, 10), "0        #NoCode 10\n");

    KyrOmpCompilationUnit u;
    UnitBuilder b(u);
    b.Line(3).Sys(RTE_Add);                             // 0
    b.Imm(RTE_OP, 45);                                  // 1
    b.Imm(RTE_Pushi, 12);                               // 2
    b.Double(2.5);                                      // 4 (Nop at 3)
    b.Line(4).Imm(RTE_If, 3);                           // 6
    b.Pushc(KyrOmpAny(7));                              // 7
    b.Imm(RTE_Pushc, 9);                                // 8
    // The constant follows its index without a space: value 7 at index 0 prints as "07" and the
    // name at index 1 as 1"name". Index 9 in the line above has no constant and is listed as
    // invalid.
    b.Const(RTE_GetAttr + kKyrOmpIndexed, Str("name")); // 9
    b.Imm(RTE_GetAttr, 0);                              // 10
    b.Imm(232, 1);                                      // 11
    b.Imm(20, 2);                                       // 12
    b.Imm(RTE_NewListAppend, 0);                        // 13
    const std::string listing = Listing(u, 0, 100);
    // Jump targets count from the slot after the instruction: If 3 at slot 6 goes to 6 + 1 + 3 =
    // 10. The end of 100 lies beyond the code, and the listing stops at the last slot, 13.
    EXPECT_EQ(listing, "0       Add\n"
                       "1       #InvalidOpcode 0 45\n"
                       "2       Pushi 12. #3\n"
                       "3       Nop  #3\n"
                       "4       Pushd 2.5 #3\n"
                       "5       Nop  #4\n"
                       "6       If 3 (to 10) #4\n"
                       "7       Pushc 07 #4\n"
                       "8       #InvalidConstant Pushc 9 #4\n"
                       "9       GetAttri 1\"name\"\n"
                       "10      #InvalidOpcode 192 0\n"
                       "11      #InvalidOpcode 232 1\n"
                       "12       2 (to 15) #4\n"
                       "13      NewListAppend  #4\n");
    // A window of the listing.
    EXPECT_EQ(Listing(u, 6, 7), "6       If 3 (to 10) #4\n");
}

} // namespace
