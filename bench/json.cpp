// The JSON reader and writer beside nlohmann-json, RapidJSON and simdjson, on
// three documents made by a seeded generator, each about 1.5 to 2 MB:
//   tweets       a search result of tweet-like objects: many keys, strings
//                (ASCII, raw UTF-8 and \u escapes), some integers and nulls
//   coordinates  a feature collection of polygons: rings of [longitude,
//                latitude] pairs, doubles of 15 decimals
//   catalog      an event catalog: objects keyed by numeric ids, short keys,
//                many integers, arrays of small objects
// Cases:
//   parse_<doc>  the text into a value tree: ours (KyrVltJson::ParseString
//                into a KyrVltAny), nlohmann (json::parse), rapidjson (DOM
//                Document::Parse), simdjson (dom::parser::parse with a reused
//                parser, the ceiling)
//   write_<doc>  the tree parsed once back into text in memory: ours (the
//                writer's top node over the text stream's JSON mode,
//                kBlockIterationOrder so members keep their order, as the peers
//                do), nlohmann (dump), rapidjson (Writer into a StringBuffer)
// The reader runs with the consistent number reading switched on, so that
// doubles read as exactly as the peers read them, and the writer writes the
// consistent number text (17 digits, as the peers round-trip).
#include "KyrVltAny.h"
#include "KyrVltJson.h"
#include "KyrVltJsonWriter.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Before any number is read.
const bool s_consistent = [] {
    // Runs while this file's globals are initialized, so before main and before the first
    // benchmark body. The last argument, 1, overwrites a value already in the environment, so the
    // setting does not depend on the calling shell.
    setenv("KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson", "1", 1);
    return true;
}();

// Every random choice of a document comes from this one engine, in call order. A document is
// therefore fixed by its seed, and adding, dropping or moving a single draw changes all that
// follows it. The text is repeatable for one compiler and standard library: the distributions'
// algorithms and the order in which call arguments are evaluated are left to the implementation.
class Generator
{
public:
    explicit Generator(unsigned seed) : m_rng(seed) {}

    // Both ends are included: Int(0, 23) can give 23. lo must not be above hi.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    long long Long(long long lo, long long hi)
    {
        return std::uniform_int_distribution<long long>(lo, hi)(m_rng);
    }
    // Unlike Int and Long, the upper end is excluded.
    double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_rng); }
    // Int(0, 99) has 100 equally likely results, so Chance(30) holds for 0 to 29, which is 30 of
    // 100.
    bool Chance(int percent) { return Int(0, 99) < percent; }
    // The array length is deduced from the argument, so a table can grow without a count to keep
    // in step. The bound is N - 1 because Int includes its upper end.
    template <size_t N> const char* Pick(const char* const (&items)[N]) { return items[Int(0, N - 1)]; }

private:
    std::mt19937 m_rng;
};

// Lets the compiler check the arguments against the format: the format is parameter 2 and the
// values start at parameter 3. A %d given a long long is then reported at build time.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...)
{
    // One formatted piece must stay below 512 bytes with its terminator. vsnprintf returns the
    // length of the whole text even when it had to cut it, and that length is what gets appended,
    // so long or unbounded text goes in through += or Sentence instead.
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out.append(buffer, static_cast<size_t>(n));
}

// The words are pasted into JSON strings without escaping, so each must already be valid between
// JSON quotes. A doubled backslash here leaves one in the document: "\\n" becomes the two
// characters backslash and n, which the reader must unescape. The \x entries put raw UTF-8 bytes
// into the text. Five of the thirty words carry JSON escapes and five carry raw multi-byte
// characters, so the string paths beyond plain ASCII are used often.
const char* const kWords[] = {"the",
                              "of",
                              "search",
                              "json",
                              "parser",
                              "value",
                              "tree",
                              "quick",
                              "brown",
                              "fox",
                              "jumps",
                              "over",
                              "lazy",
                              "dog",
                              "release",
                              "today",
                              "morning",
                              "\xe3\x81\x82\xe3\x82\x8a\xe3\x81\x8c\xe3\x81\xa8\xe3\x81\x86",
                              "\xe6\x9d\xb1\xe4\xba\xac",
                              "caf\xc3\xa9",
                              "na\xc3\xafve",
                              "\\u3042\\u3044",
                              "\\u00e9t\\u00e9",
                              "\\n",
                              "\\\"quoted\\\"",
                              "http:\\/\\/t.co\\/abc",
                              "\xf0\x9f\x98\x80",
                              "#hashtag",
                              "@someone",
                              "RT"};

// Writes one complete JSON string, quotes included, of words joined by single spaces. With words
// at 0 the loop does not run and the result is the empty string "", which the location member
// below can get.
void Sentence(Generator& g, std::string& out, int words)
{
    out += '"';
    for (int i = 0; i < words; ++i) {
        if (i > 0) out += ' ';
        out += g.Pick(kWords);
    }
    out += '"';
}

// Builds the text piece by piece, without a JSON library, so the escapes and the member order are
// exactly those written here. Each loop puts its comma before an element unless it is the first,
// which keeps trailing commas out even when a list has one element or none.
std::string Tweets()
{
    Generator g(20);
    std::string out = "{\"statuses\":[";
    for (int t = 0; t < 520; ++t) {
        if (t > 0) out += ',';
        // These ids have 18 digits: above 2^53, where a double no longer holds every integer, and
        // below 2^63. A reader needs a 64-bit integer path to keep them exact.
        const long long id = g.Long(500000000000000000LL, 510000000000000000LL);
        out += "{\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":\"ja\"},";
        Append(out, "\"created_at\":\"Sun Aug 31 %02d:%02d:%02d +0000 2014\",", g.Int(0, 23), g.Int(0, 59),
               g.Int(0, 59));
        // The id is drawn once, above, and written twice, so the number and its string form agree.
        Append(out, "\"id\":%lld,\"id_str\":\"%lld\",\"text\":", id, id);
        Sentence(g, out, g.Int(5, 20));
        // In the document this reads \" and \/, both JSON escapes, so each status has a string
        // that cannot be taken over byte for byte.
        out += ",\"source\":\"<a href=\\\"https:\\/\\/example.com\\/download\\\" "
               "rel=\\\"nofollow\\\">client<\\/a>\",";
        out += "\"truncated\":false,\"in_reply_to_status_id\":null,\"in_reply_to_user_id\":null,";
        Append(out, "\"user\":{\"id\":%d,\"id_str\":\"%d\",\"name\":", g.Int(1000000, 2000000000),
               g.Int(1000000, 2000000000));
        Sentence(g, out, 2);
        out += ",\"screen_name\":\"user_name\",\"location\":";
        Sentence(g, out, g.Int(0, 3));
        out += ",\"description\":";
        Sentence(g, out, g.Int(5, 25));
        out += ",\"url\":null,\"entities\":{\"description\":{\"urls\":[]}},\"protected\":false,";
        Append(out, "\"followers_count\":%d,\"friends_count\":%d,\"listed_count\":%d,", g.Int(0, 100000),
               g.Int(0, 5000), g.Int(0, 100));
        // The %s values are pasted as raw JSON tokens. That is why null and 32400 stand bare while
        // Tokyo brings its own escaped quotes. A member can thus change type from one status to
        // the next.
        Append(out, "\"favourites_count\":%d,\"utc_offset\":%s,\"time_zone\":%s,\"geo_enabled\":%s,",
               g.Int(0, 30000), g.Chance(50) ? "null" : "32400", g.Chance(50) ? "null" : "\"Tokyo\"",
               g.Chance(50) ? "true" : "false");
        out +=
            "\"verified\":false,\"statuses_count\":1234,\"lang\":\"ja\",\"profile_background_color\":"
            "\"C0DEED\","
            "\"profile_image_url\":\"http:\\/\\/pbs.example.com\\/profile_images\\/123\\/abc_normal.jpeg\","
            "\"default_profile\":true,\"following\":false,\"notifications\":false},";
        out += "\"geo\":null,\"coordinates\":null,\"place\":null,\"contributors\":null,";
        Append(out, "\"retweet_count\":%d,\"favorite_count\":%d,\"entities\":{\"hashtags\":[", g.Int(0, 500),
               g.Int(0, 500));
        // Zero tags leave an empty array. The first index is drawn from 0 to 50 and the second
        // from 51 to 140, so the start is below the end in every pair.
        const int tags = g.Int(0, 3);
        for (int h = 0; h < tags; ++h)
            Append(out, "%s{\"text\":\"tag%d\",\"indices\":[%d,%d]}", h > 0 ? "," : "", g.Int(0, 99),
                   g.Int(0, 50), g.Int(51, 140));
        out += "],\"symbols\":[],\"urls\":[],\"user_mentions\":[]},\"favorited\":false,\"retweeted\":false,"
               "\"lang\":\"ja\"}";
    }
    // Added with += and not with Append, because the %23 in the query would be taken as a format
    // directive there.
    out +=
        "],\"search_metadata\":{\"completed_in\":0.087,\"max_id\":505874924095815681,\"query\":\"%23json\","
        "\"count\":100,\"since_id\":0}}";
    return out;
}

// Yields 480 rings of 60 to 160 points, about 52,800 pairs on average, with hardly any strings or
// keys. The time spent on this document is therefore mostly number conversion and small arrays.
std::string Coordinates()
{
    Generator g(21);
    std::string out = "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":"
                      "{\"name\":\"Country\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[";
    for (int ring = 0; ring < 480; ++ring) {
        if (ring > 0) out += ',';
        out += '[';
        // Each ring starts at a random place and then walks: a step moves either axis by at most
        // 0.01, so 160 points drift less than 1.6 from the start. Neighbouring numbers share their
        // leading digits and differ in the later ones.
        double x = g.Real(-140.0, -52.0), y = g.Real(42.0, 83.0);
        const int points = g.Int(60, 160);
        for (int p = 0; p < points; ++p) {
            x += g.Real(-0.01, 0.01);
            y += g.Real(-0.01, 0.01);
            // Fifteen fixed decimals after two or three integer digits make 17 or 18 significant
            // digits per number, the range where a correctly rounded conversion to double takes
            // the most care.
            Append(out, "%s[%.15f,%.15f]", p > 0 ? "," : "", x, y);
        }
        out += ']';
    }
    out += "]}}]}";
    return out;
}

std::string Catalog()
{
    Generator g(22);
    std::string out = "{\"areaNames\":{";
    // Twenty consecutive ids, 205705993 to 205706012. The areaId values further down add 0 to 19
    // to the same base, so each of them has a name here.
    for (int a = 0; a < 20; ++a)
        Append(out, "%s\"%d\":\"Area %d\"", a > 0 ? "," : "", 205705993 + a, a);
    out += "},\"audienceSubCategoryNames\":{\"337100890\":\"Abonn\xc3\xa9\"},\"blockNames\":{},\"events\":{";
    for (int e = 0; e < 700; ++e) {
        // Steps of 7 keep the ids unique but not consecutive. The same id is both the member's key
        // and its "id" value, so the keys of this object do not repeat.
        const int id = 138586341 + e * 7;
        Append(out,
               "%s\"%d\":{\"description\":null,\"id\":%d,\"logo\":%s,\"name\":\"Event "
               "%d\",\"subTopicIds\":[%d,%d,%d],"
               "\"subjectCode\":null,\"subtitle\":null,\"topicIds\":[%d,%d]}",
               e > 0 ? "," : "", id, id, g.Chance(30) ? "\"\\/images\\/UE0AAAAACEKo6QAAAAZDSVRN\"" : "null",
               e, g.Int(337184260, 337184300), g.Int(337184260, 337184300), g.Int(337184260, 337184300),
               g.Int(107888600, 324846100), g.Int(107888600, 324846100));
    }
    out += "},\"performances\":[";
    for (int p = 0; p < 1100; ++p) {
        Append(out, "%s{\"eventId\":%d,\"id\":%d,\"logo\":null,\"name\":null,\"prices\":[", p > 0 ? "," : "",
               138586341 + g.Int(0, 700) * 7, 339887544 + p);
        // The count is used by both loops below, so prices and seatCategories have equal length,
        // and entry i of each carries the same seatCategoryId, 338937295 + i.
        const int prices = g.Int(1, 6);
        for (int i = 0; i < prices; ++i)
            Append(out, "%s{\"amount\":%d,\"audienceSubCategoryId\":337100890,\"seatCategoryId\":%d}",
                   i > 0 ? "," : "", g.Int(10, 2000) * 50, 338937295 + i);
        out += "],\"seatCategories\":[";
        for (int i = 0; i < prices; ++i) {
            // The entry is opened here and closed after the inner loop, which keeps each formatted
            // piece short however many areas are drawn.
            Append(out, "%s{\"areas\":[", i > 0 ? "," : "");
            const int areas = g.Int(1, 8);
            for (int a = 0; a < areas; ++a)
                Append(out, "%s{\"areaId\":%d,\"blockIds\":[]}", a > 0 ? "," : "", 205705993 + g.Int(0, 19));
            Append(out, "],\"seatCategoryId\":%d}", 338937295 + i);
        }
        // The start value has 13 digits, too large for 32 bits, hence %lld and the Long draw.
        Append(out, "],\"seatMapImage\":null,\"start\":%lld,\"venueCode\":\"PLEYEL_PLEYEL\"}",
               1372701600000LL + g.Long(0, 100000000000LL));
    }
    out += "]}";
    return out;
}

// The values serve as indexes into the arrays in Text and Utf8, so the order here and the order of
// both initializers must stay the same.
enum Doc { kTweets, kCoordinates, kCatalog };

const std::string& Text(Doc doc)
{
    // Built on the first call, all three documents at once, and kept until exit. The benchmarks
    // call this before their timed loops, so generation is not measured and every library gets the
    // same bytes.
    static const std::string texts[] = {Tweets(), Coordinates(), Catalog()};
    return texts[doc];
}

const KyrVltUTF8String& Utf8(Doc doc)
{
    // The same bytes as Text, held once in the string type our reader takes, so the conversion
    // stays outside the timing. The length goes in as an int, which documents of a few megabytes
    // fit.
    static const KyrVltUTF8String texts[] = {
        KyrVltUTF8String(Text(kTweets).data(), static_cast<int>(Text(kTweets).size())),
        KyrVltUTF8String(Text(kCoordinates).data(), static_cast<int>(Text(kCoordinates).size())),
        KyrVltUTF8String(Text(kCatalog).data(), static_cast<int>(Text(kCatalog).size()))};
    return texts[doc];
}

// The value tree is declared inside the loop, so building and destroying it both count.
// ParseNlohmann and ParseRapidjson do the same. The reader itself is made once, before the loop.
void ParseOurs(benchmark::State& state, Doc doc)
{
    const KyrVltUTF8String& text = Utf8(doc);
    const KyrVltJson reader;
    for (auto _ : state) {
        KyrVltAny value;
        if (reader.ParseString(text, value) != S_OK) {
            // A failed parse marks the case as an error and must leave the loop at once, otherwise
            // the time of a failing read would be reported as a result.
            state.SkipWithError("not parsed");
            return;
        }
        // Tells the compiler the result is used, so that it cannot drop the work that made it.
        benchmark::DoNotOptimize(value);
    }
    // Input length times passes, from which the library derives the bytes per second. The parse
    // cases all count input bytes, so their rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.length());
}

void ParseNlohmann(benchmark::State& state, Doc doc)
{
    const std::string& text = Text(doc);
    for (auto _ : state) {
        // No result check is needed: parse throws on malformed text.
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void ParseRapidjson(benchmark::State& state, Doc doc)
{
    const std::string& text = Text(doc);
    for (auto _ : state) {
        rapidjson::Document value;
        // The length is passed along, so the reader does not have to search for the terminator.
        value.Parse(text.c_str(), text.size());
        if (value.HasParseError()) {
            state.SkipWithError("not parsed");
            return;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void ParseSimdjson(benchmark::State& state, Doc doc)
{
    // simdjson reads in wide blocks that may run past the end of the text, so it needs a buffer
    // with padding. The padded copy is made once, before timing.
    const simdjson::padded_string text(Text(doc));
    // The parser owns the memory of the tree, and an element only refers into it until the next
    // parse. Keeping it outside the loop reuses those buffers, so unlike the other parse cases no
    // pass builds and frees a tree of its own.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element value;
        if (parser.parse(text).get(value) != simdjson::SUCCESS) {
            state.SkipWithError("not parsed");
            return;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The tree is parsed once before the loop. Each pass then makes a new stream, so growing the
// output is part of the time, as it is with the new string or buffer of the peers.
void WriteOurs(benchmark::State& state, Doc doc)
{
    KyrVltAny value;
    if (KyrVltJson().ParseString(Utf8(doc), value) != S_OK) {
        state.SkipWithError("not parsed");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        KyrVltTextStream stream;
        // JSON mode and the iteration order are set on each new stream before the top node is made
        // over it.
        stream << KyrVlt::json_mode;
        stream.SetIFlags(KyrVltTextStream::kBlockIterationOrder);
        KyrVltJsonWriter::Object root(stream, false);
        root.Write(true);
        // The top level is walked here by hand, while a nested object or array goes to the writer
        // whole, as one atom. This relies on the document being an object at its top, which all
        // three are.
        KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> it = value.MapItems();
        while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next()) {
            // Declared inside the loop, so each member is destroyed before the next one starts,
            // and the last one before the closing root.Write(false).
            KyrVltJsonWriter::Attribute member(stream, false);
            const KyrVltJsonWriter::Atom atom(p->Value());
            member.Start(root, p->Key(), &atom);
        }
        root.Write(false);
        const KyrVltUTF8String text = stream.ToUTF8String();
        // The write cases count the bytes they produced, not those of the source, because writers
        // may choose different escapes or digits for the same tree.
        bytes += text.length();
        benchmark::DoNotOptimize(text.rawMeat());
    }
    state.SetBytesProcessed(bytes);
}

void WriteNlohmann(benchmark::State& state, Doc doc)
{
    const nlohmann::json value = nlohmann::json::parse(Text(doc));
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string text = value.dump();
        bytes += static_cast<int64_t>(text.size());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(bytes);
}

void WriteRapidjson(benchmark::State& state, Doc doc)
{
    rapidjson::Document value;
    value.Parse(Text(doc).c_str(), Text(doc).size());
    int64_t bytes = 0;
    for (auto _ : state) {
        // A new buffer and writer per pass, so no capacity is carried over from the pass before.
        // Accept walks the tree and sends each value to the writer.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        // GetSize leaves out the terminating zero, so the count matches the size of the
        // std::string in the nlohmann case.
        bytes += static_cast<int64_t>(buffer.GetSize());
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(bytes);
}

// Registers seven cases for one document, four for parsing and three for writing, as simdjson
// takes part in parsing only. #name turns the argument into text: tweets gives parse_tweets/ours.
// The last line has no semicolon because the place of use supplies it.
#define KYR_JSON_CASES(name, doc)                                                                            \
    BENCHMARK_CAPTURE(ParseOurs, name, doc)->Name("parse_" #name "/ours")->Unit(benchmark::kMillisecond);    \
    BENCHMARK_CAPTURE(ParseNlohmann, name, doc)                                                              \
        ->Name("parse_" #name "/nlohmann")                                                                   \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(ParseRapidjson, name, doc)                                                             \
        ->Name("parse_" #name "/rapidjson")                                                                  \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(ParseSimdjson, name, doc)                                                              \
        ->Name("parse_" #name "/simdjson")                                                                   \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(WriteOurs, name, doc)->Name("write_" #name "/ours")->Unit(benchmark::kMillisecond);    \
    BENCHMARK_CAPTURE(WriteNlohmann, name, doc)                                                              \
        ->Name("write_" #name "/nlohmann")                                                                   \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(WriteRapidjson, name, doc)                                                             \
        ->Name("write_" #name "/rapidjson")                                                                  \
        ->Unit(benchmark::kMillisecond)

KYR_JSON_CASES(tweets, kTweets);
KYR_JSON_CASES(coordinates, kCoordinates);
KYR_JSON_CASES(catalog, kCatalog);

} // namespace

BENCHMARK_MAIN();
