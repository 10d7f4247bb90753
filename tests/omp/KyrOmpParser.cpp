// The parser: grouping of operators, the code each construct asks for, the
// messages of syntax errors with their lines, recovery and the stack limit.
#include "KyrOmpParser.h"
#include "KyrOmpRecordingFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// Feeds short sources to the parser and compares what a recording factory saw. The source goes in
// with its explicit length, so a text with a NUL byte inside reaches the scanner whole. The
// factory then offers the emitted instructions as one trace joined by "; " and the reported errors
// as one message text. The result is 0 when the parse got to its end, even if bad lines were
// reported on the way, 1 when it was abandoned, and 2 when the stack ran out or another
// compilation was already running.
int Parse(KyrOmpRecordingFactory& f, const std::string& source)
{
    return KyrOmp_parse_bytes(f, source.data(), static_cast<int>(source.size()));
}

// The trace of a value program without its frame.
std::string ValueCode(const std::string& source)
{
    KyrOmpRecordingFactory f;
    // A failed expectation does not leave the function: it prints the source of the row, and the
    // caller still gets a trace to compare.
    EXPECT_EQ(Parse(f, source), 0) << source;
    EXPECT_EQ(f.Messages(), "") << source;
    std::string trace = f.Trace();
    // For `{}` the factory records `bootstrap; OP NewFacetBag; return_value; finish`, and cutting
    // head and tail leaves `OP NewFacetBag`, which is what the tables hold.
    const std::string head = "bootstrap; ";
    const std::string tail = "; return_value; finish";
    // Head and tail are cut only where they are found. A trace with another frame comes back as it
    // is, so the caller's comparison fails and shows the difference.
    if (trace.rfind(head, 0) == 0) trace.erase(0, head.size());
    // The length is tested first because the subtraction is unsigned: for a trace shorter than the
    // 22 characters of `tail` the position would wrap round and `compare` would throw
    // std::out_of_range.
    if (trace.size() >= tail.size() && trace.compare(trace.size() - tail.size(), tail.size(), tail) == 0)
        trace.erase(trace.size() - tail.size());
    return trace;
}

// One row of a table: a source and the code expected for it. The expected code leaves out the
// frame, which ValueCode strips for value programs and the Statements test adds back for
// statements.
struct CodeCase
{
    const char* source;
    const char* code;
};

// The fixture is empty but has to be a type of its own. GoogleTest ties a table to a fixture name,
// so a fixture shared by the three tables would run every row through the check of every other
// table.
class Grouping : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(Grouping, EmitsOperandsBeforeTheirOperator)
{
    EXPECT_EQ(ValueCode(GetParam().source), GetParam().code);
}

// "a" is a path load: loadInstance `a` 0 0.
#define A "loadInstance `a` 0 0"
// These are macros and not constants so that they join with the literals beside them at compile
// time: `A "; " B` becomes one string, which a `const char*` row can point to.
#define B "loadInstance `b` 0 0"
#define C "loadInstance `c` 0 0"

// The expected code is in postfix order, so the grouping can be read from where the operators
// stand. In `1 + 2 * 3` the three pushes come first, then Mul joins 2 and 3, then Add takes 1 and
// that product. The operators `||` and `&&` emit a jump between their operands instead; in `1 || 2
// && 3` the inner label L1 is placed before the outer L0.
const CodeCase kGrouping[] = {
    {"1 + 2 * 3", "Pushi 1; Pushi 2; Pushi 3; OP Mul; OP Add"},
    {"1 - 2 - 3", "Pushi 1; Pushi 2; OP Sub; Pushi 3; OP Sub"},
    {"1 * 2 + 3 % 4 / 5", "Pushi 1; Pushi 2; OP Mul; Pushi 3; Pushi 4; OP Mod; Pushi 5; OP Div; OP Add"},
    {"1 < 2 == 3 > 4", "Pushi 1; Pushi 2; OP Lt; Pushi 3; Pushi 4; OP Gt; OP Eq"},
    {"1 | 2 & 3 <=> 4", "Pushi 1; Pushi 2; Pushi 3; Pushi 4; OP Cmp; OP BAnd; OP BOr"},
    {"1 || 2 && 3", "Pushi 1; LOr L0; Pushi 2; LAnd L1; Pushi 3; L1:; L0:"},
    {"!1 != ~2", "Pushi 1; OP LNot; Pushi 2; OP BNot; OP Ne"},
    // Path suffixes stay inside their operand.
    {"a | b[1]", A "; " B "; patchIndex; Pushi 1; GetAttri `b`; OP BOr"},
    {"-a[1]", A "; patchIndex; Pushi 1; GetAttri `a`; OP Neg"},
    {"new a->b", A "; GetAttr `b`; OP New"},
    {"new a(b)", A "; patchCall; " B "; Call `a` 1; OP New"},
    // On other values the suffixes take their levels.
    {"1 | 2[0]", "Pushi 1; Pushi 2; OP BOr; Pushi 0; OP GetItem"},
    {"-(a)[1]", A "; OP Neg; Pushi 1; OP GetItem"},
    {"new (a)->b", A "; OP New; GetAttr `b`"},
    {"-(a)->b", A "; GetAttr `b`; OP Neg"},
    {"-(a)(b)", A "; patchCall; " B "; Call `a` 1; OP Neg"},
    {"1 && 2[0]", "Pushi 1; LAnd L0; Pushi 2; Pushi 0; OP GetItem; L0:"},
    // A facet binds tightest.
    {"a + b#f", A "; " B "; patchGetFacet 1 `f`; OP Add"},
    {"-a#f", A "; patchGetFacet 0 `f`; OP Neg"},
    // Prefix "^" and "&" take the whole expression up to a looser operator.
    {"^a + b", A "; " B "; OP Add; OP Father"},
    {"&a == b", A "; " B "; OP Eq; patchGetReference"},
    {"&a & b", A "; patchGetReference; " B "; OP BAnd"},
    // The binary "^" takes whatever follows it.
    {"a ^ b + c", A "; " B "; " C "; OP Add; OP BXor"},
    {"a + b ^ c", A "; " B "; " C "; OP BXor; OP Add"},
    {"a ^ b ^ c", A "; " B "; " C "; OP BXor; OP BXor"},
    {"-a ^ b", A "; " B "; OP BXor; OP Neg"},
    {"a ^ b == c", A "; " B "; " C "; OP Eq; OP BXor"},
    {"1 && 2 ^ 3", "Pushi 1; LAnd L0; Pushi 2; Pushi 3; OP BXor; L0:"},
    // "new [n] v" has no level of its own: it takes the sum.
    {"new [1] a + b", "Pushi 1; " A "; " B "; OP Add; OP Newv"},
    {"cast a + b as int", A "; " B "; OP Add; Pushc kind:0; OP Coerce"},
};

// Each row becomes a test of its own, numbered by its position from 0. A row put in the middle
// therefore renumbers the tests after it, which matters to filters that name a row.
INSTANTIATE_TEST_SUITE_P(Table, Grouping, ::testing::ValuesIn(kGrouping));

// Shows how single values are built up. The first list item is emitted with NewListAppend and
// later ones with Append, while an empty list is a plain NewList. Scopes are pushed from the
// outermost inwards: in ``a@s@`t.u`->b`` the scope `t.u` goes before `s`, and the last operand of
// loadInstance, 2, is their number. With `a#3@s` the operands are 3 and 1.
const CodeCase kValues[] = {
    {"[1, 2]", "Pushi 1; NewListAppend 0; Pushi 2; Append 0"},
    {"[\n1,\n\n2\n]", "Pushi 1; NewListAppend 0; Pushi 2; Append 0"},
    {"[ ]", "OP NewList"},
    {"{ \"a\" : 1, \"b\" : 2.5 }", "OP NewFacetBag; Pushi 1; AddFacet \"a\"; Pushd 2.5; AddFacet \"b\""},
    {"{}", "OP NewFacetBag"},
    {"true == false != null", "OP Pusht; OP Pushf; OP Eq; OP Pushn; OP Ne"},
    {"'s' + \"t\" + b'0a' + 12345678-9abc-def0-1234-56789abcdef0",
     "Pushc 's'; Pushc \"t\"; OP Add; Pushc bin:0a; OP Add; Pushc uuid:123456789abcdef0123456789abcdef0; OP "
     "Add"},
    {"f(1, 2)(3)",
     "loadInstance `f` 0 0; patchCall; Pushi 1; Pushi 2; Call `f` 2; patchCall; Pushi 3; Call `f` 1"},
    {"a@s@`t.u`->b", "OP Pushf; PushDocumentScope `t.u`; PushScope `s`; loadInstance `a` 0 2; GetAttr `b`"},
    {"a#3@s", "OP Pushf; PushScope `s`; loadInstance `a` 3 1"},
    {"12345678-9abc-def0-1234-56789abcdef0@d", "loadInstanceUUID uuid:123456789abcdef0123456789abcdef0 `d`"},
    {"#12", "LdByTag 12"},
    {"urn:a#1 urn:b#2", "LdByUrn `urn:a#1`; NewListAppend 0; LdByUrn `urn:b#2`; Append 0; CoerceUrnList"},
    {"this->x", "OP This; GetAttr `x`"},
};

// Kept apart from Grouping so that a failure tells whether the building of a value or the order of
// operators has changed; both go through ValueCode.
class Values : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(Values, EmitTheirParts)
{
    EXPECT_EQ(ValueCode(GetParam().source), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, Values, ::testing::ValuesIn(kValues));

// Statements and constructs (after a blank line, so not a value program).
const CodeCase kStatements[] = {
    {"\nreturn 1 + 2;\n", "Pushi 1; Pushi 2; OP Add; OP Ret"},
    {"\nx = 1\n", "loadInstance `x` 0 0; Pushi 1; patchSet 0"},
    {"\nx << 1; x#f = 2\n",
     "loadInstance `x` 0 0; Pushi 1; patchSet 0 append; loadInstance `x` 0 0; Pushc `f`; "
     "Pushi 2; patchSet 2 `f`"},
    {"\nf(1)\n", "loadInstance `f` 0 0; patchCall; Pushi 1; Call `f` 1; AddSp -1"},
    {"\nint x = 3\n", "Pushc kind:0; OP Pushn; AddDefAttr `x`; OP This; Pushi 3; SetAttr `x`"},
    {"\nvar string s #ro #max(4)\n",
     "Pushc kind:4; OP NewFacetBag; AddFacett `ro`; Pushi 4; patch_value_for_facet; AddFacet `max`; "
     "AddDefAttr `s`"},
    {"\n#f = 1\n", "BeginAddFacetToBag; Pushi 1; patch_value_for_facet; SetValueFacet `f`"},
    {"\nif (a) {\n} elif (b) {\n} else {\n}\n",
     A "; If L1; Jend L0; L1:; " B "; Elif L2; Jend L0; L2:; OP Else; L0:"},
    {"\nwhile (a) {\nbreak\ncontinue\n}\n", "L0:; " A "; While L1; Break L1; Continue L0; Jend L0; L1:"},
    {"\ntry {\n} catch (e) {\n}\n",
     "Try L1; Resume L0; L1:; Pushc `e`; Catch L2; Jend L0; L2:; OP Throw; L0:"},
    {"\nthrow e(1)\nthrow f\n", "Pushc `e`; Pushi 1; NewListAppend 0; OP Throw2; Pushc `f`; OP Throw"},
    {"\nimport m\n", "Import `m`"},
    {"\ndocument d #f {\n}\n",
     "OP This; Pushc `d`; OP NewFacetBag; AddFacett `f`; callFrame __new_document__ 2; end"},
    {"\ncontainer c {\n}\n", "OP This; Pushc `c`; OP Pushn; callFrame __new_container__ 2; end"},
    {"\nclass A B {\n}\n", "Pushc `A`; loadInstance `B` 0 0; add_class `A`; end_class"},
    {"\ndef f(a, b) {\nreturn a\n}\n",
     "start_def_prolog `f`; add_parm `a`; add_parm `b`; " A "; OP Ret; end_def_epilog"},
    {"\ndef g = lib@fn\n", "DefMetaDeclaredMethod `g` `lib` `fn`"},
    {"\nfeature x #2 (y) {\n}\n",
     "OP This; Pushc `x`; Pushi 2; loadInstance `y` 0 0; OP Pushn; beginDeferredNewFeature; callFrame "
     "__new_feature__ 5; beginDeferred L0; endDeferred L0"},
    {"\nwith a {\n}\n", A "; OP NewWith; beginDeferred L0; endDeferred L0"},
    {"\n#4 = feature x {\n}\n", "OP This; Pushc `x`; OP Pushf; OP Pushn; OP Pushn; beginDeferredNewFeature; "
                                "callFrame __new_feature__ 5; "
                                "StByTag 4; beginDeferred L0; endDeferred L0"},
    {"\nblock b {\nint x\n}\n", "OP This; Pushc `b`; OP Pushn; callFrame __new_early_block__ 2; "
                                "beginDeferred L0; OP This; Pushc kind:0; "
                                "Pushc `x`; OP Pushn; voidCall __add_early_slot__ 3; OP This; voidCall "
                                "__end_early_block__ 0; endDeferred L0"},
    {"\nblock b a\n", "OP This; Pushc `b`; Pushc `a`; OP Pushn; voidCall __add_early_attribute__ 3"},
    {"\nmetadata m {\n}\n", "OP This; Pushc `m`; callFrame __new_metadata__ 1; end"},
    {"\nexternal_link_meta_data e {\nk->v = 1\n}\n",
     "OP This; Pushc `e`; callFrame __new_external_link_meta_data__ 1; OP This; Pushc `k`; Pushc `v`; Pushi "
     "1; "
     "voidCall __set_metadata__ 3; end __end_external_link_meta_data__"},
    {"\ncatalog_manager c o\n", "OP This; Pushc `c`; Pushc `o`; call __open_catalog__ 2"},
    {"\n__facet__ int n\n", "OP This; Pushc kind:0; Pushc `n`; OP Pushn; voidCall `__facet__` 3"},
    {"\n__enum__ E {a, b = 2}\n",
     "OP This; Pushc `E`; OP Pushn; OP NewFacetBag; OP Pushn; AddFacet `a`; Pushi 2; AddFacet `b`; voidCall "
     "`__enum__` 3"},
    {"map {\nx = 1\n}\n", "OP CreateInContext; "
                          "loadInstance `x` 0 0; Pushi 1; patchSet 1; end"},
    {"\nmeta_data_definition {\n}\n", ""},
};

class Statements : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(Statements, EmitTheirCode)
{
    KyrOmpRecordingFactory f;
    // A statement program has no `return_value` in its frame, so ValueCode does not fit here and
    // the whole trace is compared, frame included.
    const std::string source = GetParam().source;
    EXPECT_EQ(Parse(f, source), 0);
    EXPECT_EQ(f.Messages(), "");
    std::string trace = f.Trace();
    const std::string expected = std::string("bootstrap; ") + GetParam().code + "; finish";
    // A construct that emits nothing, as `meta_data_definition` does, needs its own text: joining
    // an empty code into the frame would give `bootstrap; ; finish`, with one separator too many.
    EXPECT_EQ(trace, *GetParam().code ? expected : "bootstrap; finish");
}

INSTANTIATE_TEST_SUITE_P(Table, Statements, ::testing::ValuesIn(kStatements));

struct ErrorCase
{
    // A std::string and not a pointer, because one row has a NUL byte inside its source. That row
    // uses the `s` suffix to keep the bytes after the NUL.
    std::string source;
    int result;
    // The messages are joined by a line feed. One message holds a severity letter, the line, the
    // text and, in brackets, the token that was read. A line feed token is named as backslash and
    // n in the text but stands as a real line feed in the brackets.
    const char* messages;
};

class SyntaxErrors : public ::testing::TestWithParam<ErrorCase>
{
};

// The whole message text is compared, so a surplus message caused by the recovery fails the row
// just as a missing one does.
TEST_P(SyntaxErrors, ReportTheMessageAndLine)
{
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, GetParam().source), GetParam().result);
    EXPECT_EQ(f.Messages(), GetParam().messages);
}

const ErrorCase kErrors[] = {
    {"", 1, "E 1: syntax error, unexpected $end"},
    // An assignment cannot be a value program; it is skipped to the line end.
    {"a = 1;", 0, "E 1: syntax error, unexpected '=' [=]"},
    {"\ny = x + ;\n", 0, "E 2: syntax error, unexpected ';' [;]"},
    {"\nx +\n", 0, "E 2: syntax error, unexpected '+', expecting '\\n' or ';' [+]"},
    {"\n?\n", 0, "E 2: syntax error, unexpected $undefined [?]"},
    {"\na >> b\n", 0, "E 2: syntax error, unexpected >>, expecting '\\n' or ';' [>>]"},
    {"\n\n\nx = (1 +\n", 0, "E 4: syntax error, unexpected '\\n' [\n]"},
    {"\ndefault\n", 0,
     "E 2: ReservedKeyworkError [default]\nE 2: syntax error, unexpected OMPKW_default [default]"},
    {"\nx = 1\n#omp::version = 2\n", 0, "E 3: syntax error, unexpected OMP_version [#omp::version]"},
    {"#omp::version = 3\n", 0, "E 1: OMP-PAR [invalid #omp::version3]"},
    // Every statement needs an end before "}".
    {"\ndef m(a) { return a }\n", 1,
     "E 2: syntax error, unexpected '}', expecting '\\n' or ';' [}]\nE 3: syntax error, unexpected $end"},
    {"\n{ x = 1 }\n", 0, "E 2: syntax error, unexpected '{' [{ ]"},
    // A byte that is not a token is reported, not taken as the end.
    {"\nx = 1 \x80\n", 0, "E 2: syntax error, unexpected $undefined, expecting '\\n' or ';' [\x80]"},
    {"\nx = 1\0\ny = 2\n"s, 0, "E 2: syntax error, unexpected $undefined, expecting '\\n' or ';'"},
    // The end of input inside a block, or an error in the first value,
    // abandons the parse.
    {"\nif (a) {\n", 1, "E 3: syntax error, unexpected $end"},
    {"x +;\ny = 1\n", 1, "E 1: syntax error, unexpected ';' [;]"},
};

INSTANTIATE_TEST_SUITE_P(Table, SyntaxErrors, ::testing::ValuesIn(kErrors));

TEST(ParserRecovery, ContinuesAfterABadLine)
{
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, "\nx + + + ;\ny = 2\nz = (\nw = 3\n"), 0);
    // One message per bad line: none for the tokens skipped after it.
    EXPECT_EQ(f.Messages(), "E 2: syntax error, unexpected '+', expecting '\\n' or ';' [+]\n"
                            "E 4: syntax error, unexpected '\\n' [\n]");
    const std::string trace = f.Trace();
    // The good lines are searched for and not compared as a whole trace, because code emitted for
    // a bad line before its error may also be in it.
    EXPECT_NE(trace.find("loadInstance `y` 0 0; Pushi 2; patchSet"), std::string::npos) << trace;
    EXPECT_NE(trace.find("loadInstance `w` 0 0; Pushi 3; patchSet"), std::string::npos) << trace;
    EXPECT_EQ(f.m_errors, 2);
}

TEST(ParserRecovery, StaysQuietUntilThreeTokensAreShifted)
{
    // The second error follows the first within three tokens: not reported.
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, "\nx = ) ;\n"), 0);
    EXPECT_EQ(f.Messages(), "E 2: syntax error, unexpected ')' [)]");
}

TEST(ParserLimits, DeepNestingExhaustsTheStack)
{
    // Builds `((1))` for a depth of 2. An open parenthesis stays on the parser's stack until its
    // partner is read, so the depth sets how much of the stack is used.
    const auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    KyrOmpRecordingFactory shallow;
    EXPECT_EQ(Parse(shallow, nested(150)), 0);
    EXPECT_EQ(shallow.Messages(), "");

    KyrOmpRecordingFactory deep;
    // The limit lies somewhere between 150 and 300 levels, and neither number is the limit itself.
    // The token in the message is `(`, so the stack ran out on the way in, before the 1 was read.
    EXPECT_EQ(Parse(deep, nested(300)), 2);
    EXPECT_EQ(deep.Messages(), "E 1: memory exhausted [(]");
}

TEST(ParserVersion, PragmaIsReducedBeforeTheNextWordIsScanned)
{
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, "#omp::version = 2\ncase a : #f = 1\ndel case a : b\n"), 0);
    EXPECT_EQ(f.Messages(), "");
    EXPECT_EQ(f.Trace(),
              "bootstrap; version 2; OP This; Pushc `a`; OP Pushn; Pushc `f`; Pushi 1; "
              "patch_value_for_facet; voidCall __set_effective_action__ 4; OP This; Pushc `a`; Pushc "
              "`b`; OP Pushn; voidCall __del_effective_action__ 3; finish");

    KyrOmpRecordingFactory v1;
    EXPECT_EQ(Parse(v1, "\ncase a : #f = 1\n"), 0);
    EXPECT_EQ(v1.Messages(), "E 2: ReservedKeyworkError [case]");
}

TEST(ParserComments, CommentGoesToTheNextFacetBag)
{
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, "\n/* the x */\nint x\nint y\n"), 0);
    // The comment takes the place of the `OP Pushn` that stands for a missing facet bag. It is
    // used up by `x`, so `y` gets its `OP Pushn` again.
    EXPECT_EQ(f.Trace(),
              "bootstrap; Pushc kind:0; comment \" the x \"; AddDefAttr `x`; Pushc kind:0; OP Pushn; "
              "AddDefAttr `y`; finish");
}

TEST(ParserComments, SourceEndingInACommentLeavesTheNextCompilationClean)
{
    KyrOmpRecordingFactory first;
    // The open comment swallows `y = 2` up to the end of the source, so only `x` is in the trace.
    // The second parse then checks that the scanner does not start out still inside that comment.
    EXPECT_EQ(Parse(first, "\nx = 1\n/* never closed\ny = 2\n"), 0);
    EXPECT_EQ(first.Trace(), "bootstrap; loadInstance `x` 0 0; Pushi 1; patchSet 0; finish");

    KyrOmpRecordingFactory second;
    EXPECT_EQ(Parse(second, "\nz = 3\n"), 0);
    EXPECT_EQ(second.Messages(), "");
    EXPECT_EQ(second.Trace(), "bootstrap; loadInstance `z` 0 0; Pushi 3; patchSet 0; finish");
}

TEST(ParserLocations, InstructionsCarryTheFirstLineOfTheirReduction)
{
    KyrOmpRecordingFactory f;
    EXPECT_EQ(Parse(f, "\ny = [1,\n2]\n"), 0);
    // Five lines are recorded for this trace: one for the load of `y` and four for the list.
    // `patchSet` adds none, nor does the frame. The 3 belongs to `Pushi 2`, which stands on the
    // second line of the list.
    EXPECT_EQ(f.Trace(),
              "bootstrap; loadInstance `y` 0 0; Pushi 1; NewListAppend 0; Pushi 2; Append 0; patchSet 0; "
              "finish");
    // The append spans lines 2 and 3 and is stamped with line 2.
    EXPECT_EQ(f.m_emitLines, (std::vector<int>{2, 2, 2, 3, 2}));
}

TEST(ParserStrings, EmbeddedNulIsKept)
{
    KyrOmpRecordingFactory f;
    // The `s` suffix is needed here and in the expected trace: a plain literal turned into a
    // std::string would end at the NUL, and the test would compare shortened texts.
    EXPECT_EQ(Parse(f, "\nx = 'a\0b'\n"s), 0);
    EXPECT_EQ(f.Trace(), "bootstrap; loadInstance `x` 0 0; Pushc 'a\0b'; patchSet 0; finish"s);
}

} // namespace

namespace {

// A code generator that tries to compile another source from an action.
class NestingFactory : public KyrOmpRecordingFactory
{
public:
    // Called while the outer parse is running, which makes the inner Parse a nested one. The base
    // method still has to run, as it records the `bootstrap` that the outer trace is expected to
    // begin with.
    int bootstrap_program() override
    {
        m_nestedResult = Parse(m_inner, "\nx = 1\n");
        return KyrOmpRecordingFactory::bootstrap_program();
    }
    // A factory of its own keeps the refusal message apart from the outer compilation, whose
    // messages must stay empty.
    KyrOmpRecordingFactory m_inner;
    // Parse does not answer -1 in these tests, so the value shows when the override was not
    // called.
    int m_nestedResult = -1;
};

TEST(ParserCompilations, OneAtATimeANestedOneFailsCleanly)
{
    // The scanner's state is shared: a compilation inside another one is
    // refused, and the outer one goes on unharmed.
    NestingFactory f;
    EXPECT_EQ(Parse(f, "\ny = 2\n"), 0);
    EXPECT_EQ(f.m_nestedResult, 2);
    EXPECT_EQ(f.m_inner.Messages(), "F 1: OSM-PAR [a compilation cannot start inside another one]");
    EXPECT_EQ(f.Messages(), "");
    EXPECT_EQ(f.Trace(), "bootstrap; loadInstance `y` 0 0; Pushi 2; patchSet 0; finish");
}

} // namespace

namespace {

TEST(ParserCompilations, ThreadsCompileOneAfterTheOther)
{
    // The scanner's globals are shared; the compilations take turns, so each
    // thread gets exactly the code of its own source.
    const std::string source = "\nif (a) {\nx = [1, 2.5, 'q']\n} else {\ny = f(x)\n}\n";
    KyrOmpRecordingFactory reference;
    // An assertion and not an expectation: without a good reference the threads would have nothing
    // to compare with, so the test ends before it starts them.
    ASSERT_EQ(Parse(reference, source), 0);
    std::vector<std::thread> threads;
    // The threads only count; the single expectation after the joins reports for all 200
    // compilations, 50 in each of 4 threads.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                KyrOmpRecordingFactory f;
                if (Parse(f, source) != 0 || f.Trace() != reference.Trace()) ++mismatches;
            }
        });
    // The threads use locals of this test by reference, so they must end before it does.
    // Destroying a std::thread that was not joined would also terminate the program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
