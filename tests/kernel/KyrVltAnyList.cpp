// KyrVltAny lists: the reshaping rules of Get, Set, InsertIndex, Append,
// RemoveIndex, Resize, the builders and ConvertToListAny, checked step by
// step on a text rendering of the whole value; their broken preconditions.
#include "KyrVltAny.h"

#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrVltArray.h"
#include "KyrVltAssocKind.h"
#include "KyrVltBaseTuple.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Kinds without a label are rendered as a question mark and their number, so a failed comparison
// still shows which kind was found.
std::string Label(int kind)
{
    const char* l = KyrVlt::GetKindLabel(kind);
    return l != nullptr ? l : "?" + std::to_string(kind);
}

// Turns one item into text without its kind. Kinds with no case here give "?", so "float:?" in an
// expected text checks the kind but says nothing about the value.
std::string Scalar(const KyrVltAny& v)
{
    char buf[64];
    switch (v.Kind()) {
    case vlt_int:
        return std::to_string(static_cast<int>(v));
    case vlt_double:
        // %g drops trailing zeros: 1.5 gives "1.5" and 0.0 gives "0", which is why a default
        // double is expected as "double:0".
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        return buf;
    case vlt_octet:
        return std::to_string(v.GetOctet());
    case vlt_boolean:
        return std::to_string(v.GetBoolean());
    case vlt_string:
        // The quotes keep an empty string visible: two default strings render as string["",""].
        return "\"" + std::string(v._String().ConvertToChar()) + "\"";
    case vlt_identifier:
        return "#" + std::string(v._KeyString().asChar());
    case vlt_int64:
        return std::to_string(static_cast<long long>(v));
    case vlt_IUnknown:
        return static_cast<IUnknown*>(v) != nullptr ? "obj" : "null";
    case vlt_uuid: {
        KyrUuid u;
        v.GetUuid(u);
        // Only null and non-null uuids are told apart, so a test that needs to see which uuid is
        // where can use at most one of each.
        return u == KyrUuid() ? "0" : "u";
    }
    default:
        return "?";
    }
}

// kind(ext):item, kind(ext)[item,...] for a typed list (items without their
// kind), any[value,...] for a vlt_any list, void.
std::string Render(const KyrVltAny& v)
{
    // Void has to be handled first, since it is neither a list nor a value that Scalar could
    // print.
    if (v.IsVoid()) return "void";
    std::string s = Label(v.Kind());
    // vlt_void in this field means that there is no extended kind. Otherwise it follows the kind
    // in parentheses, as in int64(time):100.
    if (v.ExtendedKindField() != vlt_void) s += "(" + Label(v.ExtendedKindField()) + ")";
    if (!v.IsList()) return s + ":" + Scalar(v);
    s += "[";
    for (int i = 1; i <= v.Size(); ++i) {
        if (i > 1) s += ",";
        KyrVltAny item;
        // Positions start at 1. A failing Get is reported in the test that called Render, and the
        // text then shows the untouched, void item.
        EXPECT_EQ(v.Get(i, item), S_OK);
        // Items of an any list can be lists themselves, so Render calls itself once per nesting
        // level. Very deep values, such as the one in DeepNestingIsReleasedWithoutRecursion, must
        // not be rendered.
        s += v.Kind() == vlt_any ? Render(item) : Scalar(item);
    }
    return s + "]";
}

// The result follows the rules of BuildFromCArray: {5, 6} gives int[5,6], but a single item would
// give the value int:5 and no list, and no items would give int[].
KyrVltAny IntList(std::vector<int> items)
{
    KyrVltAny v;
    v.BuildFromCArray(vlt_int, items.data(), static_cast<int>(items.size()));
    return v;
}

// The value is taken by copy, so the caller's own value keeps its extended kind. On a list the
// extended kind belongs to the list as a whole, and Get hands it to each item.
KyrVltAny WithExt(KyrVltAny v, KyrVltKind ext)
{
    v.SetExtendedKind(ext);
    return v;
}

// One operation and the rendering expected right after it. Steps work on the value the previous
// step left, so changing or moving one affects the expected texts of those that follow.
struct Step
{
    const char* what;
    std::function<void(KyrVltAny&)> op;
    const char* expected;
};

struct Sequence
{
    const char* name;
    // A function and not a ready value, so that RunSequence can create the start value after it
    // has taken the pool baseline.
    std::function<KyrVltAny()> start;
    std::vector<Step> steps;
};

// The process-wide objects made on first use (the null-uuid tuple, the null
// key), made before a pool baseline is taken.
void MakeProcessWideObjects()
{
    (void)KyrVltAny::CreateUuid(KyrUuid());
    (void)KyrVltKeyString::Null();
}

// Runs the steps in order on one value and compares its rendering after each. It also checks rules
// that the rendering alone does not show, such as an empty list still having a tuple.
void RunSequence(const Sequence& seq)
{
    MakeProcessWideObjects();
    // Declared before v, so it is destroyed after v has given back its storage. Swapping the two
    // lines would end the baseline while v still holds pool memory.
    kyrtest::PoolBaseline pools;
    KyrVltAny v = seq.start();
    for (const Step& step : seq.steps) {
        step.op(v);
        EXPECT_EQ(Render(v), step.expected) << seq.name << ": " << step.what;
        // The invariants hold after every step.
        if (v.IsList()) {
            // Even an empty list has a tuple. A null tuple therefore cannot be used to recognise
            // one.
            EXPECT_NE(v._Tuple(), nullptr) << seq.name << ": " << step.what;
            if (v.Kind() != vlt_any) {
                // A typed list holds no items or at least two, because a single item is stored as
                // a plain value: int[5,6] without its first item becomes int:6. Any lists are
                // exempt and may hold exactly one.
                EXPECT_NE(v.Size(), 1) << seq.name << ": " << step.what;
            }
        }
        if (v.Size() == 0 && !v.IsList()) {
            // Size 0 has just two meanings: an empty list or void.
            EXPECT_TRUE(v.IsVoid());
        }
    }
}

TEST(KyrVltAnyList, ReshapingSequences)
{
    // The lambdas with [&] refer to this value, so it has to outlive the sequences. It is also
    // created before RunSequence takes a baseline.
    const KyrVltAny str("x");
    const std::vector<Sequence> sequences = {
        {"append to void, then remove down to an empty typed list",
         [] { return KyrVltAny(); },
         {{"Append(5)", [](KyrVltAny& v) { v.Append(5); }, "int:5"},
          {"Append(6)", [](KyrVltAny& v) { v.Append(6); }, "int[5,6]"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "int:6"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "int[]"},
          {"Append(7) to the empty int list", [](KyrVltAny& v) { v.Append(7); }, "int:7"}}},
        {"a value of another kind turns a typed list into an any list",
         [] {
             // The change to an any list is one-way: after the string is removed, only ints are
             // left, but the value stays any[int:5,int:6] and does not go back to int[5,6].
             return IntList({5, 6});
         },
         {{"Append(string)", [&](KyrVltAny& v) { v.Append(str); }, "any[int:5,int:6,string:\"x\"]"},
          {"RemoveIndex(3)", [](KyrVltAny& v) { v.RemoveIndex(3); }, "any[int:5,int:6]"},
          {"RemoveIndex(2): an any list keeps one item", [](KyrVltAny& v) { v.RemoveIndex(2); },
           "any[int:5]"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "any[]"},
          {"Append to the empty any list", [](KyrVltAny& v) { v.Append(1.5); }, "any[double:1.5]"}}},
        {"inserting into single values",
         [] { return KyrVltAny(5); },
         {{"InsertIndex(1, 4)", [](KyrVltAny& v) { v.InsertIndex(1, 4); }, "int[4,5]"},
          {"InsertIndex(3, 6)", [](KyrVltAny& v) { v.InsertIndex(3, 6); }, "int[4,5,6]"},
          {"InsertIndex(2, 9)", [](KyrVltAny& v) { v.InsertIndex(2, 9); }, "int[4,9,5,6]"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "int[9,5,6]"}}},
        {"single value, second position, other kind",
         [] { return KyrVltAny(5); },
         {{"InsertIndex(2, string)", [&](KyrVltAny& v) { v.InsertIndex(2, str); }, "any[int:5,string:\"x\"]"},
          {"InsertIndex(1, void)", [](KyrVltAny& v) { v.InsertIndex(1, KyrVltAny()); },
           "any[void,int:5,string:\"x\"]"}}},
        {"void and lists appended to void",
         [] { return KyrVltAny(); },
         {{"Append(void)", [](KyrVltAny& v) { v.Append(KyrVltAny()); }, "any[void]"},
          {"Append(int list)",
           [](KyrVltAny& v) {
               // The list goes in as one nested item and is not flattened, so the size grows by 1
               // and not by 2.
               v.Append(IntList({1, 2}));
           },
           "any[void,int[1,2]]"}}},
        {"a list appended to void is one item",
         [] { return KyrVltAny(); },
         {{"Append(int list)",
           [](KyrVltAny& v) {
               // Appending 5 to void would give the single value int:5. A list cannot be a single
               // value, so void becomes an any list with the list as its only item.
               v.Append(IntList({1, 2}));
           },
           "any[int[1,2]]"},
          {"Append(empty list)", [](KyrVltAny& v) { v.Append(KyrVltAny::CreateList(vlt_string)); },
           "any[int[1,2],string[]]"}}},
        {"an empty typed list and a value of another kind",
         [] { return KyrVltAny::CreateList(vlt_int); },
         {{"Append(string)", [&](KyrVltAny& v) { v.Append(str); }, "any[string:\"x\"]"}}},
        {"Set on single values",
         [] { return KyrVltAny(5); },
         {{"Set(1, 7)", [](KyrVltAny& v) { v.Set(1, 7); }, "int:7"},
          {"Set(1, string): the kind changes", [&](KyrVltAny& v) { v.Set(1, str); }, "string:\"x\""},
          {"Set(1, list)",
           [](KyrVltAny& v) {
               // A single value has no room for a list, so it turns into an any list that holds
               // the new list as item 1. The next step shows that it stays an any list when a
               // plain 3 replaces that item.
               v.Set(1, IntList({1, 2}));
           },
           "any[int[1,2]]"},
          {"Set(1, 3) in the any list", [](KyrVltAny& v) { v.Set(1, 3); }, "any[int:3]"}}},
        {"Set of a one-item any list on a single value keeps it whole",
         [] { return KyrVltAny(5); },
         {{"Set(1, [9])",
           [](KyrVltAny& v) {
               // Builds any[int:9]. Appending 9 to void would give the single value int:9, so a
               // void is appended first to get any[void], and its item is then replaced.
               KyrVltAny one;
               one.Append(KyrVltAny());
               one.Set(1, 9);
               // The one-item list must not be unwrapped or taken over as the new value: it
               // becomes item 1 of a new any list.
               v.Set(1, one);
           },
           "any[any[int:9]]"}}},
        {"Set on typed lists",
         [] {
             // A typed list has one kind and one extended kind for all its items. Setting the
             // plain 9 fits, but int(short):4 does not, so the list becomes an any list in which
             // each item carries its own kind.
             return IntList({1, 2, 3});
         },
         {{"Set(2, 9)", [](KyrVltAny& v) { v.Set(2, 9); }, "int[1,9,3]"},
          {"Set(3, short 4): another extended kind", [](KyrVltAny& v) { v.Set(3, WithExt(4, vlt_short)); },
           "any[int:1,int:9,int(short):4]"}}},
        {"the value itself as the argument",
         [] {
             // The argument is the value being changed. Append turns v into an any list, yet the
             // item added must be the old int[1,2]. Likewise, Set(1, self) must store the
             // three-item list as it was before the write.
             return IntList({1, 2});
         },
         {{"Append(self)", [](KyrVltAny& v) { v.Append(v); }, "any[int:1,int:2,int[1,2]]"},
          {"Set(1, self)", [](KyrVltAny& v) { v.Set(1, v); },
           "any[any[int:1,int:2,int[1,2]],int:2,int[1,2]]"}}},
        {"an item of the value itself as the argument",
         [] {
             // Builds any[string:"x",int:2]. The void appended first makes it an any list from the
             // start; a string appended to void would have given a single value.
             KyrVltAny v;
             v.Append(KyrVltAny());
             v.Set(1, KyrVltAny("x"));
             v.Append(2);
             return v;
         },
         {{"Set(2, item 1 in place)",
           [](KyrVltAny& v) {
               int n = 0;
               // The pointer leads straight into the tuple of v and counts from 0, so items[0] is
               // item 1. Set must not let go of or overwrite that storage before it has copied the
               // argument.
               const KyrVltAny* items = static_cast<const KyrVltAny*>(v._Tuple()->GetInfos(n));
               v.Set(2, items[0]);
           },
           "any[string:\"x\",string:\"x\"]"},
          {"InsertIndex(1, item 2 in place)",
           [](KyrVltAny& v) {
               // Inserting is harder than setting: the items from position 1 on have to move, and
               // the argument is one of them. It has to be read before the move or found again
               // after it.
               int n = 0;
               const KyrVltAny* items = static_cast<const KyrVltAny*>(v._Tuple()->GetInfos(n));
               v.InsertIndex(1, items[1]);
           },
           "any[string:\"x\",string:\"x\",string:\"x\"]"}}},
        {"extended kinds of typed lists",
         [] {
             // The start value is int(short)[1,2]. A short 3 keeps it typed, while a plain 4 has a
             // different extended kind: the list becomes an any list and the old items take
             // (short) with them.
             return WithExt(IntList({1, 2}), vlt_short);
         },
         {{"Append(short 3)", [](KyrVltAny& v) { v.Append(WithExt(3, vlt_short)); }, "int(short)[1,2,3]"},
          {"Append(plain 4)", [](KyrVltAny& v) { v.Append(4); },
           "any[int(short):1,int(short):2,int(short):3,int:4]"}}},
        {"an extended kind equal to the base kind counts as none",
         [] {
             // The appended value has kind int and extended kind int. If that counted as a
             // difference from the list, the result would be an any list instead of int[1,2,3].
             return IntList({1, 2});
         },
         {{"Append(int with ext int)", [](KyrVltAny& v) { v.Append(WithExt(3, vlt_int)); }, "int[1,2,3]"}}},
        {"a single value with an extended kind",
         [] { return KyrVltAny::CreateTime(100); },
         {{"Append(time 200)", [](KyrVltAny& v) { v.Append(KyrVltAny::CreateTime(200)); },
           "int64(time)[100,200]"},
          {"RemoveIndex(2)", [](KyrVltAny& v) { v.RemoveIndex(2); }, "int64(time):100"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "int64(time)[]"}}},
        {"uuid single values in lists",
         [] { return KyrVltAny::CreateUuid(KyrUuid()); },
         {{"Append(uuid)",
           [](KyrVltAny& v) { v.Append(KyrVltAny::CreateUuid(KyrUuid("00000000000000000000000000000001"))); },
           "uuid[0,u]"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "uuid:u"},
          {"RemoveIndex(1)", [](KyrVltAny& v) { v.RemoveIndex(1); }, "uuid[]"}}},
        {"Resize",
         [] { return KyrVltAny(); },
         {{"Resize(0) of void", [](KyrVltAny& v) { v.Resize(0); }, "void"},
          {"Resize(3, int)", [](KyrVltAny& v) { v.Resize(3, vlt_int); }, "int[0,0,0]"},
          {"Resize(3) again", [](KyrVltAny& v) { v.Resize(3); }, "int[0,0,0]"},
          {"Set(2, 5)", [](KyrVltAny& v) { v.Set(2, 5); }, "int[0,5,0]"},
          {"Resize(4)", [](KyrVltAny& v) { v.Resize(4); }, "int[0,5,0,0]"},
          {"Resize(2)", [](KyrVltAny& v) { v.Resize(2); }, "int[0,5]"},
          {"Resize(1)", [](KyrVltAny& v) { v.Resize(1); }, "int:0"},
          {"Resize(3) of a single value", [](KyrVltAny& v) { v.Resize(3); }, "int[0,0,0]"},
          {"Resize(0)", [](KyrVltAny& v) { v.Resize(0); }, "int[]"},
          {"Resize(2, string) of an empty list", [](KyrVltAny& v) { v.Resize(2, vlt_string); },
           "string[\"\",\"\"]"},
          {"Resize(0, double)", [](KyrVltAny& v) { v.Resize(0, vlt_double); }, "double[]"},
          {"Resize(1, identifier)", [](KyrVltAny& v) { v.Resize(1, vlt_identifier); }, "identifier:#"}}},
        {"Resize of single values keeps them as item 1",
         [] { return KyrVltAny::CreateTime(7); },
         {{"Resize(3)", [](KyrVltAny& v) { v.Resize(3); }, "int64(time)[7,0,0]"},
          {"Resize(1)", [](KyrVltAny& v) { v.Resize(1); }, "int64(time):7"}}},
        {"Resize of any lists keeps one item as a list",
         [] { return KyrVltAny(); },
         {{"Resize(2, any)", [](KyrVltAny& v) { v.Resize(2, vlt_any); }, "any[void,void]"},
          {"Resize(1)", [](KyrVltAny& v) { v.Resize(1); }, "any[void]"},
          {"Resize(1, any) of an empty any list",
           [](KyrVltAny& v) {
               // Starting from any[void], this leaves any[]. Resizing it to 1 then gives
               // any[void], a list, whereas a typed list resized to 1 becomes a single value such
               // as int:0.
               v.RemoveIndex(1);
               v.Resize(1, vlt_any);
           },
           "any[void]"}}},
        {"an empty list resized to another kind does not keep its extended kind",
         [] { return WithExt(KyrVltAny::CreateList(vlt_int), vlt_short); },
         {{"Resize(2, double)", [](KyrVltAny& v) { v.Resize(2, vlt_double); }, "double[0,0]"}}},
        {"ConvertToListAny",
         [] {
             // The extended kind moves from the list to each converted item, and the positions
             // added up to the requested size are void.
             return WithExt(IntList({1, 2}), vlt_short);
         },
         {{"ConvertToListAny(3)", [](KyrVltAny& v) { v.ConvertToListAny(3); },
           "any[int(short):1,int(short):2,void]"},
          {"ConvertToListAny(4) of an any list", [](KyrVltAny& v) { v.ConvertToListAny(4); },
           "any[int(short):1,int(short):2,void,void]"}}},
        {"ConvertToListAny of void and of a single value",
         [] { return KyrVltAny(); },
         {{"ConvertToListAny(0)", [](KyrVltAny& v) { v.ConvertToListAny(0); }, "any[]"},
          {"back to a single, ConvertToListAny(1)",
           [](KyrVltAny& v) {
               // The empty any list is replaced by a single string, because the call under test
               // has to start from a single value. It wraps the string as item 1, and with size 1
               // no void is added.
               v = KyrVltAny("s");
               v.ConvertToListAny(1);
           },
           "any[string:\"s\"]"}}},
        {"BuildDefaultValue",
         [] { return KyrVltAny(3); },
         {{"(int)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_int); }, "int:0"},
          {"(string)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_string); }, "string:\"\""},
          {"(identifier)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_identifier); }, "identifier:#"},
          {"(uuid)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_uuid); }, "uuid:0"},
          {"(int, list)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_int, true); }, "int[]"},
          {"(any): always a list", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_any); }, "any[]"},
          {"(int, short)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_int, false, vlt_short); },
           "int(short):0"},
          {"(int, int): not written", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_int, false, vlt_int); },
           "int:0"},
          {"(float): a kind no setter makes", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_float); },
           "float:?"},
          {"(void)", [](KyrVltAny& v) { v.BuildDefaultValue(vlt_void, true); }, "void"}}},
        {"BuildFromCArray",
         [] { return KyrVltAny(); },
         {{"3 ints",
           [](KyrVltAny& v) {
               const int d[] = {1, 2, 3};
               EXPECT_EQ(v.BuildFromCArray(vlt_int, d, 3), S_OK);
           },
           "int[1,2,3]"},
          {"1 int gives a single value",
           [](KyrVltAny& v) {
               // With a count of 1 the result is the plain value int:4, in line with the rule that
               // a typed list never holds exactly one item.
               const int d[] = {4};
               EXPECT_EQ(v.BuildFromCArray(vlt_int, d, 1), S_OK);
           },
           "int:4"},
          {"0 items give an empty list",
           [](KyrVltAny& v) { EXPECT_EQ(v.BuildFromCArray(vlt_int, nullptr, 0), S_OK); }, "int[]"},
          {"null data gives default items",
           [](KyrVltAny& v) { EXPECT_EQ(v.BuildFromCArray(vlt_string, nullptr, 2), S_OK); },
           "string[\"\",\"\"]"},
          {"2 values as vlt_any items",
           [](KyrVltAny& v) {
               // For vlt_any the data is read as an array of KyrVltAny, so items of different
               // kinds can stand side by side.
               const KyrVltAny d[] = {KyrVltAny(1), KyrVltAny("a")};
               EXPECT_EQ(v.BuildFromCArray(vlt_any, d, 2), S_OK);
           },
           "any[int:1,string:\"a\"]"},
          {"1 vlt_any item is a copy of it",
           [](KyrVltAny& v) {
               // One vlt_any item gives a copy of that item and no list around it. BuildFromArray
               // differs: BuildFromArrayAndTuple expects any[int:1] from an array with one item.
               const KyrVltAny d[] = {KyrVltAny(1.5)};
               EXPECT_EQ(v.BuildFromCArray(vlt_any, d, 1), S_OK);
           },
           "double:1.5"},
          {"a kind without a setter",
           [](KyrVltAny& v) {
               const int d[] = {1};
               // The call is refused before v is touched, so the step expects the double:1.5 left
               // by the step before it.
               EXPECT_EQ(v.BuildFromCArray(vlt_float, d, 1), E_INVALIDARG);
           },
           "double:1.5"}}},
    };
    for (const Sequence& seq : sequences)
        RunSequence(seq);
}

TEST(KyrVltAnyList, GetAndItems)
{
    const KyrVltAny list = WithExt(IntList({10, 20, 30}), vlt_ushort);
    // The value 99 is there to be left alone: a Get that fails must not write to out, which is
    // checked after each group of failing calls.
    KyrVltAny out(99);
    EXPECT_EQ(list.Get(0, out), VLT_E_OUT_OF_BOUND);
    EXPECT_EQ(list.Get(4, out), VLT_E_OUT_OF_BOUND);
    // Positions start at 1, so an offset is found by subtracting 1, which overflows for INT_MIN.
    // The range has to be checked before the subtraction.
    EXPECT_EQ(list.Get(INT_MIN, out), VLT_E_OUT_OF_BOUND) << "no index below the lowest int";
    EXPECT_EQ(Render(out), "int:99");
    {
        // Get only returns an error code, but operator[] treats a bad position as a broken
        // precondition. The recording handlers let the call return, so that its void result and
        // the single report can be checked.
        kyrtest::RecordingHandlers handlers;
        EXPECT_EQ(Render(list[INT_MIN]), "void");
        EXPECT_EQ(handlers.fatal().size(), 1u);
        IUnknown* object = nullptr;
        KyrVltAny objects;
        objects.Append(KyrVltAny(static_cast<const IUnknown*>(nullptr)));
        // The second item is needed to get a list: after one Append, objects would still be a
        // single value and position 2 would not exist.
        objects.Append(KyrVltAny(static_cast<const IUnknown*>(nullptr)));
        EXPECT_EQ(objects.GetIUnknown(INT_MIN, object), VLT_E_OUT_OF_BOUND);
        EXPECT_EQ(objects.GetIUnknown(2, object), S_OK);
    }
    // The form of Get that returns the item has no error code, so a position just before or after
    // the list shows up as void.
    EXPECT_EQ(Render(list.Get(0)), "void");
    EXPECT_EQ(Render(list.Get(list.Size() + 1)), "void");
    EXPECT_EQ(Render(list(2)), "int(ushort):20");
    EXPECT_EQ(Render(list[3]), "int(ushort):30");
    // The list's extended kind replaces the one out had.
    KyrVltAny time = KyrVltAny::CreateTime(1);
    // time starts out as int64(time):1. If Get replaced only the number, the result would render
    // as int64(time):5.
    EXPECT_EQ(WithExt(KyrVltAny::CreateInt64(5), vlt_void).Get(1, time), S_OK);
    EXPECT_EQ(Render(time), "int64:5");

    const KyrVltAny single("s");
    EXPECT_EQ(Render(single.Get(1)), "string:\"s\"");
    // A single value acts as a list with one position, so only 1 is valid. Void has no position at
    // all, not even 1.
    EXPECT_EQ(single.Get(2, out), VLT_E_OUT_OF_BOUND);
    EXPECT_EQ(KyrVltAny().Get(1, out), VLT_E_OUT_OF_BOUND);
    EXPECT_EQ(Render(out), "int:99");

    // Get into the value itself.
    KyrVltAny self = IntList({1, 2});
    // Writing the result replaces the list that the item is read from, so the item has to be
    // copied out before the old tuple is released.
    EXPECT_EQ(self.Get(2, self), S_OK);
    EXPECT_EQ(Render(self), "int:2");

    EXPECT_EQ(KyrVltAny().Size(), 0);
    EXPECT_EQ(KyrVltAny(1).Size(), 1);
    // Void and an empty list both have size 0. Code that must tell them apart has to ask IsList or
    // IsVoid.
    EXPECT_EQ(KyrVltAny::CreateList(vlt_double).Size(), 0);
    EXPECT_TRUE(KyrVltAny::CreateList(vlt_double).IsList());
}

// A list nested far deeper than a small stack allows recursion is released;
// what its levels hold is released once.
TEST(KyrVltAnyList, DeepNestingIsReleasedWithoutRecursion)
{
    kyrtest::PoolBaseline pools;
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    // The innermost value is a single object. Each of the 100000 levels around it is an any list
    // holding the object and the level before, so v ends up with 100001 references to the object.
    KyrVltAny v(static_cast<const IUnknown*>(object));
    for (int i = 0; i < 100000; ++i) {
        KyrVltAny level = KyrVltAny::CreateList(vlt_any);
        level.Append(KyrVltAny(static_cast<const IUnknown*>(object)));
        level.Append(v);
        // level now holds the old v as its item 2, so v can be replaced by level without losing
        // the inner levels.
        v = std::move(level);
    }
    EXPECT_EQ(v.Size(), 2);
    // Releasing one level inside the release of another would need 100000 nested calls, which a
    // small stack cannot hold. Unset therefore has to work through the levels in a loop.
    kyrtest::RunOnSmallStack([](void* p) { static_cast<KyrVltAny*>(p)->Unset(); }, &v);
    // This is the reference from Create. The result 0 shows it was the last one; a level released
    // twice or not at all would give another count.
    EXPECT_EQ(object->Release(), 0u) << "every level let its reference go";
}

TEST(KyrVltAnyList, ListsShareTheirTuple)
{
    kyrtest::PoolBaseline pools;
    KyrVltAny a = IntList({1, 2, 3});
    KyrVltAny b = a;
    // Copying a list copies only the pointer to the tuple, so a and b look at the same items until
    // one of them is written.
    EXPECT_EQ(a._Tuple(), b._Tuple());
    // The first write copies.
    b.Set(1, 9);
    EXPECT_NE(a._Tuple(), b._Tuple());
    EXPECT_EQ(Render(a), "int[1,2,3]");
    EXPECT_EQ(Render(b), "int[9,2,3]");

    // An unshared list of the kind keeps its tuple when rebuilt.
    const KyrVltBaseTuple* own = b._Tuple();
    const int d[] = {7, 8};
    EXPECT_EQ(b.BuildFromCArray(vlt_int, d, 2), S_OK);
    EXPECT_EQ(b._Tuple(), own);
    EXPECT_EQ(Render(b), "int[7,8]");
    // Rebuilding from its own items is safe.
    int n = 0;
    // The pointer leads into the tuple that is about to be refilled, so source and target are the
    // same memory. Clearing the tuple before reading the data would lose the items.
    const int* items = static_cast<const int*>(b._Tuple()->GetInfos(n));
    EXPECT_EQ(b.BuildFromCArray(vlt_int, items, 2), S_OK);
    EXPECT_EQ(Render(b), "int[7,8]");
}

TEST(KyrVltAnyList, BuildFromArrayAndTuple)
{
    kyrtest::PoolBaseline pools;
    {
        KyrVltArray<int> array;
        for (int i = 1; i <= 3; ++i)
            array.Append(i * 10);
        KyrVltAny v;
        EXPECT_EQ(v.BuildFromArray(vlt_int, array), S_OK);
        // The value takes over the array's tuple by sharing it; no items are copied at this point.
        EXPECT_EQ(v._Tuple(), array.GetTuple());
        EXPECT_EQ(Render(v), "int[10,20,30]");
        // Writing either side leaves the other alone.
        v.Set(1, 1);
        // The array also counts from 1, so array[1] is its first item. It is still 10 after item 1
        // of v became 1, because the write gave v a tuple of its own.
        EXPECT_EQ(array[1], 10);

        KyrVltArray<int> one;
        one.Append(5);
        // A tuple with one int cannot be shared as a list, so the item is taken out and becomes a
        // single value.
        EXPECT_EQ(v.BuildFromArray(vlt_int, one), S_OK);
        EXPECT_EQ(Render(v), "int:5");
        EXPECT_EQ(v.BuildFromArray(vlt_any, KyrVltArray<KyrVltAny>()), S_OK);
        EXPECT_EQ(Render(v), "any[]");

        KyrVltArray<KyrVltAny> anys;
        anys.Append(KyrVltAny(1));
        // An any array with one item stays a list, while the int array above became a single
        // value.
        EXPECT_EQ(v.BuildFromArray(vlt_any, anys), S_OK);
        EXPECT_EQ(Render(v), "any[int:1]");

        // A list rebuilt from its own tuple.
        EXPECT_EQ(v.BuildFromTuple(vlt_any, v._Tuple()), S_OK);
        EXPECT_EQ(Render(v), "any[int:1]");
        // A null tuple stands for no items, so the result is an empty list of the given kind and
        // not an error.
        EXPECT_EQ(v.BuildFromTuple(vlt_int, nullptr), S_OK);
        EXPECT_EQ(Render(v), "int[]");
        EXPECT_EQ(v.BuildFromTuple(vlt_int, array.GetTuple()), S_OK);
        EXPECT_EQ(Render(v), "int[10,20,30]");
        EXPECT_EQ(v.BuildFromTuple(vlt_float, array.GetTuple()), E_INVALIDARG);
        const double d = 2.5;
        EXPECT_EQ(v.BuildFromSingle(vlt_double, &d), S_OK);
        EXPECT_EQ(Render(v), "double:2.5");
        // A single value needs data, so null is an error here. BuildFromCArray accepts null and
        // fills in default items.
        EXPECT_EQ(v.BuildFromSingle(vlt_double, nullptr), E_INVALIDARG);
    }
    {
        kyrtest::RecordingHandlers handlers;
        KyrVltAny v(1);
        EXPECT_EQ(v.BuildFromArray(vlt_float, KyrVltArray<int>()), E_INVALIDARG);
        EXPECT_EQ(v.BuildFromArray(vlt_void, KyrVltArray<int>()), E_INVALIDARG);
        // ASSERT stops the test if the count is wrong, because the next line reads the first
        // entry.
        ASSERT_EQ(handlers.checks().size(), 2u);
        EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:KyrVltGetLocator(iKind)");
        // The kinds are checked before anything is changed, so v keeps its old value after both
        // refused calls.
        EXPECT_EQ(Render(v), "int:1");
    }
}

TEST(KyrVltAnyList, InitAndTranstype)
{
    KyrVltAny v(5);
    // The base kind stays int, so the 5 is kept and only the extended kind is added. The change to
    // double below does not convert the 5: it starts from 0 and drops the extended kind.
    v.Transtype(vlt_int, vlt_short);
    EXPECT_EQ(Render(v), "int(short):5");
    v.Transtype(vlt_double);
    EXPECT_EQ(Render(v), "double:0");
    v.Init(vlt_string, vlt_utf8string);
    EXPECT_EQ(Render(v), "string(utf8string):\"\"");
    v.Init(vlt_uuid);
    EXPECT_EQ(Render(v), "uuid:0");
    v.Init(vlt_plmid);
    // Scalar has no case for vlt_plmid and would print "?", so kind and size are checked directly.
    EXPECT_EQ(v.Kind(), vlt_plmid);
    EXPECT_EQ(v.Size(), 1);
}

// --- broken preconditions -----------------------------------------------------

#define ANY_SOURCE "KyrVltKernel.m/src/KyrVltAny\\([0-9]+\\): "

// The expected texts are regular expressions: parentheses and bars of the asserted conditions are
// escaped, and ANY_SOURCE accepts any line number. Changing the wording of an assertion in
// KyrVltAny means changing its text here as well.
TEST(KyrVltAnyListDeathTest, BrokenPreconditionsAreReported)
{
    // Void has no items, so the only place to insert is position 1. A single value, as in the next
    // case, accepts 1 and 2, before or after itself.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v;
            v.InsertIndex(2, 1);
        },
        ANY_SOURCE "AssertionFailed:idx==1");
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v(1);
            v.InsertIndex(3, 2);
        },
        ANY_SOURCE "AssertionFailed:t && \\(idx==1 \\|\\| idx==2\\)");
    // Set replaces items and never adds any, so the position just after the end is refused. Void
    // has size 0, which rules out even position 1 in the case below.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v = IntList({1, 2});
            v.Set(3, 1);
        },
        ANY_SOURCE "AssertionFailed:i>0 && i<=size");
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v;
            v.Set(1, 1);
        },
        ANY_SOURCE "AssertionFailed:i>0 && i<=size");
    KYR_EXPECT_FATAL((void)IntList({1, 2})[0], ANY_SOURCE "AssertionFailed:SUCCEEDED\\(hr\\)");
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v;
            v.RemoveIndex(1);
        },
        ANY_SOURCE "AssertionFailed:m_isList \\|\\| \\(m_kind!=vlt_void && idx==1\\)");
    // Void has no kind that new items could take, so growing it needs a kind argument. Resize(0)
    // is allowed because it creates no items.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v;
            v.Resize(2);
        },
        ANY_SOURCE "AssertionFailed:kind!=vlt_void \\|\\| newSize==0");
    // An extended kind only adds to a kind, so it may not be given while the kind is left as
    // vlt_void.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v(1);
            v.Resize(2, vlt_void, vlt_short);
        },
        ANY_SOURCE "AssertionFailed:extendedKind == vlt_void");
    // Resize does not convert what is there: a value with items has to keep its kind and extended
    // kind. Only an empty list may change its kind this way.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v(1);
            v.Resize(2, vlt_double);
        },
        ANY_SOURCE "AssertionFailed:kind==m_kind && extendedKind==ExtendedKind\\(\\)");
    // ConvertToListAny can add void items but does not drop any, so a size of 1 is refused for a
    // list of two.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v = IntList({1, 2});
            v.ConvertToListAny(1);
        },
        ANY_SOURCE "AssertionFailed:newSize>=size");
    KYR_EXPECT_FATAL((void)KyrVltAny::CreateList(vlt_float), ANY_SOURCE "AssertionFailed:0");
    // vlt_time serves as an extended kind of int64 values, as in int64(time):100, and cannot be
    // the kind of a list by itself.
    KYR_EXPECT_FATAL(
        {
            KyrVltAny v;
            v.BuildFromCArray(vlt_time, nullptr, 2);
        },
        ANY_SOURCE "AssertionFailed:0");
    // GetData hands out the data of one value, so a list is refused.
    KYR_EXPECT_FATAL(
        {
            KyrVltAnyBuffer b;
            IntList({1, 2}).GetData(b);
        },
        ANY_SOURCE "AssertionFailed:!m_isList");
}

// With a handler that returns, a broken precondition changes nothing.
TEST(KyrVltAnyList, BrokenPreconditionsLeaveTheValueAlone)
{
    kyrtest::PoolBaseline pools;
    // These handlers record the report and return, so each call below carries on after its failed
    // check. It then has to leave the value as it is, not go on with a bad position.
    kyrtest::RecordingHandlers handlers;
    KyrVltAny list = IntList({1, 2});
    list.Set(0, 5);
    list.Set(3, 5);
    // A list of two accepts inserts at 1 to 3, where 3 adds at the end, so 4 is the first position
    // past the allowed range.
    list.InsertIndex(4, 5);
    list.InsertIndex(0, 5);
    list.RemoveIndex(3);
    list.RemoveIndex(0);
    list.Resize(-1);
    list.Resize(3, vlt_string);
    list.ConvertToListAny(1);
    EXPECT_EQ(Render(list[5]), "void");
    EXPECT_EQ(Render(list), "int[1,2]");

    KyrVltAny single(1);
    single.InsertIndex(3, 2);
    single.Set(2, 2);
    single.RemoveIndex(2);
    EXPECT_EQ(Render(single), "int:1");

    KyrVltAny v;
    v.InsertIndex(2, 1);
    v.RemoveIndex(1);
    v.Resize(2);
    EXPECT_EQ(Render(v), "void");
    // One report per broken call: ten on the list, counting the read of list[5], three on the
    // single value and three on the void one. More would mean that a call reports the same mistake
    // twice.
    EXPECT_EQ(handlers.fatal().size(), 16u);
    for (const kyrtest::Report& r : handlers.fatal())
        EXPECT_EQ(r.file, "KyrVltKernel.m/src/KyrVltAny") << r.message;
}

} // namespace
