// Fuzz target: regular expressions on arbitrary patterns and subjects.
//
// Input: one byte of flags (bit 0: "/" as escape character), one byte giving
// the pattern length (0 to 127), the pattern bytes, then the subject. The
// pattern is compiled, then every operation runs on the subject: Match,
// Search, Sub, the iterator (Size, IsEmpty, Next to the end) and Split with
// the pattern as separators. Checked: errors point into the pattern or at
// "<premature-end>"; nodes stay within their room; every group text lies
// inside the subject; the scans that skip hopeless attempts change no answer,
// no group and no output (unless a match was abandoned); the iterator's Size agrees with its steps. Any
// mismatch aborts.
#include "KyrVltLogHook.h"
#include "KyrVltRegex.h"
#include "KyrVltRegexInternal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "regex: %s\n", what);
        std::abort();
    }
}

// Counts the warnings of abandoned matches: a run that gave up somewhere
// may answer differently from one that did less work.
int g_abandoned = 0;
void Quiet(char, const char*, const char*)
{
    ++g_abandoned;
}

std::string Bytes(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}

struct Outcome
{
    bool match = false;
    std::vector<std::string> matchGroups;
    bool search = false;
    std::vector<std::string> searchGroups;
    std::string sub;
    int replaced = 0;
    std::vector<std::string> steps;
    unsigned int size = 0;
    bool empty = false;
    HRESULT split = S_OK;
    std::vector<std::string> pieces;

    bool operator==(const Outcome& o) const
    {
        return match == o.match && matchGroups == o.matchGroups && search == o.search &&
               searchGroups == o.searchGroups && sub == o.sub && replaced == o.replaced && steps == o.steps &&
               size == o.size && empty == o.empty && split == o.split && pieces == o.pieces;
    }
};

std::vector<std::string> GroupsOf(const KyrVltRegex& re, const std::string& subject)
{
    std::vector<std::string> out;
    for (int i = 0; i < re.GroupCount(); ++i) {
        const std::string g = Bytes(re.Group(i));
        Check(g.empty() || subject.find(g) != std::string::npos, "a group text is not in the subject");
        out.push_back(g);
    }
    return out;
}

Outcome Run(const KyrVltUTF8String& pattern, unsigned int flags, const KyrVltUTF8String& subject)
{
    const std::string text = Bytes(subject);
    Outcome o;
    KyrVltRegex re;
    const KyrVltRegexError e = re.Compile(pattern, flags);
    const KyrVltRegexProgram* p = re.GetProgram();
    Check(p != nullptr, "no program after compile");
    Check(p->m_nsize <= 2 * p->m_pattern_len + 1, "nodes beyond their room");
    Check(re.GroupCount() >= 1, "no group 0");
    if (e.m_message != nullptr) {
        const bool premature = std::strcmp(e.m_position, "<premature-end>") == 0;
        Check(premature || (e.m_position >= e.m_pattern && e.m_position < e.m_pattern + pattern.length()),
              "error position outside the pattern");
    }

    o.match = re.Match(subject);
    o.matchGroups = GroupsOf(re, text);
    if (o.match) Check(Bytes(re.Group(0)) == text, "a match is not the whole text");
    o.search = re.Search(subject);
    o.searchGroups = GroupsOf(re, text);
    if (o.match) Check(o.search, "matched but not found");

    KyrVltUTF8String out;
    o.replaced = re.Sub(KyrVltUTF8String("<\\0\\1>"), subject, out, -1);
    o.sub = Bytes(out);
    if (o.replaced == 0) Check(o.sub == text, "nothing replaced but the text changed");

    KyrVltRegexIter it;
    if (SUCCEEDED(it.Compile(subject, pattern, false))) {
        o.size = it.Size();
        o.empty = it.IsEmpty();
        while (it.Next()) {
            o.steps.push_back(Bytes(it.Group(0)));
            Check(o.steps.size() <= text.size() + 1, "more matches than characters");
        }
        Check(o.size == o.steps.size(), "Size disagrees with the steps");
        Check(o.empty == o.steps.empty(), "IsEmpty disagrees with the steps");
    }
    KyrVltArray<KyrVltUTF8String> pieces;
    o.split = KyrVltRegex::Split(subject, pattern, pieces);
    // Separators without "]" or "/" keep the set whole: its runs are never empty.
    const std::string separators = Bytes(pattern);
    const bool plainSet = separators.find_first_of("]/") == std::string::npos;
    for (const KyrVltUTF8String& s : pieces) {
        Check(!plainSet || s.length() > 0, "an empty piece");
        o.pieces.push_back(Bytes(s));
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet =
        (KyrVltSetLogFunction(&Quiet), KyrVltRegexDetail::g_budgetBase.store(100000), true);
    (void)quiet;
    if (size < 2 || size > 2048) return 0;
    const unsigned int flags = data[0] & 0x1;
    const size_t patternLength = data[1] & 0x7F;
    if (size < 2 + patternLength) return 0;
    const KyrVltUTF8String pattern(reinterpret_cast<const char*>(data + 2), static_cast<int>(patternLength));
    const KyrVltUTF8String subject(reinterpret_cast<const char*>(data + 2 + patternLength),
                                   static_cast<int>(size - 2 - patternLength));

    g_abandoned = 0;
    KyrVltRegexDetail::g_scanDisabled.store(false);
    const Outcome scanned = Run(pattern, flags, subject);
    KyrVltRegexDetail::g_scanDisabled.store(true);
    const Outcome plain = Run(pattern, flags, subject);
    KyrVltRegexDetail::g_scanDisabled.store(false);
    Check(g_abandoned > 0 || scanned == plain, "the scans change an answer");
    return 0;
}
