// The CORBA-style sequences: construction, length and capacity rules, copies,
// equality, bad indices, huge sizes, and octet sequences as container items.
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrOmy/sequence.h"

#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Capacity and length both equal the number of bytes. An empty vector gives capacity 0 and no
// buffer, the same as a default sequence.
_SEQUENCE_octet Octets(std::vector<unsigned char> bytes)
{
    return _SEQUENCE_octet(static_cast<int>(bytes.size()), bytes.data());
}

std::vector<unsigned char> Bytes(const _SEQUENCE_octet& s)
{
    return std::vector<unsigned char>(s.data(), s.data() + s.length());
}

// The capacity's bytes, past the length too.
std::vector<unsigned char> Room(const _SEQUENCE_octet& s)
{
    // Runs to max() instead of length(), because operator[] refuses indices past the length and
    // could not show these bytes.
    return std::vector<unsigned char>(s.data(), s.data() + s.max());
}

using kyrtest::Anys;

// --- construction, length and capacity -------------------------------------

TEST(KyrOmySequence, OctetConstruction)
{
    const unsigned char data[] = {1, 2, 3};
    struct Case
    {
        const char* name;
        _SEQUENCE_octet s;
        int max;
        std::vector<unsigned char> room;
    };
    // Two bytes in use within a capacity of 8, so that a copy must show what it does with the six
    // unused ones.
    _SEQUENCE_octet roomy(8);
    roomy.length(2);
    roomy[0] = 7;
    roomy[1] = 8;
    const Case cases[] = {
        {"default", _SEQUENCE_octet(), 0, {}},
        {"capacity 4", _SEQUENCE_octet(4), 4, {0, 0, 0, 0}},
        {"capacity 0", _SEQUENCE_octet(0), 0, {}},
        {"capacity -1", _SEQUENCE_octet(-1), 0, {}},
        {"three bytes", _SEQUENCE_octet(3, data), 3, {1, 2, 3}},
        {"length 0 with data", _SEQUENCE_octet(0, data), 0, {}},
        {"length -2 with data", _SEQUENCE_octet(-2, data), 0, {}},
        {"null data is zeroed", _SEQUENCE_octet(3, nullptr), 3, {0, 0, 0}},
        // A copy keeps the capacity, the bytes in use, and zeroes the rest.
        {"copy of capacity 8, length 2", _SEQUENCE_octet(roomy), 8, {7, 8, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.max(), c.max) << c.name;
        // Without capacity there must be no buffer at all, so the pointer itself is checked and
        // the contents are not compared.
        if (c.max == 0) {
            EXPECT_EQ(c.s.data(), nullptr) << c.name;
            EXPECT_EQ(c.s.length(), 0) << c.name;
        } else {
            EXPECT_EQ(Room(c.s), c.room) << c.name;
        }
    }
    // A capacity alone leaves the length at 0, while a count with data sets both. The table checks
    // only capacities and contents, so the lengths are checked here.
    EXPECT_EQ(_SEQUENCE_octet(4).length(), 0);
    EXPECT_EQ(_SEQUENCE_octet(3, data).length(), 3);
    EXPECT_EQ(_SEQUENCE_octet(roomy).length(), 2);
}

// length(n) returns the length that was really set: the request limited to the range 0 to max().
// With capacity 4, asking for 10 gives 4 and asking for -1 gives 0. Callers that need more room
// must raise max() first.
TEST(KyrOmySequence, LengthIsClampedToTheCapacity)
{
    _SEQUENCE_octet octets(4);
    EXPECT_EQ(octets.length(10), 4);
    EXPECT_EQ(octets.length(-1), 0);
    EXPECT_EQ(octets.length(2), 2);
    _SEQUENCE_octet none;
    // A length alone never allocates.
    EXPECT_EQ(none.length(INT_MAX), 0);
    EXPECT_EQ(none.data(), nullptr);

    _SEQUENCE_CORBAAny anys(3);
    EXPECT_EQ(anys.length(5), 3);
    EXPECT_TRUE(!anys[2]);
    // Elements past the length stay as they are.
    anys[2] = CORBAAny("kept");
    // Lowering the length only hides elements 1 and 2. Raising it again brings back "kept", so a
    // caller that wants fresh elements has to clear them itself.
    anys.length(1);
    anys.length(3);
    EXPECT_EQ(std::strcmp(static_cast<const char*>(anys[2].value()), "kept"), 0);
}

// max(n) sets the capacity exactly, up or down, but keeps the bytes in use: with length 1 a
// request for 0 ends at 1. It returns the capacity reached, which a later max() must repeat.
TEST(KyrOmySequence, OctetCapacityShrinksDownToTheLength)
{
    struct Case
    {
        const char* name;
        int request;
        int max;
        std::vector<unsigned char> bytes;
    };
    // Each starts from capacity 4 holding one byte, 9.
    const Case cases[] = {
        {"shrink to 2", 2, 2, {9}},
        {"shrink below the length", 0, 1, {9}},
        {"unchanged", 4, 4, {9}},
        {"grow", 10, 10, {9}},
    };
    for (const Case& c : cases) {
        _SEQUENCE_octet s(4);
        s.length(1);
        s[0] = 9;
        EXPECT_EQ(s.max(c.request), c.max) << c.name;
        EXPECT_EQ(s.max(), c.max) << c.name;
        EXPECT_EQ(Bytes(s), c.bytes) << c.name;
        // Room past the length reads as zero bytes.
        std::vector<unsigned char> room(static_cast<size_t>(c.max), 0);
        room[0] = 9;
        EXPECT_EQ(Room(s), room) << c.name;
    }
    _SEQUENCE_octet empty(4);
    // With length 0 nothing holds the capacity up, so the request for 0 is met in full and the
    // buffer goes away. A negative request counts as 0.
    EXPECT_EQ(empty.max(0), 0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.max(-5), 0);
}

// Unlike the octet sequence, this one ignores requests below its present capacity: from 4, asking
// for 2 or 0 still gives 4, and only 9 changes it. Growing changes the capacity but not the
// length, which stays 1.
TEST(KyrOmySequence, AnyCapacityNeverShrinks)
{
    _SEQUENCE_CORBAAny s(4);
    s.length(1);
    s[0] = CORBAAny(2.5);
    // Remembers where the value lives. Finding the same address after growth shows that the
    // element was carried over without making a new box for its value.
    const void* box = s[0].value();
    EXPECT_EQ(s.max(2), 4);
    EXPECT_EQ(s.max(0), 4);
    EXPECT_EQ(s.max(9), 9);
    EXPECT_EQ(s.length(), 1);
    // The element moved with its box; the new room holds empty anys.
    EXPECT_EQ(s[0].value(), box);
    // Indices are checked against the length, so it has to be raised before the new elements can
    // be looked at.
    s.length(9);
    for (int i = 1; i < 9; ++i)
        EXPECT_TRUE(!s[i] && s[i].type() == CORBAAny::tk_null) << i;

    _SEQUENCE_CORBAAny none;
    EXPECT_EQ(none.max(0), 0);
    EXPECT_EQ(none.max(1), 1);
}

// The base class does not store the size of its elements. The constructors, max() and copy() take
// it as their last argument, here 4 for int32_t, and a caller must pass the same size for one
// sequence throughout. length() counts elements and needs no size.
TEST(KyrOmySequence, BaseSequenceTakesTheElementSize)
{
    const int32_t data[] = {10, 20, 30};
    sequence s(3, data, 4);
    EXPECT_EQ(s.length(), 3);
    sequence copy(s, 4);
    EXPECT_EQ(copy.max(), 3);
    s.length(2);
    EXPECT_EQ(s.max(8, 4), 8);
    sequence other(2, 4);
    // copy() takes over the source's capacity as well as its length: other had room for 2 and ends
    // with room for 8 and length 2. Copying a sequence onto itself must leave both numbers alone.
    other.copy(s, 4);
    EXPECT_EQ(other.max(), 8);
    EXPECT_EQ(other.length(), 2);
    other.copy(other, 4);
    EXPECT_EQ(other.max(), 8);
    EXPECT_EQ(other.length(), 2);
}

// --- copies ----------------------------------------------------------------

TEST(KyrOmySequence, OctetAssignment)
{
    _SEQUENCE_octet a = Octets({1, 2, 3});
    _SEQUENCE_octet b(16);
    // Assignment adopts the source's capacity even when the target has more room: 16 becomes 3.
    // Code that reserved room in the target cannot count on it afterwards.
    b = a;
    EXPECT_EQ(b.max(), 3);
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 3}));
    b[0] = 5;
    EXPECT_EQ(a[0], 1); // copies are independent
    // The reference makes source and target the same object. An assignment that dropped the old
    // buffer before reading the source would lose the bytes 5, 2, 3.
    _SEQUENCE_octet& alias = b;
    b = alias;
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{5, 2, 3}));
    b = _SEQUENCE_octet();
    EXPECT_EQ(b.max(), 0);
    EXPECT_EQ(b.data(), nullptr);
}

// Copying an any sequence copies the capacity and the elements in use. The copied elements point
// to the same boxes as the source, so equal addresses are expected here where the octet test
// expects independent bytes.
TEST(KyrOmySequence, AnyCopiesShareTheBoxes)
{
    _SEQUENCE_CORBAAny source(5);
    source.length(2);
    source[0] = CORBAAny("first");
    source[1] = CORBAAny(1.0);
    source.length(1); // element 1 is past the length: not copied
    _SEQUENCE_CORBAAny copy(source);
    EXPECT_EQ(copy.max(), 5);
    EXPECT_EQ(copy.length(), 1);
    EXPECT_EQ(copy[0].value(), source[0].value());
    // Raising the length exposes the rest of the copy. Element 1 must be empty there, although the
    // source still holds 1.0 in that place beyond its own length.
    copy.length(5);
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(!copy[i]) << i;

    // The target starts with three elements of its own, so the assignment has to replace them,
    // enlarge the capacity from 3 to 5 and bring the length down to 1.
    _SEQUENCE_CORBAAny assigned = Anys({CORBAAny(7), CORBAAny(8), CORBAAny(9)});
    assigned = source;
    EXPECT_EQ(assigned.max(), 5);
    EXPECT_EQ(assigned.length(), 1);
    EXPECT_EQ(assigned[0].value(), source[0].value());
    _SEQUENCE_CORBAAny& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned[0].value(), source[0].value());

    // A sequence held inside one of the target's own elements.
    _SEQUENCE_CORBAAny outer(1);
    outer.length(1);
    outer[0] << Anys({CORBAAny("inner")});
    // The right-hand side lives in the box of outer[0], which the assignment replaces. Its
    // contents must be taken over before the old elements are released, or the source would vanish
    // halfway through.
    outer = *static_cast<const _SEQUENCE_CORBAAny*>(outer[0].value());
    ASSERT_EQ(outer.length(), 1);
    EXPECT_EQ(std::strcmp(static_cast<const char*>(outer[0].value()), "inner"), 0);
}

// --- equality --------------------------------------------------------------

TEST(KyrOmySequence, OctetEquality)
{
    // Same bytes as Octets({1, 2}) but capacity 9, to show that only the length and the bytes in
    // use decide equality.
    _SEQUENCE_octet roomy(9);
    roomy.length(2);
    roomy[0] = 1;
    roomy[1] = 2;
    struct Case
    {
        const char* name;
        _SEQUENCE_octet a;
        _SEQUENCE_octet b;
        bool equal;
    };
    const Case cases[] = {
        {"same bytes", Octets({1, 2}), Octets({1, 2}), true},
        {"other capacity", Octets({1, 2}), roomy, true},
        {"other byte", Octets({1, 2}), Octets({1, 3}), false},
        {"other length", Octets({1}), Octets({1, 2}), false},
        {"both empty", _SEQUENCE_octet(), _SEQUENCE_octet(4), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal ? 1 : 0) << c.name;
        EXPECT_EQ(c.a != c.b, c.equal ? 0 : 1) << c.name;
        // compare() answers 1 for equal and 0 for different. It is not a three-way comparison like
        // the manager's Compare, where 0 means equal.
        EXPECT_EQ(c.a.compare(c.b), c.equal ? 1 : 0) << c.name;
    }
    EXPECT_EQ(roomy == roomy, 1);
}

// Sequences are equal when their lengths match and each pair of elements compares equal. NaN is
// unequal to itself, so two sequences holding it differ. The type counts too: a signed 1 and an
// unsigned 1 are different elements.
TEST(KyrOmySequence, AnyEquality)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        _SEQUENCE_CORBAAny a;
        _SEQUENCE_CORBAAny b;
        bool equal;
    };
    const Case cases[] = {
        {"both empty", _SEQUENCE_CORBAAny(), _SEQUENCE_CORBAAny(3), true},
        {"pairwise equal", Anys({CORBAAny(1), CORBAAny("t")}), Anys({CORBAAny(1), CORBAAny("t")}), true},
        {"last differs", Anys({CORBAAny(1), CORBAAny("t")}), Anys({CORBAAny(1), CORBAAny("u")}), false},
        {"other length", Anys({CORBAAny(1)}), Anys({CORBAAny(1), CORBAAny(1)}), false},
        {"NaN element", Anys({CORBAAny(nan)}), Anys({CORBAAny(nan)}), false},
        {"other codes", Anys({CORBAAny(1)}), Anys({CORBAAny(1u)}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a == c.b, c.equal ? 1 : 0) << c.name;
}

// --- bad indices and huge sizes --------------------------------------------

TEST(KyrOmySequence, BadIndicesAreBrokenInvariants)
{
    // The lower bound is tested first, so a negative index reports 0 <= index and never gets to
    // the length check. The pattern is a regular expression, which is why the parentheses are
    // escaped.
    KYR_EXPECT_FATAL(
        {
            _SEQUENCE_octet s = Octets({1});
            s[-1] = 0;
        },
        "ProtectedInterfaces/KyrOmy/sequence_impl\\(167\\): AssertionFailed:0 <= index");
    // The capacity of 4 does not help: the length is 0, so even index 0 is out of range. The const
    // access is checked in the same way.
    KYR_EXPECT_FATAL(
        {
            const _SEQUENCE_octet s(4);
            (void)s[0];
        },
        "ProtectedInterfaces/KyrOmy/sequence_impl\\(168\\): AssertionFailed:index < length_");
    KYR_EXPECT_FATAL(
        {
            _SEQUENCE_CORBAAny s(2);
            s.length(1);
            s[1] = CORBAAny(1);
        },
        "ProtectedInterfaces/KyrOmy/sequence_impl\\(168\\): AssertionFailed:index < length_");
    KYR_EXPECT_FATAL(
        {
            const _SEQUENCE_CORBAAny s;
            (void)s[INT_MIN];
        },
        "ProtectedInterfaces/KyrOmy/sequence_impl\\(167\\): AssertionFailed:0 <= index");
}

TEST(KyrOmySequence, BadIndexYieldsAScratchElementWhenTheReportReturns)
{
    // With these handlers the report is recorded and control returns to operator[], which must
    // still hand back a reference to something. The scratch element takes the write, so the
    // sequence's own bytes and length stay as they were.
    kyrtest::RecordingHandlers handlers;
    _SEQUENCE_octet octets = Octets({1, 2});
    octets[2] = 0xFF;
    octets[-1] = 0xFF;
    // Reads 0 although 0xFF was just written through two bad indices: a scratch element does not
    // carry an earlier write into the next bad access.
    EXPECT_EQ(octets[5], 0);
    EXPECT_EQ(Bytes(octets), (std::vector<unsigned char>{1, 2}));

    _SEQUENCE_CORBAAny anys = Anys({CORBAAny(1)});
    anys[1] = CORBAAny("lost");
    EXPECT_TRUE(!anys[1]);
    const _SEQUENCE_CORBAAny& view = anys;
    EXPECT_TRUE(!view[-3]);
    EXPECT_EQ(anys.length(), 1);

    // One report for each bad access: indices 2, -1 and 5 on the octets, then 1, 1 and -3 on the
    // anys. The first two entries checked below belong to octets[2] and octets[-1].
    ASSERT_EQ(handlers.fatal().size(), 6u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:index < length_");
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed:0 <= index");
    EXPECT_EQ(handlers.fatal()[1].file, "ProtectedInterfaces/KyrOmy/sequence_impl");
    EXPECT_EQ(handlers.fatal()[1].line, 167);
}

TEST(KyrOmySequence, HugeSizesFailWithoutAllocating)
{
    // A buffer past 0x7FFFFFFF bytes is never asked for: it fails as an
    // allocation would, and the sequence stays usable.
    _SEQUENCE_CORBAAny anys(INT_MAX);
    EXPECT_EQ(anys.max(), 0);
    EXPECT_EQ(anys.length(INT_MAX), 0);

    // The any sequence keeps what it had when it cannot grow.
    _SEQUENCE_CORBAAny kept = Anys({CORBAAny(3)});
    EXPECT_EQ(kept.max(INT_MAX), 1);
    EXPECT_TRUE(kept == Anys({CORBAAny(3)}));

    // 0x40000000 elements of 16 bytes are 2 to the power 34, which would wrap to 0 in 32-bit
    // arithmetic. The size has to be worked out in a wider type or checked before multiplying.
    sequence wide(0x40000000, 16);
    EXPECT_EQ(wide.max(), 0);
    const char bytes[8] = {};
    // 0x20000000 times 8 is 2 to the power 32. Only eight bytes stand behind the pointer, so the
    // constructor must give up before it copies anything.
    sequence fromData(0x20000000, bytes, 8);
    EXPECT_EQ(fromData.max(), 0);
    EXPECT_EQ(fromData.length(), 0);

    // A byte-wise capacity that cannot be had leaves capacity and length 0.
    sequence pairs(4, 2);
    pairs.length(1);
    // INT_MAX elements of 2 bytes are 0xFFFFFFFE bytes, over the limit. Here the old buffer is
    // lost, whereas the any sequence above kept its element. The next call shows that a smaller
    // request works again.
    EXPECT_EQ(pairs.max(INT_MAX, 2), 0);
    EXPECT_EQ(pairs.length(), 0);
    EXPECT_EQ(pairs.max(3, 2), 3);
}

// --- octet sequences as container items ------------------------------------

TEST(KyrOmySequence, OctetManagerHashAndOrder)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<_SEQUENCE_octet>::manager();
    EXPECT_EQ(mgr.SizeOf(), 24u);
    // No managed moves means containers may shift these items as plain memory. That holds only
    // while a sequence keeps no pointer into itself.
    EXPECT_EQ(mgr.ManagedMoves(), 0u);

    _SEQUENCE_octet roomy(6);
    roomy.length(1);
    roomy[0] = 0x41;
    struct HashCase
    {
        const char* name;
        _SEQUENCE_octet s;
        unsigned int hash;
    };
    // The values fit a hash that starts at 0 and, for each byte, multiplies by 16 and adds the
    // byte: 0x41 * 16 + 0x42 = 0x452. Capacity must stay out of it, since sequences that compare
    // equal need equal hashes.
    const HashCase hashes[] = {
        {"empty", _SEQUENCE_octet(), 0},        {"empty with room", _SEQUENCE_octet(4), 0},
        {"one byte", Octets({0x41}), 0x41},     {"two bytes", Octets({0x41, 0x42}), 0x452},
        {"only the bytes in use", roomy, 0x41},
    };
    for (const HashCase& c : hashes)
        EXPECT_EQ(mgr.Hash(&c.s), c.hash) << c.name;

    struct OrderCase
    {
        const char* name;
        _SEQUENCE_octet a;
        _SEQUENCE_octet b;
        int order;
    };
    // Length decides first, so {0xFF} sorts before {0, 0}. At equal length the first differing
    // byte decides, taken as unsigned: as a signed char 0x80 would be -128 and sort before 0x7F.
    const OrderCase orders[] = {
        {"shorter first", Octets({0xFF}), Octets({0, 0}), -1},
        {"longer after", Octets({0, 0}), Octets({0xFF}), 1},
        {"bytes unsigned", Octets({0x80}), Octets({0x7F}), 1},
        {"first differing byte", Octets({1, 2, 3}), Octets({1, 3, 0}), -1},
        {"equal", Octets({1, 2}), Octets({1, 2}), 0},
        {"both empty", _SEQUENCE_octet(), _SEQUENCE_octet(3), 0},
    };
    for (const OrderCase& c : orders)
        EXPECT_EQ(mgr.Compare(&c.a, &c.b), c.order) << c.name;
}

TEST(KyrOmySequence, OctetSequencesInTuples)
{
    typedef KyrVltTuple<_SEQUENCE_octet> Tuple;
    const _SEQUENCE_octet first[] = {Octets({3, 3, 3}), Octets({1})};
    Tuple* t = Tuple::Create(2, first);
    // Front insertions move the items by raw memory moves.
    for (int k = 0; k < 30; ++k)
        t = t->Insert(0, Octets({static_cast<unsigned char>(k), 0}));
    ASSERT_EQ(t->Size(), 32);
    EXPECT_EQ(Bytes(*t->Get(31)), (std::vector<unsigned char>{1}));

    // A second reference makes the tuple shared, so Sort has to work on a new tuple and leave t
    // alone. Each of the two tuples then needs its own Release at the end.
    t->IncrementCRef();
    Tuple* sorted = t->Sort();
    ASSERT_NE(sorted, t);
    EXPECT_EQ(Bytes(*sorted->Get(0)), (std::vector<unsigned char>{1}));
    EXPECT_EQ(Bytes(*sorted->Get(1)), (std::vector<unsigned char>{0, 0}));
    EXPECT_EQ(Bytes(*sorted->Get(31)), (std::vector<unsigned char>{3, 3, 3}));
    // The single byte {1} sorts to index 0 and the pairs {0, 0} to {29, 0} follow at 1 to 30, so
    // {7, 0} is at 1 + 7 = 8.
    EXPECT_EQ(sorted->Locate(Octets({7, 0})), 8);
    // The shared original is untouched.
    EXPECT_EQ(Bytes(*t->Get(0)), (std::vector<unsigned char>{29, 0}));
    sorted = sorted->Remove(0, 20, false);
    EXPECT_EQ(sorted->Size(), 12);
    sorted->Release();
    t->Release();
    // Leaked or doubly freed buffers show under the address sanitizer.
}

} // namespace
