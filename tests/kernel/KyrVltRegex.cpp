// Regular expressions: compile errors with their positions and characters,
// the engine's own matching rules (first alternative, repetition look-ahead,
// white-space boundaries, literal "*"), groups and stale captures,
// substitution, the iterator, Split, and the limits that protect callers
// from hostile patterns and subjects.
#include "KyrVltRegex.h"

#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrVltLogHook.h"
#include "KyrVltRegexInternal.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kyrtest::Bytes;
using kyrtest::Make;

// Stands for errors at the end of the pattern. There m_position points to the text
// "<premature-end>" and not into the pattern, so an offset must not be computed from it.
constexpr int kPremature = -1;

// Compiles or fails the test.
void MustCompile(KyrVltRegex& re, const std::string& pattern, unsigned int flags = 0)
{
    const KyrVltRegexError e = re.Compile(Make(pattern), flags);
    // A failed ASSERT leaves just this helper, not the calling test, which goes on with a regex
    // that matches nothing. The message is streamed on failure alone, when it is not null.
    ASSERT_EQ(e.m_message, nullptr) << pattern << ": " << e.m_message;
}

// Lists group 0, the whole match, first and the captures after it, so the result has GroupCount
// entries: "(a)(b)" on "ab" gives ab, a, b.
std::vector<std::string> Groups(const KyrVltRegex& re)
{
    std::vector<std::string> out;
    for (int i = 0; i < re.GroupCount(); ++i)
        out.push_back(Bytes(re.Group(i)));
    return out;
}

// Records the messages of the kernel's log step while alive.
class LogCapture
{
public:
    // Puts Record in place and keeps the function that was there, so that the destructor can
    // restore it. Nested captures restore correctly when they end in reverse order.
    LogCapture() { m_previous = KyrVltSetLogFunction(&Record); }
    ~LogCapture() { KyrVltSetLogFunction(m_previous); }
    static std::vector<std::string>& Lines()
    {
        // The list outlives a LogCapture and is shared by all of them, since Record is a plain
        // function without an object. A test has to clear it before it counts lines.
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static void Record(char severity, const char* id, const char* text)
    {
        // Joins the three parts with bars, for example W|VLT-REGEX| followed by the message, so a
        // test can check severity, id and text with one comparison.
        Lines().push_back(std::string(1, severity) + "|" + id + "|" + text);
    }
    KyrVltLogFunction m_previous;
};

// ---- compile errors ------------------------------------------------------------------------

TEST(RegexCompile, ErrorsGiveMessagePositionAndCharacter)
{
    struct Case
    {
        std::string pattern;
        unsigned int flags;
        const char* message;
        int position; // offset in the pattern, or kPremature
        // For "expected character" this is the character the parser wanted, for "unexpected
        // character" the one it met, and 0 for the other messages.
        int character;
    };
    // Positions tell how far the parser had read. In "a{70000}" the digits fill offsets 2 to 6 and
    // the error is at 7. In "a{123456789}" eight digits end at 9, so it is at 10. "a{000000001}"
    // also stops after eight digits, but their value 0 is allowed, so the complaint at 10 is about
    // the ninth digit, where a comma or brace has to stand.
    const Case cases[] = {
        {"[]", 0, "error in class syntax", 1, 0},
        {"[^]", 0, "error in class syntax", 2, 0},
        {"[\\d-z]", 0, "error in class syntax", 3, 0},
        {"(?=a)", 0, "expected character", 2, ':'},
        {"(?", 0, "expected character", kPremature, ':'},
        {"a{,3}", 0, "number expected", 2, 0},
        {"a{", 0, "number expected", kPremature, 0},
        {"a{2", 0, ", or } expected", kPremature, 0},
        {"a{2x}", 0, ", or } expected", 3, 0},
        {"a{2,3", 0, "expected character", kPremature, '}'},
        {"a{2,x}", 0, "expected character", 4, '}'},
        // The bound is judged when its digits are read, at most eight of them.
        {"a{70000}", 0, "number can not be greater than 65535", 7, 0},
        {"a{1,65536}", 0, "number can not be greater than 65535", 9, 0},
        {"a{123456789}", 0, "number can not be greater than 65535", 10, 0},
        {"a{000000001}", 0, ", or } expected", 10, 0},
        {"a*?", 0, "Non greedy REPEAT is not implemented", 2, 0},
        {"a+?", 0, "Non greedy REPEAT is not implemented", 2, 0},
        {"a??", 0, "Non greedy REPEAT is not implemented", 2, 0},
        {"a{2}?", 0, "Non greedy REPEAT is not implemented", 4, 0},
        {"a)", 0, "unexpected character", 1, ')'},
        {"(a))", 0, "unexpected character", 3, ')'},
        {"(a", 0, "expected character", kPremature, ')'},
        {"()", 0, "expected character", kPremature, ')'},
        {"(a|)", 0, "expected character", kPremature, ')'},
        {"(", 0, "expected character", kPremature, ')'},
        {"[a", 0, "printable character expected", kPremature, 0},
        {"[a-", 0, "printable character expected", kPremature, 0},
        // "]" ends a range like any other character, so the set stays open.
        {"[a-]", 0, "printable character expected", kPremature, 0},
        {"a\x01", 0, "printable character expected", 1, 0},
        {"[\t]", 0, "printable character expected", 1, 0},
        {std::string("a\0b", 3), 0, "printable character expected", 1, 0},
        // An escape character with nothing after it is a premature end.
        {"a\\", 0, "printable character expected", kPremature, 0},
        {"[a\\", 0, "printable character expected", kPremature, 0},
        {"[a-\\", 0, "printable character expected", kPremature, 0},
        {"a/", 1, "printable character expected", kPremature, 0},
        // The first error wins.
        {"(a{,}", 0, "number expected", 3, 0},
        {"[]a)", 0, "error in class syntax", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        KyrVltRegex re;
        // The pattern string is a temporary that ends with this statement, while the error's
        // pointers are read below. They have to refer to something the compiled program keeps
        // alive.
        const KyrVltRegexError e = re.Compile(Make(c.pattern), c.flags);
        ASSERT_NE(e.m_message, nullptr);
        EXPECT_STREQ(e.m_message, c.message);
        ASSERT_NE(e.m_pattern, nullptr);
        // Compared over the full length, because one of the patterns contains a zero byte and a C
        // string comparison would stop there.
        EXPECT_EQ(std::string(e.m_pattern, c.pattern.size()), c.pattern);
        if (c.position == kPremature)
            EXPECT_STREQ(e.m_position, "<premature-end>");
        else
            EXPECT_EQ(e.m_position - e.m_pattern, c.position);
        EXPECT_EQ(e.m_character, c.character);
        // The program stays, and matches nothing.
        EXPECT_NE(re.GetProgram(), nullptr);
        // After a failed compile the pattern does not even match its own text, so callers that
        // ignore the error get "no match", unlike a regex that was not compiled at all.
        EXPECT_FALSE(re.Match(Make(c.pattern)));
        EXPECT_FALSE(re.Search(Make(c.pattern)));
    }
}

TEST(RegexCompile, SuccessLeavesNoMessage)
{
    KyrVltRegex re;
    // On success m_message is null, which is what Failed() reports and MustCompile tests;
    // m_pattern is still filled in.
    const KyrVltRegexError e = re.Compile(Make("a(b)c"));
    EXPECT_EQ(e.m_message, nullptr);
    EXPECT_FALSE(e.Failed());
    EXPECT_STREQ(e.m_pattern, "a(b)c");
    EXPECT_EQ(e.m_character, 0);
    EXPECT_EQ(re.GroupCount(), 2);
    // Recompiling replaces the program, even from its own pattern.
    EXPECT_EQ(re.Compile(re.GetProgram()->m_pattern).m_message, nullptr);
    // The argument of the second Compile was a member of the program being replaced, so the new
    // program has to secure the pattern before the old one goes.
    EXPECT_STREQ(re.GetProgram()->m_error.m_pattern, "a(b)c");
    MustCompile(re, "x");
    EXPECT_EQ(re.GroupCount(), 1);
    EXPECT_TRUE(re.Match(Make("x")));
}

TEST(RegexCompile, TreeFollowsTheGrammar)
{
    KyrVltRegex re;
    // "|" after a repetition divides only what follows it.
    MustCompile(re, "a*b|c");
    // The root's first child is the first node of the pattern. From there m_next leads to what
    // follows in sequence, m_child to what a node contains and m_right to the other branch of an
    // alternation.
    const KyrVltRegexNode* rep = re.GetProgram()->m_root->m_child;
    ASSERT_EQ(rep->m_kind, vlt_regex_repeat);
    EXPECT_EQ(rep->m_child->m_kind, uint32_t('a'));
    EXPECT_EQ(rep->m_bounds[0], 0);
    EXPECT_EQ(rep->m_bounds[1], vlt_regex_unbounded);
    ASSERT_NE(rep->m_next, nullptr);
    // The rest "b|c" is held in a sequence node behind the repetition, so "a*b|c" reads as a*
    // followed by b or c. That is why "ac" matches it in the tests of the matching rules.
    ASSERT_EQ(rep->m_next->m_kind, vlt_regex_sequence);
    const KyrVltRegexNode* alt = rep->m_next->m_child;
    ASSERT_EQ(alt->m_kind, vlt_regex_alternation);
    EXPECT_EQ(alt->m_child->m_kind, uint32_t('b'));
    EXPECT_EQ(alt->m_right->m_kind, uint32_t('c'));
    EXPECT_EQ(rep->m_next->m_next, nullptr);

    // What follows a group is wrapped in a sequence unless it is one.
    MustCompile(re, "(a)bc(d)");
    const KyrVltRegexNode* g = re.GetProgram()->m_root->m_child;
    ASSERT_EQ(g->m_kind, vlt_regex_group);
    // Groups are numbered from 1 in the order of their opening parentheses; (d) further on gets 2.
    EXPECT_EQ(g->m_group, 1);
    ASSERT_EQ(g->m_next->m_kind, vlt_regex_sequence);
    const KyrVltRegexNode* b = g->m_next->m_child;
    EXPECT_EQ(b->m_kind, uint32_t('b'));
    EXPECT_EQ(b->m_next->m_kind, uint32_t('c'));
    EXPECT_EQ(b->m_next->m_next->m_kind, vlt_regex_group);
    EXPECT_EQ(b->m_next->m_next->m_group, 2);

    // "^" anchors only at the start of an alternative; sets hold ranges.
    MustCompile(re, "^a|^[x-z\\d]");
    alt = re.GetProgram()->m_root->m_child;
    ASSERT_EQ(alt->m_kind, vlt_regex_alternation);
    EXPECT_EQ(alt->m_child->m_kind, vlt_regex_start);
    EXPECT_EQ(alt->m_right->m_kind, vlt_regex_start);
    const KyrVltRegexNode* set = alt->m_right->m_next;
    ASSERT_EQ(set->m_kind, vlt_regex_set);
    EXPECT_EQ(set->m_child->m_kind, vlt_regex_range);
    EXPECT_EQ(set->m_child->m_low, uint32_t('x'));
    EXPECT_EQ(set->m_child->m_high, uint32_t('z'));
    EXPECT_EQ(set->m_child->m_next->m_kind, vlt_regex_class);
    EXPECT_EQ(set->m_child->m_next->m_mask, 0x0080u);

    // "{1}" and an upper bound of 0 add no repeat node.
    for (const char* p : {"x{1}", "x{0}", "x{3,0}"}) {
        // In all three cases the child is the plain character, so the atom has to occur exactly
        // once: "x{0}" matches "x" and not the empty text.
        MustCompile(re, p);
        EXPECT_EQ(re.GetProgram()->m_root->m_child->m_kind, uint32_t('x')) << p;
    }
    MustCompile(re, "x{2,}");
    // The lower bound is kept and the upper one becomes the unbounded marker, just as "*" has the
    // bounds 0 and unbounded.
    EXPECT_EQ(re.GetProgram()->m_root->m_child->m_bounds[0], 2);
    EXPECT_EQ(re.GetProgram()->m_root->m_child->m_bounds[1], vlt_regex_unbounded);
    // An explicit 65535 is unbounded.
    MustCompile(re, "x{3,65535}");
    EXPECT_EQ(re.GetProgram()->m_root->m_child->m_bounds[1], vlt_regex_unbounded);
}

TEST(RegexCompile, NodesStayWithinTheirRoom)
{
    const char* patterns[] = {"a*b*c*d*e*", "(a)(b)(c)",   "((((x))))*", "[a-z][0-9]+{2,3}",
                              "a|b|c|d",    "x{1}y{0}z",   "(?:a*)*",    "^$^$",
                              "a**+*",      "\\d+\\s*\\w?"};
    for (const char* p : patterns) {
        KyrVltRegex re;
        // The result of Compile is ignored on purpose: the room limit has to hold for a pattern
        // whether or not it compiles.
        re.Compile(KyrVltUTF8String(p));
        const KyrVltRegexProgram* prog = re.GetProgram();
        ASSERT_NE(prog, nullptr);
        // The node array is sized from the pattern length, two nodes per byte and one more.
        // "a|b|c|d" has 7 bytes and may use up to 15. A grammar change that adds nodes per
        // character has to keep this bound.
        EXPECT_LE(prog->m_nsize, 2 * prog->m_pattern_len + 1) << p;
    }
}

// ---- matching rules -------------------------------------------------------------------------

struct Row
{
    // match is the answer when the whole text has to be covered, search the answer when a part of
    // it is enough: "a|ab" on "ab" is false for the first and true for the second.
    std::string pattern;
    unsigned int flags;
    std::string text;
    bool match;
    bool search;
};

void CheckRows(const std::vector<Row>& rows)
{
    for (const Row& r : rows) {
        SCOPED_TRACE("pattern \"" + r.pattern + "\" text \"" + r.text + "\"");
        // A new regex per row, so captures and programs do not carry over between rows. Within a
        // row Search runs after Match on the same object and must not be influenced by it.
        KyrVltRegex re;
        MustCompile(re, r.pattern, r.flags);
        EXPECT_EQ(re.Match(Make(r.text)), r.match);
        EXPECT_EQ(re.Search(Make(r.text)), r.search);
    }
}

TEST(RegexMatch, AlternationKeepsTheFirstChoice)
{
    // The branch that matches first is final. In "(a|ab)c" on "abc" the group takes "a", then c
    // meets "b" and the attempt fails without trying "ab"; later starts do not help, so Search is
    // false too. Putting the longer branch first, as in "ab|a", makes "ab" match as a whole.
    CheckRows({
        {"a|ab", 0, "ab", false, true},
        {"a|ab", 0, "a", true, true},
        {"(a|ab)c", 0, "abc", false, false},
        {"(a|ab)c", 0, "ac", true, true},
        {"ab|a", 0, "ab", true, true},
        {"a|b|c", 0, "c", true, true},
        {"a*b|c", 0, "ac", true, true},
        {"a*b|c", 0, "b", true, true},
        {"a*b|c", 0, "c", true, true},
        {"a*b|c", 0, "aab", true, true},
        {"a*b|c", 0, "abc", false, true},
        {"(x|y)*z|w", 0, "xyw", true, true},
        // A last alternative left empty matches the empty text.
        {"a|", 0, "", true, true},
        {"a|", 0, "a", true, true},
        {"a|", 0, "b", false, true},
        // A leading "|" is a literal character.
        {"|a", 0, "|a", true, true},
        {"a||b", 0, "|b", true, true},
    });
}

TEST(RegexMatch, RepetitionLooksOneStepAhead)
{
    // Traced for "(a|b)*b": on "ab" the loop takes a, then b matches once and not again, so it
    // stops there and the match covers the text. On "abab" it stops at the same place with "ab"
    // still unread, so Match is false while Search accepts the first two characters. "a*a" on
    // "aaa" keeps going as long as the final a could match twice in a row.
    CheckRows({
        {"a*ab", 0, "aaab", true, true},
        {"a*a", 0, "aaa", true, true},
        {"a*a", 0, "a", true, true},
        {"a+a", 0, "a", false, false},
        {"a*b*", 0, "aabb", true, true},
        {"(a)*a", 0, "aa", true, true},
        // The look-ahead stops at the first place where what follows matches
        // once and not twice: no backtracking past it.
        {"(a|b)*b", 0, "ab", true, true},
        {"(a|b)*b", 0, "abab", false, true},
        {".*\\.osm", 0, "mod.x.osm", true, true},
        {"a{2,3}", 0, "aa", true, true},
        {"a{2,3}", 0, "aaaa", false, true},
        {"a{2,3}", 0, "a", false, false},
        {"a{2}", 0, "aa", true, true},
        {"a{3,2}", 0, "aaa", false, false},
        {"a?b", 0, "b", true, true},
        {"a?b", 0, "ab", true, true},
        {"x{0}", 0, "x", true, true},
        {"x{0}", 0, "", false, false},
        {"x{1}", 0, "x", true, true},
        {"x{0,}", 0, "", true, true},
        // A repeated atom that matches the empty text ends its loop.
        {"(a*)*b", 0, "aab", true, true},
        {"(a*)*b", 0, "b", true, true},
        {"(a*)*b", 0, "c", false, false},
        {"(a*)*", 0, "", true, true},
        {"(a*){3}", 0, "", false, false},
        {"(a*){3}x", 0, "x", true, true},
        {"($)*", 0, "", true, true},
        // Where an atom is expected, quantifier characters are literal.
        {"*a", 0, "*a", true, true},
        {"a**", 0, "aa*", true, true},
        {"+", 0, "+", true, true},
        {"{2}", 0, "{2}", true, true},
    });
}

TEST(RegexMatch, AnchorsAndWhiteSpaceBoundaries)
{
    // "^" is a plain character except at the start of an alternative, while "$" anchors wherever
    // it stands, so "a$b" cannot match its own text. Search makes no attempt at the very end of a
    // non-empty text: "$" is not found in "abc", yet "b$" is found in "ab". An empty pattern
    // accepts any text, in Match as well.
    CheckRows({
        {"a^b", 0, "a^b", true, true},     {"a$b", 0, "a$b", false, false},   {"^a", 0, "ba", false, false},
        {"^a", 0, "ab", false, true},      {"b$", 0, "ab", false, true},      {"a|^b", 0, "cb", false, false},
        {"$", 0, "abc", false, false},     {"$", 0, "", true, true},          {"", 0, "abc", true, true},
        {"", 0, "", true, true},           {"\\bab", 0, "x ab", false, true}, {"\\bab", 0, "ab", true, true},
        {"\\bab", 0, "xab", false, false}, {"^\\b", 0, " a", false, false},   {"a\\b", 0, "a b", false, true},
        {"a\\b", 0, "a", true, true},      {"\\Ba", 0, "xa", false, true},    {"\\Ba", 0, " a", false, false},
        {"\\b", 0, "", true, true},
    });
}

TEST(RegexMatch, ClassesSetsAndCodePoints)
{
    // The classes are about ASCII: a digit or letter beyond it falls under the negated class.
    // Escaped letters without a meaning, such as \p or \L, stand for themselves. In "[a-c-e]" the
    // second dash follows a finished range and is literal, so "-" and "e" are members but "d" is
    // not. A reversed range such as "[z-a]" compiles and contains nothing. Flag 1 makes "/" the
    // escape character.
    CheckRows({
        {"\\w", 0, "$", true, true},
        {"\\w", 0, "_", true, true},
        {"\\w+", 0, "a1_$Z", true, true},
        {"\\W", 0, "-", true, true},
        {"\\s", 0, "\x08", true, true},
        {"\\s", 0, "\x0B", false, false},
        {"\\S", 0, "\x0B", true, true},
        {"\\d", 0, "\xD9\xA3", false, false},   // U+0663, a digit elsewhere
        {"\\D", 0, "\xE2\x82\xAC", true, true}, // U+20AC
        {"\\W", 0, "\xC3\xA9", true, true},     // U+00E9 has no letter bit
        {"\\l\\u\\x\\a", 0, "aZfq", true, true},
        {"\\c", 0, "\x1F", true, true},
        {"\\C", 0, "\x7F", true, true},
        {"\\X", 0, "g", true, true},
        {"\\L\\U\\p\\P", 0, "LUpP", true, true},
        {"\\.\\(\\[\\*", 0, ".([*", true, true},
        {"\\.", 0, "x", false, false},
        {"a\\tb\\n\\f\\r\\v", 0, "a\tb\n\f\r\v", true, true},
        {"[a-c]+", 0, "abcab", true, true},
        {"[^a-c]", 0, "d", true, true},
        {"[^a-c]", 0, "a", false, false},
        {"[\\d_]+", 0, "1_2", true, true},
        {"[-a]+", 0, "-a-", true, true},
        {"[a-c-e]+", 0, "a-e", true, true},
        {"[a-c-e]", 0, "d", false, false},
        {"[\\b]", 0, "b", true, true},
        {"[\\t-\\r]+", 0, "\t\n\r", true, true},
        {"[\\D]", 0, "\xE2\x82\xAC", true, true},
        {"[\\d]", 0, "\xE2\x82\xAC", false, false},
        {"[\xC3\xA0-\xC3\xAB]", 0, "\xC3\xA9", true, true},
        {"[^\xC3\xA9]", 0, "\xC3\xA9", false, false},
        {"[z-a]", 0, "m", false, false},
        {"\xE2\x82\xAC+", 0, "\xE2\x82\xAC\xE2\x82\xAC", true, true},
        {".", 0, "\xF0\x9F\x98\x80", true, true},
        {"..", 0, "\xC3\xA9", false, false},
        {"caf.", 0, "caf\xC3\xA9", true, true},
        // "/" as escape character: the backslash is an ordinary one.
        {"/d", 1, "5", true, true},
        {"\\d", 1, "\\d", true, true},
        {"\\d", 1, "5", false, false},
        {"/./(", 1, ".(", true, true},
        {"[/d/-]+", 1, "1-2", true, true},
    });
}

TEST(RegexMatch, UndecodableBytesStayInsideTheText)
{
    // A dot, a class or a negated set needs a decoded character, so broken bytes fail all of them,
    // including "[^a]". Reaching the end of the text also yields no character, and the two cases
    // must stay apart: "a\xFF" matches "a\xC3" but not "a", where nothing is left to compare.
    CheckRows({
        // An undecodable subject byte is no character.
        {".", 0, "\xFF", false, false},
        {"\\W", 0, "\x80", false, false},
        {"[^a]", 0, "\xE2\x82", false, false},
        {".", 0, std::string("\0", 1), false, false},
        // An undecodable pattern byte matches an undecodable sequence inside
        // the text, never the end of it.
        {"\xFF", 0, "\xFF", true, true},
        {"a\xFF", 0, "a", false, false},
        {"a\xFF", 0, "a\xC3", true, true},
        {"x\xE2\x82", 0, "x", false, false},
        {"a.", 0, "a", false, false},
        {"a[^x]", 0, "a", false, false},
        // Overlong forms decode to their code point.
        {"a/b", 0,
         "a\xC0\xAF"
         "b",
         true, true},
    });
    // A subject cut from a longer buffer is never read beyond its length.
    KyrVltRegex re;
    // The dot has to find a third character. The buffer does hold "c" after the two bytes handed
    // over, so reading past the length would turn both answers to true.
    MustCompile(re, "ab.");
    const char buffer[] = "abc";
    EXPECT_FALSE(re.Match(KyrVltUTF8String(buffer, 2)));
    EXPECT_FALSE(re.Search(KyrVltUTF8String(buffer, 2)));
}

TEST(RegexMatch, SearchStepsByCharacter)
{
    // Attempts start at character starts: a search for a continuation byte
    // as a literal finds nothing inside a well-formed character.
    KyrVltRegex re;
    MustCompile(re, "\xA9");
    // The text is one character of two bytes, and the search tries its start alone. In the next
    // check the same byte stands by itself, is its own starting point and is found.
    EXPECT_FALSE(re.Search(Make("\xC3\xA9")));
    EXPECT_TRUE(re.Search(Make("\xA9")));
    // A long ASCII text takes the fast scans; the answers stay the same.
    const std::string filler(300, 'n');
    CheckRows({
        {"needle", 0, filler + "needle" + filler, false, true},
        {"needle", 0, filler + "needl" + filler, false, false},
        {"[0-9]+$", 0, filler + "123", false, true},
        {"n/x", 0, filler + "n\xC0\xAFx", false, true},
        {"^n+x", 0, filler + "x", true, true},
        {"^x", 0, filler + "x", false, false},
        {"(q)z|w", 0, filler + "w", false, true},
    });
}

TEST(RegexMatch, WithoutProgram)
{
    KyrVltRegex re;
    // Without a program Match accepts just the empty text of the two tried and Search succeeds on
    // "a". This differs from a failed compile, after which both are false, so GetProgram is what
    // tells the two states apart.
    EXPECT_TRUE(re.Match(Make("")));
    EXPECT_FALSE(re.Match(Make("a")));
    EXPECT_TRUE(re.Search(Make("a")));
    EXPECT_EQ(re.GroupCount(), 0);
    EXPECT_EQ(Bytes(re.Group(0)), "");
    EXPECT_EQ(re.GetProgram(), nullptr);
}

// ---- groups ----------------------------------------------------------------------------------

TEST(RegexGroups, CapturesOfTheLastCall)
{
    struct Case
    {
        std::string pattern;
        std::string text;
        // Selects the call: Search when true, Match when false.
        bool search;
        bool found;
        std::vector<std::string> groups;
    };
    // Captures are not undone when an attempt fails later. "x(a)y|z" on "xaz" first captures a,
    // fails at y, then finds z at the end, and group 1 still says a. In a repeated group the last
    // round counts: "(a|b)+" on "ab" leaves b. With an empty pattern Match reports the whole text
    // as group 0.
    const Case cases[] = {
        {"(a)(b)", "ab", false, true, {"ab", "a", "b"}},
        {"((a)(b))", "ab", false, true, {"ab", "ab", "a", "b"}},
        {"(a|b)+", "ab", false, true, {"ab", "b"}},
        {"(?:a)(b)", "ab", false, true, {"ab", "b"}},
        // A failed group is empty; one that matched before a later failure
        // keeps its text.
        {"(a)(b)", "ac", false, false, {"", "a", ""}},
        {"x(a)y|z", "xaz", true, true, {"z", "a"}},
        {"(a)x|(b)", "b", true, true, {"b", "", "b"}},
        {"b(c)", "abc", true, true, {"bc", "c"}},
        // Attempts that fail at the first character empty the groups they
        // enter, skipped or not.
        {"(q)z|w", "qa", true, false, {"", ""}},
        {"(q)z|w", "qaw", true, true, {"w", ""}},
        {"", "abc", false, true, {"abc"}},
        {"(\xC3\xA9+)", "x\xC3\xA9\xC3\xA9y", true, true, {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        KyrVltRegex re;
        MustCompile(re, c.pattern);
        // The subject is a temporary, gone when the groups are read in the next statement, so the
        // regex has to keep the text its captures refer to.
        EXPECT_EQ(c.search ? re.Search(Make(c.text)) : re.Match(Make(c.text)), c.found);
        EXPECT_EQ(Groups(re), c.groups);
    }
    KyrVltRegex re;
    MustCompile(re, "(a)(b)");
    ASSERT_TRUE(re.Match(Make("ab")));
    EXPECT_EQ(re.GroupCount(), 3);
    // Numbers outside 0 to GroupCount - 1 give the empty string on both sides, so a caller cannot
    // tell them from a group that captured nothing.
    EXPECT_EQ(Bytes(re.Group(3)), "");
    EXPECT_EQ(Bytes(re.Group(-1)), "");
    // Each call starts with empty groups.
    EXPECT_FALSE(re.Match(Make("x")));
    // The number of groups belongs to the program and stays 3, while the captures from "ab" are
    // gone although the new call failed.
    EXPECT_EQ(Groups(re), (std::vector<std::string>{"", "", ""}));
}

TEST(RegexGroups, WholeTextSharesTheSubject)
{
    KyrVltRegex re;
    MustCompile(re, "a.c");
    const KyrVltUTF8String text("abc");
    ASSERT_TRUE(re.Match(text));
    // When the match covers the entire subject, group 0 is the subject's own payload and not a
    // copy of its characters, so the addresses are compared.
    EXPECT_EQ(re.Group(0)._Payload(), text._Payload());
}

// ---- substitution ----------------------------------------------------------------------------

TEST(RegexSub, ReplacementsReferencesAndLimits)
{
    struct Case
    {
        std::string pattern;
        std::string replacement;
        std::string text;
        // The largest number of replacements; -1 means no limit and 0 none.
        int count;
        std::string out;
        int replaced;
    };
    // References to groups that do not exist stay as written, and so does a lone backslash at the
    // end; a doubled one stays doubled. "x*" in "axxb" matches empty before a, then "xx", then
    // empty before b, which makes three replacements and "-a--b". No empty match is tried after
    // the last character.
    const Case cases[] = {
        {"(b)", "<\\1>", "abc", -1, "a<b>c", 1},
        {"a", "x", "aaa", 2, "xxa", 2},
        {"a", "x", "aaa", 0, "aaa", 0},
        // A limit below -1 replaces nothing.
        {"a", "x", "aaa", -2, "aaa", 0},
        {"(a)(b)", "\\9", "ab", -1, "\\9", 1},
        {"(a)", "\\0\\1\\", "a", -1, "aa\\", 1},
        {"a", "\\\\", "a", -1, "\\\\", 1},
        {"a", "", "banana", -1, "bnn", 3},
        {"b+", "[\\0]", "abbbc", -1, "a[bbb]c", 1},
        {"\xC3\xA9", "e", "caf\xC3\xA9", -1, "cafe", 1},
        {"a", "x", "", -1, "", 0},
        {"z", "x", "abc", -1, "abc", 0},
        // After an empty match the next character is copied whole.
        {"x*", "-", "ab", -1, "-a-b", 2},
        {"x*", "-", "\xC3\xA9", -1, "-\xC3\xA9", 1},
        {"x*", "-", "axxb", -1, "-a--b", 3},
        // The backslash marks references whatever the escape character.
        {"/d", "<\\0>", "a1", -1, "a<1>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " -> " + c.replacement + " on " + c.text);
        KyrVltRegex re;
        // Patterns of this table that start with a slash are compiled with flag 1, which makes the
        // slash the escape character.
        MustCompile(re, c.pattern, c.pattern[0] == '/' ? 1u : 0u);
        // Starts with text of its own, so a Sub that appended to the output, or left it alone when
        // nothing was replaced, would be noticed.
        KyrVltUTF8String out("stale");
        EXPECT_EQ(re.Sub(Make(c.replacement), Make(c.text), out, c.count), c.replaced);
        EXPECT_EQ(Bytes(out), c.out);
    }
}

// Writes the groups it refers to in upper case.
class UpperFunctor : public KyrVltMatchReplacementFunctor
{
public:
    using KyrVltMatchReplacementFunctor::KyrVltMatchReplacementFunctor;
    // Called to supply the text for a reference in the replacement, here \1; the rest of the
    // replacement is written as it stands. The captures of the current match are read from the
    // regex passed in.
    KyrVltUTF8String GetMatch(KyrVltRegex& regex, int group) override
    {
        std::string s = Bytes(regex.Group(group));
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a char above 0x7F can have.
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return Make(s);
    }
};

TEST(RegexSub, FunctorsTransformAndCountOverTheirLife)
{
    KyrVltRegex re;
    MustCompile(re, "([a-z]+)");
    UpperFunctor upper(Make("<\\1>"), -1);
    KyrVltUTF8String out;
    re.Substitute(upper, Make("ab cd"), out);
    EXPECT_EQ(Bytes(out), "<AB> <CD>");
    EXPECT_EQ(upper.GetNbSubstitutions(), 2);

    // The count is not reset between calls.
    KyrVltMatchReplacementFunctor once(Make("#"), 1);
    // The limit of 1 applies over the functor's life: "ab" uses it up, so "cd" stays here and "ef"
    // stays in the next call. Use a new functor where each text should get its own limit.
    re.Substitute(once, Make("ab cd"), out);
    EXPECT_EQ(Bytes(out), "# cd");
    re.Substitute(once, Make("ef"), out);
    EXPECT_EQ(Bytes(out), "ef");
    EXPECT_EQ(once.GetNbSubstitutions(), 1);

    // Copies and moves carry all three fields.
    KyrVltMatchReplacementFunctor copy(once);
    EXPECT_EQ(copy.GetNbSubstitutions(), 1);
    KyrVltMatchReplacementFunctor moved(std::move(copy));
    // Shows that limit and count moved together: with the count lost "gh" would become "#", as it
    // would with the limit lost.
    re.Substitute(moved, Make("gh"), out);
    EXPECT_EQ(Bytes(out), "gh");
    KyrVltMatchReplacementFunctor assigned;
    EXPECT_EQ(assigned.GetNbSubstitutions(), 0);
    assigned = moved;
    EXPECT_EQ(assigned.GetNbSubstitutions(), 1);
}

// Matches another text with the regex in the middle of a substitution.
class MeddlingFunctor : public KyrVltRegexFunctor
{
public:
    // Writes straight to the output and then makes the regex match another text, which overwrites
    // the subject and captures that the running substitution works with.
    void Substitute(KyrVltTextStream& out, KyrVltRegex& regex) override
    {
        out.write("!", 1);
        regex.Match(Make("zzz"));
    }
};

TEST(RegexSub, FunctorThatReusesTheRegexEndsTheScan)
{
    KyrVltRegex re;
    MustCompile(re, "a");
    MeddlingFunctor f;
    KyrVltUTF8String out;
    re.Substitute(f, Make("bab a"), out);
    // The first "b" is copied, the first "a" becomes "!", and the rest is copied as it is. Had the
    // scan continued, the last "a" would be "!" too; had it used the foreign text, parts of "zzz"
    // would appear.
    EXPECT_EQ(Bytes(out), "b!b a");
}

TEST(RegexSub, CompileErrorCopiesTheText)
{
    KyrVltRegex re;
    // A failed compile leaves a program that matches nothing, so Sub has a valid answer, the
    // unchanged text. A regex with no program at all takes the fatal path instead.
    ASSERT_TRUE(re.Compile(Make("(a")).Failed());
    KyrVltUTF8String out;
    EXPECT_EQ(re.Sub(Make("x"), Make("aaa"), out), 0);
    EXPECT_EQ(Bytes(out), "aaa");
}

TEST(RegexSubDeathTest, SubstituteWithoutProgramIsFatal)
{
    KyrVltRegex re;
    KyrVltUTF8String out;
    KYR_EXPECT_FATAL(re.Sub(Make("x"), Make("a"), out), "AssertionFailed:re");
}

TEST(RegexSub, SubstituteWithoutProgramLeavesTheOutputWhenTheHookReturns)
{
    // Records fatal reports in place of ending the process, so control comes back into Sub. It
    // then has to leave by itself: it returns 0, does not touch the output and reports once.
    kyrtest::RecordingHandlers handlers;
    KyrVltRegex re;
    KyrVltUTF8String out("kept");
    EXPECT_EQ(re.Sub(Make("x"), Make("a"), out), 0);
    EXPECT_EQ(Bytes(out), "kept");
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:re");
}

// ---- iterator and Split ----------------------------------------------------------------------

std::vector<std::string> All(KyrVltRegexIter& it)
{
    std::vector<std::string> out;
    // Starts from the iterator's present position and leaves it at the end, so a second call gives
    // nothing until Reset.
    while (it.Next())
        out.push_back(Bytes(it.Group(0)));
    return out;
}

TEST(RegexIter, SuccessiveMatches)
{
    struct Case
    {
        std::string text;
        std::string pattern;
        // When true, the pattern is taken as the content of a negated set, and runs of other
        // characters are the matches: "0-9" gives the same result as writing "[^0-9]+".
        bool negate;
        std::vector<std::string> matches;
    };
    // The iterator uses "/" as its escape character, so digits are written /d. An empty match is
    // reported once per character and not at the end of the text: "xab" with "x*" gives "x" and
    // then one empty match each at a and b.
    const Case cases[] = {
        {"12ab34cd", "[^0-9]+", false, {"ab", "cd"}},
        {"12ab34cd", "0-9", true, {"ab", "cd"}},
        {"a12b3", "/d+", false, {"12", "3"}},
        {"x=1, y=22", "(/w)=(/d+)", false, {"x=1", "y=22"}},
        {"", "a", false, {}},
        {"aaa", "b", false, {}},
        // Empty matches move on by one character.
        {"ab", "x*", false, {"", ""}},
        {"\xC3\xA9z", "x*", false, {"", ""}},
        {"xab", "x*", false, {"x", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        KyrVltRegexIter it;
        ASSERT_EQ(it.Compile(Make(c.text), Make(c.pattern), c.negate), S_OK);
        // Size and IsEmpty come before the first Next on purpose: if counting moved the iterator,
        // the list read right after would be short.
        EXPECT_EQ(it.Size(), c.matches.size());
        EXPECT_EQ(it.IsEmpty(), c.matches.empty());
        EXPECT_EQ(All(it), c.matches);
        EXPECT_FALSE(it.Next());
        it.Reset();
        EXPECT_EQ(All(it), c.matches);
    }
}

TEST(RegexIter, SizeAndIsEmptyKeepThePosition)
{
    KyrVltRegexIter it;
    ASSERT_EQ(it.Compile(Make("12ab34cd56ef"), Make("[^0-9]+"), false), S_OK);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(Bytes(it.Group(0)), "ab");
    // Counts the matches of the entire text, not those still to come: one of the three has been
    // read already. The captures of the current match have to survive the counting, as the check
    // of group 0 below shows.
    EXPECT_EQ(it.Size(), 3u);
    EXPECT_FALSE(it.IsEmpty());
    EXPECT_EQ(Bytes(it.Group(0)), "ab");
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(Bytes(it.Group(0)), "cd");

    // Groups of the iterator's regex; a regex used on another text meanwhile
    // does not lose the iterator's place.
    ASSERT_EQ(it.Compile(Make("a=1 b=2"), Make("(/w)=(/d)"), false), S_OK);
    EXPECT_EQ(it.GroupCount(), 3);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(Bytes(it.Group(1)), "a");
    EXPECT_EQ(Bytes(it.Group(2)), "1");
    // This replaces the captures in the regex the iterator itself uses. Next still finds "b=2", so
    // the place in the text is kept apart from the regex's last match.
    EXPECT_TRUE(it.GetRegex().Match(Make("c=3")));
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(Bytes(it.Group(1)), "b");
    EXPECT_FALSE(it.Next());
}

TEST(RegexIter, NotCompiled)
{
    KyrVltRegexIter it;
    EXPECT_FALSE(it.Next());
    EXPECT_TRUE(it.IsEmpty());
    // Without a usable pattern Size gives this value and not 0, while IsEmpty says true. Code that
    // loops up to Size has to check the result of Compile first.
    EXPECT_EQ(it.Size(), 0xFFFFFFFFu);
    EXPECT_EQ(it.GroupCount(), 0);
    EXPECT_EQ(it.Compile(Make("abc"), Make("(a"), false), E_FAIL);
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(it.Size(), 0xFFFFFFFFu);
    // An earlier good compile does not survive a bad one.
    ASSERT_EQ(it.Compile(Make("abc"), Make("b"), false), S_OK);
    // The pattern becomes the content of a negated set, and a set that begins with its closing
    // bracket is a syntax error. The iterator is then unusable, although the compile before it was
    // good.
    EXPECT_EQ(it.Compile(Make("abc"), Make("]"), true), E_FAIL);
    EXPECT_FALSE(it.Next());
}

TEST(RegexSplit, PiecesBetweenSeparators)
{
    struct Case
    {
        std::string text;
        std::string separators;
        // S_OK comes with at least one piece, S_FALSE means that the text held none, and E_FAIL
        // that the separators do not form a valid set.
        HRESULT result;
        std::vector<std::string> pieces;
    };
    // Runs of separators count as one and no empty pieces are reported, so ";;" alone gives
    // nothing. With "a-c" as separators "abcxd" loses its first three characters and leaves "xd".
    const Case cases[] = {
        {"a;;b", ";", S_OK, {"a", "b"}},
        {";;", ";", S_FALSE, {}},
        {"", ";", S_FALSE, {}},
        {"a;b,c", ";,", S_OK, {"a", "b", "c"}},
        {"one", ";", S_OK, {"one"}},
        // Separators are set members: "-" between two characters is a range,
        // "/" escapes.
        {"abcxd", "a-c", S_OK, {"xd"}},
        {"a-b", "-", S_OK, {"a", "b"}},
        {"a-b/c", "//", S_OK, {"a-b", "c"}},
        {"p\xC3\xA9q", "\xC3\xA9", S_OK, {"p", "q"}},
        {"a]b", "]", E_FAIL, {"stale"}},
        {"ab", "", E_FAIL, {"stale"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " at " + c.separators);
        KyrVltArray<KyrVltUTF8String> out;
        // Tells apart the two ways of giving no pieces: with S_FALSE the old entry is gone, with
        // E_FAIL the array is left as it was.
        out.Append(Make("stale"));
        EXPECT_EQ(KyrVltRegex::Split(Make(c.text), Make(c.separators), out), c.result);
        std::vector<std::string> pieces;
        for (const KyrVltUTF8String& s : out)
            pieces.push_back(Bytes(s));
        EXPECT_EQ(pieces, c.pieces);
    }
}

// ---- limits ----------------------------------------------------------------------------------

TEST(RegexLimits, CostlyMatchesEndAsNoMatchWithAWarning)
{
    LogCapture log;
    LogCapture::Lines().clear();
    // Each stacked repetition looks ahead at all the ones after it.
    std::string pattern;
    // Twelve repetitions in a row, then a b that the text of 40 a's does not contain. Deciding
    // where one repetition stops means trying all those behind it, so the work multiplies from
    // stage to stage and runs into the step limit.
    for (int i = 0; i < 12; ++i)
        pattern += "a*";
    pattern += "b";
    KyrVltRegex re;
    MustCompile(re, pattern);
    const std::string text(40, 'a');
    EXPECT_FALSE(re.Match(Make(text)));
    EXPECT_FALSE(re.Search(Make(text)));
    KyrVltUTF8String out;
    EXPECT_EQ(re.Sub(Make("x"), Make(text), out), 0);
    EXPECT_EQ(Bytes(out), text);
    // One warning for each of Match, Search and Sub. Search and Sub therefore give up as a whole
    // when the budget is spent and do not start again, with another warning, at the next
    // character.
    ASSERT_EQ(LogCapture::Lines().size(), 3u);
    // rfind with start 0 can succeed just at the front, so this checks the beginning of the
    // message and leaves what follows it open.
    EXPECT_EQ(LogCapture::Lines()[0].rfind("W|VLT-REGEX|match abandoned after its step budget", 0), 0u);
    // The same pattern still answers on short texts.
    EXPECT_TRUE(re.Match(Make("aab")));
}

TEST(RegexLimits, DeepPatternsCompileWithoutRecursion)
{
    LogCapture log;
    LogCapture::Lines().clear();
    // Deep enough that a parser or a clean-up calling itself once per level would risk overflowing
    // the stack.
    const int depth = 200000;
    KyrVltRegex re;
    MustCompile(re, std::string(depth, '(') + "a" + std::string(depth, ')'));
    EXPECT_EQ(re.GroupCount(), depth + 1);
    // Too deep to match: no match, with a warning.
    EXPECT_FALSE(re.Match(Make("a")));
    EXPECT_EQ(LogCapture::Lines().size(), 1u);

    std::string stacked;
    for (int i = 0; i < depth; ++i)
        stacked += "a*";
    MustCompile(re, stacked);
    // By the grammar this pattern would accept "aaa"; the answer is false because the nesting of
    // its nodes is too deep to follow. A false result from such a pattern therefore says nothing
    // about the text.
    EXPECT_FALSE(re.Match(Make("aaa")));

    // A long list of alternatives needs no depth.
    std::string words;
    // The ";" closes each word, so that none is the beginning of another. Without it the
    // first-choice rule would settle on "w1" for "w19999;" and the match would fail. The words run
    // from 0 to 19999, so "w20000;" is the first one missing.
    for (int i = 0; i < 20000; ++i)
        words += "w" + std::to_string(i) + ";|";
    words += "last";
    MustCompile(re, words);
    EXPECT_TRUE(re.Match(Make("last")));
    EXPECT_TRUE(re.Match(Make("w19999;")));
    EXPECT_FALSE(re.Match(Make("w20000;")));

    // Moderate nesting matches as usual.
    MustCompile(re, std::string(300, '(') + "a" + std::string(300, ')'));
    EXPECT_TRUE(re.Match(Make("a")));
    // Group 300 is the innermost one, so the captures are still filled in at this depth.
    EXPECT_EQ(Bytes(re.Group(300)), "a");
}

TEST(RegexLimits, FailedNodeAllocationIsReported)
{
    // The room check guards the node array even when the fatal hook returns.
    kyrtest::RecordingHandlers handlers;
    // Built by hand, not by Compile, because Compile would size the array to suit the pattern.
    // Nodes and spans are local arrays, and the root is entered as the one node in use.
    KyrVltRegexProgram program;
    // Three nodes are exactly the room that a pattern length of 1 stands for, 2 * 1 + 1, so a
    // fourth node would be written past the end of this array.
    KyrVltRegexNode nodes[3] = {};
    KyrVltRegexProgram::Span spans[2] = {};
    program.m_nodes = nodes;
    program.m_root = &nodes[0];
    program.m_root->m_kind = vlt_regex_group;
    program.m_group = spans;
    program.m_nsize = 1;
    program.m_groupCount = 1;
    program.m_pattern_len = 1; // room for 3 nodes, a 5-byte pattern needs more
    // The length passed is 5 while the program says 1, so the alternatives soon ask for more nodes
    // than there are. As the recording handler returns, the check itself has to stop the compile
    // and mark the program as failed.
    KyrVltRegexDetail::CompileInto(program, "a|b|c", 5);
    ASSERT_FALSE(handlers.fatal().empty());
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:m_nsize < m_pattern_len *2 +1");
    EXPECT_TRUE(program.CompiledWithError());
    EXPECT_LE(program.m_nsize, 3);
}

} // namespace
