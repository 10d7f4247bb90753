// The scanner's side of the code generator: the keyword table, words and the
// decoding of literals before they become constants.
#include "KyrOmpFactory.h"

#include "KyrOmp.tab.h"
#include "KyrVltEscaper.h"
#include "KyrVltHex.h"
#include "KyrVltKeyString.h"
#include "KyrVltNumberText.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

// Turns the scanner's raw text into tokens and constants. Words go through set_identifier, which
// looks them up in a keyword table built on first use and read-only afterwards; the other setters
// decode strings, uuids and binary data before handing them on as symbols or constants. Integers
// are returned directly, whereas a double is left in m_pending_double. The language version in
// m_version decides which words pass without an error, so set_version must run before the words
// that depend on it.
KyrOmpFactory::~KyrOmpFactory() = default;

namespace {

struct Keyword
{
    const char* text;
    // OSMKId marks a word that is known to the table yet scanned as an identifier, with its text
    // still stored by set_string.
    int token;
    int label;   // 1: one label, 2: a label pair
    // Compared with m_version in set_identifier: 0 passes, 2 needs a switch to version 2, and 99
    // stays out of reach because set_version accepts nothing above 2.
    int version; // the lowest language version that has the word
};

// 99 reserves a word for a later version.
constexpr Keyword kKeywords[] = {
    {"__enum__", OSMKW___enum__, 0, 0},
    {"__facet__", OSMKW___facet__, 0, 0},
    {"__init__", OSMKId, 0, 0},
    {"__coerce__", OSMKId, 0, 0},
    {"__getattr__", OSMKId, 0, 0},
    {"__setattr__", OSMKId, 0, 0},
    {"__trace__", OSMKId, 0, 0},
    {"__check__", OSMKId, 0, 0},
    {"__subclass__", OSMKId, 0, 0},
    {"__type__", OSMKId, 0, 0},
    {"__super__", OSMKId, 0, 0},
    {"__module__", OSMKId, 0, 0},
    {"document", OSMKW_document, 0, 0},
    {"container", OSMKW_container, 0, 0},
    {"catalog_manager", OSMKW_catalog_manager, 0, 0},
    {"block", OSMKW_block, 0, 0},
    {"external_link_meta_data", OSMKW_external_link_meta_data, 0, 0},
    {"feature", OSMKW_feature, 0, 0},
    {"true", OSMKW_true, 0, 0},
    {"false", OSMKW_false, 0, 0},
    {"meta_data_definition", OSMKW_meta_data_definition, 0, 0},
    {"import", OSMKW_import, 0, 0},
    {"class", OSMKW_class, 0, 0},
    {"def", OSMKW_def, 0, 0},
    {"var", OSMKW_var, 0, 0},
    {"if", OSMKW_if, 2, 0},
    {"elif", OSMKW_elif, 2, 0},
    {"else", OSMKW_else, 0, 0},
    {"return", OSMKW_return, 0, 0},
    {"break", OSMKW_break, 0, 0},
    {"continue", OSMKW_continue, 0, 0},
    {"throw", OSMKW_throw, 0, 0},
    {"try", OSMKW_try, 2, 0},
    {"catch", OSMKW_catch, 1, 0},
    {"this", OSMKW_this, 0, 0},
    {"null", OSMKW_null, 0, 0},
    {"new", OSMKW_new, 0, 0},
    {"map", OSMKW_map, 0, 0},
    {"with", OSMKW_with, 0, 0},
    {"metadata", OSMKW_metadata, 0, 0},
    {"as", OSMKW_as, 0, 0},
    {"cast", OSMKW_cast, 0, 0},
    {"case", OMPKW_case, 0, 2},
    {"default", OMPKW_default, 0, 2},
    {"del", OMPKW_del, 0, 2},
    {"#omp::version", OMP_version, 0, 0},
    {"array", OSMKId, 0, 99},
    {"switch", OSMKId, 0, 99},
    {"foreach", OSMKId, 0, 99},
    {"for", OSMKId, 0, 99},
    {"super", OSMKId, 0, 99},
};

// The keywords by interned key string, in an open-addressed table probed with
// the key hash of the word: looking a word up interns nothing, so identifiers
// never grow the global namespace.
class KeywordTable
{
public:
    static const KeywordTable& Get()
    {
        static const KeywordTable table;
        return table;
    }

    const Keyword* Find(const char* text, int length) const noexcept
    {
        const unsigned int hash = KyrVlt::ComputeHashKeyV2(text, length);
        // Linear probing that wraps from slot 127 to 0. The loop has no other end than a match or
        // an empty slot, so it relies on the table not being full.
        for (unsigned int i = hash & kMask;; i = (i + 1) & kMask) {
            const Slot& slot = m_slots[i];
            if (slot.keyword == nullptr) return nullptr;
            // Two words can share a hash, so the length and bytes decide; the hash comparison just
            // skips most mismatches cheaply.
            if (slot.hash == hash && slot.key.length() == length &&
                KyrVltKSCommon::SameBytes(slot.key.asChar(), text, static_cast<unsigned int>(length)))
                return slot.keyword;
        }
    }

private:
    // Must stay a power of two, since the mask 127 replaces a modulo. The 51 words need 102 slots
    // under the check in the constructor; past 64 words the build stops until this grows.
    static constexpr unsigned int kSize = 128; // over twice the entries
    static constexpr unsigned int kMask = kSize - 1;
    struct Slot
    {
        KyrVltKeyString key;
        unsigned int hash = 0;
        const Keyword* keyword = nullptr;
    };

    KeywordTable()
    {
        static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) * 2 <= kSize, "the table stays sparse");
        for (const Keyword& k : kKeywords) {
            KyrVltKeyString key(k.text);
            // Must be the same hash over the same bytes as in Find, or a lookup would start
            // probing at the wrong slot.
            const unsigned int hash = KyrVlt::ComputeHashKeyV2(key.asChar(), key.length());
            unsigned int i = hash & kMask;
            while (m_slots[i].keyword != nullptr)
                i = (i + 1) & kMask;
            m_slots[i] = Slot{key, hash, &k};
        }
    }

    Slot m_slots[kSize];
};

} // namespace

int KyrOmpFactory::set_identifier(int kind, const char* text, int length, int& value)
{
    // Kind 2 skips the table, so even a keyword's spelling becomes an identifier. Kind 0 makes an
    // unknown word an error, yet it still comes back as OSMKId so that scanning can go on.
    if (kind != 2) {
        const Keyword* keyword = KeywordTable::Get().Find(text, length);
        if (keyword == nullptr) {
            // An unknown "#omp::x" or "__x__" word.
            if (kind == 0)
                logerr('E', "ReservedKeyworkError", std::string(text, static_cast<size_t>(length)).c_str(),
                       m_line)
                    << KyrVlt::endl;
        } else {
            // A word from a later version is reported, but its token is returned all the same.
            if (keyword->version > m_version)
                logerr('E', "ReservedKeyworkError", std::string(text, static_cast<size_t>(length)).c_str(),
                       m_line)
                    << KyrVlt::endl;
            // The labels are reserved as the word is scanned and travel to the parser in value. A
            // word with labels must not have one of the three tokens tested below, because
            // set_string would then overwrite value.
            if (keyword->label == 2)
                value = addLabel2();
            else if (keyword->label == 1)
                value = addLabel();
            const int token = keyword->token;
            if (token != OSMKW___facet__ && token != OSMKW___enum__ && token != OSMKId) return token;
            value = set_string(KyrOmpSymbolIdentifier, text, length);
            return token;
        }
    }
    value = set_string(KyrOmpSymbolIdentifier, text, length);
    return OSMKId;
}

int KyrOmpFactory::set_integer(const char* text, int base)
{
    // The value of a 32-bit strtol: the digits in base up to the first other
    // byte, saturated.
    const long long v = std::strtoll(text, nullptr, base);
    // Base 16 "FFFFFFFF" reads as 4294967295 and so becomes 2147483647, not -1. Longer digit
    // strings are already saturated by strtoll at 64 bits and end at the same limits.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void KyrOmpFactory::set_double(const char* text)
{
    double value = 0.0;
    if (KyrVlt::IsConsistentForCatalogStream()) {
        if (!KyrVltAtoF(text, value)) value = 0.0;
    } else {
        value = vltatof(text);
    }
    // Only one double can be pending: the next literal overwrites it, so it must be picked up
    // before then.
    m_pending_double = value;
}

int KyrOmpFactory::set_string(int flags, const char* text, int length)
{
    if ((flags & KyrOmpSymbolEscaped) == 0) return SymbolLookup(flags, text, length);
    // A bad escape keeps the text decoded up to it.
    KyrVltUTF8String decoded(text, length);
    (void)KyrVltEscaper::unescape(decoded);
    // The decoded length has to be used, as an escape can take more bytes in the source than in
    // the result.
    return SymbolLookup(flags, decoded.rawMeat(), decoded.length());
}

int KyrOmpFactory::set_uuid(const char* text, int length)
{
    // A uuid is 16 bytes, hence 32 hex digits. The usual 36-character form loses its four dashes
    // and fills this exactly; anything after the 32nd digit is ignored.
    char digits[32];
    int count = 0;
    for (int i = 0; i < length && count < 32; ++i)
        if (text[i] != '-') digits[count++] = text[i];
    KyrUuid uuid;
    (void)KyrVlt::HexToUuid(digits, count, uuid);
    return addUuidConstant(uuid);
}

int KyrOmpFactory::set_binary(const char* text, int length)
{
    // Two digits make one byte, so a text of 6 characters gets 3 bytes and an odd last digit gets
    // no room. A negative count from the conversion ends as an empty constant.
    std::vector<unsigned char> bytes(static_cast<size_t>(length / 2));
    const int count = KyrVlt::HexToBytes(text, length, bytes.data(), static_cast<int>(bytes.size()));
    return addBinaryConstant(bytes.data(), count < 0 ? 0 : count);
}

void KyrOmpFactory::set_version(int n)
{
    // The version can be set only while it is 1. After a switch to 2, even repeating 2 is an
    // error.
    if (m_version == 1 && (n == 1 || n == 2)) {
        m_version = n;
        // Called after m_version is updated, so the handler already sees the new value.
        version_changed(n);
        return;
    }
    logerr('E', "OMP-PAR", ("invalid #omp::version" + std::to_string(n)).c_str(), 0) << KyrVlt::endl;
}
