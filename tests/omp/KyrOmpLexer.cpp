// The scanner: tokens with their values and lines, words against the keyword
// table, literals, comments, buffers and the per-compilation reset.
#include "KyrOmp.tab.h"
#include "KyrOmpParser.h"
#include "KyrOmpRecordingFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Maps a token number to the text used in the expected strings: 0 is "$end", 258 to 319 come from
// the table, printable ASCII stands in quotes and whatever is left is shown by number. A '?'
// therefore reads as "'?'", while a carriage return, which is below 32, reads as "byte 13" and
// 0x80 as "byte 128".
std::string TokenName(int token)
{
    // The position in this table is the token number less 258, so "!=" is 258, "this" is 269 and
    // "Urn" is 319. The order has to match the numbering in KyrOmp.tab.h: a token added in the
    // middle of the grammar shifts every later name, and the cases then fail with wrong names
    // rather than at compile time.
    static const char* const named[] = {"!=",
                                        "==",
                                        "<=",
                                        ">=",
                                        "<",
                                        ">",
                                        "<=>",
                                        "&&",
                                        "||",
                                        "<<",
                                        ">>",
                                        "this",
                                        "CARRET",
                                        "UMINUS",
                                        "ADDRESS",
                                        "->",
                                        "new",
                                        "document",
                                        "container",
                                        "OMP_version",
                                        "case",
                                        "default",
                                        "catalog_manager",
                                        "true",
                                        "false",
                                        "null",
                                        "feature",
                                        "block",
                                        "external_link_meta_data",
                                        "with",
                                        "map",
                                        "meta_data_definition",
                                        "import",
                                        "class",
                                        "def",
                                        "var",
                                        "if",
                                        "elif",
                                        "else",
                                        "while",
                                        "return",
                                        "break",
                                        "continue",
                                        "throw",
                                        "try",
                                        "catch",
                                        "cast",
                                        "as",
                                        "del",
                                        "__facet__",
                                        "__enum__",
                                        "metadata",
                                        "Id",
                                        "Num",
                                        "Dbl",
                                        "Str",
                                        "Bin",
                                        "Const",
                                        "Uuid",
                                        "Facet",
                                        "Kind",
                                        "Urn"};
    if (token == 0) return "$end";
    // The line feed is 10, below the printable range, so without this line it would read as "byte
    // 10".
    if (token == '\n') return "LF";
    if (token == KYROMP_UNDEF) return "UNDEF";
    // The bounds must agree with the 62 names above (319 - 258 + 1); a higher upper bound would
    // read past the end of the table.
    if (token >= 258 && token <= 319) return named[token - 258];
    if (token >= 32 && token < 127) return std::string("'") + static_cast<char>(token) + "'";
    return "byte " + std::to_string(token);
}

// One call of the scanner's callback, kept so that a test can look at the tokens after the scan
// has ended.
struct Token
{
    int token;
    int value;
    KyrOmp_location location;
    // The factory has a single pending double, which the next double literal replaces. The copy
    // taken with each token keeps ".5 5." readable as 0.5 and 5 after the scan.
    double pendingDouble;
};

// Runs the scanner alone, without the parser, and returns the tokens in source order. The end
// token (0) is in the result too, so an expected count is one more than the number of visible
// tokens. The values are meaningful together with the same factory, which holds the constants and
// the messages.
std::vector<Token> Scan(KyrOmpRecordingFactory& f, const std::string& source)
{
    std::vector<Token> out;
    // The length is passed explicitly, so a NUL inside the source is scanned like any other byte
    // instead of cutting the text short.
    KyrOmp_tokenize_bytes(f, source.data(), static_cast<int>(source.size()),
                          [&](int token, int value, const KyrOmp_location& location) {
                              // m_pending_double has to be read here, inside the callback; after
                              // the scan it would give the same number for every token.
                              out.push_back(Token{token, value, location, f.m_pending_double});
                          });
    return out;
}

// The tokens as text: constant-valued tokens show their constant, numbers and
// doubles their value, label-carrying keywords their label.
std::string Show(const KyrOmpRecordingFactory& f, const std::vector<Token>& tokens)
{
    std::string out;
    for (const Token& t : tokens) {
        if (!out.empty()) out += " ";
        out += TokenName(t.token);
        switch (t.token) {
        case OSMKId:
        case OSMKString:
        case OSMKFacet:
        case OSMKUrn:
        case OSMKUuid:
        case OSMKBinary:
        case OSMKKind:
        case OSMKW___facet__:
        case OSMKW___enum__:
            // For these tokens the value is an index into the constants of the factory that
            // scanned them, so f must be the one given to Scan.
            out += "(" + f.Constant(t.value) + ")";
            break;
        case OSMKNumber:
            out += "(" + std::to_string(t.value) + ")";
            break;
        case OSMKDouble: {
            char text[32];
            // %g writes at most six significant digits, so the longest finite result, such as
            // "(-1.79769e+308)", fits easily in 32 bytes. 2.5E-3 comes out as "(0.0025)".
            std::snprintf(text, sizeof text, "(%g)", t.pendingDouble);
            out += text;
            break;
        }
        case OSMKW_if:
        case OSMKW_elif:
        case OSMKW_try:
        case OSMKW_catch:
        case OSMKW_while:
        case OSMKAnd:
        case OSMKOr:
            // The value of these tokens is a label number from a counter that starts at 0 in a new
            // factory. The case "if elif try catch && ||" expects 0, 2, 4, 6, 7 and 8: if, elif
            // and try each move the counter on by two, catch and && by one.
            out += "#" + std::to_string(t.value);
            break;
        default:
            break;
        }
    }
    return out;
}

// One row of the table: a source, the tokens as Show writes them, and the expected messages, one
// to a line, with an empty text where nothing may be reported.
struct TokenCase
{
    // It becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores, as GoogleTest demands.
    const char* name;
    // A std::string rather than a C string, because the NUL case needs its length: "a\0b"s holds
    // three bytes, while a plain literal would end after the "a".
    std::string source;
    const char* tokens;
    const char* messages;
};

class LexerTokens : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(LexerTokens, ScansTheSource)
{
    const TokenCase& c = GetParam();
    // Each case gets a new factory, so constants, label numbers, messages and the line counter
    // start afresh and the rows do not depend on their order.
    KyrOmpRecordingFactory f;
    const std::vector<Token> tokens = Scan(f, c.source);
    EXPECT_EQ(Show(f, tokens), c.tokens);
    // Compared for every row, so a source that scans to the right tokens but also reports
    // something still fails.
    EXPECT_EQ(f.Messages(), c.messages);
}

using namespace std::string_literals;

// Some rows look odd but are meant. "09" starts as octal and stops at the 9, giving 0, while "012"
// gives 10. "0X1F" splits into 0 and the name X1F because the hexadecimal prefix is a lower-case
// "0x". "1e5" has no point, so it is the number 1 followed by the name e5, whereas "1.e5" is a
// double. The minus in "-1.5" is a token of its own, and so is each byte from 0x80 to 0xfe that
// reaches the parser.
const TokenCase kTokenCases[] = {
    // Words: two lower-case letters at least make a keyword candidate.
    {"Words", "ab a Ab ab1 $x ab_ x$",
     "Id(`ab`) Id(`a`) Id(`Ab`) Id(`ab1`) Id(`$x`) Id(`ab_`) Id(`x`) Id(`$`) $end", ""},
    {"WhileAgainstWords", "while whilex while1 while_", "while#0 Id(`whilex`) Id(`while1`) Id(`while_`) $end",
     ""},
    {"KindWords", "string int2 int_x any enum binary octet",
     "Kind(kind:4) Id(`int2`) Id(`int_x`) Kind(kind:8) Kind(kind:20) Kind(kind:21) Kind(kind:2) $end", ""},
    {"LabelledKeywords", "if elif try catch && || else", "if#0 elif#2 try#4 catch#6 &&#7 ||#8 else $end", ""},
    {"Keywords", "this new document true false null import class def var return as cast metadata",
     "this new document true false null import class def var return as cast metadata $end", ""},
    // Numbers in every base, a 32-bit strtol that saturates.
    {"Integers", "0 7 012 09 0x1F 0X1F 0xFFFFFFFF 99999999999 0x",
     "Num(0) Num(7) Num(10) Num(0) Num(31) Num(0) Id(`X1F`) Num(2147483647) Num(2147483647) Num(0) Id(`x`) "
     "$end",
     ""},
    {"Doubles", ".5 5. 1.e5 1e5 2.5E-3 -1.5",
     "Dbl(0.5) Dbl(5) Dbl(100000) Num(1) Id(`e5`) Dbl(0.0025) '-' Dbl(1.5) $end", ""},
    // Facets and the "#omp" words.
    {"Facets", "#abc #a::b #A #9 #interface::Abc #omp_x #_",
     "Facet(`abc`) Facet(`a::b`) '#' Id(`A`) '#' Num(9) Facet(`interface::Abc`) Facet(`omp_x`) Facet(`_`) "
     "$end",
     ""},
    {"VersionPragma", "#omp::version = 2", "OMP_version '=' Num(2) $end", ""},
    {"UnknownOmpWord", "#omp::x #omp", "Id(`#omp::x`) Id(`#omp`) $end",
     "E 1: ReservedKeyworkError [#omp::x]\nE 1: ReservedKeyworkError [#omp]"},
    {"SpecialWords", "__init__ __module__ __foo__ __facet__ __enum__",
     "Id(`__init__`) Id(`__module__`) Id(`__foo__`) __facet__(`__facet__`) __enum__(`__enum__`) $end",
     "E 1: ReservedKeyworkError [__foo__]"},
    // Words of a later version are reported; those of version 99 are names.
    {"LaterVersionWords", "case default del switch for super",
     "case default del Id(`switch`) Id(`for`) Id(`super`) $end",
     "E 1: ReservedKeyworkError [case]\nE 1: ReservedKeyworkError [default]\nE 1: ReservedKeyworkError "
     "[del]\nE 1: ReservedKeyworkError [switch]\nE 1: ReservedKeyworkError [for]\nE 1: ReservedKeyworkError "
     "[super]"},
    {"Operators", "-> != == <= >= < > <=> << >> =< & | ^ @",
     "-> != == <= >= < > <=> << >> '=' < '&' '|' '^' '@' $end", ""},
    // Identifiers and binaries.
    {"Uuids", "12345678-9abc-DEF0-1234-56789abcdef0 0u12345678-9abc-def0-123456789abcdef0",
     "Uuid(uuid:123456789abcdef0123456789abcdef0) Uuid(uuid:123456789abcdef0123456789abcdef0) $end", ""},
    {"Binaries", "b'0a0B' b\"\" b'abc'", "Bin(bin:0a0b) Bin(bin:) Id(`b`) Str('abc') $end", ""},
    // Strings: the four quote forms, escapes, backquoted names.
    {"Strings", "\"a\" 'a' u\"a\" u'a' \"\"", "Str(\"a\") Str('a') Str(\"a\") Str('a') Str(\"\") $end", ""},
    {"Escapes", "\"a\\tb\" 'q\\'' u\"\\u00e9\" \"x\\\ny\"",
     "Str(\"a\tb\") Str('q'') Str(\"\xC3\xA9\") Str(\"x\ny\") $end", ""},
    {"Backquoted", "`a b` `a\\`b` `x\\ny`", "Id(`a b`) Id(`a`b`) Id(`x\ny`) $end", ""},
    {"QuotesHoldAnyByte", "'a/*b*/c' \"//\"", "Str('a/*b*/c') Str(\"//\") $end", ""},
    // The URN rule reaches across lines up to "#" and digits.
    {"Urns", "urn:a b#12 urn:abc", "Urn(`urn:a b#12`) Id(`urn`) ':' Id(`abc`) $end", ""},
    {"UrnAcrossLines", "urn:a\nb#1", "Urn(`urn:a\nb#1`) $end", ""},
    // Comments.
    {"BlockComment", "/* a **/x", "Id(`x`) $end", ""},
    {"QuotesInComment", "/* \"q\" */ y", "Id(`y`) $end", ""},
    {"LineComment", "// note\nz", "LF Id(`z`) $end", ""},
    {"LineCommentAtEnd", "x // c", "Id(`x`) LF $end", ""},
    {"UnterminatedComment", "a /* b", "Id(`a`) $end", ""},
    // Blocks, line ends and continuations.
    {"BraceSwallowsBlankLines", "{\n\n x }", "'{' Id(`x`) '}' $end", ""},
    {"LineEnds", "a\r\nb\nc \\\nd", "Id(`a`) LF Id(`b`) LF Id(`c`) Id(`d`) $end", ""},
    {"BraceKeepsCarriageReturn", "{\r\n", "'{' LF $end", ""},
    // End of input and unknown bytes.
    {"ByteOneEndsInput", "a\x01 b", "Id(`a`) $end", ""},
    {"ByteFFEndsInputWithWarning", "a\xff b", "Id(`a`) $end", "W 1: invalid char (0xff) assuming eof"},
    {"HighBytesReachTheParser", "a\x80 \xfe", "Id(`a`) byte 128 byte 254 $end", ""},
    {"NulDoesNotEndInput", "a\0b"s, "Id(`a`) UNDEF Id(`b`) $end", ""},
    {"UnknownCharacters", "? \r x", "'?' byte 13 Id(`x`) $end", ""},
};

// Gives each case its row's name in place of a running index, so a failure shows as
// Table/LexerTokens.ScansTheSource/Words.
std::string CaseName(const ::testing::TestParamInfo<TokenCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, LexerTokens, ::testing::ValuesIn(kTokenCases), CaseName);

TEST(Lexer, NulInsideStringKeepsEveryByte)
{
    KyrOmpRecordingFactory f;
    const std::vector<Token> tokens = Scan(f, "'a\0b'"s);
    // The string and the end token. The assertion stops the test here if there are fewer, since
    // the next line reads the first element.
    ASSERT_EQ(tokens.size(), 2u);
    // The constant keeps its quotes, so five bytes are expected. Without the s suffix the
    // comparison would be against the two bytes before the NUL.
    EXPECT_EQ(f.Constant(tokens[0].value), "'a\0b'"s);
}

TEST(Lexer, EqualSymbolsShareOneConstant)
{
    // Flags are part of the symbol: "a", 'a' and `a` differ; u"a" is "a".
    KyrOmpRecordingFactory f;
    // Positions in the result: 0 is "a", 1 is 'a', 2 and 4 are the name a, 3 is u"a", 5 is the
    // escaped form, 6 and 7 are the identifiers, 8 and 9 the kinds, and 10 is the end.
    const std::vector<Token> tokens =
        Scan(f, "\"a\" 'a' a u\"a\" a \"\\x61\" 12345678-9abc-def0-1234-56789abcdef0 "
                "12345678-9abc-def0-1234-56789abcdef0 int int");
    ASSERT_EQ(tokens.size(), 11u);
    // Equal values mean the same index into the constants, so this checks sharing and not just
    // equal text.
    EXPECT_EQ(tokens[0].value, tokens[3].value);
    EXPECT_EQ(tokens[2].value, tokens[4].value);
    EXPECT_NE(tokens[0].value, tokens[1].value);
    EXPECT_NE(tokens[0].value, tokens[2].value);
    // A decoded text is its own symbol, even when it reads the same.
    EXPECT_NE(tokens[0].value, tokens[5].value);
    // Identifiers and kinds are never shared.
    EXPECT_NE(tokens[6].value, tokens[7].value);
    EXPECT_NE(tokens[8].value, tokens[9].value);
}

TEST(Lexer, TokenLinesBeforeAndAfter)
{
    // First line: the counter before the token (skipped text included);
    // last line: after it.
    struct LineCase
    {
        std::string source;
        // First and last line of each token in order, with the end token as the last pair.
        std::vector<std::pair<int, int>> lines;
    };
    const LineCase cases[] = {
        {"a\nb", {{1, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {"{\n\n\nx", {{1, 4}, {4, 4}, {4, 4}}},
        {"/*\n\n*/ x", {{1, 3}, {3, 3}}},
        {"'a\nb' c", {{1, 2}, {2, 2}, {2, 2}}},
        {"urn:a\n\nb#1 c", {{1, 3}, {3, 3}, {3, 3}}},
        {"// x\n// y\nz", {{1, 2}, {2, 3}, {3, 3}, {3, 3}}},
        {"a \\\r\n b", {{1, 1}, {1, 2}, {2, 2}}},
        {"\"x\\\ny\"", {{1, 2}, {2, 2}}},
    };
    for (const LineCase& c : cases) {
        KyrOmpRecordingFactory f;
        const std::vector<Token> tokens = Scan(f, c.source);
        std::vector<std::pair<int, int>> lines;
        for (const Token& t : tokens)
            lines.emplace_back(t.location.first_line, t.location.last_line);
        // Comparing whole vectors also catches a missing or an extra token, not just a wrong line.
        EXPECT_EQ(lines, c.lines) << c.source;
        // After the scan the factory's counter must stand where the end token left it.
        EXPECT_EQ(f.m_line, c.lines.back().second) << c.source;
    }
}

TEST(Lexer, LineCounterStartsAtTheFactoryLine)
{
    KyrOmpRecordingFactory f;
    // Set before the scan, since the scanner counts on from this field. The line feed then covers
    // 41 to 42 and x begins on 42.
    f.m_line = 41;
    const std::vector<Token> tokens = Scan(f, "\nx");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].location.first_line, 42);
}

TEST(Lexer, PendingCommentIsTheTextOfTheLastComment)
{
    KyrOmpRecordingFactory f;
    Scan(f, "/* first */ a /* a **/ b");
    EXPECT_EQ(f.m_comment, " a *");
    KyrOmpRecordingFactory g;
    Scan(g, "/* x\n * y */");
    EXPECT_EQ(g.m_comment, " x\n * y ");
}

TEST(Lexer, VersionTwoKnowsItsWords)
{
    KyrOmpRecordingFactory f;
    // The version has to be in place before scanning, because words are judged as they are met.
    // With the default version the same first three words give the same tokens but are each
    // reported as well; switch is reported under both.
    f.m_version = 2;
    const std::vector<Token> tokens = Scan(f, "case default del switch");
    EXPECT_EQ(Show(f, tokens), "case default del Id(`switch`) $end");
    EXPECT_EQ(f.Messages(), "E 1: ReservedKeyworkError [switch]");
}

TEST(Lexer, EveryMatchedTextReachesTheSourceCallback)
{
    // Mixes tokens with text that yields none: leading and trailing blanks, both kinds of comment,
    // a carriage return, a tab, a continued line and a URN.
    const std::string source = "  /* c */ def f(a) {\n  return a + 1 // x\n}\r\n\t'q' \\\n urn:a#1 ";
    KyrOmpRecordingFactory f;
    Scan(f, source);
    // Equality with the whole source means each byte is passed on once and in order, including the
    // skipped ones.
    EXPECT_EQ(f.m_source, source);
}

TEST(Lexer, UnterminatedCommentDoesNotLeakIntoTheNextCompilation)
{
    KyrOmpRecordingFactory first;
    Scan(first, "a /* never closed");
    // A different factory, so anything carried over from the first scan would have to sit in the
    // scanner itself. If it were still inside the comment, the "b" would be swallowed and "$end"
    // alone would come back.
    KyrOmpRecordingFactory second;
    EXPECT_EQ(Show(second, Scan(second, "b")), "Id(`b`) $end");
    EXPECT_EQ(second.m_comment, "");
}

// A temporary file that goes away with the test.
class TempFile
{
public:
    explicit TempFile(const std::string& content)
    {
        // mkstemp writes the unique name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/kyromp_lexer_XXXXXX";
        const int fd = mkstemp(name);
        m_path = name;
        if (fd >= 0) {
            (void)!write(fd, content.data(), content.size());
            // The descriptor is not kept, because ParseFile opens the file again by its path.
            // write does not buffer in the process, so there is nothing left to flush.
            close(fd);
        }
    }
    // The file lasts as long as the object, which must therefore outlive each ParseFile call on
    // its path.
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Returns the parser's result, or -1 when the file could not be opened. The value -1 differs from
// the 0 and 2 that the tests expect, so a setup failure is not mistaken for a parse result.
int ParseFile(KyrOmpRecordingFactory& f, const std::string& path, const char* mode = "r")
{
    FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) return -1;
    const int result = KyrOmp_parse_file(f, file);
    // The stream is opened here and closed here, also after a failed parse.
    std::fclose(file);
    return result;
}

TEST(LexerFiles, FilesReadCarriageReturnLineFeedAsLineFeed)
{
    // Paddings put the pair on either side of the reads' chunk limits.
    for (int pad : {4093, 4094, 4095, 4096, 4097, 8190, 8191, 8192}) {
        // The first carriage return sits at offset pad and its line feed at pad + 1. With 4095 the
        // pair is split across a 4096-byte boundary, with 8191 across an 8192-byte one, and the
        // neighbouring values put it wholly before or after.
        const std::string source =
            std::string(static_cast<size_t>(pad), ' ') + "\r\nx = 'a\r\nb'\r\ny = {\r\n\"k\" : 1 }\r\n";
        TempFile file(source);
        KyrOmpRecordingFactory f;
        EXPECT_EQ(ParseFile(f, file.path()), 0) << pad;
        EXPECT_EQ(f.Messages(), "") << pad;
        // The pair inside the quoted string must have become a single line feed in the stored
        // constant as well.
        EXPECT_NE(std::find(f.m_constants.begin(), f.m_constants.end(), "'a\nb'"), f.m_constants.end())
            << pad;
        // Five line ends, one of them inside the string, take the counter from 1 to 6. A pair
        // counted twice or lost at a boundary would change this.
        EXPECT_EQ(f.m_line, 6) << pad;
    }
}

TEST(LexerFiles, MemoryTextsKeepCarriageReturns)
{
    // So a "{" before CR LF no longer swallows the line end.
    const std::string source = "\nx = 'a\r\nb'\r\ny = {\r\n\"k\" : 1 }\r\n";
    KyrOmpRecordingFactory m;
    KyrOmp_parse_bytes(m, source.data(), static_cast<int>(source.size()));
    EXPECT_NE(std::find(m.m_constants.begin(), m.m_constants.end(), "'a\r\nb'"), m.m_constants.end());
    // The carriage return stops the brace from taking the line feed, so a line end token arrives
    // inside the map and the parser reports it.
    EXPECT_GE(m.m_errors, 1);
}

TEST(LexerFiles, LargeFileIsReadInChunks)
{
    std::string source = "\n";
    // Each line has at least eight bytes, so the file exceeds 40000 bytes and cannot fit in one of
    // the chunk sizes tried above.
    for (int i = 0; i < 5000; ++i)
        source += "v" + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
    TempFile file(source);
    KyrOmpRecordingFactory f(false);
    EXPECT_EQ(ParseFile(f, file.path()), 0);
    EXPECT_EQ(f.m_errors, 0);
    EXPECT_EQ(f.m_line, 5002);
}

TEST(LexerFiles, ReadErrorIsACompileErrorNotAnExit)
{
    TempFile file("x");
    KyrOmpRecordingFactory f;
    // A stream opened for writing only cannot be read.
    EXPECT_EQ(ParseFile(f, file.path(), "a"), 2);
    // The failure must reach the factory as a message and come back as result 2, so the calling
    // process goes on.
    EXPECT_EQ(f.Messages(), "F 1: input in flex scanner failed");
    EXPECT_EQ(f.m_errors, 1);

    // The scanner is usable again at once.
    KyrOmpRecordingFactory g;
    // Seven is the exact length of the text, with both line feeds counted.
    EXPECT_EQ(KyrOmp_parse_bytes(g, "\nx = 1\n", 7), 0);
    EXPECT_EQ(g.Messages(), "");
}

} // namespace
