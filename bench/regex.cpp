// Regular expressions beside RE2, PCRE2 (interpreted and with its JIT) and
// std::regex (ECMAScript), on the workload the engine serves: patterns of
// about 20 bytes (event-name and file-name filters, dates, addresses) on
// texts of about 40 bytes, and a 1 MB text of words searched for a literal
// and for a class run that both lie at its very end.
//   compile  each short pattern compiled (and freed)
//   match    each short pattern against its text as a whole
//   search   each short pattern anywhere in its text
//   sub      three patterns, every match replaced (one with group references)
//   search_1mb_literal, search_1mb_class   one search of the 1 MB text
// The patterns mean the same in every engine on these texts (no "$" in \w
// words, no text for a first alternative to cut short); the set-up checks
// that every engine gives the same answers before anything is timed.
// Implementations: ours, re2, pcre2 (no JIT), pcre2_jit, std_regex.
#include "KyrVltRegex.h"
#include "KyrVltUTF8String.h"

#include <benchmark/benchmark.h>
#include <re2/re2.h>

// PCRE2 wants this width set before its header is read. With 8, the plain names such as
// pcre2_compile stand for the 8-bit library, so lengths and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

struct ShortCase
{
    const char* pattern;
    const char* text;
};

// All eight patterns are found somewhere in their texts, but just three match the whole text: the
// first, ".*\\.osm" and the last. The semicolon pattern fails as a whole because it allows two
// semicolons and its text has three. So match times failures as well as successes.
const ShortCase kShort[] = {
    {"[a-z]+_[0-9]+\\.osm", "featurecatalogmodule_20251226.osm"},
    {"vm(start|step|stop)", "event omp:vmstop raised by session 42"},
    {"\\d+-\\d+-\\d+", "report generated on 2025-12-26 at noon"},
    {"\\w+@\\w+\\.com", "mail from someone@example.com is waiting"},
    {".*\\.osm", "features/catalog/modules/kernel/core.osm"},
    {"(error|warning): (\\w+)", "line 12: warning: unused_variable here"},
    {"[^;]+;[^;]+;[^;]+", "alpha12;beta345;gamma6789;delta"},
    {"[A-Z][a-z]+ [A-Z][a-z]+", "Regular Expression"},
};
// Counted from the table, so a new row reaches every loop by itself. The same index picks the row,
// its compiled pattern and its text.
constexpr int kShortCount = sizeof kShort / sizeof kShort[0];

struct SubCase
{
    const char* pattern;
    const char* text;
    const char* ours;   // replacement with "\n" references (ours, RE2)
    const char* dollar; // the same with "$n" references (PCRE2, std::regex)
};

// The second row swaps its groups: "write to someone@example or admin@host now" becomes "write to
// example at someone or host at admin now". The two replacement spellings of a row must mean the
// same, or the set-up check stops the program.
const SubCase kSub[] = {
    {"\\d+", "order 12 of 345 items at 6789 each day", "#", "#"},
    {"(\\w+)@(\\w+)", "write to someone@example or admin@host now", "\\2 at \\1", "$2 at $1"},
    {"\\s+", "too   many    spaces   in  this   line", " ", " "},
};
constexpr int kSubCount = sizeof kSub / sizeof kSub[0];

// Words of 2 to 10 lower-case letters with single spaces, about 1 MB, ending
// in the two things searched for.
const std::string& BigText()
{
    // Built once, on the first call, and kept until the program ends, so the reference handed out
    // stays valid. The fixed seed gives the same text on every run with the same standard library.
    static const std::string text = [] {
        std::mt19937 rng(4517);
        std::uniform_int_distribution<int> letter('a', 'z'), length(2, 10);
        std::string t;
        t.reserve(1 << 20);
        // The loop stops 32 bytes short of 1 MB to leave room for the ending. The last pass starts
        // at 1048543 bytes at most and adds up to 11, and the ending adds 15, which makes 1048569
        // and stays within the 1048576 reserved.
        while (t.size() < (1u << 20) - 32) {
            for (int n = length(rng); n > 0; --n)
                t += static_cast<char>(letter(rng));
            t += ' ';
        }
        // No word of the filler is "needle"; it appears only here.
        for (size_t at = t.find("needle"); at != std::string::npos; at = t.find("needle"))
            t[at] = 'm';
        // The filler holds only lower-case letters and spaces, so these eight digits are the first
        // thing the class run can match. The filler already ends in a space, which keeps "needle"
        // a word of its own.
        t += "needle 20251226";
        return t;
    }();
    return text;
}

const char kBigLiteral[] = "needle";
const char kBigClass[] = "[0-9]+";

// Leaves the process at once with status 1, so callers need no path for going on after a failure.
// When the set-up check calls it, main has not started and no benchmark has run.
void Fail(const char* what, const char* pattern)
{
    std::fprintf(stderr, "bench_regex: %s differs for \"%s\"\n", what, pattern);
    std::exit(1);
}

// ---- PCRE2 ----------------------------------------------------------------------------------

struct Pcre
{
    pcre2_code* code = nullptr;
    // Working storage that each match writes its offsets into. Find and Replace are const yet
    // change it through this pointer, so one object must not serve two threads at the same time.
    pcre2_match_data* data = nullptr;

    // The options come on top of PCRE2_UTF, which is set for every pattern. Whole-text matching is
    // asked for here, at compile time, and not in Find.
    Pcre(const char* pattern, uint32_t options, bool jit)
    {
        int error;
        PCRE2_SIZE offset;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                             options | PCRE2_UTF, &error, &offset, nullptr);
        if (code == nullptr) Fail("pcre2 compile", pattern);
        // Once this succeeds, pcre2_match runs the machine code by itself, so Find is the same for
        // both variants. A refused JIT ends the program, since the interpreter would otherwise be
        // timed under the JIT's name.
        if (jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) Fail("pcre2 jit", pattern);
        // Sized from the pattern, so there is room for the whole match and every group in it.
        data = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    // The destructor frees both pointers, so a copy would free them twice. This is why the vectors
    // below hold these objects through unique_ptr.
    Pcre(const Pcre&) = delete;
    Pcre& operator=(const Pcre&) = delete;
    ~Pcre()
    {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    bool Find(const std::string& text) const
    {
        // Zero or more means a match; every negative code, be it no match or an error, reads as
        // false. PCRE2_NO_UTF_CHECK skips the validation of the subject, which would otherwise add
        // a pass over the text to each call, so the caller must pass valid UTF-8. The texts here
        // are plain ASCII.
        return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                           PCRE2_NO_UTF_CHECK, data, nullptr) >= 0;
    }
    std::string Replace(const std::string& text, const char* replacement) const
    {
        // The result and its terminating zero must fit in 256 bytes. The substitution texts are
        // about 40 bytes; a longer result would make the call fail.
        char out[256];
        // Goes in as the room in the buffer and comes back as the length written, without the
        // terminating zero.
        PCRE2_SIZE size = sizeof out;
        const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_NO_UTF_CHECK, data, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                                        reinterpret_cast<PCRE2_UCHAR*>(out), &size);
        // The code is the number of replacements, so 0 is a success that returns the text
        // unchanged. The error marker equals no expected result, so the set-up check reports a
        // failed substitution as a difference.
        return rc >= 0 ? std::string(out, size) : std::string("<error>");
    }
};

// ---- the engines, ready to run ---------------------------------------------------------------

struct Ours
{
    // Runs parallel to texts: entry i of one belongs to entry i of the other. The constructor
    // therefore needs at least as many subjects as patterns.
    std::vector<KyrVltRegex> regexes;
    std::vector<KyrVltUTF8String> texts;
    Ours(const std::vector<std::string>& patterns, const std::vector<std::string>& subjects)
        : regexes(patterns.size())
    {
        for (size_t i = 0; i < patterns.size(); ++i) {
            // A null message means that the pattern compiled. The regexes are created first and
            // compiled in place, so none has to be moved afterwards.
            if (regexes[i].Compile(KyrVltUTF8String(patterns[i].c_str())).m_message != nullptr)
                Fail("our compile", patterns[i].c_str());
            // The texts are converted here once, which keeps the conversion out of the timed
            // loops.
            texts.emplace_back(subjects[i].data(), static_cast<int>(subjects[i].size()));
        }
    }
};

struct Peers
{
    // An RE2 object can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<RE2>> re2;
    std::vector<std::unique_ptr<RE2>> re2Anchored;
    // Four variants of each pattern: interpreted or JIT, searching anywhere or tied to both ends.
    // PCRE2 has no separate call for a whole match, so the tied ones are compiled apart.
    std::vector<std::unique_ptr<Pcre>> pcre, pcreJit, pcreAnchored, pcreJitAnchored;
    std::vector<std::regex> ecma;
    explicit Peers(const std::vector<std::string>& patterns)
    {
        for (const std::string& p : patterns) {
            re2.push_back(std::make_unique<RE2>(p));
            re2Anchored.push_back(std::make_unique<RE2>("^(?:" + p + ")$"));
            pcre.push_back(std::make_unique<Pcre>(p.c_str(), 0, false));
            pcreJit.push_back(std::make_unique<Pcre>(p.c_str(), 0, true));
            // Both options are needed: the first ties the match to the start of the text, the
            // second to its end. The matcher backtracks until both hold, so "vm(start|step|stop)"
            // fails on the text that merely contains "vmstop".
            pcreAnchored.push_back(
                std::make_unique<Pcre>(p.c_str(), PCRE2_ANCHORED | PCRE2_ENDANCHORED, false));
            pcreJitAnchored.push_back(
                std::make_unique<Pcre>(p.c_str(), PCRE2_ANCHORED | PCRE2_ENDANCHORED, true));
            // Compiled with the default ECMAScript grammar. A pattern it rejects throws
            // std::regex_error instead of reaching Fail.
            ecma.emplace_back(p);
        }
    }
};

std::vector<std::string> ShortPatterns()
{
    std::vector<std::string> v;
    for (const ShortCase& c : kShort)
        v.push_back(c.pattern);
    return v;
}
std::vector<std::string> ShortTexts()
{
    std::vector<std::string> v;
    for (const ShortCase& c : kShort)
        v.push_back(c.text);
    return v;
}

// A static inside a function is built on its first call, so it is ready whenever the set-up check
// asks for it, whatever the order of the file's globals. The benchmarks then reuse the same
// compiled patterns.
Ours& OursShort()
{
    static Ours o(ShortPatterns(), ShortTexts());
    return o;
}
// Built on first use like OursShort. The set-up check makes that first call, so no benchmark pays
// for compiling.
Peers& PeersShort()
{
    static Peers p(ShortPatterns());
    return p;
}

// Every engine answers the same, or nothing is timed.
const bool s_checked = [] {
    // This lambda initialises a global, so it runs before main and thus before the first
    // benchmark.
    Ours& o = OursShort();
    Peers& p = PeersShort();
    for (int i = 0; i < kShortCount; ++i) {
        const std::string text = kShort[i].text;
        const bool match = o.regexes[i].Match(o.texts[i]);
        const bool search = o.regexes[i].Search(o.texts[i]);
        // RE2 and std::regex have a call of their own for a whole match and use the plain pattern;
        // PCRE2 takes its tied variants.
        if (match != RE2::FullMatch(text, *p.re2[i]) || match != p.pcreAnchored[i]->Find(text) ||
            match != p.pcreJitAnchored[i]->Find(text) || match != std::regex_match(text, p.ecma[i]))
            Fail("match", kShort[i].pattern);
        if (search != RE2::PartialMatch(text, *p.re2[i]) || search != p.pcre[i]->Find(text) ||
            search != p.pcreJit[i]->Find(text) || search != std::regex_search(text, p.ecma[i]))
            Fail("search", kShort[i].pattern);
    }
    for (const SubCase& c : kSub) {
        KyrVltRegex re;
        re.Compile(KyrVltUTF8String(c.pattern));
        KyrVltUTF8String out;
        // The replacement comes first, then the text, and the result lands in out.
        re.Sub(KyrVltUTF8String(c.ours), KyrVltUTF8String(c.text), out);
        const std::string ours(out.rawMeat(), static_cast<size_t>(out.length()));
        std::string viaRe2 = c.text;
        // GlobalReplace edits its string in place, which is why it gets a copy of the text. Its
        // replacement uses the same backslash references as ours.
        RE2::GlobalReplace(&viaRe2, c.pattern, c.ours);
        Pcre pcre(c.pattern, 0, false);
        if (ours != viaRe2 || ours != pcre.Replace(c.text, c.dollar) ||
            ours != std::regex_replace(std::string(c.text), std::regex(c.pattern), c.dollar))
            Fail("sub", c.pattern);
    }
    const std::string& big = BigText();
    // The expected answer is simply true for both patterns, as the text ends in "needle 20251226".
    for (const char* pattern : {kBigLiteral, kBigClass}) {
        KyrVltRegex re;
        re.Compile(KyrVltUTF8String(pattern));
        if (!re.Search(KyrVltUTF8String(big.data(), static_cast<int>(big.size()))) ||
            !RE2::PartialMatch(big, RE2(pattern)) || !Pcre(pattern, 0, true).Find(big))
            Fail("1 MB search", pattern);
    }
    return true;
}();

// ---- compile ---------------------------------------------------------------------------------

void BM_CompileOurs(benchmark::State& state)
{
    // Converted before the loop, so that the timing covers Compile and not the making of strings.
    std::vector<KyrVltUTF8String> patterns;
    for (const ShortCase& c : kShort)
        patterns.emplace_back(c.pattern);
    KyrVltRegex re;
    // One iteration goes through all eight patterns, so the time reported is for eight compiles,
    // not one. The match and search cases count in the same way.
    for (auto _ : state)
        for (const KyrVltUTF8String& p : patterns)
            benchmark::DoNotOptimize(re.Compile(p).m_message);
}
BENCHMARK(BM_CompileOurs)->Name("compile/ours");

void BM_CompileRe2(benchmark::State& state)
{
    for (auto _ : state)
        for (const ShortCase& c : kShort) {
            // Built and destroyed inside the loop, so freeing the pattern is part of the time.
            RE2 re(c.pattern);
            benchmark::DoNotOptimize(re.ok());
        }
}
BENCHMARK(BM_CompileRe2)->Name("compile/re2");

void CompilePcre(benchmark::State& state, bool jit)
{
    for (auto _ : state)
        for (const ShortCase& c : kShort) {
            int error;
            PCRE2_SIZE offset;
            // Calls the library directly instead of using Pcre, whose constructor would add the
            // creation of match data to the time.
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pattern), PCRE2_ZERO_TERMINATED,
                                             PCRE2_UTF, &error, &offset, nullptr);
            // The result can go unchecked, because the set-up has already put these same patterns
            // through the JIT and would have stopped on a refusal.
            if (jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            benchmark::DoNotOptimize(code);
            pcre2_code_free(code);
        }
}
// The second argument is only a label, which Name then replaces; the last one is passed on as jit.
BENCHMARK_CAPTURE(CompilePcre, plain, false)->Name("compile/pcre2");
BENCHMARK_CAPTURE(CompilePcre, jit, true)->Name("compile/pcre2_jit");

void BM_CompileStd(benchmark::State& state)
{
    for (auto _ : state)
        for (const ShortCase& c : kShort) {
            std::regex re(c.pattern);
            benchmark::DoNotOptimize(re.mark_count());
        }
}
BENCHMARK(BM_CompileStd)->Name("compile/std_regex");

// ---- match and search ------------------------------------------------------------------------

void BM_MatchOurs(benchmark::State& state)
{
    Ours& o = OursShort();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(o.regexes[i].Match(o.texts[i]));
}
void BM_SearchOurs(benchmark::State& state)
{
    Ours& o = OursShort();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(o.regexes[i].Search(o.texts[i]));
}
BENCHMARK(BM_MatchOurs)->Name("match/ours");
BENCHMARK(BM_SearchOurs)->Name("search/ours");

void BM_MatchRe2(benchmark::State& state)
{
    Peers& p = PeersShort();
    // The strings are made once here, so the loop times the matching and not the building of
    // std::string objects.
    const std::vector<std::string> texts = ShortTexts();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(RE2::FullMatch(texts[i], *p.re2[i]));
}
void BM_SearchRe2(benchmark::State& state)
{
    Peers& p = PeersShort();
    const std::vector<std::string> texts = ShortTexts();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(RE2::PartialMatch(texts[i], *p.re2[i]));
}
BENCHMARK(BM_MatchRe2)->Name("match/re2");
BENCHMARK(BM_SearchRe2)->Name("search/re2");

// anchored: the whole text (match), else anywhere (search).
void FindPcre(benchmark::State& state, bool anchored, bool jit)
{
    Peers& p = PeersShort();
    // The variant is picked before the timing starts. For example, anchored with no JIT gives
    // pcreAnchored, the one reported as match/pcre2.
    const std::vector<std::unique_ptr<Pcre>>& codes =
        anchored ? (jit ? p.pcreJitAnchored : p.pcreAnchored) : (jit ? p.pcreJit : p.pcre);
    const std::vector<std::string> texts = ShortTexts();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(codes[i]->Find(texts[i]));
}
BENCHMARK_CAPTURE(FindPcre, match, true, false)->Name("match/pcre2");
BENCHMARK_CAPTURE(FindPcre, match_jit, true, true)->Name("match/pcre2_jit");
BENCHMARK_CAPTURE(FindPcre, search, false, false)->Name("search/pcre2");
BENCHMARK_CAPTURE(FindPcre, search_jit, false, true)->Name("search/pcre2_jit");

void BM_MatchStd(benchmark::State& state)
{
    Peers& p = PeersShort();
    const std::vector<std::string> texts = ShortTexts();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(std::regex_match(texts[i], p.ecma[i]));
}
void BM_SearchStd(benchmark::State& state)
{
    Peers& p = PeersShort();
    const std::vector<std::string> texts = ShortTexts();
    for (auto _ : state)
        for (int i = 0; i < kShortCount; ++i)
            benchmark::DoNotOptimize(std::regex_search(texts[i], p.ecma[i]));
}
BENCHMARK(BM_MatchStd)->Name("match/std_regex");
BENCHMARK(BM_SearchStd)->Name("search/std_regex");

// ---- substitution ----------------------------------------------------------------------------

void BM_SubOurs(benchmark::State& state)
{
    std::vector<KyrVltRegex> regexes(kSubCount);
    std::vector<KyrVltUTF8String> texts, replacements;
    for (int i = 0; i < kSubCount; ++i) {
        regexes[i].Compile(KyrVltUTF8String(kSub[i].pattern));
        texts.emplace_back(kSub[i].text);
        replacements.emplace_back(kSub[i].ours);
    }
    // One output string serves all calls, so each Sub writes over the result of the one before.
    KyrVltUTF8String out;
    for (auto _ : state)
        for (int i = 0; i < kSubCount; ++i)
            benchmark::DoNotOptimize(regexes[i].Sub(replacements[i], texts[i], out));
}
BENCHMARK(BM_SubOurs)->Name("sub/ours");

void BM_SubRe2(benchmark::State& state)
{
    std::vector<std::unique_ptr<RE2>> regexes;
    for (const SubCase& c : kSub)
        regexes.push_back(std::make_unique<RE2>(c.pattern));
    std::string s;
    for (auto _ : state)
        for (int i = 0; i < kSubCount; ++i) {
            // The text must be restored each time, since GlobalReplace changes it. This copy is
            // part of the time, but s can reuse its storage.
            s = kSub[i].text;
            benchmark::DoNotOptimize(RE2::GlobalReplace(&s, *regexes[i], kSub[i].ours));
        }
}
BENCHMARK(BM_SubRe2)->Name("sub/re2");

void SubPcre(benchmark::State& state, bool jit)
{
    std::vector<std::unique_ptr<Pcre>> codes;
    std::vector<std::string> texts;
    for (const SubCase& c : kSub) {
        codes.push_back(std::make_unique<Pcre>(c.pattern, 0, jit));
        texts.emplace_back(c.text);
    }
    // Replace returns a std::string, so building that result is timed along with the substitution.
    for (auto _ : state)
        for (int i = 0; i < kSubCount; ++i)
            benchmark::DoNotOptimize(codes[i]->Replace(texts[i], kSub[i].dollar));
}
BENCHMARK_CAPTURE(SubPcre, plain, false)->Name("sub/pcre2");
BENCHMARK_CAPTURE(SubPcre, jit, true)->Name("sub/pcre2_jit");

void BM_SubStd(benchmark::State& state)
{
    std::vector<std::regex> regexes;
    std::vector<std::string> texts;
    for (const SubCase& c : kSub) {
        regexes.emplace_back(c.pattern);
        texts.emplace_back(c.text);
    }
    // By default regex_replace replaces every match and reads "$n" as a group, which fits the
    // dollar spelling. It returns a new string on each call.
    for (auto _ : state)
        for (int i = 0; i < kSubCount; ++i)
            benchmark::DoNotOptimize(std::regex_replace(texts[i], regexes[i], kSub[i].dollar));
}
BENCHMARK(BM_SubStd)->Name("sub/std_regex");

// ---- the 1 MB text ---------------------------------------------------------------------------

void BigOurs(benchmark::State& state, const char* pattern)
{
    const std::string& big = BigText();
    // The text is just under 1 MB, so its size fits an int. It is converted outside the loop.
    const KyrVltUTF8String text(big.data(), static_cast<int>(big.size()));
    KyrVltRegex re;
    re.Compile(KyrVltUTF8String(pattern));
    for (auto _ : state)
        benchmark::DoNotOptimize(re.Search(text));
    // Gives a rate in bytes per second over the whole text. That is fair because the match lies at
    // the very end, so a search from the left has to pass nearly all of it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big.size()));
}
void BigRe2(benchmark::State& state, const char* pattern)
{
    const std::string& big = BigText();
    RE2 re(pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(RE2::PartialMatch(big, re));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big.size()));
}
void BigPcre(benchmark::State& state, const char* pattern, bool jit)
{
    const std::string& big = BigText();
    Pcre re(pattern, 0, jit);
    for (auto _ : state)
        benchmark::DoNotOptimize(re.Find(big));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big.size()));
}
void BigStd(benchmark::State& state, const char* pattern)
{
    const std::string& big = BigText();
    const std::regex re(pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::regex_search(big, re));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big.size()));
}

// The part of the name before the slash is the workload and the part after it the engine, so a
// name filter can pick out either.
BENCHMARK_CAPTURE(BigOurs, literal, kBigLiteral)->Name("search_1mb_literal/ours");
BENCHMARK_CAPTURE(BigRe2, literal, kBigLiteral)->Name("search_1mb_literal/re2");
BENCHMARK_CAPTURE(BigPcre, literal, kBigLiteral, false)->Name("search_1mb_literal/pcre2");
BENCHMARK_CAPTURE(BigPcre, literal_jit, kBigLiteral, true)->Name("search_1mb_literal/pcre2_jit");
BENCHMARK_CAPTURE(BigStd, literal, kBigLiteral)->Name("search_1mb_literal/std_regex");
BENCHMARK_CAPTURE(BigOurs, cls, kBigClass)->Name("search_1mb_class/ours");
BENCHMARK_CAPTURE(BigRe2, cls, kBigClass)->Name("search_1mb_class/re2");
BENCHMARK_CAPTURE(BigPcre, cls, kBigClass, false)->Name("search_1mb_class/pcre2");
BENCHMARK_CAPTURE(BigPcre, cls_jit, kBigClass, true)->Name("search_1mb_class/pcre2_jit");
BENCHMARK_CAPTURE(BigStd, cls, kBigClass)->Name("search_1mb_class/std_regex");

} // namespace

BENCHMARK_MAIN();
