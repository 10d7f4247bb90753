// The code generator: source texts against their exact listings, the rewrite
// errors with their lines, linking and locking, methods and classes.
#include "KyrOmpCodeGenerator.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpRTEContext.h"
#include "KyrTestSupport.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Compiles short source texts and compares the error count, the lock state and the exact
// instruction listing with what is expected. Listings, Errors and Runs are tables whose rows each
// become a test: the first two go through Compile(), while Runs keeps its compiler, evaluates the
// unit and compares the text of the value. Other tests keep the compiler alive to look into its
// factory, its module or the logged text. A compiler needs OpenSession before a compile call and
// takes one compile per session. This fixture is the base of every test here and starts the
// environment they share.
class CompilerTest : public ::testing::Test
{
protected:
    // Runs before each test, table rows included, so start() is called again and again within one
    // process and has to accept being repeated.
    void SetUp() override { KyrOmpEnv::env().start(); }
};

// Holds copies of what a compile produced, because the compiler and its unit are destroyed when
// Compile() returns.
struct Compiled
{
    // The return value of the compile call. 0 is success; the Errors table expects exactly 1 for
    // each of its rows.
    int errors = 0;
    // Read after the compile: expected true for a source without errors and false when an error
    // was counted.
    bool locked = false;
    // The text after MaskAddresses, so expected listings must spell an address as "0x?".
    std::string listing;
};

// "0x" and hexadecimal digits become "0x?".
std::string MaskAddresses(const std::string& text)
{
    // Built as a new string because the replacement is usually shorter than the address it stands
    // for. For example, "cast 0x7f3a as def" becomes "cast 0x? as def".
    std::string out;
    // The index is also moved inside the body, so one pass of the loop consumes either a single
    // character or a whole address.
    for (size_t i = 0; i < text.size(); ++i) {
        // Copies the character before testing it, so on a match the "0" is already in the output.
        out += text[i];
        // compare() shortens its range at the end of the text, so looking two characters ahead
        // from the last one is well defined and simply does not match.
        if (text.compare(i, 2, "0x") == 0) {
            // Only "x?" is added, since the "0" was copied above; adding "0x?" here would give
            // "00x?".
            out += "x?";
            i += 2;
            // The bounds test comes first, so an address that ends the text stops the scan. The
            // cast is needed because isxdigit is undefined for a negative char value.
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])))
                ++i;
            --i;
        }
    }
    // A text without "0x" comes back unchanged, so the function can be applied to every listing
    // and not just to those with methods.
    return out;
}

// Compiles one source in a fresh compiler, so no symbol, class or error count carries over from
// one call to the next. The flags go to OpenSession as they are; the table tests use the default 0
// and the deferred mode test passes its own.
Compiled Compile(const std::string& source, unsigned int flags = 0)
{
    // Local on purpose: everything needed from the factory must be copied into the result before
    // this object goes out of scope.
    KyrOmpCompiler compiler;
    // The session must be open before the compile call. "t.osm" is the name that comes back in the
    // messages, as in "t.osm(2)", so the Errors table depends on this spelling.
    compiler.OpenSession("t.osm", flags, "t");
    Compiled out;
    // The call comes before the lock state and the listing are read, since both describe the unit
    // it has built.
    out.errors = compiler.CompileMemorySource(source);
    // Recorded and not asserted here, because one group of tests expects a locked unit and the
    // other an unlocked one.
    out.locked = compiler.factory().cu().locked();
    // Method constants are listed with their address.
    out.listing = MaskAddresses(compiler.factory().Listing());
    // Returned by value, so the caller holds nothing that points into the compiler.
    return out;
}

// One row of the Listings table. Both members point to string literals, which live as long as the
// program, so copying a row is cheap and leaves no dangling pointer.
struct ListCase
{
    const char* source;
    // Each line is the instruction's index, its name, its operand and the source line after "#". A
    // jump operand counts from the next instruction, so target = index + 1 + operand: "Break 1 (to
    // 7)" at index 5 gives 5 + 1 + 1 = 7, and "Jend -7 (to 1)" at index 7 gives 7 + 1 - 7 = 1. For
    // a named operand, the number is written directly before the name, as in "3x".
    const char* listing;
};

// Joins the fixture with the row type, so SetUp also runs for each row and GetParam() returns the
// current one.
class Listings : public CompilerTest, public ::testing::WithParamInterface<ListCase>
{
};

// Runs once per row. The checks are EXPECTs, so a failing row still reports its error count, its
// lock state and its listing together.
TEST_P(Listings, LinkAndLockTheUnit)
{
    // Uses the default flags, so these listings end with the program itself; the sections added in
    // deferred mode have their own test.
    const Compiled c = Compile(GetParam().source);
    EXPECT_EQ(c.errors, 0);
    EXPECT_TRUE(c.locked);
    // Compares the whole text, so one extra or missing instruction also shifts the indexes and
    // targets after it. The source is added to the failure message because the row's test name
    // carries only its position in the table.
    EXPECT_EQ(c.listing, GetParam().listing) << GetParam().source;
}

// When an instruction is added or removed, every later index and every jump across it must be
// recomputed. Feature rows are the hardest to follow, as their Deferred entries leave the textual
// order. In the row with "#g = 1" they lead from 7 to 16, where the facet is added to the bag,
// then from 18 to 29 and back to 8, where the feature is made. In the body, 15 leads to 19 past
// the bag's part, and 28 leads to 30 past the link at 29. That is why "Pushi 1." stands at both 16
// and 19.
const ListCase kListings[] = {
    // A value program ends where the value does; the double takes a pair.
    {"1 + 2.5", "0       Try 6 (to 7) #1\n1       Pushi 1. #1\n2       Pushd 2.5 #1\n3       Nop  #1\n"
                "4       Add\n5       End\n6       Resume 0 (to 7) #1\n7       End\n"},
    // Outside a method the load becomes "this" and the set names it.
    {"\nx = 1\n", "0       Try 4 (to 5) #2\n1       This\n2       Pushi 1. #2\n3       SetAttr 3x\n"
                  "4       Resume 0 (to 5) #1\n5       End\n"},
    {"\na->b << v\n", "0       Try 5 (to 6) #2\n1       LdUnscopedInstance 3a #2\n2       SolveIdentifier\n"
                      "3       LdUnscopedInstance 5v #2\n4       AppendAttr 4b\n5       Resume 0 (to 6) #1\n"
                      "6       End\n"},
    {"\nx#f = 2\ny = x#g\n",
     "0       Try 10 (to 11) #2\n1       This\n2       Pushc 4f #2\n3       Pushi 2. #2\n4       "
     "SetAttrFacet 3x\n"
     "5       This\n6       This\n7       Pushc 3x #3\n8       GetAttrFacet 6g\n9       SetAttr 5y\n"
     "10      Resume 0 (to 11) #1\n11      End\n"},
    // A dotted scope is a document scope.
    {"a@`t.u`", "0       Try 6 (to 7) #1\n1       Pushf\n2       PushDocumentScope 4`t.u` #1\n"
                "3       Pushc 3a #1\n4       LdInstance 0. #1\n5       End\n6       Resume 0 (to 7) #1\n"
                "7       End\n"},
    {"urn:a#1 urn:b#2",
     "0       Try 11 (to 12) #1\n1       LdByUrn 3`urn:a#1` #1\n2       NewListAppend  #1\n"
     "3       LdByUrn 4`urn:b#2` #1\n4       Append 0 (to 5) #1\n5       Pushf\n6       PushScope 5corevexil "
     "#1\n"
     "7       Pushc 6UrnList #1\n8       LdInstance 0. #1\n9       Coerce\n10      End\n"
     "11      Resume 0 (to 12) #1\n12      End\n"},
    // A pending comment opens the facet bag.
    {"\n/* note */\nint x #f\n",
     "0       Try 7 (to 8) #3\n1       Pushc 3int #3\n2       NewFacetBag\n3       Pushc 5\" note \" #3\n"
     "4       AddFacet 6comment #3\n5       AddFacett 7f #3\n6       AddDefAttr 4x #1\n"
     "7       Resume 0 (to 8) #1\n8       End\n"},
    // The inner loop has its own labels; "break" leaves it.
    {"\nwhile (a) {\n while (b) {\n break\n }\n}\n",
     "0       Try 8 (to 9) #2\n1       LdUnscopedInstance 3a #2\n2       While 5 (to 8) #3\n"
     "3       LdUnscopedInstance 4b #3\n4       While 2 (to 7) #4\n5       Break 1 (to 7) #3\n"
     "6       Jend -4 (to 3) #2\n7       Jend -7 (to 1) #1\n8       Resume 0 (to 9) #1\n9       End\n"},
    // After an inner loop, "break" and "continue" belong to the outer one.
    {"\nwhile (a) {\n while (b) {\n }\n break\n continue\n}\n", "0       Try 9 (to 10) #2\n"
                                                                "1       LdUnscopedInstance 3a #2\n"
                                                                "2       While 6 (to 9) #3\n"
                                                                "3       LdUnscopedInstance 4b #3\n"
                                                                "4       While 1 (to 6) #3\n"
                                                                "5       Jend -3 (to 3) #5\n"
                                                                "6       Break 2 (to 9) #6\n"
                                                                "7       Continue -7 (to 1) #2\n"
                                                                "8       Jend -8 (to 1) #1\n"
                                                                "9       Resume 0 (to 10) #1\n"
                                                                "10      End\n"},
    {"\ndocument d {\n x = 1\n}\n",
     "0       Try 14 (to 15) #2\n1       This\n2       Pushc 3d #2\n3       Pushn\n4       Pushc "
     "0__new_document__ #2\n"
     "5       CallFrame 2. #3\n6       This\n7       Pushi 1. #3\n8       SetAttr 4x\n9       This\n"
     "10      Pushc 5__leave__ #2\n11      Call 0. #2\n12      AddSp -1. #2\n13      PopFrame\n"
     "14      Resume 0 (to 15) #1\n15      End\n"},
    // A facet assignment inside a feature joins the feature's chain: the
    // value is emitted for the bag and again for the facet.
    {"\nfeature f {\n #g = 1\n}\n",
     "0       Try 30 (to 31) #2\n1       This\n2       Pushc 3f #2\n3       Pushf\n4       Pushn\n5       "
     "Pushn\n"
     "6       NewFacetBag\n7       Deferred 8 (to 16) #2\n8       Pushc 1__new_feature__ #2\n"
     "9       CallFrame 5. #2\n10      Try 15 (to 26) #2\n11      This\n12      Pushc 4__enter__ #2\n"
     "13      Call 0. #2\n14      AddSp -1. #3\n15      Deferred 3 (to 19) #3\n16      Pushi 1. #3\n"
     "17      AddFacet 5g #3\n18      Deferred 10 (to 29) #3\n19      Pushi 1. #3\n20      SetValueFacet 5g "
     "#2\n"
     "21      This\n22      Pushc 6__leave__ #2\n23      Call 0. #2\n24      AddSp -1. #2\n"
     "25      Resume 1 (to 27) #2\n26      AddSp -1. #2\n27      PopFrame\n28      Deferred 1 (to 30) #2\n"
     "29      Deferred -22 (to 8) #1\n30      Resume 0 (to 31) #1\n31      End\n"},
    // Features nest: each body closes its own definition.
    {"\nfeature a {\n feature b {\n }\n}\n", "0       Try 47 (to 48) #2\n"
                                             "1       This\n"
                                             "2       Pushc 3a #2\n"
                                             "3       Pushf\n"
                                             "4       Pushn\n"
                                             "5       Pushn\n"
                                             "6       NewFacetBag\n"
                                             "7       Deferred 38 (to 46) #2\n"
                                             "8       Pushc 1__new_feature__ #2\n"
                                             "9       CallFrame 5. #2\n"
                                             "10      Try 32 (to 43) #2\n"
                                             "11      This\n"
                                             "12      Pushc 4__enter__ #2\n"
                                             "13      Call 0. #2\n"
                                             "14      AddSp -1. #3\n"
                                             "15      This\n"
                                             "16      Pushc 5b #3\n"
                                             "17      Pushf\n"
                                             "18      Pushn\n"
                                             "19      Pushn\n"
                                             "20      NewFacetBag\n"
                                             "21      Deferred 15 (to 37) #3\n"
                                             "22      Pushc 1__new_feature__ #3\n"
                                             "23      CallFrame 5. #3\n"
                                             "24      Try 9 (to 34) #3\n"
                                             "25      This\n"
                                             "26      Pushc 4__enter__ #3\n"
                                             "27      Call 0. #3\n"
                                             "28      AddSp -1. #3\n"
                                             "29      This\n"
                                             "30      Pushc 6__leave__ #3\n"
                                             "31      Call 0. #3\n"
                                             "32      AddSp -1. #3\n"
                                             "33      Resume 1 (to 35) #3\n"
                                             "34      AddSp -1. #3\n"
                                             "35      PopFrame\n"
                                             "36      Deferred 1 (to 38) #3\n"
                                             "37      Deferred -16 (to 22) #2\n"
                                             "38      This\n"
                                             "39      Pushc 6__leave__ #2\n"
                                             "40      Call 0. #2\n"
                                             "41      AddSp -1. #2\n"
                                             "42      Resume 1 (to 44) #2\n"
                                             "43      AddSp -1. #2\n"
                                             "44      PopFrame\n"
                                             "45      Deferred 1 (to 47) #2\n"
                                             "46      Deferred -39 (to 8) #1\n"
                                             "47      Resume 0 (to 48) #1\n"
                                             "48      End\n"},
    // The copy of a deferred facet value jumps inside itself and keeps its double pair.
    {"\nfeature f {\n #g = 1.5 && x\n}\n", "0       Try 36 (to 37) #2\n"
                                           "1       This\n"
                                           "2       Pushc 3f #2\n"
                                           "3       Pushf\n"
                                           "4       Pushn\n"
                                           "5       Pushn\n"
                                           "6       NewFacetBag\n"
                                           "7       Deferred 8 (to 16) #2\n"
                                           "8       Pushc 1__new_feature__ #2\n"
                                           "9       CallFrame 5. #2\n"
                                           "10      Try 21 (to 32) #2\n"
                                           "11      This\n"
                                           "12      Pushc 4__enter__ #2\n"
                                           "13      Call 0. #2\n"
                                           "14      AddSp -1. #3\n"
                                           "15      Deferred 6 (to 22) #3\n"
                                           "16      Pushd 1.5 #3\n"
                                           "17      Nop  #3\n"
                                           "18      LAnd 1 (to 20) #3\n"
                                           "19      LdUnscopedInstance 6x #3\n"
                                           "20      AddFacet 5g #3\n"
                                           "21      Deferred 13 (to 35) #3\n"
                                           "22      Pushd 1.5 #3\n"
                                           "23      Nop  #3\n"
                                           "24      LAnd 1 (to 26) #3\n"
                                           "25      LdUnscopedInstance 6x #3\n"
                                           "26      SetValueFacet 5g #2\n"
                                           "27      This\n"
                                           "28      Pushc 7__leave__ #2\n"
                                           "29      Call 0. #2\n"
                                           "30      AddSp -1. #2\n"
                                           "31      Resume 1 (to 33) #2\n"
                                           "32      AddSp -1. #2\n"
                                           "33      PopFrame\n"
                                           "34      Deferred 1 (to 36) #2\n"
                                           "35      Deferred -28 (to 8) #1\n"
                                           "36      Resume 0 (to 37) #1\n"
                                           "37      End\n"},
    // Parameters and locals live in slots: "a = 2" leaves a Nop where the
    // load was. AddDef jumps over the body to the epilog.
    {"\ndef m(a) {\n a = 2\n int b = a\n return b\n}\n",
     "0       Try 15 (to 16) #2\n1       AddDef 12 (to 14) #3\n2       Nop  #3\n3       Pushi 2. #3\n"
     "4       StL 0. #4\n5       Pushc 5int #4\n6       Pushn\n7       AddDefLocal 6b #4\n8       This\n"
     "9       LdL 0. #4\n10      StL 1. #5\n11      LdL 1. #5\n12      Ret\n13      Ret\n"
     "14      AddDefEpilog 7cast 0x? /* to implement */ as def #1\n15      Resume 0 (to 16) #1\n16      "
     "End\n"},
    {"\ndef __init__() {\n}\n",
     "0       Try 5 (to 6) #2\n1       AddDef 2 (to 4) #2\n2       This\n3       Ret\n"
     "4       AddDefEpilog 4cast 0x? /* to implement */ as def #1\n5       Resume 0 (to 6) #1\n6       "
     "End\n"},
    {"\ndef m = `lib`@`fn`\n",
     "0       Try 2 (to 3) #2\n1       AddDefEpilog 6cast 0x? /* to implement */ as def #1\n"
     "2       Resume 0 (to 3) #1\n3       End\n"},
    // The other constructs, each with its frame and calls.
    {"\ncontainer c {\n}\n", "0       Try 11 (to 12) #2\n"
                             "1       This\n"
                             "2       Pushc 3c #2\n"
                             "3       Pushn\n"
                             "4       Pushc 2__new_container__ #2\n"
                             "5       CallFrame 2. #2\n"
                             "6       This\n"
                             "7       Pushc 4__leave__ #2\n"
                             "8       Call 0. #2\n"
                             "9       AddSp -1. #2\n"
                             "10      PopFrame\n"
                             "11      Resume 0 (to 12) #1\n"
                             "12      End\n"},
    {"\nwith a {\n}\n", "0       Try 15 (to 16) #2\n"
                        "1       LdUnscopedInstance 3a #2\n"
                        "2       NewWith\n"
                        "3       Try 9 (to 13) #2\n"
                        "4       This\n"
                        "5       Pushc 4__enter__ #2\n"
                        "6       Call 0. #2\n"
                        "7       AddSp -1. #2\n"
                        "8       This\n"
                        "9       Pushc 5__leave__ #2\n"
                        "10      Call 0. #2\n"
                        "11      AddSp -1. #2\n"
                        "12      Resume 1 (to 14) #2\n"
                        "13      AddSp -1. #2\n"
                        "14      PopFrame\n"
                        "15      Resume 0 (to 16) #1\n"
                        "16      End\n"},
    {"\n#4 = feature x {\n}\n", "0       Try 25 (to 26) #2\n"
                                "1       This\n"
                                "2       Pushc 3x #2\n"
                                "3       Pushf\n"
                                "4       Pushn\n"
                                "5       Pushn\n"
                                "6       NewFacetBag\n"
                                "7       Deferred 16 (to 24) #2\n"
                                "8       Pushc 1__new_feature__ #2\n"
                                "9       CallFrame 5. #2\n"
                                "10      StByTag 4. #2\n"
                                "11      Try 9 (to 21) #2\n"
                                "12      This\n"
                                "13      Pushc 4__enter__ #2\n"
                                "14      Call 0. #2\n"
                                "15      AddSp -1. #2\n"
                                "16      This\n"
                                "17      Pushc 5__leave__ #2\n"
                                "18      Call 0. #2\n"
                                "19      AddSp -1. #2\n"
                                "20      Resume 1 (to 22) #2\n"
                                "21      AddSp -1. #2\n"
                                "22      PopFrame\n"
                                "23      Deferred 1 (to 25) #2\n"
                                "24      Deferred -17 (to 8) #1\n"
                                "25      Resume 0 (to 26) #1\n"
                                "26      End\n"},
    {"\nblock b {\nint x\n}\n", "0       Try 29 (to 30) #2\n"
                                "1       This\n"
                                "2       Pushc 3b #2\n"
                                "3       Pushn\n"
                                "4       Pushc 4__new_early_block__ #2\n"
                                "5       CallFrame 2. #2\n"
                                "6       Try 20 (to 27) #2\n"
                                "7       This\n"
                                "8       Pushc 5__enter__ #2\n"
                                "9       Call 0. #2\n"
                                "10      AddSp -1. #3\n"
                                "11      This\n"
                                "12      Pushc 6int #3\n"
                                "13      Pushc 7x #3\n"
                                "14      Pushn\n"
                                "15      Pushc 8__add_early_slot__ #3\n"
                                "16      Call 3. #3\n"
                                "17      AddSp -1. #2\n"
                                "18      This\n"
                                "19      Pushc 9__end_early_block__ #2\n"
                                "20      Call 0. #2\n"
                                "21      AddSp -1. #2\n"
                                "22      This\n"
                                "23      Pushc 10__leave__ #2\n"
                                "24      Call 0. #2\n"
                                "25      AddSp -1. #2\n"
                                "26      Resume 1 (to 28) #2\n"
                                "27      AddSp -1. #2\n"
                                "28      PopFrame\n"
                                "29      Resume 0 (to 30) #1\n"
                                "30      End\n"},
    {"\nblock b a\n", "0       Try 8 (to 9) #2\n"
                      "1       This\n"
                      "2       Pushc 3b #2\n"
                      "3       Pushc 4a #2\n"
                      "4       Pushn\n"
                      "5       Pushc 5__add_early_attribute__ #2\n"
                      "6       Call 3. #2\n"
                      "7       AddSp -1. #1\n"
                      "8       Resume 0 (to 9) #1\n"
                      "9       End\n"},
    {"\nmetadata m {\n}\n", "0       Try 10 (to 11) #2\n"
                            "1       This\n"
                            "2       Pushc 3m #2\n"
                            "3       Pushc 4__new_metadata__ #2\n"
                            "4       CallFrame 1. #2\n"
                            "5       This\n"
                            "6       Pushc 5__leave__ #2\n"
                            "7       Call 0. #2\n"
                            "8       AddSp -1. #2\n"
                            "9       PopFrame\n"
                            "10      Resume 0 (to 11) #1\n"
                            "11      End\n"},
    {"\nexternal_link_meta_data e {\nk->v = 1\n}\n", "0       Try 21 (to 22) #2\n"
                                                     "1       This\n"
                                                     "2       Pushc 3e #2\n"
                                                     "3       Pushc 4__new_external_link_meta_data__ #2\n"
                                                     "4       CallFrame 1. #3\n"
                                                     "5       This\n"
                                                     "6       Pushc 5k #3\n"
                                                     "7       Pushc 6v #3\n"
                                                     "8       Pushi 1. #3\n"
                                                     "9       Pushc 7__set_metadata__ #3\n"
                                                     "10      Call 3. #3\n"
                                                     "11      AddSp -1. #2\n"
                                                     "12      This\n"
                                                     "13      Pushc 8__end_external_link_meta_data__ #2\n"
                                                     "14      Call 0. #2\n"
                                                     "15      AddSp -1. #2\n"
                                                     "16      This\n"
                                                     "17      Pushc 9__leave__ #2\n"
                                                     "18      Call 0. #2\n"
                                                     "19      AddSp -1. #2\n"
                                                     "20      PopFrame\n"
                                                     "21      Resume 0 (to 22) #1\n"
                                                     "22      End\n"},
    {"\ncatalog_manager c o\n", "0       Try 6 (to 7) #2\n"
                                "1       This\n"
                                "2       Pushc 3c #2\n"
                                "3       Pushc 4o #2\n"
                                "4       Pushc 5__open_catalog__ #2\n"
                                "5       Call 2. #1\n"
                                "6       Resume 0 (to 7) #1\n"
                                "7       End\n"},
    {"\n__facet__ int n\n", "0       Try 8 (to 9) #2\n"
                            "1       This\n"
                            "2       Pushc 4int #2\n"
                            "3       Pushc 5n #2\n"
                            "4       Pushn\n"
                            "5       Pushc 3__facet__ #2\n"
                            "6       Call 3. #2\n"
                            "7       AddSp -1. #1\n"
                            "8       Resume 0 (to 9) #1\n"
                            "9       End\n"},
    {"\n__enum__ E {a, b = 2}\n", "0       Try 12 (to 13) #2\n"
                                  "1       This\n"
                                  "2       Pushc 4E #2\n"
                                  "3       Pushn\n"
                                  "4       NewFacetBag\n"
                                  "5       Pushn\n"
                                  "6       AddFacet 5a #2\n"
                                  "7       Pushi 2. #2\n"
                                  "8       AddFacet 6b #2\n"
                                  "9       Pushc 3__enum__ #2\n"
                                  "10      Call 3. #2\n"
                                  "11      AddSp -1. #1\n"
                                  "12      Resume 0 (to 13) #1\n"
                                  "13      End\n"},
    {"map {\nx = 1\n}\n", "0       Try 10 (to 11) #1\n"
                          "1       CreateInContext\n"
                          "2       This\n"
                          "3       Pushi 1. #2\n"
                          "4       SetAttr 3x\n"
                          "5       This\n"
                          "6       Pushc 4__leave__ #1\n"
                          "7       Call 0. #1\n"
                          "8       AddSp -1. #1\n"
                          "9       PopFrame\n"
                          "10      Resume 0 (to 11) #1\n"
                          "11      End\n"},
    {"\nimport m\n", "0       Try 2 (to 3) #2\n"
                     "1       Import 3m #1\n"
                     "2       Resume 0 (to 3) #1\n"
                     "3       End\n"},
    {"\nthrow e(1)\nthrow f\n", "0       Try 7 (to 8) #2\n"
                                "1       Pushc 3e #2\n"
                                "2       Pushi 1. #2\n"
                                "3       NewListAppend  #2\n"
                                "4       Throw2\n"
                                "5       Pushc 4f #3\n"
                                "6       Throw\n"
                                "7       Resume 0 (to 8) #1\n"
                                "8       End\n"},
    {"\nif (a) {\n} elif (b) {\n} else {\n}\n", "0       Try 8 (to 9) #2\n"
                                                "1       LdUnscopedInstance 3a #2\n"
                                                "2       If 1 (to 4) #2\n"
                                                "3       Jend 4 (to 8) #3\n"
                                                "4       LdUnscopedInstance 4b #3\n"
                                                "5       Elif 1 (to 7) #2\n"
                                                "6       Jend 1 (to 8) #4\n"
                                                "7       Else\n"
                                                "8       Resume 0 (to 9) #1\n"
                                                "9       End\n"},
    {"\ntry {\n} catch (e) {\n}\n", "0       Try 7 (to 8) #2\n"
                                    "1       Try 1 (to 3) #2\n"
                                    "2       Resume 4 (to 7) #3\n"
                                    "3       Pushc 3e #3\n"
                                    "4       Catch 1 (to 6) #2\n"
                                    "5       Jend 1 (to 7) #2\n"
                                    "6       Throw\n"
                                    "7       Resume 0 (to 8) #1\n"
                                    "8       End\n"},
    {"\nclass A B {\n}\n", "0       Try 9 (to 10) #2\n"
                           "1       Pushc 3A #2\n"
                           "2       LdUnscopedInstance 4B #2\n"
                           "3       NewClass\n"
                           "4       This\n"
                           "5       Pushc 5__leave__ #2\n"
                           "6       Call 0. #2\n"
                           "7       AddSp -1. #2\n"
                           "8       PopFrame\n"
                           "9       Resume 0 (to 10) #1\n"
                           "10      End\n"},
};

// Must follow the table it reads. The row count comes from the array's type, so a new row becomes
// a new test with no other change, but one put in the middle renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(Table, Listings, ::testing::ValuesIn(kListings));

// Compiles a document with an empty body under KyrOmpModuleDeferred. The first twelve instructions
// are the usual program; what the flag adds starts at index 12.
TEST_F(CompilerTest, DeferredModeChainsTheSectionsAfterTheProgram)
{
    // The one call here that gives Compile() a flag; it reaches the session through OpenSession.
    const Compiled c = Compile("\ndocument d {\n}\n", KyrOmpModuleDeferred);
    EXPECT_EQ(c.errors, 0);
    // The program's Resume at 11 leads to 12, which now holds a second Try instead of the closing
    // End. With nothing deferred in the source, the Deferred at 13 leads straight to the End: 13 +
    // 1 + 2 = 16. The Resume at 14 also leads to 16 and so passes over the AddSp at 15, the target
    // of the second Try.
    EXPECT_EQ(c.listing,
              "0       Try 11 (to 12) #2\n1       This\n2       Pushc 3d #2\n3       Pushn\n"
              "4       Pushc 0__new_document__ #2\n5       CallFrame 2. #2\n6       This\n"
              "7       Pushc 4__leave__ #2\n8       Call 0. #2\n9       AddSp -1. #2\n10      PopFrame\n"
              "11      Resume 0 (to 12) #1\n12      Try 2 (to 15) #1\n13      Deferred 2 (to 16) #1\n"
              "14      Resume 1 (to 16) #1\n15      AddSp -1. #1\n16      End\n");
}

// One row of the Errors table. The source must cause exactly one error, as the test checks the
// count as well as the message.
struct ErrorCase
{
    const char* source;
    const char* message; // a part of the logged text
};

// Same arrangement as Listings with another row type; a separate class is needed because a suite
// has one parameter type.
class Errors : public CompilerTest, public ::testing::WithParamInterface<ErrorCase>
{
};

// Captures the log around the compile, then checks the count, the lock state, the start of the
// listing and the message. rfind with position 0 can only match at the very start, so it works as
// a prefix test. In the listing prefix, "Try 0 (to 1)" follows the usual rule, 0 + 1 + 0 = 1,
// whereas a linked program shows its real end, as in "Try 6 (to 7)".
TEST_P(Errors, AreCountedAndLeaveTheUnitUnlinked)
{
    // Must exist before the compile, since the messages are written to stderr while it runs.
    kyrtest::StderrCapture captured;
    const Compiled c = Compile(GetParam().source);
    // Taken once and kept, as the checks below both search it and print it on failure.
    const std::string log = captured.text();
    // Exactly 1, not just nonzero: a source error must not lead to a second one being counted.
    EXPECT_EQ(c.errors, 1) << log;
    EXPECT_FALSE(c.locked);
    // Unlinked: the program's Try keeps operand 0.
    EXPECT_EQ(c.listing.rfind("0       Try 0 (to 1)", 0), 0u) << c.listing;
    // A substring search, so a row may leave out the beginning or the end of the message, as
    // "syntax error" does.
    EXPECT_NE(log.find(GetParam().message), std::string::npos) << log;
}

const ErrorCase kErrors[] = {
    {"\nf(1)(2)\n", "[E] OSM-PAR: Cannot call call return value t.osm(2)"},
    {"\nclass A {\n}\nclass A {\n}\n", "ClassAllreadyExist t.osm(4): { class=A }"},
    // Sound forms: no set op on "this", nor on a load the table does not know.
    {"\nthis = 1\n", "Cannot set this t.osm(2)"},
    {"\n12345678-9abc-def0-1234-56789abcdef0@d = 1\n", "Cannot set scoped instance  t.osm(2)"},
    {"\n\nurn:a#1 = 2\n", "Cannot set this value t.osm(3)"},
    {"#omp::version = 3\nx = 1\n", "OMP-PAR t.osm(1): invalid #omp::version3"},
    {"\nx = 1 +\n", "syntax error"},
    {"\ndef a() {\n def b() {\n }\n}\n", "Cannot define a method inside a method t.osm(3)"},
    {"\ndef a() {\n def b = `l`@`f`\n}\n", "Cannot define a method inside a method t.osm(3)"},
    {"\nx = b[1](2)\n", "Cannot call indexed instance "},
    {"\nx = f(1)[2]\n", "Cannot index call return value"},
    {"\nbreak\n", "break outside a loop t.osm(2)"},
    {"\nwhile (a) {\n}\ncontinue\n", "continue outside a loop t.osm(4)"},
    {"\nx = this[1]\n", "Cannot index this value t.osm(2)"},
    {"\nx = this(1)\n", "This call scoped instance  t.osm(2)"},
    {"\ndef m(a) {\n a(1)\n}\n", "Cannot call local variable t.osm(3)"},
};

// Shares the prefix "Table" with the other instantiations; the names stay distinct because the
// suite name is part of them.
INSTANTIATE_TEST_SUITE_P(Table, Errors, ::testing::ValuesIn(kErrors));

// Uses its own compiler instead of Compile(), since the captured source and the session flags have
// to be read while the factory still exists.
TEST_F(CompilerTest, MethodSourceIsCapturedWithItsHead)
{
    KyrOmpCompiler compiler;
    compiler.OpenSession("t.osm", 0, "t");
    EXPECT_EQ(compiler.CompileMemorySource("\ndef m(a) {\n return a\n}\n"), 0);
    // The captured text runs from "def" to the closing brace. The newlines around the method are
    // left out, while those inside it and the indentation of the body are kept.
    EXPECT_EQ(compiler.factory().LastMethodSource(), "def m(a) {\n return a\n}");
    // The session was opened with flags 0, so this bit does not come from the caller; defining a
    // method sets it.
    EXPECT_NE(compiler.factory().GetSession().get_flags() & KyrOmpModuleHasDefinitions, 0u);
}

// Follows one class from its source to the module's global symbols, then checks that the comment
// before it became a facet and that the factory has left the class.
TEST_F(CompilerTest, ClassesAreGlobalsOfTheModuleAndTakeThePendingComment)
{
    KyrOmpCompiler compiler;
    // The module is kept from OpenSession and inspected after the compile, which shows that the
    // compile writes its results into this same module.
    auto module = compiler.OpenSession("t.osm", 0, "t");
    EXPECT_EQ(compiler.CompileMemorySource("\n/* the A */\nclass A {\n}\n"), 0);
    // The class is looked up by its bare source name, with no module prefix.
    KyrOmpAny* global = module->GetGlobalSymbol(KyrVltKeyString("A"));
    // An ASSERT, because the next line dereferences the pointer; an EXPECT would let the test go
    // on and crash.
    ASSERT_NE(global, nullptr);
    // static_cast makes no check at run time, so this relies on "A" being declared as a class in
    // the source above.
    KyrOmp_class* a = static_cast<KyrOmp_class*>(global->AsNode());
    ASSERT_NE(a, nullptr);
    KyrVltAny comment;
    // The return value tells whether the facet exists, and the value itself arrives through the
    // second argument.
    EXPECT_TRUE(SUCCEEDED(a->Facets().GetValue(KyrVltKeyString("comment"), comment)));
    // The comment keeps its inner spaces, so " the A " is expected and not "the A". The temporary
    // UTF-8 string lives until the end of the full expression, long enough for std::string to copy
    // its characters.
    EXPECT_EQ(std::string(KyrVltUTF8String(comment.GetString()).rawMeat()), " the A ");
    // The closing brace ends the class, so no class may remain current; otherwise later statements
    // would still be taken as part of A.
    EXPECT_EQ(compiler.factory().CurrentClass(), nullptr);
    // A class sets the same flag as a method does, here read from the module instead of the
    // session.
    EXPECT_NE(module->get_flags() & KyrOmpModuleHasDefinitions, 0u);
}

// The accepted side of the version check: 2 compiles and is stored, while the Errors table shows 3
// being refused.
TEST_F(CompilerTest, VersionPragmaReachesTheModule)
{
    KyrOmpCompiler compiler;
    auto module = compiler.OpenSession("t.osm", 0, "t");
    EXPECT_EQ(compiler.CompileMemorySource("#omp::version = 2\nx = 1\n"), 0);
    EXPECT_EQ(module->omp_version(), 2);
}

// Uses a single path for both halves: first the file exists and compiles, then it is removed and
// the same call must fail.
TEST_F(CompilerTest, FilesCompileAndAMissingFileIsAnError)
{
    // Placed in the test framework's temporary directory, under a fixed name, so a file left there
    // by an earlier run is simply overwritten.
    const std::string path = ::testing::TempDir() + "kyr_omp_compile.osm";
    FILE* f = std::fopen(path.c_str(), "w");
    // Stops the test here if the file cannot be created, before the null pointer would reach
    // fputs.
    ASSERT_NE(f, nullptr);
    // Writes "\r\n" line ends, so the good half also shows that carriage returns in a file cause
    // no error.
    std::fputs("\r\nx = 1\r\n", f);
    // Closing flushes the buffered text; without it the compiler could read an empty or partial
    // file.
    std::fclose(f);
    {
        // The inner block destroys this compiler before the file is removed, so the second half
        // begins with nothing left over from the first.
        KyrOmpCompiler compiler;
        compiler.OpenSession(path, 0, "t");
        EXPECT_EQ(compiler.CompileFileSource(path), 0);
        EXPECT_TRUE(compiler.factory().cu().locked());
    }
    ::unlink(path.c_str());
    // Starts only now, so the text searched below cannot come from the compile that succeeded.
    kyrtest::StderrCapture captured;
    KyrOmpCompiler compiler;
    // Opening the session with the missing path is not where the failure is expected; it is the
    // compile call that counts it.
    compiler.OpenSession(path, 0, "t");
    // A file that cannot be opened is reported through the error count, the same way as an error
    // in the source.
    EXPECT_EQ(compiler.CompileFileSource(path), 1);
    EXPECT_NE(captured.text().find("OpenFileError"), std::string::npos);
}

// The second source is valid by itself, so the error can only come from using the session a second
// time.
TEST_F(CompilerTest, ASessionCompilesOnce)
{
    // Holds back whatever the refused compile logs; the text is not examined, only the return
    // value counts.
    kyrtest::StderrCapture captured;
    KyrOmpCompiler compiler;
    compiler.OpenSession("t.osm", 0, "t");
    EXPECT_EQ(compiler.CompileMemorySource("1"), 0);
    // Returns 1 although "2" would compile in a new session. Code that has several sources needs a
    // new session for each, as Compile() does with a new compiler.
    EXPECT_EQ(compiler.CompileMemorySource("2"), 1);
}

// Two faulty statements in one source show that compiling goes on after the first error, so the
// summary can give a total.
TEST_F(CompilerTest, BlameSumsUpTheErrors)
{
    kyrtest::StderrCapture captured;
    KyrOmpCompiler compiler;
    // The summary line starts with the first argument, "m.osm", and not with the third, "m".
    auto module = compiler.OpenSession("m.osm", 0, "m");
    compiler.CompileMemorySource("\nf(1)(2)\nthis = 1\n");
    // Returns the total as well as logging it: one error for calling a call's result and one for
    // setting "this", so 2.
    EXPECT_EQ(compiler.factory().blame(*module, "compile"), 2);
    // The second argument of blame ends the message, and the trailing newline is part of the
    // expected text.
    EXPECT_NE(captured.text().find("m.osm: [E] OSM-PAR: 2 error(s) found during compile\n"),
              std::string::npos);
}

} // namespace

namespace {

// One row of the Runs table: an expression and the text of its value, so numbers, strings,
// booleans and lists can share one kind of check.
struct RunCase
{
    const char* source;
    const char* value; // the text form of the value the program leaves
};

// Same arrangement as Listings and Errors, for rows that are executed as well as compiled.
class Runs : public CompilerTest, public ::testing::WithParamInterface<RunCase>
{
};

// Compiles the row, evaluates the unit, writes the result to a text stream and compares the text.
// Comparing text also fixes how values are printed, so a change in formatting fails here even if
// the value is right.
TEST_P(Runs, LeaveTheirValue)
{
    KyrOmpCompiler compiler;
    compiler.OpenSession("t.osm", 0, "t");
    // An ASSERT, because a unit with errors stays unlinked and must not be evaluated.
    ASSERT_EQ(compiler.CompileMemorySource(GetParam().source), 0);
    KyrOmpRTEContext context(nullptr, nullptr, nullptr);
    // The context gets the address of a unit that belongs to the compiler's factory. The compiler
    // is declared first and therefore destroyed last, which keeps the unit alive as long as the
    // context.
    context.BindUnit(&compiler.factory().cu());
    // The rows are plain expressions that never use "this", so a default self is enough.
    KyrOmpAny self, out;
    // Evaluate returns 0 on success and delivers the value through its second argument.
    EXPECT_EQ(context.Evaluate(self, out), 0) << GetParam().source;
    KyrVltTextStream s;
    s << out;
    // Needs a name of its own, because rawMeat() points into it and is used on the next line.
    const KyrVltUTF8String text = s.ToUTF8String();
    // Building a std::string from a null pointer is undefined, so a null text is turned into an
    // empty one before the comparison.
    EXPECT_EQ(std::string(text.rawMeat() != nullptr ? text.rawMeat() : ""), GetParam().value)
        << GetParam().source;
}

// The rows have no leading newline, as they are value programs that end with their expression. "7
// % 4 - 10 / 5" is 3 - 2 = 1, so % and / bind tighter than the minus. "-(2 - 5) | 8" is 3 | 8 =
// 11. "0 || 5" gives 5 and not "true", so || yields its operand, while comparisons print as "true"
// or "false". Strings print in double quotes even when one part was written in single quotes.
const RunCase kRuns[] = {
    {"1 + 2 * 3", "7"},        {"(1 + 2) * 3", "9"},        {"7 % 4 - 10 / 5", "1"},
    {"1.5 + 1", "2.5"},        {"1 < 2 && 3 > 4", "false"}, {"0 || 5", "5"},
    {"'a' + \"b\"", "\"ab\""}, {"-(2 - 5) | 8", "11"},      {"[1, 2.5]", "[1, 2.5]"},
};

// Connects the table to the test; without an instantiation no row would run.
INSTANTIATE_TEST_SUITE_P(Table, Runs, ::testing::ValuesIn(kRuns));

} // namespace
