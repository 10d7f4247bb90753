// Pieces shared by the regular-expression compiler and matcher.
#pragma once

#include "KyrVltNumberText.h"
#include "KyrVltRegex.h"

#include <atomic>
#include <cstdint>

namespace KyrVltRegexDetail {

// Turns off the shortcuts (the scans that skip hopeless attempts, the skip
// past a leading run, the look-ahead tables), so that tests can compare their
// answers with those of plain matching.
extern std::atomic<bool> g_scanDisabled;
// The fixed part of each call's step budget (4,000,000), lowered by the fuzz
// target so that costly inputs do not eat its time.
extern std::atomic<int64_t> g_budgetBase;

// Node analysis bits (KyrVltRegexNode::m_flags).
enum : uint32_t {
    kHasGroup = 0x1,         // a capturing group lies inside the node (or is the node)
    kVisited = 0x2,          // scratch bit of the compiler's walk
    kHasAhead = 0x4,         // a repeat's table holds where its next node can start
    kHasChildBits = 0x8,     // ... and which code points below 0x80 its one-character child takes
    kAheadFailsAtEnd = 0x10, // ... and its next node fails at the end of the text
    // A repeat's table (six words): its index + 1 in the bits from here on.
    kAheadShift = 8,
};

inline bool HasBit(const uint64_t* bits, unsigned char b) noexcept
{
    return (bits[b >> 6] >> (b & 63)) & 1;
}

// Decodes one code point at p, never reading at or past end. A byte below
// 0x80 is its own code point; a lead byte takes its continuation bytes; a
// missing continuation or a byte that cannot lead gives 0, and the bytes
// looked at are consumed. Returns the position after the code point, or null
// at end.
const char* DecodeSlow(const char* p, const char* end, uint32_t& cp) noexcept;
inline const char* Decode(const char* p, const char* end, uint32_t& cp) noexcept
{
    if (p >= end) return nullptr;
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
        cp = b;
        return p + 1;
    }
    return DecodeSlow(p, end, cp);
}

// The start of the next character after p (p < end): the length its lead
// byte announces, stopping early at a byte that is not a continuation.
inline const char* NextCharacter(const char* p, const char* end) noexcept
{
    const unsigned char b = static_cast<unsigned char>(*p);
    int n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    ++p;
    while (--n > 0 && p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80)
        ++p;
    return p;
}

// A class mask against a code point that is not 0.
inline bool ClassMatches(uint32_t mask, uint32_t cp) noexcept
{
    const bool negated = (mask & vlt_regex_negated) != 0;
    if (cp > 255) return negated;
    return ((KyrVlt::match_table[cp] & mask & 0xFFFF) != 0) != negated;
}

// Whether cp (not 0) is a member of the set's member list.
inline bool IsMember(const KyrVltRegexNode* member, uint32_t cp) noexcept
{
    for (; member != nullptr; member = member->m_next) {
        const uint32_t kind = member->m_kind;
        if (kind < vlt_regex_group) {
            if (kind == cp) return true;
        } else if (kind == vlt_regex_range) {
            if (member->m_low <= cp && cp <= member->m_high) return true;
        } else if (kind == vlt_regex_class) {
            if (ClassMatches(member->m_mask, cp)) return true;
        }
    }
    return false;
}

// Compiles pattern into program, which the caller allocated with room for
// the nodes and the spans (ProgramSize); fills the program's error.
void CompileInto(KyrVltRegexProgram& program, const char* pattern, int length);

} // namespace KyrVltRegexDetail
