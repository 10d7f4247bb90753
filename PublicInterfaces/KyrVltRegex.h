// Regular expressions of the library: a small engine of its own over UTF-8
// text, with rules of its own (read them before porting a pattern):
//
// - no backtracking: an alternation keeps the first alternative that matches
//   ("a|ab" does not match "ab"); a repetition decides where to stop by
//   looking one step ahead at what follows it ("a*ab" matches "aaab");
// - "|" after a repetition divides only what follows it: "a*b|c" is a*
//   followed by b or c;
// - "\b" and "\B" are white-space boundaries, not word boundaries;
// - "*", "+", "?", "{", "|", ")" are literal characters where an atom is
//   expected ("*a" matches "*a"); "^" is an anchor only at the start of an
//   alternative; "x{0}" leaves x alone, matched once;
// - classes: \a letters, \c control, \d digits, \l lower case, \s white space,
//   \u upper case, \w letters, digits, "_" and "$", \x hexadecimal digits; the
//   upper-case letter negates; above U+00FF only a negated class matches.
//
// Compile flag 0x1 makes "/" the escape character instead of the backslash.
// A KyrVltRegex or KyrVltRegexIter serves one thread at a time: matching
// writes the subject and the group texts into its program.
//
// Patterns and subjects may come from outside: compiling never recurses per
// atom, decoding never reads past the text, and a match that runs out of its
// step budget (or nests too deeply) ends as "no match" with a warning
// "VLT-REGEX".
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltArray.h"
#include "KyrVltUTF8String.h"

#include <cstdint>

class KyrVltTextStream;
class KyrVltRegex;

// Node kinds. A kind below vlt_regex_group is a literal character: its value
// is the code point (0 stands for an undecodable character).
enum KyrVltRegexNodeKind : uint32_t {
    vlt_regex_group = 0x1000000,        // "( )": child list, group index
    vlt_regex_repeat = 0x1000001,       // child atom, minimum and maximum
    vlt_regex_alternation = 0x1000002,  // left list, right chain
    vlt_regex_sequence = 0x1000003,     // "(?: )" and the wrapper of a rest of pattern
    vlt_regex_any = 0x1000004,          // "."
    vlt_regex_class = 0x1000005,        // "\d" and the like: match_table mask
    vlt_regex_set = 0x1000006,          // "[ ]": member list
    vlt_regex_negated_set = 0x1000007,  // "[^ ]": member list
    vlt_regex_range = 0x1000008,        // "a-z", only as a set member
    vlt_regex_boundary = 0x1000009,     // "\b"
    vlt_regex_non_boundary = 0x100000A, // "\B"
    vlt_regex_end = 0x100000B,          // "$"
    vlt_regex_start = 0x100000C,        // "^"
};

// Bit of a class mask that negates it.
constexpr uint32_t vlt_regex_negated = 0x10000000;
// A repeat maximum meaning "unbounded".
constexpr uint16_t vlt_regex_unbounded = 0xFFFF;

struct KyrVltRegexNode
{
    uint32_t m_kind;
    uint32_t m_flags; // analysis bits of the compiler; a repeat's look-ahead table above them
    KyrVltRegexNode* m_next;
    // First payload word.
    union {
        KyrVltRegexNode* m_child; // group, sequence, repeat, set: child list; alternation: left
        uint32_t m_mask;          // class
        uint32_t m_low;           // range
    };
    // Second payload word.
    union {
        KyrVltRegexNode* m_right; // alternation
        int32_t m_group;          // group index
        uint32_t m_high;          // range
        uint16_t m_bounds[2];     // repeat: minimum, maximum
        const uint64_t* m_ascii;  // set: membership of the code points below 0x80
    };

    bool IsLiteral() const noexcept { return m_kind < vlt_regex_group; }
};
static_assert(sizeof(KyrVltRegexNode) == 32, "a node is a kind and three words");

// The result of KyrVltRegex::Compile. The texts point into the program and
// live as long as it does (until the next Compile or the regex's end).
struct KyrVltRegexError
{
    const char* m_pattern = nullptr;  // the compiled pattern
    const char* m_position = nullptr; // where the error was found, or "<premature-end>"
    const char* m_message = nullptr;  // null on success
    int m_character = 0;              // the character required or found, else 0

    bool Failed() const noexcept { return m_message != nullptr; }
};

// The compiled form of a pattern, with the state of the last match. One
// allocation: the program, then its nodes, its group spans, the membership
// bits of its sets and the look-ahead tables of its repeats.
class KyrVltRegexProgram
{
public:
    // Where a group's text lies in the subject; begin == end is empty.
    struct Span
    {
        int32_t m_begin;
        int32_t m_end;
    };

    const char* m_end = nullptr;    // end of the subject (at its NUL)
    const char* m_begin = nullptr;  // start of the subject
    const char* m_cursor = nullptr; // parse position while compiling
    KyrVltUTF8String m_subject;     // the subject, shared with the caller's text
    KyrVltRegexNode* m_root = nullptr;
    KyrVltRegexNode* m_nodes = nullptr; // 2 * L + 1 nodes
    int m_pattern_len = 0;
    int m_nsize = 0; // nodes used
    int m_groupCount = 0;
    Span* m_group = nullptr; // one per group, room for every "(" of the pattern
    char m_escape = '\\';
    KyrVltRegexError m_error;
    KyrVltUTF8String m_pattern; // the text the error points into

    // Search acceleration found by the compiler (see KyrVltRegex.cpp).
    bool m_filtered = false;    // an attempt fails where the byte is not in m_firstBytes
    bool m_tryStart = false;    // ... except at the start of the subject
    uint8_t m_emptiedCount = 0; // groups that such a failing attempt empties
    uint8_t m_prefixLength =
        0; // leading literal bytes of the pattern (in ASCII text, a match starts with them)
    int16_t m_firstSingle = -1; // the one byte of m_firstBytes, or -1
    int16_t m_firstAscii = -1;  // the one byte below 0x80 of them, -2 for none, else -1
    int32_t m_emptied[8] = {};  // the indices of those groups
    uint8_t m_firstBytes[256] = {};
    char m_prefix[32] = {};
    // A leading run ("\\w+..."): when an attempt fails after the run stopped
    // at s, every attempt that starts inside the run stops there too and
    // fails the same way.
    const KyrVltRegexNode* m_leadRun = nullptr;
    uint64_t* m_setBits = nullptr; // two words per "[" of the pattern
    // Six words per quantifier of the pattern: where a repeat's next node can
    // start (four), which ASCII bytes its one-character child takes (two).
    uint64_t* m_aheadBits = nullptr;

    // The text of group i of the last match ("" when out of range).
    KyrVltUTF8String Group(int i) const;
    // Shares text as the subject; empties every group when asked.
    void Bind(const KyrVltUTF8String& text, bool emptyGroups) noexcept;
    void EmptyGroups() noexcept;
    bool CompiledWithError() const noexcept { return m_error.m_message != nullptr; }
};

// What a substitution writes in place of each match.
class KyrVltRegexFunctor
{
public:
    // Writes what replaces the current match; regex gives its groups.
    virtual void Substitute(KyrVltTextStream& out, KyrVltRegex& regex) = 0;

protected:
    ~KyrVltRegexFunctor() = default;
};

// The replacement-string functor: "\0" to "\9" stand for the groups (the
// backslash is the mark whatever the pattern's escape character); at most
// limit substitutions over the functor's life (-1: no limit).
class KyrVltMatchReplacementFunctor : public KyrVltRegexFunctor
{
public:
    KyrVltMatchReplacementFunctor() = default;
    KyrVltMatchReplacementFunctor(const KyrVltUTF8String& replacement, int limit)
        : m_replacement(replacement), m_limit(limit)
    {
    }
    KyrVltMatchReplacementFunctor(const KyrVltMatchReplacementFunctor&) = default;
    KyrVltMatchReplacementFunctor(KyrVltMatchReplacementFunctor&& other) noexcept
        : m_replacement(static_cast<KyrVltUTF8String&&>(other.m_replacement)), m_limit(other.m_limit),
          m_substitutions(other.m_substitutions)
    {
    }
    KyrVltMatchReplacementFunctor& operator=(const KyrVltMatchReplacementFunctor&) = default;
    KyrVltMatchReplacementFunctor& operator=(KyrVltMatchReplacementFunctor&& other) noexcept
    {
        m_replacement = static_cast<KyrVltUTF8String&&>(other.m_replacement);
        m_limit = other.m_limit;
        m_substitutions = other.m_substitutions;
        return *this;
    }

    void Substitute(KyrVltTextStream& out, KyrVltRegex& regex) override;
    // The text that a reference to group stands for: a copy of the group.
    virtual KyrVltUTF8String GetMatch(KyrVltRegex& regex, int group);
    int GetNbSubstitutions() const noexcept { return m_substitutions; }

private:
    KyrVltUTF8String m_replacement;
    int m_limit = -1;
    int m_substitutions = 0;
};

class KyrVltRegex
{
public:
    KyrVltRegex() noexcept = default;
    KyrVltRegex(const KyrVltRegex&) = delete;
    KyrVltRegex& operator=(const KyrVltRegex&) = delete;
    ~KyrVltRegex();

    // Replaces the program by one compiled from pattern. The program stays
    // even when the result reports an error; it then matches nothing.
    KyrVltRegexError Compile(const KyrVltUTF8String& pattern, unsigned int flags = 0);
    // Whether the pattern matches the whole text. Without a program: whether
    // the text is empty.
    bool Match(const KyrVltUTF8String& text);
    // Whether the pattern matches somewhere in the text. Without a program:
    // true.
    bool Search(const KyrVltUTF8String& text);
    // Group i (0: the whole match) of the last Match, Search, Substitute or
    // iterator step; "" out of range or without a program.
    KyrVltUTF8String Group(int i) const;
    // Groups including group 0; 0 without a program.
    int GroupCount() const noexcept;
    // Cuts text into the runs of characters that are not separators; the
    // separators are set members with "/" as escape character ("a-z" is a
    // range). S_OK with at least one piece, S_FALSE with none, E_FAIL when the
    // separators do not make a set. Does not use this object's program.
    static HRESULT Split(const KyrVltUTF8String& text, const KyrVltUTF8String& separators,
                         KyrVltArray<KyrVltUTF8String>& out);
    // Replaces at most count matches (-1: all) by the replacement, where "\n"
    // stands for group n; returns the number replaced.
    int Sub(const KyrVltUTF8String& replacement, const KyrVltUTF8String& text, KyrVltUTF8String& out,
            int count = -1);
    // Replaces each match by what the functor writes. Unmatched bytes are
    // copied; after an empty match the next character is copied, so that the
    // scan moves on. Requires a program.
    void Substitute(KyrVltRegexFunctor& functor, const KyrVltUTF8String& text, KyrVltUTF8String& out);

    // The compiled program (null before the first Compile), for inspection.
    const KyrVltRegexProgram* GetProgram() const noexcept { return m_program; }
    // The bytes of group i, without a copy; false when it is empty.
    bool _GroupBytes(int i, const char*& bytes, int& length) const noexcept;

private:
    friend class KyrVltRegexIter;
    KyrVltRegexProgram* m_program = nullptr;
    // Changes whenever the program or its subject is replaced, so that a
    // substitution notices a functor that reused the regex.
    uint32_t m_epoch = 0;
};

// Successive matches of a pattern in one text.
class KyrVltRegexIter
{
public:
    KyrVltRegexIter() noexcept = default;
    KyrVltRegexIter(const KyrVltRegexIter&) = delete;
    KyrVltRegexIter& operator=(const KyrVltRegexIter&) = delete;
    virtual ~KyrVltRegexIter();

    // Compiles pattern with "/" as escape character (with negate, the pattern
    // "[^" + pattern + "]+": the runs of characters not in it) and binds the
    // text. S_OK, or E_FAIL when the pattern has an error.
    HRESULT Compile(const KyrVltUTF8String& text, const KyrVltUTF8String& pattern, bool negate);
    // The next match; false when there is none. An empty match moves the
    // cursor one character on, so that the next call makes progress.
    bool Next();
    // Back to the start of the text.
    void Reset();
    KyrVltUTF8String Group(int i) const { return m_regex.Group(i); }
    int GroupCount() const noexcept { return m_regex.GroupCount(); }
    // Whether the text has no match at all (true when not compiled).
    bool IsEmpty();
    // The number of matches in the whole text, leaving the iterator where it
    // stood; 0xFFFFFFFF when not compiled.
    unsigned int Size();

    KyrVltRegex& GetRegex() noexcept { return m_regex; }

private:
    KyrVltRegex m_regex;
    const char* m_cursor = nullptr;
    int m_count = 0;
    KyrVltUTF8String m_text;
    bool m_compiled = false;
};
