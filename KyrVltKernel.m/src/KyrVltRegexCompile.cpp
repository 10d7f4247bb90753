// The regular-expression compiler: pattern text to the node tree of a
// program. The grammar nests (groups, and the rest of a pattern after a
// repetition), but patterns come from outside, so the parser keeps its open
// constructs on a stack of its own instead of recursing.
#include "KyrVltAssert.h"
#include "KyrVltNumberText.h"
#include "KyrVltRegexInternal.h"

#include <cstdlib>
#include <cstring>

// Turns the bytes of a pattern into linked nodes inside the block that KyrVltRegex::Compile has
// laid out, then works out byte tables that let the matcher skip positions where it must fail.
// CompileInto drives both steps: Compiler::Run builds the tree, and Analyse, which runs when no
// error was recorded, marks groups, fills the tables and describes the first byte of a match. Both
// write into one KyrVltRegexProgram, whose root node, node count and group count must be set
// beforehand. Errors are not thrown but kept in the program, and the first one stands. The tables
// must agree with Matcher, since a byte wrongly left out of them loses a match.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltRegexCompile";

namespace KyrVltRegexDetail {

// Decodes one multi-byte character at p, which must be before end, and returns the position after
// it. The bytes E2 82 AC give 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is
// U+20AC. A malformed sequence gives 0. Overlong forms are accepted, so C1 81 gives 0x41;
// FirstBytes::AddCodePoint has to allow for that.
const char* DecodeSlow(const char* p, const char* end, uint32_t& cp) noexcept
{
    const unsigned char b = static_cast<unsigned char>(*p++);
    int extra;
    uint32_t value;
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        value = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        value = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        value = b & 0x07u;
    } else {
        // A stray continuation byte, or a lead byte from 0xF8 on, is passed over alone. An ASCII
        // byte would land here too, so the caller has to handle those first.
        cp = 0;
        return p;
    }
    while (extra-- > 0) {
        if (p >= end) {
            cp = 0;
            return end;
        }
        const unsigned char c = static_cast<unsigned char>(*p++);
        // The byte that breaks the sequence is consumed with it: C3 41 is one malformed character,
        // and the 41 is not seen again as an "A".
        if ((c & 0xC0) != 0x80) {
            cp = 0;
            return p;
        }
        value = (value << 6) | (c & 0x3Fu);
    }
    cp = value;
    return p;
}

namespace {

// Position hands out this text for an error at the end of the pattern, so the error position then
// does not point into the pattern and cannot be turned into an offset.
const char kPrematureEnd[] = "<premature-end>";
const char kUnexpected[] = "unexpected character";
const char kExpected[] = "expected character";
const char kPrintable[] = "printable character expected";
const char kClassSyntax[] = "error in class syntax";
const char kNumberExpected[] = "number expected";
const char kCommaOrBrace[] = ", or } expected";
const char kTooGreat[] = "number can not be greater than 65535";
const char kNonGreedy[] = "Non greedy REPEAT is not implemented";

inline bool IsContainer(const KyrVltRegexNode* n) noexcept
{
    return n->m_kind == vlt_regex_group || n->m_kind == vlt_regex_sequence;
}

inline bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// The class mask of an escape letter, or 0 when the letter is no class.
uint32_t ClassMask(char letter) noexcept
{
    // Masks are unions of bits: 0x0060 for "a" is 0x0020 of "l" with 0x0040 of "u". A new mask
    // also needs an entry in ClassBits, or nodes that use it get no ASCII table.
    switch (letter) {
    case 'a':
        return 0x0060;
    case 'c':
        return 0x0200;
    case 'd':
        return 0x0080;
    case 'l':
        return 0x0020;
    case 's':
        return 0x0004;
    case 'u':
        return 0x0040;
    case 'w':
        return 0x0081;
    case 'x':
        return 0x0100;
    case 'A':
        return 0x0060 | vlt_regex_negated;
    case 'C':
        return 0x0200 | vlt_regex_negated;
    case 'D':
        return 0x0080 | vlt_regex_negated;
    case 'S':
        return 0x0004 | vlt_regex_negated;
    case 'W':
        return 0x0081 | vlt_regex_negated;
    case 'X':
        return 0x0100 | vlt_regex_negated;
    default:
        return 0;
    }
}

// The code point of the control escapes f n r t v, or -1.
int ControlEscape(char letter) noexcept
{
    switch (letter) {
    case 'f':
        return 12;
    case 'n':
        return 10;
    case 'r':
        return 13;
    case 't':
        return 9;
    case 'v':
        return 11;
    default:
        return -1;
    }
}

// Parses one pattern in a single pass from m_cur to m_end. The top frame tells where the next node
// is to be linked, and m_failed stops the parsing loops.
class Compiler
{
public:
    Compiler(KyrVltRegexProgram& program, const char* pattern, int length) noexcept
        : m_p(program), m_cur(pattern), m_end(pattern + length)
    {
    }
    ~Compiler()
    {
        // The stack is on the heap only after Push has outgrown the inline frames.
        if (m_frames != m_inlineFrames) std::free(m_frames);
    }
    // A copy would share the heap stack and free it twice, or point into the inline frames of the
    // other object.
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;

    void Run();

private:
    // An open construct waiting for its alternation to end.
    enum FrameKind : uint8_t { kRoot, kGroup, kRest };
    // The two slots are addresses of link fields inside nodes, or of the root's child field. They
    // stay valid because the node block never moves while parsing.
    struct Frame
    {
        FrameKind m_kind;
        KyrVltRegexNode* m_owner;    // the group or sequence node of kGroup
        KyrVltRegexNode** m_altSlot; // where the current alternative (or alternation) goes
        KyrVltRegexNode** m_link;    // where the next node of the sequence goes
        KyrVltRegexNode* m_previous; // the previous atom without quantifier, or null
    };

    bool AtEnd() const noexcept { return m_cur >= m_end; }
    bool At(char c) const noexcept { return m_cur < m_end && *m_cur == c; }
    const char* Position(const char* at) const noexcept { return at >= m_end ? kPrematureEnd : at; }

    void Fail(const char* message, const char* at, int character) noexcept
    {
        // Later failures are often consequences of the first, so only the first is recorded.
        if (m_failed) return;
        m_failed = true;
        m_p.m_error.m_message = message;
        m_p.m_error.m_position = Position(at);
        m_p.m_error.m_character = character;
        // With the cursor at the end, At and AtEnd find nothing more to parse while the callers
        // unwind.
        m_cur = m_end;
    }

    KyrVltRegexNode* NewNode(uint32_t kind) noexcept
    {
        // Each byte yields at most two nodes, so the room never runs out; a
        // returning fatal hook still gets no write past it.
        if (!VLTASSERT_T(m_p.m_nsize < m_p.m_pattern_len * 2 + 1, "m_nsize < m_pattern_len *2 +1")) {
            Fail(kUnexpected, m_cur, 0);
            return nullptr;
        }
        // Node 0 is the root, made by KyrVltRegex::Compile, so the room is 2 * length + 1.
        // Clearing the node leaves its links null and its flags empty, which the parser and the
        // analysis rely on.
        KyrVltRegexNode* n = &m_p.m_nodes[m_p.m_nsize++];
        std::memset(static_cast<void*>(n), 0, sizeof *n);
        n->m_kind = kind;
        return n;
    }

    bool Push(FrameKind kind, KyrVltRegexNode* owner, KyrVltRegexNode** slot) noexcept;
    void StartAlternative() noexcept;
    // Links q as the sequence's next node, wrapping it after a group.
    void Link(KyrVltRegexNode* q) noexcept;
    KyrVltRegexNode* ParseCharacter(bool inSet) noexcept;
    KyrVltRegexNode* ParseSet() noexcept;
    bool ParseRangeEnd(uint32_t& cp) noexcept;
    bool ParseNumber(unsigned int& value) noexcept;
    bool ParseQuantifier(unsigned int& min, unsigned int& max, bool& bound) noexcept;
    KyrVltRegexNode* Literal(uint32_t cp) noexcept { return NewNode(cp); }

    KyrVltRegexProgram& m_p;
    const char* m_cur;
    const char* m_end;
    bool m_failed = false;

    Frame m_inlineFrames[16];
    Frame* m_frames = m_inlineFrames;
    int m_frameCount = 0;
    int m_frameCapacity = 16;
};

// Opens a construct whose first alternative goes into *slot. A grown stack moves the frames, so a
// Frame reference taken before this call must not be used after it. On failure the error is
// already recorded.
bool Compiler::Push(FrameKind kind, KyrVltRegexNode* owner, KyrVltRegexNode** slot) noexcept
{
    if (m_frameCount == m_frameCapacity) {
        // Never more frames than pattern bytes.
        const int capacity = m_frameCapacity * 2;
        void* grown = std::malloc(sizeof(Frame) * static_cast<size_t>(capacity));
        if (!VLTASSERT_T(grown != nullptr, "m_frames")) {
            Fail(kUnexpected, m_cur, 0);
            return false;
        }
        std::memcpy(grown, m_frames, sizeof(Frame) * static_cast<size_t>(m_frameCount));
        if (m_frames != m_inlineFrames) std::free(m_frames);
        m_frames = static_cast<Frame*>(grown);
        m_frameCapacity = capacity;
    }
    m_frames[m_frameCount++] = Frame{kind, owner, slot, slot, nullptr};
    return true;
}

// Prepares the top frame for a new alternative. "^" is an anchor only here: at the start of the
// pattern, after "(", "(?:" or "|", and right after a repetition, whose rest begins a frame of its
// own. In "a^b" it is a literal.
void Compiler::StartAlternative() noexcept
{
    Frame& f = m_frames[m_frameCount - 1];
    // An atom of the alternative before "|" must not make Link wrap the first node of this one.
    f.m_previous = nullptr;
    f.m_link = f.m_altSlot;
    if (At('^')) {
        ++m_cur;
        KyrVltRegexNode* anchor = NewNode(vlt_regex_start);
        if (anchor == nullptr) return;
        *f.m_altSlot = anchor;
        f.m_link = &anchor->m_next;
    }
}

// In "(a)bc" the b follows a group, so it goes into a new sequence node, and m_link then points at
// the b's own next. The c therefore joins the same wrapper: the group is followed by one sequence
// holding b and c. Two containers in a row, as in "(a)(b)", are linked directly.
void Compiler::Link(KyrVltRegexNode* q) noexcept
{
    Frame& f = m_frames[m_frameCount - 1];
    if (f.m_previous != nullptr && IsContainer(f.m_previous) && !IsContainer(q)) {
        KyrVltRegexNode* wrapper = NewNode(vlt_regex_sequence);
        if (wrapper == nullptr) return;
        *f.m_link = wrapper;
        wrapper->m_child = q;
    } else {
        *f.m_link = q;
    }
    // This is q's own next even when q was wrapped, which keeps the following nodes inside the
    // wrapper.
    f.m_link = &q->m_next;
}

// Reads one atom that is a character, a class or a boundary, and moves the cursor past it. The
// caller must have checked that the cursor is not at the end. Null means that the error is
// recorded.
KyrVltRegexNode* Compiler::ParseCharacter(bool inSet) noexcept
{
    const unsigned char c = static_cast<unsigned char>(*m_cur);
    if (c == static_cast<unsigned char>(m_p.m_escape)) {
        ++m_cur;
        // An escape character at the end has nothing to escape: like the end
        // of a set, it is a premature end.
        if (AtEnd()) {
            Fail(kPrintable, m_cur, 0);
            return nullptr;
        }
        const char e = *m_cur;
        // Class letters go first; their set does not overlap the control letters below.
        if (const uint32_t mask = ClassMask(e)) {
            ++m_cur;
            KyrVltRegexNode* n = NewNode(vlt_regex_class);
            if (n != nullptr) n->m_mask = mask;
            return n;
        }
        // Inside a set a boundary would have no meaning as a member, so an escaped b or B there
        // goes on to become the plain letter.
        if (!inSet && (e == 'b' || e == 'B')) {
            ++m_cur;
            return NewNode(e == 'b' ? vlt_regex_boundary : vlt_regex_non_boundary);
        }
        if (const int control = ControlEscape(e); control >= 0) {
            ++m_cur;
            return Literal(static_cast<uint32_t>(control));
        }
        // Any other escaped character stands for itself. It is decoded whole, so that a multi-byte
        // character can be escaped as well.
        uint32_t cp = 0;
        m_cur = Decode(m_cur, m_end, cp);
        return Literal(cp);
    }
    // The test covers only unescaped bytes; a control character written after the escape character
    // is taken as a literal above.
    if (KyrVlt::match_table[c] & KyrVlt::vlt_match_control) {
        Fail(kPrintable, m_cur, 0);
        return nullptr;
    }
    uint32_t cp = 0;
    m_cur = Decode(m_cur, m_end, cp);
    return Literal(cp);
}

// Reads the upper end of a range as a code point, not as a node, so class letters have no special
// meaning here: an escaped d is the letter d. A "]" is also taken as the end, so "[a-]" is a range
// from "a" to "]" in a set that is still open.
bool Compiler::ParseRangeEnd(uint32_t& cp) noexcept
{
    if (AtEnd()) {
        Fail(kPrintable, m_cur, 0);
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(*m_cur);
    if (c == static_cast<unsigned char>(m_p.m_escape)) {
        ++m_cur;
        if (AtEnd()) {
            Fail(kPrintable, m_cur, 0);
            return false;
        }
        if (const int control = ControlEscape(*m_cur); control >= 0) {
            ++m_cur;
            cp = static_cast<uint32_t>(control);
            return true;
        }
    } else if (KyrVlt::match_table[c] & KyrVlt::vlt_match_control) {
        Fail(kPrintable, m_cur, 0);
        return false;
    }
    m_cur = Decode(m_cur, m_end, cp);
    return true;
}

// After "[": the set and its members, up to (not over) the closing "]".
KyrVltRegexNode* Compiler::ParseSet() noexcept
{
    // The caller has seen the "[" but not moved over it.
    ++m_cur;
    uint32_t kind = vlt_regex_set;
    if (At('^')) {
        ++m_cur;
        kind = vlt_regex_negated_set;
    }
    KyrVltRegexNode* set = NewNode(kind);
    if (set == nullptr) return nullptr;
    // Both "[]" and "[^]" are refused, so a set that parses has at least one member.
    if (At(']')) {
        Fail(kClassSyntax, m_cur, 0);
        return nullptr;
    }
    KyrVltRegexNode** link = &set->m_child;
    KyrVltRegexNode* last = nullptr;
    bool lastIsRange = false;
    while (!m_failed) {
        if (AtEnd()) {
            // The set is left open: the terminator is no printable character.
            Fail(kPrintable, m_cur, 0);
            return nullptr;
        }
        if (*m_cur == ']') break;
        // "-" makes a range only after a single member. First in the set, or right after a range,
        // it is an ordinary character: "[a-c-e]" holds the range a to c, then "-", then "e".
        if (*m_cur == '-' && last != nullptr && !lastIsRange) {
            // A class has no single code point to start a range from.
            if (!last->IsLiteral()) {
                Fail(kClassSyntax, m_cur, 0);
                return nullptr;
            }
            ++m_cur;
            uint32_t high = 0;
            if (!ParseRangeEnd(high)) return nullptr;
            // A literal keeps its code point in m_kind, so it must be read before the kind is
            // overwritten. The literal's node becomes the range, and no further node is used up.
            const uint32_t low = last->m_kind;
            last->m_kind = vlt_regex_range;
            last->m_low = low;
            last->m_high = high;
            lastIsRange = true;
            continue;
        }
        KyrVltRegexNode* member = ParseCharacter(true);
        if (member == nullptr) return nullptr;
        *link = member;
        link = &member->m_next;
        last = member;
        lastIsRange = false;
    }
    return set;
}

// At most eight digits, below 65536.
bool Compiler::ParseNumber(unsigned int& value) noexcept
{
    // Eight digits give at most 99999999, so the sum cannot overflow before the check below. A
    // ninth digit stays at the cursor, where the caller finds it instead of "," or "}" and fails;
    // this shows with leading zeros, as in "{000000001}".
    value = 0;
    for (int digits = 0; digits < 8 && m_cur < m_end && IsDigit(*m_cur); ++digits)
        value = value * 10 + static_cast<unsigned int>(*m_cur++ - '0');
    if (value > 65535) {
        Fail(kTooGreat, m_cur, 0);
        return false;
    }
    return true;
}

// The cursor must be on "*", "+", "?" or "{". bound reports the brace form, since Run drops the
// repeat node for some brace counts. The order of the two bounds is not checked: "{5,2}" yields a
// repeat for which MatchRepeat finds no count that fits, so it fails.
bool Compiler::ParseQuantifier(unsigned int& min, unsigned int& max, bool& bound) noexcept
{
    bound = false;
    switch (*m_cur) {
    case '*':
        ++m_cur;
        min = 0;
        max = vlt_regex_unbounded;
        return true;
    case '+':
        ++m_cur;
        min = 1;
        max = vlt_regex_unbounded;
        return true;
    case '?':
        ++m_cur;
        min = 0;
        max = 1;
        return true;
    default:
        break;
    }
    ++m_cur; // "{"
    bound = true;
    if (AtEnd() || !IsDigit(*m_cur)) {
        Fail(kNumberExpected, m_cur, 0);
        return false;
    }
    if (!ParseNumber(min)) return false;
    if (At(',')) {
        ++m_cur;
        // This stands when no digit follows the comma: "{2,}" is two or more, while in "{2,5}"
        // ParseNumber replaces it with 5.
        max = vlt_regex_unbounded;
        if (m_cur < m_end && IsDigit(*m_cur) && !ParseNumber(max)) return false;
        if (!At('}')) {
            Fail(kExpected, m_cur, '}');
            return false;
        }
        ++m_cur;
        return true;
    }
    if (At('}')) {
        ++m_cur;
        max = min;
        return true;
    }
    Fail(kCommaOrBrace, m_cur, 0);
    return false;
}

// Runs the parser as a state machine. An opening "(" or the rest after a repetition pushes a
// frame, and the end of a sequence pops it. A case that breaks out after a failure leaves the
// state as it was, because the loop condition sees m_failed and ends.
void Compiler::Run()
{
    // Where the loop stands: an alternative to start, a sequence to go on
    // with, an atom just parsed, or a sequence that ended.
    enum State { kStartAlternative, kSequence, kAfterAtom, kEndSequence, kDone };
    if (!Push(kRoot, m_p.m_root, &m_p.m_root->m_child)) return;
    State state = kStartAlternative;
    KyrVltRegexNode* atom = nullptr;
    while (state != kDone && !m_failed) {
        switch (state) {
        case kStartAlternative:
            StartAlternative();
            state = kSequence;
            break;

        case kSequence: {
            if (AtEnd()) {
                state = kEndSequence;
                break;
            }
            const char c = *m_cur;
            if (c == '$') {
                ++m_cur;
                atom = NewNode(vlt_regex_end);
            } else if (c == '(') {
                ++m_cur;
                KyrVltRegexNode* g;
                if (At('?')) {
                    ++m_cur;
                    if (!At(':')) {
                        Fail(kExpected, m_cur, ':');
                        break;
                    }
                    ++m_cur;
                    g = NewNode(vlt_regex_sequence);
                } else {
                    g = NewNode(vlt_regex_group);
                    // Numbers are given at the opening parenthesis, so an outer group comes before
                    // the ones inside it: in "((a)b)" the outer is 1 and the inner 2. Number 0 is
                    // the root, the whole match.
                    if (g != nullptr) g->m_group = m_p.m_groupCount++;
                }
                if (g == nullptr || !Push(kGroup, g, &g->m_child)) break;
                state = kStartAlternative;
                break;
            } else if (c == '.') {
                ++m_cur;
                atom = NewNode(vlt_regex_any);
            } else if (c == '[') {
                atom = ParseSet();
                if (atom != nullptr) {
                    if (!At(']'))
                        Fail(kExpected, m_cur, ']');
                    else
                        ++m_cur;
                }
            } else {
                // This state looks at a character only at the start of an alternative or after an
                // atom that neither a quantifier, "|" nor ")" follows. Those characters therefore
                // get here only at the start, where they are plain literals.
                atom = ParseCharacter(false);
            }
            if (atom != nullptr) state = kAfterAtom;
            break;
        }

        case kAfterAtom: {
            if (!AtEnd() && (*m_cur == '*' || *m_cur == '+' || *m_cur == '?' || *m_cur == '{')) {
                unsigned int min = 0, max = 0;
                bool bound = false;
                if (!ParseQuantifier(min, max, bound)) break;
                // Checked after each quantifier, so that "a*?" is reported and the "?" is not read
                // as the first character of the rest.
                if (At('?')) {
                    Fail(kNonGreedy, m_cur, 0);
                    break;
                }
                KyrVltRegexNode* q = atom;
                // "{1}" and an upper bound of 0 leave the atom alone.
                if (!bound || !((min == 1 && max == 1) || max == 0)) {
                    q = NewNode(vlt_regex_repeat);
                    if (q == nullptr) break;
                    q->m_child = atom;
                    // ParseNumber has kept explicit bounds within 65535, so they fit 16 bits.
                    q->m_bounds[0] = static_cast<uint16_t>(min);
                    q->m_bounds[1] = static_cast<uint16_t>(max);
                }
                Link(q);
                if (!AtEnd() && *m_cur != ')' && *m_cur != '|') {
                    // What follows the repetition, up to the enclosing ")",
                    // becomes its next, wrapped; the repetition ends the
                    // sequence.
                    KyrVltRegexNode* wrapper = NewNode(vlt_regex_sequence);
                    if (wrapper == nullptr) break;
                    q->m_next = wrapper;
                    // The rest has its own alternatives, so a "|" in it splits only the rest:
                    // "a*b|c" is a repeat of a, followed by b or c. In "a*|c" no rest is opened,
                    // and the repeat is itself the left alternative.
                    if (!Push(kRest, wrapper, &wrapper->m_child)) break;
                    state = kStartAlternative;
                } else {
                    state = kEndSequence;
                }
                break;
            }
            Link(atom);
            // Set after Link, which needs the atom before this one.
            m_frames[m_frameCount - 1].m_previous = atom;
            if (AtEnd() || *m_cur == '|' || *m_cur == ')' || *m_cur == '*' || *m_cur == '+')
                state = kEndSequence;
            else
                state = kSequence;
            break;
        }

        case kEndSequence: {
            Frame& f = m_frames[m_frameCount - 1];
            if (At('|')) {
                ++m_cur;
                KyrVltRegexNode* alternation = NewNode(vlt_regex_alternation);
                if (alternation == nullptr) break;
                // The alternative just finished moves below the new node, and the next one goes to
                // its right side. "a|b|c" becomes a node with a on the left and, on the right, a
                // node with b and c; Matcher::Match walks this shape in a loop. With "a|" the
                // right side stays null, which matches the empty text.
                alternation->m_child = *f.m_altSlot;
                *f.m_altSlot = alternation;
                f.m_altSlot = &alternation->m_right;
                state = kStartAlternative;
                break;
            }
            // A copy, because the frame's place on the stack is given up on the next line.
            const Frame done = f;
            --m_frameCount;
            if (done.m_kind == kRoot) {
                // The root ends before the end of the pattern when a ")" has no group to close, as
                // in "a)b".
                if (!AtEnd()) Fail(kUnexpected, m_cur, static_cast<unsigned char>(*m_cur));
                state = kDone;
            } else if (done.m_kind == kGroup) {
                if (!At(')')) {
                    Fail(kExpected, m_cur, ')');
                    break;
                }
                ++m_cur;
                // The closed group becomes an atom of the frame around it, where a quantifier may
                // follow.
                atom = done.m_owner;
                state = kAfterAtom;
            } else {
                // A repetition ends its sequence, so when its rest ends, the frame around it ends
                // too. In "(a*b)" the rest is popped at ")", and the group's frame then finds the
                // same ")" and consumes it.
                state = kEndSequence;
            }
            break;
        }

        case kDone:
            break;
        }
    }
}

// Marks every node that holds a capturing group, walking the tree with a
// stack of its own (post-order: a node after its lists).
void MarkGroups(KyrVltRegexProgram& p)
{
    KyrVltRegexNode* inlineStack[64];
    KyrVltRegexNode** stack = inlineStack;
    // A node is pushed at most once, since it has one place in the tree, so as many entries as
    // there are nodes are enough.
    if (p.m_nsize > 64) {
        stack = static_cast<KyrVltRegexNode**>(
            std::malloc(sizeof(KyrVltRegexNode*) * static_cast<size_t>(p.m_nsize)));
        if (!VLTASSERT_T(stack != nullptr, "m_nodes")) return;
    }
    auto lists = [](const KyrVltRegexNode* n, KyrVltRegexNode*& a, KyrVltRegexNode*& b) {
        a = b = nullptr;
        switch (n->m_kind) {
        case vlt_regex_group:
        case vlt_regex_sequence:
        case vlt_regex_repeat:
            a = n->m_child;
            break;
        case vlt_regex_alternation:
            a = n->m_child;
            b = n->m_right;
            break;
        default:
            break;
        }
    };
    int top = 0;
    stack[top++] = p.m_root;
    while (top > 0) {
        KyrVltRegexNode* n = stack[top - 1];
        KyrVltRegexNode *a, *b;
        lists(n, a, b);
        // The first visit pushes the nested nodes and leaves this one below them. It is on top
        // again when their flags are final, and is then popped and given its own.
        if (!(n->m_flags & kVisited)) {
            n->m_flags |= kVisited;
            for (KyrVltRegexNode* list : {a, b})
                for (KyrVltRegexNode* c = list; c != nullptr; c = c->m_next)
                    if (c->m_kind >= vlt_regex_group && c->m_kind <= vlt_regex_sequence) stack[top++] = c;
            continue;
        }
        --top;
        // A group counts as holding a group itself, so its parents need to look only at the flags
        // of their direct elements.
        bool has = n->m_kind == vlt_regex_group;
        for (KyrVltRegexNode* list : {a, b})
            for (KyrVltRegexNode* c = list; c != nullptr && !has; c = c->m_next)
                has = (c->m_flags & kHasGroup) != 0;
        if (has) n->m_flags |= kHasGroup;
    }
    if (stack != inlineStack) std::free(stack);
}

// The code points from 1 to 0x7F of each class mask, computed once.
const uint64_t* ClassBits(uint32_t mask) noexcept
{
    // The plain masks of ClassMask, without the negated forms.
    static const uint32_t masks[] = {0x0060, 0x0200, 0x0080, 0x0020, 0x0004, 0x0040, 0x0081, 0x0100};
    static const auto tables = [] {
        struct Tables
        {
            uint64_t bits[8][2];
        } t{};
        for (int i = 0; i < 8; ++i)
            for (unsigned int b = 1; b < 0x80; ++b)
                if (KyrVlt::match_table[b] & masks[i]) t.bits[i][b >> 6] |= uint64_t(1) << (b & 63);
        return t;
    }();
    // Only the low 16 bits are compared; AsciiBits applies the negation itself.
    for (int i = 0; i < 8; ++i)
        if (masks[i] == (mask & 0xFFFF)) return tables.bits[i];
    return nullptr;
}

// Which code points from 1 to 0x7F a one-character node takes; false for
// other nodes (and for the literal 0, which takes the NUL byte). Sets must
// have their bits already.
bool AsciiBits(const KyrVltRegexNode& c, uint64_t* bits) noexcept
{
    const uint32_t kind = c.m_kind;
    bits[0] = bits[1] = 0;
    // Bit 0 is left out because Matcher::One lets no class, set or "." match code point 0.
    constexpr uint64_t kAll0 = ~uint64_t(1); // 1 to 63
    if (kind < vlt_regex_group) {
        if (kind == 0) return false;
        // A literal from 0x80 on leaves the bits empty and still returns true: it is known to take
        // no ASCII byte.
        if (kind < 0x80) bits[kind >> 6] |= uint64_t(1) << (kind & 63);
        return true;
    }
    switch (kind) {
    case vlt_regex_any:
        bits[0] = kAll0;
        bits[1] = ~uint64_t(0);
        return true;
    case vlt_regex_class: {
        const uint64_t* t = ClassBits(c.m_mask);
        if (t == nullptr) return false;
        const bool negated = (c.m_mask & vlt_regex_negated) != 0;
        // Inverting the table would also set bit 0, so the mask is applied afterwards.
        bits[0] = (negated ? ~t[0] : t[0]) & kAll0;
        bits[1] = negated ? ~t[1] : t[1];
        return true;
    }
    case vlt_regex_set:
    case vlt_regex_negated_set:
        if (c.m_ascii == nullptr) return false;
        bits[0] = (kind == vlt_regex_set ? c.m_ascii[0] : ~c.m_ascii[0]) & kAll0;
        bits[1] = kind == vlt_regex_set ? c.m_ascii[1] : ~c.m_ascii[1];
        return true;
    default:
        return false;
    }
}

// The members' code points from 1 to 0x7F.
void SetBits(const KyrVltRegexNode* member, uint64_t* bits) noexcept
{
    bits[0] = bits[1] = 0;
    for (; member != nullptr; member = member->m_next) {
        const uint32_t kind = member->m_kind;
        if (kind < vlt_regex_group) {
            if (kind != 0 && kind < 0x80) bits[kind >> 6] |= uint64_t(1) << (kind & 63);
        } else if (kind == vlt_regex_range) {
            // Code point 0 is never a member here, so a range from 0 starts at 1. "[0-9]" sets
            // bits 48 to 57 of the first word. A range whose high end is below its low end sets
            // nothing, and one that goes past 0x7F is cut there.
            const uint32_t low = member->m_low < 1 ? 1 : member->m_low;
            for (uint32_t b = low; b <= member->m_high && b < 0x80; ++b)
                bits[b >> 6] |= uint64_t(1) << (b & 63);
        } else if (kind == vlt_regex_class) {
            uint64_t c[2];
            // A temporary class node lets AsciiBits deal with negated classes in one place.
            KyrVltRegexNode probe{};
            probe.m_kind = vlt_regex_class;
            probe.m_mask = member->m_mask;
            if (AsciiBits(probe, c)) {
                bits[0] |= c[0];
                bits[1] |= c[1];
            }
        }
    }
}

// What an attempt needs to find at its first byte. When Describe succeeds,
// an attempt at a byte outside the set fails before any consuming node, and
// its only trace is that the collected groups become empty.
struct FirstBytes
{
    // One bit per byte value, as bit b & 63 of word b >> 6.
    uint64_t m_bits[4] = {};
    // Set when the match may begin with "^". No byte is added for it, so the start of the text has
    // to be tried whatever stands there.
    bool m_start = false;
    bool m_end = false; // a "$" may succeed at the end (everything else fails there)
    int m_emptiedCount = 0;
    int32_t m_emptied[8] = {};

    void Add(unsigned int b) noexcept { m_bits[b >> 6] |= uint64_t(1) << (b & 63); }
    // The lead bytes of every form, overlong ones included, that decodes to cp.
    void AddCodePoint(uint32_t cp) noexcept
    {
        // The tests are not exclusive, since DecodeSlow takes overlong forms: "A" adds 41, C1, E0
        // and F0, and U+00E9 adds C3, E0 and F0.
        if (cp < 0x80) Add(cp);
        if (cp < 0x800) Add(0xC0 | (cp >> 6));
        if (cp < 0x10000) Add(0xE0 | (cp >> 12));
        if (cp < 0x200000) Add(0xF0 | (cp >> 18));
    }
    // Code points from 0x80 on start with one of these bytes.
    void AddLeadBytes() noexcept { m_bits[3] |= (uint64_t(1) << (0xF8 - 0xC0)) - 1; }
    void AddAscii(const uint64_t* ascii) noexcept
    {
        m_bits[0] |= ascii[0];
        m_bits[1] |= ascii[1];
    }
    bool AddEmptied(int32_t group) noexcept
    {
        for (int i = 0; i < m_emptiedCount; ++i)
            if (m_emptied[i] == group) return true;
        // A ninth group does not fit, and the description as a whole is given up.
        if (m_emptiedCount == 8) return false;
        m_emptied[m_emptiedCount++] = group;
        return true;
    }
};

// Stands for a continuation that is only known while matching.
const KyrVltRegexNode kUnknownContinuation{};

// Collects in f the bytes at which n can start to match. A larger set than needed only costs
// attempts, but a missing byte would lose matches, so doubtful nodes return false. f may then be
// partly filled and must not be used.
bool Describe(const KyrVltRegexNode* n, const KyrVltRegexNode* continuation, FirstBytes& f, int depth)
{
    // The depth limit bounds this recursion for deeply nested patterns; beyond it the pattern
    // merely runs without the filter.
    if (n == nullptr || depth > 32) return false;
    const uint32_t kind = n->m_kind;
    if (kind < vlt_regex_group) {
        // DecodeSlow gives 0 for malformed sequences too, so literal 0 has no short list of first
        // bytes.
        if (kind == 0) return false;
        f.AddCodePoint(kind);
        return true;
    }
    switch (kind) {
    case vlt_regex_group:
        // A failed attempt leaves its groups empty in MatchList, and skipping the attempt has to
        // have the same effect.
        if (!f.AddEmptied(n->m_group)) return false;
        [[fallthrough]];
    case vlt_regex_sequence: {
        const KyrVltRegexNode* first = n->m_child;
        if (first == nullptr) return false;
        // The first element decides alone, as the kinds accepted here either consume a character
        // or are anchors.
        return Describe(first, first->m_next != nullptr ? first->m_next : continuation, f, depth + 1);
    }
    case vlt_regex_class:
    case vlt_regex_set:
    case vlt_regex_negated_set: {
        uint64_t ascii[2];
        if (!AsciiBits(*n, ascii)) return false;
        f.AddAscii(ascii);
        // Which code points from 0x80 on belong is not worked out, so their lead bytes are all let
        // through.
        f.AddLeadBytes();
        return true;
    }
    case vlt_regex_start:
        f.m_start = true;
        return true;
    case vlt_regex_end:
        // Fails everywhere but at the end, where every attempt is made.
        f.m_end = true;
        return true;
    case vlt_regex_repeat: {
        // A repeat that may match nothing leaves the first byte to whatever comes after it.
        if (n->m_bounds[0] == 0) return false;
        const KyrVltRegexNode* follow = n->m_next != nullptr ? n->m_next : continuation;
        if (follow == &kUnknownContinuation) return false;
        // The look-ahead matches what follows before the first iteration;
        // it must leave no group behind.
        if (follow != nullptr && !(follow->m_kind == vlt_regex_repeat && follow->m_bounds[0] == 0) &&
            (follow->m_kind == vlt_regex_group || (follow->m_flags & kHasGroup)))
            return false;
        // The child gets the same continuation that MatchRepeat passes when it matches it.
        return Describe(n->m_child, follow, f, depth + 1);
    }
    case vlt_regex_alternation:
        // The elements of both sides are matched without continuation.
        return n->m_right != nullptr && Describe(n->m_child, nullptr, f, depth + 1) &&
               Describe(n->m_right, nullptr, f, depth + 1);
    default:
        return false;
    }
}

// Must stay the same test as followIsPure in MatchRepeat: matching such a node writes no group
// span.
inline bool IsPure(const KyrVltRegexNode* n) noexcept
{
    return n->m_kind != vlt_regex_group && !(n->m_flags & kHasGroup);
}

// Set membership of the code points below 0x80 as bits, and for each
// repeat followed by a node without groups, the bytes where that node can
// start: the look-ahead needs no call elsewhere.
void Tabulate(KyrVltRegexProgram& p)
{
    // Sets first: the tables of the repeats read them.
    if (p.m_setBits != nullptr) {
        int sets = 0;
        for (int i = 0; i < p.m_nsize; ++i) {
            KyrVltRegexNode& n = p.m_nodes[i];
            if (n.m_kind != vlt_regex_set && n.m_kind != vlt_regex_negated_set) continue;
            // The block has 16 bytes for each "[" of the pattern, and a set node comes from one
            // "[", so the room is enough.
            uint64_t* bits = p.m_setBits + 2 * sets++;
            SetBits(n.m_child, bits);
            n.m_ascii = bits;
        }
    }
    if (p.m_aheadBits == nullptr) return;
    int repeats = 0;
    for (int i = 0; i < p.m_nsize; ++i) {
        KyrVltRegexNode& n = p.m_nodes[i];
        if (n.m_kind != vlt_regex_repeat) continue;
        // Six words per table: four for the bytes where the following node can start, two for the
        // ASCII bytes that the child takes. repeats grows only when a table is used, so the next
        // repeat may get the same place and has to clear it.
        uint64_t* table = p.m_aheadBits + 6 * repeats;
        std::memset(table, 0, 6 * sizeof(uint64_t));
        bool used = false;
        const KyrVltRegexNode* follow = n.m_next;
        FirstBytes f;
        // The conditions mirror those under which MatchRepeat looks ahead. A node starting with
        // "^" is left out, because its success depends on the position and not on the byte.
        if (follow != nullptr && IsPure(follow) &&
            !(follow->m_kind == vlt_regex_repeat && follow->m_bounds[0] == 0) &&
            Describe(follow, &kUnknownContinuation, f, 0) && !f.m_start && f.m_emptiedCount == 0) {
            std::memcpy(table, f.m_bits, sizeof f.m_bits);
            // Without a "$" the following node cannot match at the end of the text, and the
            // matcher may skip that call too.
            n.m_flags |= kHasAhead | (f.m_end ? 0u : kAheadFailsAtEnd);
            used = true;
        }
        if (AsciiBits(*n.m_child, table + 4)) {
            n.m_flags |= kHasChildBits;
            used = true;
        }
        // The number is stored plus one, so that 0 means no table: the first table used is number
        // 1 at word 0, the second number 2 at word 6.
        if (used) n.m_flags |= static_cast<uint32_t>(++repeats) << kAheadShift;
    }
}

inline bool IsSingleCharacter(uint32_t kind) noexcept
{
    return (kind < vlt_regex_group && kind != 0) || kind == vlt_regex_any || kind == vlt_regex_class ||
           kind == vlt_regex_set || kind == vlt_regex_negated_set;
}

// The order matters: Tabulate reads the group flags that MarkGroups sets, and Describe needs the
// set bits that Tabulate fills. The leading run found next lets Matcher::Resume jump: for a repeat
// of word characters followed by "=", a failed attempt on "abc def" stops at offset 3, and the
// next one starts there instead of at 1.
void Analyse(KyrVltRegexProgram& p)
{
    MarkGroups(p);
    Tabulate(p);
    // "\w+" and the like at the start, with nothing that captures after it.
    if (const KyrVltRegexNode* r = p.m_root->m_child;
        r != nullptr && r->m_kind == vlt_regex_repeat && r->m_bounds[0] == 1 &&
        r->m_bounds[1] == vlt_regex_unbounded && IsSingleCharacter(r->m_child->m_kind) &&
        (r->m_next == nullptr || IsPure(r->m_next)))
        p.m_leadRun = r;
    const KyrVltRegexNode* first = p.m_root->m_child;
    FirstBytes f;
    if (first != nullptr && Describe(first, first->m_next, f, 0)) {
        p.m_filtered = true;
        p.m_tryStart = f.m_start;
        int count = 0, asciiCount = 0;
        for (unsigned int b = 0; b < 256; ++b) {
            if (!((f.m_bits[b >> 6] >> (b & 63)) & 1)) continue;
            p.m_firstBytes[b] = 1;
            // A single possible byte lets Scanner use memchr. For the literal "a" the bytes are
            // 61, C1, E0 and F0, so this ends as -1, while the ASCII form alone is 61 and serves
            // for ASCII text.
            if (++count == 1) p.m_firstSingle = static_cast<int16_t>(b);
            if (b < 0x80 && ++asciiCount == 1) p.m_firstAscii = static_cast<int16_t>(b);
        }
        if (count != 1) p.m_firstSingle = -1;
        // -2 means that no ASCII byte can start a match, so Scanner skips an ASCII text as a
        // whole; -1 means several, and the table is used.
        if (asciiCount != 1) p.m_firstAscii = asciiCount == 0 ? -2 : -1;
        p.m_emptiedCount = static_cast<uint8_t>(f.m_emptiedCount);
        std::memcpy(p.m_emptied, f.m_emptied, sizeof f.m_emptied);
    }
    // The literal characters that start the pattern, outside any group.
    int length = 0;
    for (const KyrVltRegexNode* n = first; n != nullptr && n->IsLiteral() && n->m_kind != 0; n = n->m_next) {
        char bytes[4];
        int k;
        const uint32_t cp = n->m_kind;
        // The shortest form is enough, because Scanner searches for the prefix only in ASCII text,
        // where other forms cannot occur.
        if (cp < 0x80) {
            bytes[0] = static_cast<char>(cp);
            k = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 4;
        }
        // Only whole characters are added. A prefix cut short still stands at the start of each
        // match, so the search finds the same places. "abc*" gives "ab", as the repeat ends the
        // run of literals.
        if (length + k > static_cast<int>(sizeof p.m_prefix)) break;
        std::memcpy(p.m_prefix + length, bytes, static_cast<size_t>(k));
        length += k;
    }
    p.m_prefixLength = static_cast<uint8_t>(length);
}

} // namespace

// Expects the program as KyrVltRegex::Compile prepares it, with pattern pointing at the program's
// own copy of the text, since error positions point into it.
void CompileInto(KyrVltRegexProgram& program, const char* pattern, int length)
{
    Compiler compiler(program, pattern, length);
    compiler.Run();
    program.m_cursor = pattern + length;
    // After an error the tree may be incomplete, so it is not analysed.
    if (!program.CompiledWithError()) Analyse(program);
}

} // namespace KyrVltRegexDetail
