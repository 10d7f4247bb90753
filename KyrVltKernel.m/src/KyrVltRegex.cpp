// Regular expressions: the matcher, the calls that match, substitute and
// iterate, and the replacement functor.
#include "KyrVltRegex.h"

#include "KyrVltAssert.h"
#include "KyrVltLogHook.h"
#include "KyrVltRegexInternal.h"
#include "KyrVltTextStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltRegex";

using namespace KyrVltRegexDetail;

std::atomic<bool> KyrVltRegexDetail::g_scanDisabled{false};
std::atomic<int64_t> KyrVltRegexDetail::g_budgetBase{4000000};

namespace {

// Work allowed to one call: node matches, and nesting of the nodes being
// matched. A call that runs out ends as "no match".
constexpr int64_t kBudgetPerByte = 256;
constexpr int kMaxDepth = 1000;

const char kOutOfMemory[] = "out of memory";

inline bool IsWhite(unsigned char c) noexcept
{
    return (KyrVlt::match_table[c] & KyrVlt::vlt_match_white_space) != 0;
}

class Matcher
{
public:
    explicit Matcher(KyrVltRegexProgram& p) noexcept
        : m_begin(p.m_begin), m_end(p.m_end), m_groups(p.m_group),
          m_shortcuts(!g_scanDisabled.load(std::memory_order_relaxed)),
          m_aheadBits(m_shortcuts ? p.m_aheadBits : nullptr), m_leadRun(m_shortcuts ? p.m_leadRun : nullptr),
          m_budget(g_budgetBase.load(std::memory_order_relaxed) +
                   kBudgetPerByte * static_cast<int64_t>(p.m_end - p.m_begin))
    {
    }

    // The end of a match of the root at position at, or null.
    const char* Attempt(const KyrVltRegexNode* root, const char* at) noexcept
    {
        m_depth = 0;
        m_leadStop = nullptr;
        const char* r = MatchList(root, at, nullptr);
        return m_aborted ? nullptr : r;
    }
    bool Aborted() const noexcept { return m_aborted; }
    // After a failed attempt, where the next one may start at the earliest:
    // from after, or past the leading run when it stopped further on.
    const char* Resume(const char* after) const noexcept
    {
        return m_leadStop != nullptr && m_leadStop > after ? m_leadStop : after;
    }

private:
    const char* Abort() noexcept
    {
        m_aborted = true;
        m_budget = -1;
        return nullptr;
    }
    bool Enter() noexcept
    {
        if (++m_depth <= kMaxDepth) return true;
        Abort();
        return false;
    }

    const char* Match(const KyrVltRegexNode* n, const char* p, const KyrVltRegexNode* cont) noexcept;
    const char* MatchList(const KyrVltRegexNode* n, const char* p, const KyrVltRegexNode* cont) noexcept;
    // Each element matched after the other, without continuation.
    const char* MatchChain(const KyrVltRegexNode* e, const char* p) noexcept
    {
        for (; e != nullptr && p != nullptr; e = e->m_next)
            p = Match(e, p, nullptr);
        return p;
    }
    const char* MatchRepeat(const KyrVltRegexNode* n, const char* p, const KyrVltRegexNode* cont) noexcept;
    bool Boundary(const char* p) const noexcept
    {
        const unsigned char at = p < m_end ? static_cast<unsigned char>(*p) : 0;
        if (p == m_begin) return !IsWhite(at);
        if (p == m_end) return !IsWhite(static_cast<unsigned char>(p[-1]));
        return IsWhite(static_cast<unsigned char>(p[-1])) != IsWhite(at);
    }

    // One character against a literal, ".", a class or a set.
    const char* One(const KyrVltRegexNode* n, const char* p) noexcept
    {
        uint32_t cp;
        const char* q = Decode(p, m_end, cp);
        if (q == nullptr) return nullptr;
        const uint32_t kind = n->m_kind;
        if (kind < vlt_regex_group) return cp == kind ? q : nullptr;
        if (cp == 0) return nullptr;
        switch (kind) {
        case vlt_regex_any:
            return q;
        case vlt_regex_class:
            return ClassMatches(n->m_mask, cp) ? q : nullptr;
        default: {
            const bool member = cp < 0x80 && n->m_ascii != nullptr
                                    ? HasBit(n->m_ascii, static_cast<unsigned char>(cp))
                                    : IsMember(n->m_child, cp);
            return member == (kind == vlt_regex_set) ? q : nullptr;
        }
        }
    }

    const char* const m_begin;
    const char* const m_end;
    KyrVltRegexProgram::Span* const m_groups;
    const bool m_shortcuts;
    const uint64_t* const m_aheadBits;
    const KyrVltRegexNode* const m_leadRun;
    const char* m_leadStop = nullptr;
    // The last look-ahead that stopped a repetition: node, position,
    // continuation and end.
    const KyrVltRegexNode* m_memoNode = nullptr;
    const char* m_memoAt = nullptr;
    const KyrVltRegexNode* m_memoCont = nullptr;
    const char* m_memoEnd = nullptr;
    int64_t m_budget;
    int m_depth = 0;
    bool m_aborted = false;
};

const char* Matcher::Match(const KyrVltRegexNode* n, const char* p, const KyrVltRegexNode* cont) noexcept
{
    if (--m_budget < 0) return Abort();
    const uint32_t kind = n->m_kind;
    if (kind < vlt_regex_group) return One(n, p);
    switch (kind) {
    case vlt_regex_group:
    case vlt_regex_sequence:
        return MatchList(n, p, cont);
    case vlt_regex_repeat:
        return MatchRepeat(n, p, cont);
    case vlt_regex_alternation: {
        if (!Enter()) return nullptr;
        const char* q;
        for (;;) {
            q = MatchChain(n->m_child, p);
            if (q != nullptr || m_aborted) break;
            const KyrVltRegexNode* right = n->m_right;
            if (right == nullptr) {
                // An empty last alternative ("a|") matches the empty text.
                q = p;
                break;
            }
            if (right->m_kind != vlt_regex_alternation || right->m_next != nullptr) {
                q = MatchChain(right, p);
                break;
            }
            // "a|b|c" nests to the right: the next alternation in a loop, so
            // that long lists of alternatives need no depth.
            if (--m_budget < 0) {
                q = Abort();
                break;
            }
            n = right;
        }
        --m_depth;
        return q;
    }
    case vlt_regex_any:
    case vlt_regex_class:
    case vlt_regex_set:
    case vlt_regex_negated_set:
        return One(n, p);
    case vlt_regex_start:
        return p == m_begin ? p : nullptr;
    case vlt_regex_end:
        return p == m_end ? p : nullptr;
    case vlt_regex_boundary:
        return Boundary(p) ? p : nullptr;
    case vlt_regex_non_boundary:
        return Boundary(p) ? nullptr : p;
    default:
        return nullptr;
    }
}

const char* Matcher::MatchList(const KyrVltRegexNode* n, const char* p, const KyrVltRegexNode* cont) noexcept
{
    const KyrVltRegexNode* c = n->m_child;
    const char* q;
    if (c == nullptr) {
        // No children: the rest of the text.
        q = m_end;
    } else {
        if (!Enter()) return nullptr;
        q = p;
        for (; c != nullptr; c = c->m_next) {
            // An ASCII literal against its own byte, without the call.
            const uint32_t kind = c->m_kind;
            if (kind < 0x80 && (q == m_end || static_cast<unsigned char>(*q) < 0x80)) {
                if (--m_budget < 0) {
                    q = Abort();
                    break;
                }
                if (q == m_end || static_cast<unsigned char>(*q) != kind) {
                    q = nullptr;
                    break;
                }
                ++q;
                continue;
            }
            const KyrVltRegexNode* next = c->m_next != nullptr ? c->m_next : cont;
            if (c == m_memoNode && q == m_memoAt && next == m_memoCont) {
                q = m_memoEnd;
                if (q == nullptr) break;
                continue;
            }
            q = Match(c, q, next);
            if (q == nullptr) break;
        }
        --m_depth;
    }
    if (n->m_kind == vlt_regex_group) {
        KyrVltRegexProgram::Span& s = m_groups[n->m_group];
        if (q != nullptr) {
            s.m_begin = static_cast<int32_t>(p - m_begin);
            s.m_end = static_cast<int32_t>(q - m_begin);
        } else {
            s.m_begin = s.m_end = 0;
        }
    }
    return q;
}

const char* Matcher::MatchRepeat(const KyrVltRegexNode* n, const char* p,
                                 const KyrVltRegexNode* cont) noexcept
{
    if (!Enter()) return nullptr;
    const uint32_t min = n->m_bounds[0];
    const uint32_t max = n->m_bounds[1] == vlt_regex_unbounded ? uint32_t(INT_MAX) : n->m_bounds[1];
    const KyrVltRegexNode* follow = n->m_next != nullptr ? n->m_next : cont;
    bool lookAhead = false, followIsPure = false;
    const KyrVltRegexNode* aheadCont = nullptr;
    if (follow != nullptr && !(follow->m_kind == vlt_regex_repeat && follow->m_bounds[0] == 0)) {
        lookAhead = true;
        aheadCont = follow->m_next != nullptr ? follow->m_next : cont != nullptr ? cont->m_next : nullptr;
        // Without groups the look-ahead leaves no trace, so it is skipped
        // while the count could not stop the repetition anyway.
        followIsPure = follow->m_kind != vlt_regex_group && !(follow->m_flags & kHasGroup);
    }
    // Where follow can start, when it needs no call to fail elsewhere, and
    // which ASCII bytes a one-character child takes.
    const uint64_t* ahead = nullptr;
    bool aheadAtEnd = true; // whether follow may match at the end
    const uint64_t* takes = nullptr;
    if (const uint32_t table = n->m_flags >> kAheadShift; table != 0 && m_aheadBits != nullptr) {
        const uint64_t* t = m_aheadBits + 6 * (table - 1);
        if ((n->m_flags & kHasAhead) && follow == n->m_next) {
            ahead = t;
            aheadAtEnd = !(n->m_flags & kAheadFailsAtEnd);
        }
        if (n->m_flags & kHasChildBits) takes = t + 4;
    }
    const KyrVltRegexNode* child = n->m_child;
    const bool single = takes != nullptr || child->m_kind < vlt_regex_group ||
                        (child->m_kind >= vlt_regex_any && child->m_kind <= vlt_regex_negated_set);
    // ASCII bytes that the child takes and where follow cannot start: over
    // them the loop only counts.
    uint64_t run[4] = {0, 0, 0, 0}; // nothing from 0x80 on
    if (single && takes != nullptr && (!lookAhead || ahead != nullptr)) {
        run[0] = takes[0] & (ahead != nullptr ? ~ahead[0] : ~uint64_t(0));
        run[1] = takes[1] & (ahead != nullptr ? ~ahead[1] : ~uint64_t(0));
    }
    const bool runs = (run[0] | run[1]) != 0;
    uint32_t count = 0;
    const char* cur = p;
    for (;;) {
        if (runs) {
            const size_t room = static_cast<size_t>(m_end - cur);
            const char* limit = max - count < room ? cur + (max - count) : m_end;
            const char* s = cur;
            while (s < limit && HasBit(run, static_cast<unsigned char>(*s)))
                ++s;
            if (s != cur) {
                const uint32_t n = static_cast<uint32_t>(s - cur);
                count += n;
                cur = s;
                if ((m_budget -= n) < 0) {
                    Abort();
                    break;
                }
                if (cur == m_end || count == max) break;
            }
        }
        if (lookAhead && (!followIsPure || (min <= count && count <= max)) &&
            (ahead == nullptr ||
             (cur == m_end ? aheadAtEnd : HasBit(ahead, static_cast<unsigned char>(*cur))))) {
            const char* q = Match(follow, cur, aheadCont);
            // Matched where it cannot start again: no second call.
            const bool again = q != nullptr &&
                               (ahead == nullptr ||
                                (q == m_end ? aheadAtEnd : HasBit(ahead, static_cast<unsigned char>(*q)))) &&
                               Match(follow, q, aheadCont) != nullptr;
            if (followIsPure && m_shortcuts) {
                // Matching follow leaves no trace and gives the same end each
                // time: the caller that matches it here next, with the same
                // continuation, takes this end.
                m_memoNode = follow;
                m_memoAt = cur;
                m_memoCont = aheadCont;
                m_memoEnd = q;
            }
            if (q != nullptr && !again && min <= count && count <= max) break;
        }
        const char* r;
        if (single) {
            if (--m_budget < 0 || cur == m_end) {
                if (m_budget < 0) Abort();
                break;
            }
            const unsigned char b = static_cast<unsigned char>(*cur);
            if (takes != nullptr && b < 0x80) {
                if (!HasBit(takes, b)) break;
                r = cur + 1;
            } else {
                r = One(child, cur);
            }
        } else {
            r = Match(child, cur, follow);
        }
        if (r == nullptr) break;
        ++count;
        const bool empty = r == cur;
        cur = r;
        if (cur == m_end || count == max) break;
        if (empty) {
            // Every further iteration would match the same empty text at the
            // same place until a bound stops it: the repetition ends as if
            // they had all been made.
            --m_depth;
            return min <= max ? cur : nullptr;
        }
    }
    --m_depth;
    const bool ok = min <= count && count <= max;
    if (n == m_leadRun) m_leadStop = ok ? cur : nullptr;
    return ok ? cur : nullptr;
}

// Finds the positions where an attempt can succeed, from what the compiler
// learned about the pattern's first byte. Every other attempt would fail
// before reaching a consuming node inside a group other than the ones
// EmptyFiltered empties, so skipping them changes nothing else.
class Scanner
{
public:
    Scanner(const KyrVltRegexProgram& p, const KyrVltUTF8String& subject) noexcept
        : m_p(p), m_on(p.m_filtered && !g_scanDisabled.load(std::memory_order_relaxed))
    {
        // The byte forms of the literals are the only ones in ASCII text,
        // where every byte is a character.
        if (m_on && subject.length() >= 16 && subject.IsAscii()) {
            m_ascii = true;
            m_single = p.m_firstAscii;
        } else {
            m_single = p.m_firstSingle;
        }
    }

    // The first position from p on (p < end) where an attempt may succeed,
    // or the end.
    const char* Next(const char* p) const noexcept
    {
        const KyrVltRegexProgram& P = m_p;
        if (!m_on || (P.m_tryStart && p == P.m_begin)) return p;
        const size_t n = static_cast<size_t>(P.m_end - p);
        if (m_ascii) {
            if (P.m_prefixLength > 1) {
                const void* hit = memmem(p, n, P.m_prefix, P.m_prefixLength);
                return hit != nullptr ? static_cast<const char*>(hit) : P.m_end;
            }
            if (m_single == -2) return P.m_end;
        }
        if (m_single >= 0) {
            const void* hit = std::memchr(p, m_single, n);
            return hit != nullptr ? static_cast<const char*>(hit) : P.m_end;
        }
        const uint8_t* table = P.m_firstBytes;
        const char* end = P.m_end;
        while (p + 4 <= end) {
            if (table[static_cast<unsigned char>(p[0])]) return p;
            if (table[static_cast<unsigned char>(p[1])]) return p + 1;
            if (table[static_cast<unsigned char>(p[2])]) return p + 2;
            if (table[static_cast<unsigned char>(p[3])]) return p + 3;
            p += 4;
        }
        while (p < end && !table[static_cast<unsigned char>(*p)])
            ++p;
        return p;
    }

    // What the skipped attempts would have left: their groups empty.
    void EmptyFiltered(KyrVltRegexProgram& p) const noexcept
    {
        for (int i = 0; i < p.m_emptiedCount; ++i)
            p.m_group[p.m_emptied[i]] = KyrVltRegexProgram::Span{0, 0};
    }

private:
    const KyrVltRegexProgram& m_p;
    const bool m_on;
    bool m_ascii = false;
    int m_single = -1;
};

// The first attempt from at on (before the end) that succeeds: its start,
// with its end in matchEnd; the end of the text when none does or the
// matcher gave up. Failed attempts move on by one character (Search) or by
// one byte (substitution and iterator).
const char* FindMatch(KyrVltRegexProgram& p, Matcher& m, const Scanner& scan, const char* at,
                      bool byCharacter, const char*& matchEnd) noexcept
{
    const char* const end = p.m_end;
    bool skipped = false;
    while (at < end) {
        const char* c = scan.Next(at);
        if (c != at) {
            skipped = true;
            at = c;
            if (at >= end) break;
        }
        if (skipped) {
            scan.EmptyFiltered(p);
            skipped = false;
        }
        if (const char* r = m.Attempt(p.m_root, at); r != nullptr) {
            matchEnd = r;
            return at;
        }
        if (m.Aborted()) return end;
        at = m.Resume(byCharacter ? NextCharacter(at, end) : at + 1);
    }
    if (skipped) scan.EmptyFiltered(p);
    return end;
}

void WarnAbandoned(const KyrVltRegexProgram& p)
{
    std::string text = "match abandoned after its step budget, taken as no match: ";
    const int n = p.m_pattern.length();
    text.append(p.m_pattern.rawMeat() != nullptr ? p.m_pattern.rawMeat() : "",
                static_cast<size_t>(n > 200 ? 200 : n));
    if (n > 200) text += "...";
    KyrVltLog('W', "VLT-REGEX", text.c_str());
}

inline const char* BytesOf(const KyrVltUTF8String& s) noexcept
{
    return s.rawMeat() != nullptr ? s.rawMeat() : "";
}

void DestroyProgram(KyrVltRegexProgram* p) noexcept
{
    if (p == nullptr) return;
    p->~KyrVltRegexProgram();
    std::free(p);
}

} // namespace

// ---- program ------------------------------------------------------------------------------

void KyrVltRegexProgram::EmptyGroups() noexcept
{
    for (int i = 0; i < m_groupCount; ++i)
        m_group[i] = Span{0, 0};
}

void KyrVltRegexProgram::Bind(const KyrVltUTF8String& text, bool emptyGroups) noexcept
{
    m_subject = text;
    m_begin = BytesOf(m_subject);
    m_end = m_begin + m_subject.length();
    if (emptyGroups) EmptyGroups();
}

KyrVltUTF8String KyrVltRegexProgram::Group(int i) const
{
    if (i < 0 || i >= m_groupCount) return KyrVltUTF8String();
    const Span s = m_group[i];
    if (s.m_end <= s.m_begin) return KyrVltUTF8String();
    if (s.m_begin == 0 && s.m_end == m_subject.length()) return m_subject;
    return KyrVltUTF8String(m_begin + s.m_begin, s.m_end - s.m_begin);
}

// ---- KyrVltRegex --------------------------------------------------------------------------

KyrVltRegex::~KyrVltRegex()
{
    DestroyProgram(m_program);
    m_program = nullptr;
}

KyrVltRegexError KyrVltRegex::Compile(const KyrVltUTF8String& source, unsigned int flags)
{
    // The pattern may be the old program's own.
    const KyrVltUTF8String pattern = source;
    DestroyProgram(m_program);
    m_program = nullptr;
    ++m_epoch;

    const char* text = BytesOf(pattern);
    const int length = pattern.length();
    // One block: the program, 2 * L + 1 nodes, a span for every "(" and the
    // whole match, the bits of every "[" and a table per quantifier.
    size_t groups = 1, sets = 0, quantifiers = 0;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        groups += c == '(';
        sets += c == '[';
        quantifiers += c == '*' || c == '+' || c == '?' || c == '{';
    }
    const size_t head = (sizeof(KyrVltRegexProgram) + 15) & ~size_t(15);
    const size_t nodeCount = 2 * static_cast<size_t>(length) + 1;
    const size_t spanBytes = (groups * sizeof(KyrVltRegexProgram::Span) + 7) & ~size_t(7);
    void* block =
        std::malloc(head + nodeCount * sizeof(KyrVltRegexNode) + spanBytes + sets * 16 + quantifiers * 48);
    if (!VLTASSERT_T(block != nullptr, "m_nodes")) {
        KyrVltRegexError error;
        error.m_pattern = text;
        error.m_position = text;
        error.m_message = kOutOfMemory;
        return error;
    }
    KyrVltRegexProgram* p = new (block) KyrVltRegexProgram;
    p->m_pattern = pattern;
    p->m_pattern_len = length;
    p->m_nodes = reinterpret_cast<KyrVltRegexNode*>(static_cast<char*>(block) + head);
    p->m_group = reinterpret_cast<KyrVltRegexProgram::Span*>(p->m_nodes + nodeCount);
    p->m_setBits = reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(p->m_group) + spanBytes);
    p->m_aheadBits = p->m_setBits + 2 * sets;
    p->m_escape = (flags & 0x1) ? '/' : '\\';
    p->m_root = &p->m_nodes[0];
    std::memset(static_cast<void*>(p->m_root), 0, sizeof(KyrVltRegexNode));
    p->m_root->m_kind = vlt_regex_group;
    p->m_root->m_group = 0;
    p->m_nsize = 1;
    p->m_groupCount = 1;
    const char* own = BytesOf(p->m_pattern);
    p->m_error.m_pattern = own;
    p->m_begin = p->m_end = "";
    CompileInto(*p, own, length);
    p->EmptyGroups();
    m_program = p;
    return p->m_error;
}

bool KyrVltRegex::Match(const KyrVltUTF8String& text)
{
    KyrVltRegexProgram* p = m_program;
    if (p == nullptr) return text.length() == 0;
    p->Bind(text, true);
    ++m_epoch;
    if (p->CompiledWithError()) return false;
    Matcher m(*p);
    const char* r = m.Attempt(p->m_root, p->m_begin);
    if (m.Aborted()) WarnAbandoned(*p);
    return r != nullptr && r == p->m_end;
}

bool KyrVltRegex::Search(const KyrVltUTF8String& text)
{
    KyrVltRegexProgram* p = m_program;
    if (p == nullptr) return true;
    p->Bind(text, true);
    ++m_epoch;
    if (p->CompiledWithError()) return false;
    Matcher m(*p);
    const char* at = p->m_begin;
    const char* const end = p->m_end;
    if (at == end) return m.Attempt(p->m_root, at) != nullptr;
    const Scanner scan(*p, p->m_subject);
    const char* matchEnd = nullptr;
    if (FindMatch(*p, m, scan, at, true, matchEnd) != end) return true;
    if (m.Aborted()) WarnAbandoned(*p);
    return false;
}

KyrVltUTF8String KyrVltRegex::Group(int i) const
{
    return m_program != nullptr ? m_program->Group(i) : KyrVltUTF8String();
}

int KyrVltRegex::GroupCount() const noexcept
{
    return m_program != nullptr ? m_program->m_groupCount : 0;
}

bool KyrVltRegex::_GroupBytes(int i, const char*& bytes, int& length) const noexcept
{
    bytes = "";
    length = 0;
    const KyrVltRegexProgram* p = m_program;
    if (p == nullptr || i < 0 || i >= p->m_groupCount) return false;
    const KyrVltRegexProgram::Span s = p->m_group[i];
    if (s.m_end <= s.m_begin) return false;
    bytes = p->m_begin + s.m_begin;
    length = s.m_end - s.m_begin;
    return true;
}

HRESULT KyrVltRegex::Split(const KyrVltUTF8String& text, const KyrVltUTF8String& separators,
                           KyrVltArray<KyrVltUTF8String>& out)
{
    KyrVltRegexIter iter;
    if (FAILED(iter.Compile(text, separators, true))) return E_FAIL;
    out.RemoveAll();
    while (iter.Next())
        out.Append(iter.Group(0));
    return out.Size() > 0 ? S_OK : S_FALSE;
}

int KyrVltRegex::Sub(const KyrVltUTF8String& replacement, const KyrVltUTF8String& text, KyrVltUTF8String& out,
                     int count)
{
    KyrVltMatchReplacementFunctor functor(replacement, count);
    Substitute(functor, text, out);
    return functor.GetNbSubstitutions();
}

void KyrVltRegex::Substitute(KyrVltRegexFunctor& functor, const KyrVltUTF8String& text, KyrVltUTF8String& out)
{
    KyrVltRegexProgram* p = m_program;
    if (!VLTASSERT_T(p != nullptr, "re")) return;
    // Keeps the bytes alive whatever the functor does with the regex.
    const KyrVltUTF8String subject = text;
    p->Bind(subject, true);
    const uint32_t epoch = ++m_epoch;
    if (p->CompiledWithError()) {
        out = subject;
        return;
    }
    KyrVltTextStream stream;
    stream.StartMemory();
    Matcher m(*p);
    const Scanner scan(*p, subject);
    const char* at = p->m_begin;
    const char* const end = p->m_end;
    const char* copied = at; // bytes before at not yet written
    while (at < end) {
        const char* r = nullptr;
        at = FindMatch(*p, m, scan, at, false, r);
        if (at == end) {
            if (m.Aborted()) WarnAbandoned(*p);
            break;
        }
        stream.write(copied, static_cast<int>(at - copied));
        functor.Substitute(stream, *this);
        if (r == at) {
            // An empty match: the next character goes out as it is.
            const char* next = NextCharacter(at, end);
            stream.write(at, static_cast<int>(next - at));
            at = next;
        } else {
            at = r;
        }
        copied = at;
        if (m_epoch != epoch || m_program != p) break; // the functor reused the regex
    }
    stream.write(copied, static_cast<int>(end - copied));
    stream.GetOutputUTF8(out);
}

// ---- replacement functor ------------------------------------------------------------------

KyrVltUTF8String KyrVltMatchReplacementFunctor::GetMatch(KyrVltRegex& regex, int group)
{
    return regex.Group(group);
}

void KyrVltMatchReplacementFunctor::Substitute(KyrVltTextStream& out, KyrVltRegex& regex)
{
    if (m_limit != -1 && m_substitutions >= m_limit) {
        const char* bytes;
        int length;
        if (regex._GroupBytes(0, bytes, length)) out.write(bytes, length);
        return;
    }
    const char* r = BytesOf(m_replacement);
    const int n = m_replacement.length();
    const int groups = regex.GroupCount();
    int copied = 0;
    for (int i = 0; i + 1 < n; ++i) {
        if (r[i] != '\\') continue;
        const int g = r[i + 1] - '0';
        if (g < 0 || g >= groups) {
            ++i; // the backslash goes out with the character after it
            continue;
        }
        out.write(r + copied, i - copied);
        const KyrVltUTF8String text = GetMatch(regex, g);
        out.write(text);
        ++i;
        copied = i + 1;
    }
    out.write(r + copied, n - copied);
    ++m_substitutions;
}

// ---- iterator -----------------------------------------------------------------------------

KyrVltRegexIter::~KyrVltRegexIter() = default;

HRESULT KyrVltRegexIter::Compile(const KyrVltUTF8String& text, const KyrVltUTF8String& pattern, bool negate)
{
    const KyrVltRegexError error =
        m_regex.Compile(negate ? KyrVltUTF8String("[^") + pattern + "]+" : pattern, 0x1);
    if (error.m_message != nullptr || m_regex.m_program == nullptr) {
        m_compiled = false;
        return E_FAIL;
    }
    m_text = text;
    m_regex.m_program->Bind(m_text, false);
    m_cursor = m_regex.m_program->m_begin;
    m_count = 0;
    m_compiled = true;
    return S_OK;
}

bool KyrVltRegexIter::Next()
{
    if (!m_compiled) return false;
    KyrVltRegexProgram* p = m_regex.m_program;
    if (!VLTASSERT_T(p != nullptr, "m_vltRegex.re")) return false;
    if (p->m_begin != BytesOf(m_text)) {
        // The regex was used on another text meanwhile.
        const ptrdiff_t offset = m_cursor - BytesOf(m_text);
        p->Bind(m_text, false);
        m_cursor = p->m_begin + offset;
    }
    p->EmptyGroups();
    ++m_regex.m_epoch;
    Matcher m(*p);
    const Scanner scan(*p, m_text);
    const char* const end = p->m_end;
    const char* r = nullptr;
    const char* start = FindMatch(*p, m, scan, m_cursor, false, r);
    if (start == end) {
        if (m.Aborted()) WarnAbandoned(*p);
        m_cursor = end;
        return false;
    }
    ++m_count;
    // After an empty match the cursor moves one character on.
    m_cursor = r != start ? r : NextCharacter(start, end);
    return true;
}

void KyrVltRegexIter::Reset()
{
    if (!m_compiled || m_regex.m_program == nullptr) return;
    m_regex.m_program->Bind(m_text, false);
    m_cursor = m_regex.m_program->m_begin;
    m_count = 0;
}

bool KyrVltRegexIter::IsEmpty()
{
    if (!m_compiled) return true;
    if (m_count > 0) return false;
    const bool found = Next();
    Reset();
    return !found;
}

unsigned int KyrVltRegexIter::Size()
{
    if (!m_compiled) return 0xFFFFFFFFu;
    const int k = m_count;
    while (Next()) {
    }
    const unsigned int size = static_cast<unsigned int>(m_count);
    Reset();
    for (int i = 0; i < k; ++i)
        Next();
    return size;
}
