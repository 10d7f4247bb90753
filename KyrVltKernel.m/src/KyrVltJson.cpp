// The JSON reader: a table-driven tokenizer under an explicit state machine
// that keeps its open arrays, objects and members on a stack of frames, so
// that nesting costs heap, never the C++ stack.
#include "KyrVltJson.h"

#include "KyrVltTextFileReader.h"

#include "KyrUnicodeCodec.h"
#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltEscaper.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltLogerr.h"
#include "KyrVltLogerrHooks.h"
#include "KyrVltNumberText.h"
#include "KyrVltScriptNode.h"

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltJson";

namespace {

// Line of the number warning's context, as the message has always named it.
constexpr int kNumberWarningLine = 308;

// Byte classes of the tokenizer.
enum ByteClass : unsigned char {
    kClassEnd = 0,
    kClassOpenObject = 1,
    kClassCloseObject = 2,
    kClassOpenArray = 3,
    kClassCloseArray = 4,
    kClassComma = 5,
    kClassColon = 6,
    kClassDigit = 7,
    kClassQuote = 8,
    kClassSpace = 9,
    kClassT = 10,
    kClassF = 11,
    kClassN = 12,
    kClassSign = 13,
    kClassPoint = 14,
    kClassSlash = 15,
    kClassInvalid = 16,
};

constexpr std::array<unsigned char, 256> MakeClasses() noexcept
{
    std::array<unsigned char, 256> table{};
    for (unsigned char& c : table)
        c = kClassInvalid;
    table[0] = kClassEnd;
    table['{'] = kClassOpenObject;
    table['}'] = kClassCloseObject;
    table['['] = kClassOpenArray;
    table[']'] = kClassCloseArray;
    table[','] = kClassComma;
    table[':'] = kClassColon;
    for (int d = '0'; d <= '9'; ++d)
        table[d] = kClassDigit;
    table['"'] = kClassQuote;
    table['\t'] = table['\n'] = table['\r'] = table[' '] = kClassSpace;
    table['t'] = kClassT;
    table['f'] = kClassF;
    table['n'] = kClassN;
    table['+'] = table['-'] = kClassSign;
    table['.'] = kClassPoint;
    table['/'] = kClassSlash;
    return table;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

// Bytes that stop the plain scan of a string: the quote, the backslash, the
// line feed (counted), NUL and every byte from 0x80 (UTF-8 to check).
constexpr std::array<bool, 256> MakeStringStops() noexcept
{
    std::array<bool, 256> table{};
    table['"'] = table['\\'] = table['\n'] = table[0] = true;
    for (int b = 0x80; b < 0x100; ++b)
        table[b] = true;
    return table;
}
constexpr std::array<bool, 256> kStringStops = MakeStringStops();

// Tokens; the punctuation tokens are the numbers of their byte classes.
enum Token : int {
    kTokenEnd = 0,
    kTokenOpenObject = 1,
    kTokenCloseObject = 2,
    kTokenOpenArray = 3,
    kTokenCloseArray = 4,
    kTokenComma = 5,
    kTokenColon = 6,
    kTokenNumber = 7,
    kTokenString = 8,
    kTokenTrue = 10,
    kTokenFalse = 11,
    kTokenNull = 12,
    kTokenError = 16,
};

constexpr bool IsScalar(int token) noexcept
{
    return token == kTokenNumber || token == kTokenString || token == kTokenTrue || token == kTokenFalse ||
           token == kTokenNull;
}

// Frame states.
enum FrameState : int32_t {
    kFrameRoot = 0,
    kFrameArray = 1,
    kFrameObject = 2,
};

// Machine states; kStateDone once the top-level value has closed.
enum State : int {
    kStateStart = 0,
    kStateObjectFirst = 1, // a key or "}"
    kStateObjectNext = 2,  // a key, after ","
    kStateColon = 3,
    kStateMemberValue = 4,
    kStateObjectAfter = 5, // "," or "}"
    kStateArrayFirst = 6,  // an item or "]"
    kStateArrayNext = 7,   // an item, after ","
    kStateArrayAfter = 8,  // "," or "]"
    kStateDone = 9,
};

// An open array or object. Its items and members wait on the entry stack
// from m_first on and go into the value in one step when it closes, so that
// a list or a block is sized once instead of growing item by item.
struct Frame
{
    // The map of an object (made when it opens), the root's result.
    KyrVltAny m_value;
    int32_t m_state = kFrameRoot;
    uint32_t m_first = 0;
};

// An array item (null key) or an object member, whose value is void until it
// has been read.
struct Entry
{
    KyrVltKeyString m_key;
    KyrVltAny m_value;
};

inline bool IsDigit(char c) noexcept
{
    return static_cast<unsigned char>(c - '0') < 10;
}

class Parser
{
public:
    Parser(const KyrVltUTF8String& text, unsigned int flags) noexcept
        : m_text(text), m_cursor(m_text.rawMeat()), m_end(m_cursor + m_text.length()), m_lineStart(m_cursor),
          m_flags(flags)
    {
        if (m_cursor == nullptr) m_cursor = m_end = m_lineStart = "";
    }

    // S_OK with the value swapped into result, or the failure.
    HRESULT Run(KyrVltAny& result);

private:
    // The next token; a scalar's value is left in m_scalar, a key in m_key.
    int NextToken(bool keyPosition);
    bool SkipComment();
    int ReadWord(const char* rest, int length, int token);
    bool ReadNumber(const char* start);
    bool StoreInteger(const char* start, size_t length);
    bool StoreDouble(const char* start, size_t length);
    bool ReadString(bool keyPosition);
    const char* NumberText(const char* start, size_t length);
    // The interned key of an unescaped text.
    KyrVltKeyString Key(const char* text, int length);

    bool Open(int32_t frameState);
    // Closes the top frame, which must be in frameState, and hands its value
    // to the frame below; the state that follows, or -1 on failure.
    int Close(int32_t frameState);
    bool BuildObject(Frame& frame);
    bool BuildArray(KyrVltAny& value, uint32_t first);

    KyrVltUTF8String m_text;
    const char* m_cursor;
    const char* m_end;
    // Diagnostics only.
    int m_line = 1;
    const char* m_lineStart;
    unsigned int m_flags;
    std::vector<Frame> m_stack;
    std::vector<Entry> m_entries;
    KyrVltAny m_scalar;
    KyrVltKeyString m_key;
    HRESULT m_failure = E_FAIL;
    // The number warning has been logged for this text.
    bool m_warned = false;
    struct CachedKey
    {
        const char* m_handle = nullptr;
        uint32_t m_hash = 0;
        int m_length = 0;
    };
    static constexpr uint32_t kKeyCacheSize = 256;
    CachedKey m_keys[kKeyCacheSize];
    // Number texts, NUL-terminated for the conversions.
    char m_number[256];
    std::string m_longNumber;
};

HRESULT Parser::Run(KyrVltAny& result)
{
    // Read by length: a NUL is no end of text here but a byte no JSON text has.
    if (m_end != m_cursor && std::memchr(m_cursor, 0, static_cast<size_t>(m_end - m_cursor)) != nullptr)
        return E_FAIL;
    m_stack.reserve(16);
    m_stack.emplace_back();
    m_entries.reserve(64);
    int state = kStateStart;
    while (state != kStateDone) {
        const int token = NextToken(state == kStateObjectFirst || state == kStateObjectNext);
        switch (state) {
        case kStateStart:
        case kStateMemberValue:
        case kStateArrayFirst:
        case kStateArrayNext:
            if (token == kTokenOpenObject) {
                if (!Open(kFrameObject)) return m_failure;
                state = kStateObjectFirst;
            } else if (token == kTokenOpenArray) {
                if (!Open(kFrameArray)) return m_failure;
                state = kStateArrayFirst;
            } else if (token == kTokenCloseArray && state == kStateArrayFirst) {
                state = Close(kFrameArray);
            } else if (IsScalar(token) && state == kStateMemberValue) {
                KyrVltAny::Swap(m_entries.back().m_value, m_scalar);
                state = kStateObjectAfter;
            } else if (IsScalar(token) && state != kStateStart) {
                m_entries.emplace_back();
                KyrVltAny::Swap(m_entries.back().m_value, m_scalar);
                state = kStateArrayAfter;
            } else {
                return m_failure;
            }
            break;
        case kStateObjectFirst:
        case kStateObjectNext:
            if (token == kTokenString) {
                m_entries.emplace_back();
                m_entries.back().m_key = m_key;
                state = kStateColon;
            } else if (token == kTokenCloseObject && state == kStateObjectFirst) {
                state = Close(kFrameObject);
            } else {
                return m_failure;
            }
            break;
        case kStateColon:
            if (token != kTokenColon) return m_failure;
            state = kStateMemberValue;
            break;
        case kStateObjectAfter:
            if (token == kTokenComma)
                state = kStateObjectNext;
            else if (token == kTokenCloseObject)
                state = Close(kFrameObject);
            else
                return m_failure;
            break;
        case kStateArrayAfter:
            if (token == kTokenComma)
                state = kStateArrayNext;
            else if (token == kTokenCloseArray)
                state = Close(kFrameArray);
            else
                return m_failure;
            break;
        default:
            VLTASSERT_T(false, "0");
            return E_FAIL;
        }
        if (state < 0) return m_failure;
    }
    // Only white space and comments may follow the value.
    if (NextToken(false) != kTokenEnd) return m_failure;
    if (!VLTASSERT_T(m_stack.size() == 1, "m_stackSize == 1")) return E_FAIL;
    KyrVltAny::Swap(result, m_stack.front().m_value);
    return S_OK;
}

int Parser::NextToken(bool keyPosition)
{
    for (;;) {
        if (m_cursor >= m_end) return kTokenEnd;
        const unsigned char c = static_cast<unsigned char>(*m_cursor++);
        switch (kClasses[c]) {
        case kClassSpace:
            if (c == '\n') {
                ++m_line;
                m_lineStart = m_cursor;
            }
            continue;
        case kClassSlash:
            if (!SkipComment()) return kTokenError;
            continue;
        case kClassOpenObject:
        case kClassCloseObject:
        case kClassOpenArray:
        case kClassCloseArray:
        case kClassComma:
        case kClassColon:
            return kClasses[c];
        case kClassDigit:
        case kClassSign:
            return ReadNumber(m_cursor - 1) ? kTokenNumber : kTokenError;
        case kClassQuote:
            return ReadString(keyPosition) ? kTokenString : kTokenError;
        case kClassT:
            return ReadWord("rue", 3, kTokenTrue);
        case kClassF:
            return ReadWord("alse", 4, kTokenFalse);
        case kClassN:
            return ReadWord("ull", 3, kTokenNull);
        default:
            return kTokenError;
        }
    }
}

bool Parser::SkipComment()
{
    if (m_cursor >= m_end) return false;
    const char kind = *m_cursor++;
    const size_t left = static_cast<size_t>(m_end - m_cursor);
    if (kind == '/') {
        // To the end of the line; the end of the text ends the comment too.
        const char* lineFeed = static_cast<const char*>(std::memchr(m_cursor, '\n', left));
        m_cursor = lineFeed != nullptr ? lineFeed : m_end;
        return true;
    }
    if (kind != '*') return false;
    for (const char* p = m_cursor; p + 1 < m_end; ++p) {
        if (*p == '\n') {
            ++m_line;
            m_lineStart = p + 1;
        } else if (p[0] == '*' && p[1] == '/') {
            m_cursor = p + 2;
            return true;
        }
    }
    return false;
}

int Parser::ReadWord(const char* rest, int length, int token)
{
    if (m_end - m_cursor < length || std::memcmp(m_cursor, rest, static_cast<size_t>(length)) != 0)
        return kTokenError;
    m_cursor += length;
    if (token == kTokenTrue || token == kTokenFalse)
        m_scalar.SetBoolean(token == kTokenTrue ? 1 : 0);
    else if ((m_flags & VLT_JSON_NULL_AS_POINTER) != 0)
        m_scalar.SetIUnknown(nullptr, vlt_void);
    else
        m_scalar.Unset();
    return token;
}

bool Parser::ReadNumber(const char* start)
{
    const char* p = start + 1;
    while (p < m_end && IsDigit(*p))
        ++p;
    bool floating = false;
    if (p < m_end && *p == '.') {
        ++p;
        if (p >= m_end || !IsDigit(*p)) return false;
        while (p < m_end && IsDigit(*p))
            ++p;
        floating = true;
    }
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < m_end && (*p == '+' || *p == '-')) ++p;
        if (p >= m_end || !IsDigit(*p)) return false;
        while (p < m_end && IsDigit(*p))
            ++p;
        floating = true;
    }
    // The byte that ended the number is the next token's.
    m_cursor = p;
    const size_t length = static_cast<size_t>(p - start);
    return floating ? StoreDouble(start, length) : StoreInteger(start, length);
}

const char* Parser::NumberText(const char* start, size_t length)
{
    if (length < sizeof m_number) {
        std::memcpy(m_number, start, length);
        m_number[length] = '\0';
        return m_number;
    }
    m_longNumber.assign(start, length);
    return m_longNumber.c_str();
}

bool Parser::StoreInteger(const char* start, size_t length)
{
    const bool negative = *start == '-';
    const bool sign = negative || *start == '+';
    const size_t digits = length - (sign ? 1 : 0);
    if (digits >= 1 && digits <= 18) {
        // No 18-digit magnitude overflows; the same widths as vltatoint64's.
        uint64_t magnitude = 0;
        for (const char* p = start + (sign ? 1 : 0); p < start + length; ++p)
            magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
        const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        if (v >= INT32_MIN && v <= INT32_MAX)
            m_scalar.SetInteger(static_cast<int>(v));
        else
            m_scalar.SetInt64(v);
        return true;
    }
    int64_t v = 0;
    const HRESULT hr = vltatoint64(NumberText(start, length), v);
    if (hr == 8 || hr == 16 || hr == 32)
        m_scalar.SetInteger(static_cast<int>(v));
    else if (hr == 64)
        m_scalar.SetInt64(v);
    else
        return false;
    return true;
}

bool Parser::StoreDouble(const char* start, size_t length)
{
    const char* text = NumberText(start, length);
    const bool useConsistent = KyrVlt::IsConsistentForJson();
    double legacy = 0.0;
    double consistent = 0.0;
    bool legacyRead = false;
    bool consistentRead = false;
    // Both readings until they have disagreed once; after the warning only
    // the reading kept is needed.
    if (!m_warned || !useConsistent) legacyRead = vltatof(text, legacy) == S_OK;
    if (!m_warned || useConsistent) consistentRead = KyrVltAtoF(text, consistent);
    if (!m_warned && (legacyRead != consistentRead || (legacyRead && legacy != consistent))) {
        // Once per text: the message names no number, and a text of many
        // numbers must not flood the log.
        m_warned = true;
        KyrVltErrContext context;
        context.m_message = "Inconsistent legacy double value in KyrVltJson.";
        context.m_source = VLT_SOURCE_NAME;
        context.m_line = kNumberWarningLine;
        KyrVltLogWholeMessage('W', "VLT-ATF_3", context, kLogerrHostPrint);
    }
    if (!(useConsistent ? consistentRead : legacyRead)) return false;
    // The legacy reading overflows to infinity where its exponent stays in
    // range ("922e308"); it saturates elsewhere, and so it does here: JSON
    // has no infinity, and none may come back as a JSON null.
    if (!useConsistent && std::isinf(legacy)) legacy = legacy < 0 ? -DBL_MAX : DBL_MAX;
    m_scalar.SetDouble(useConsistent ? consistent : legacy);
    return true;
}

// Index of the first byte of the word that stops a plain string scan: a
// quote, a backslash, a line feed or a byte from 0x80; 8 when none does.
inline unsigned StringStop(uint64_t w) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t high = 0x8080808080808080ull;
    const auto zeroIn = [](uint64_t x) { return (x - ones) & ~x & high; };
    const uint64_t hits =
        zeroIn(w ^ (ones * '"')) | zeroIn(w ^ (ones * '\\')) | zeroIn(w ^ (ones * '\n')) | (w & high);
    return hits == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(hits)) / 8;
}

KyrVltKeyString Parser::Key(const char* text, int length)
{
    // Texts repeat their keys: a small cache spares the namespace lookup.
    uint32_t h = 2166136261u;
    for (int i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    CachedKey& slot = m_keys[h % kKeyCacheSize];
    if (slot.m_handle != nullptr && slot.m_hash == h && slot.m_length == length &&
        std::memcmp(slot.m_handle, text, static_cast<size_t>(length)) == 0)
        return KyrVltKeyString::_FromHandle(slot.m_handle);
    const KyrVltKeyString key(text, length);
    // Keys of the global namespace live as long as the process.
    slot.m_handle = key._Handle();
    slot.m_hash = h;
    slot.m_length = key.length();
    return key;
}

bool Parser::ReadString(bool keyPosition)
{
    const char* begin = m_cursor;
    const char* p = begin;
    bool escaped = false;
    bool high = false;
    for (;;) {
        while (m_end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, sizeof w);
            const unsigned stop = StringStop(w);
            p += stop;
            if (stop < 8) break;
        }
        while (p < m_end && !kStringStops[static_cast<unsigned char>(*p)])
            ++p;
        if (p >= m_end) return false;
        const char c = *p;
        if (c == '"') break;
        if (c == '\\') {
            // The next byte belongs to the string whatever it is.
            escaped = true;
            p += 2;
            if (p > m_end) return false;
        } else if (c == '\n') {
            ++m_line;
            m_lineStart = ++p;
        } else if (c == '\0') {
            return false;
        } else {
            high = true;
            ++p;
        }
    }
    m_cursor = p + 1;
    const size_t length = static_cast<size_t>(p - begin);
    if (length > static_cast<size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(length);
    if (!escaped && !high) {
        // Pure ASCII without escapes: taken over as it is.
        if (keyPosition)
            m_key = Key(begin, n);
        else
            m_scalar.SetString(KyrUnicodeString(begin, n));
        return true;
    }
    KyrVltUTF8String decoded;
    const char* bytes = begin;
    int count = n;
    if (escaped) {
        decoded = KyrVltUTF8String(begin, n);
        if (decoded.length() != n) {
            m_failure = E_OUTOFMEMORY;
            return false;
        }
        // Escapes decode to whole UTF-8 sequences: the decoded text is UTF-8
        // exactly when the raw bytes around the escapes are.
        if (FAILED(KyrVltEscaper::unescape_json(decoded))) return false;
        bytes = decoded.rawMeat();
        count = decoded.length();
    }
    if (keyPosition) {
        if (high && !KyrUnicodeCodec::ValidateUTF8(bytes, static_cast<size_t>(count))) return false;
        m_key = escaped ? KyrVltKeyString(decoded) : Key(bytes, count);
        return true;
    }
    // One pass that checks the bytes and builds the string.
    KyrUnicodeString text;
    const HRESULT hr = text.BuildFromUTF8(bytes, static_cast<size_t>(count));
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) m_failure = hr;
        return false;
    }
    m_scalar.SetString(text);
    return true;
}

bool Parser::Open(int32_t frameState)
{
    // Values deeper than this are not followed by the rest of the library.
    if (m_stack.size() > static_cast<size_t>(KyrVltJsonMaxNesting)) return false;
    m_stack.emplace_back();
    Frame& frame = m_stack.back();
    frame.m_state = frameState;
    frame.m_first = static_cast<uint32_t>(m_entries.size());
    if (frameState == kFrameObject) {
        const HRESULT hr = frame.m_value.MakeEmptyMap();
        if (FAILED(hr)) {
            m_failure = hr;
            return false;
        }
    }
    return true;
}

bool Parser::BuildObject(Frame& frame)
{
    KyrVltKeyValueBlock* block = KyrVltScriptNode::BlockOf(static_cast<IUnknown*>(frame.m_value));
    if (!VLTASSERT_T(block != nullptr, "block")) return false;
    const size_t first = frame.m_first;
    block->Reserve(static_cast<unsigned int>(m_entries.size() - first));
    // In text order: a later member with the same key replaces the earlier one.
    for (size_t i = first; i < m_entries.size(); ++i) {
        const HRESULT hr = block->SetValue(m_entries[i].m_key, m_entries[i].m_value);
        if (FAILED(hr)) {
            m_failure = hr == E_OUTOFMEMORY ? hr : E_FAIL;
            return false;
        }
    }
    return true;
}

bool Parser::BuildArray(KyrVltAny& value, uint32_t first)
{
    const int count = static_cast<int>(m_entries.size() - first);
    if ((m_flags & VLT_JSON_COMPACT_ARRAYS) != 0) {
        for (size_t i = first; i < m_entries.size(); ++i)
            value.Append(m_entries[i].m_value);
        // An empty compact array is still void: it reads as an empty list all the same.
        if (value.IsVoid()) value.BuildDefaultValue(vlt_any, true, vlt_void);
        return true;
    }
    if (count == 0) {
        value.BuildDefaultValue(vlt_any, true, vlt_void);
        return true;
    }
    const KyrVltCollecManager& manager = KyrVltDefaultCollecManager<KyrVltAny>::manager();
    KyrVltBaseTuple* tuple = KyrVltBaseTuple::_Create(count, count, manager);
    if (tuple->Size() != count) {
        tuple->_DecrementCRef(manager);
        m_failure = E_OUTOFMEMORY;
        return false;
    }
    KyrVltAny* items = static_cast<KyrVltAny*>(tuple->_GetArray());
    for (int i = 0; i < count; ++i)
        KyrVltAny::Swap(items[i], m_entries[first + static_cast<size_t>(i)].m_value);
    const HRESULT hr = value.BuildFromTuple(vlt_any, tuple);
    tuple->_DecrementCRef(manager);
    if (FAILED(hr)) {
        m_failure = E_OUTOFMEMORY;
        return false;
    }
    return true;
}

int Parser::Close(int32_t frameState)
{
    if (!VLTASSERT_T(m_stack.size() > 1, "m_stackSize > 1")) return -1;
    Frame& top = m_stack.back();
    if (!VLTASSERT_T(top.m_state == frameState, "top.m_state == state")) return -1;
    KyrVltAny value;
    if (frameState == kFrameObject) {
        if (!BuildObject(top)) return -1;
        KyrVltAny::Swap(value, top.m_value);
    } else if (!BuildArray(value, top.m_first)) {
        return -1;
    }
    m_entries.resize(top.m_first);
    m_stack.pop_back();
    Frame& below = m_stack.back();
    switch (below.m_state) {
    case kFrameRoot:
        KyrVltAny::Swap(below.m_value, value);
        return kStateDone;
    case kFrameObject:
        // The value of the member whose key was read last.
        KyrVltAny::Swap(m_entries.back().m_value, value);
        return kStateObjectAfter;
    default:
        m_entries.emplace_back();
        KyrVltAny::Swap(m_entries.back().m_value, value);
        return kStateArrayAfter;
    }
}

// Reads a whole text file as the JSON reader takes it: a byte order mark
// dropped, CR LF read as LF, the size checked before the buffer is made, no
// NUL, UTF-8 only. The files family's text reader replaces it when it lands.
HRESULT ReadJsonTextFile(const KyrVltUTF8String& path, KyrVltUTF8String& content)
{
    // The reader refuses a NUL, bad UTF-8 and a text too large for a string,
    // drops a byte order mark and reads CR LF as LF. A file that does not
    // open is E_FAIL, whatever the reason.
    if (path.length() == 0) return E_FAIL;
    KyrVltTextFileReader reader;
    if (FAILED(reader.Open(path.asString()))) return E_FAIL;
    return reader.ReadAll(content);
}

} // namespace

HRESULT KyrVltJson::ParseString(const KyrVltUTF8String& text, KyrVltAny& result) const noexcept
{
    try {
        Parser parser(text, m_flags);
        return parser.Run(result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT KyrVltJson::ParseFile(const KyrVltUTF8String& path, KyrVltAny& result) const noexcept
{
    KyrVltUTF8String text;
    HRESULT hr;
    try {
        hr = ReadJsonTextFile(path, text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return FAILED(hr) ? hr : ParseString(text, result);
}

void KyrVltJson::open_map(KyrVltAny& v)
{
    v.MakeEmptyMap();
}

void KyrVltJson::close_map(KyrVltAny&) {}

void KyrVltJson::add_item(KyrVltAny& list, KyrVltAny& item)
{
    list.Append(item);
}

void KyrVltJson::add_item(KyrVltAny& map, KyrVltKeyString& key, KyrVltAny& value)
{
    map.MapSetValue(key, value);
}

void KyrVltJson::open_seq(KyrVltAny& v)
{
    v.BuildDefaultValue(vlt_any, true, vlt_void);
}

void KyrVltJson::close_seq(KyrVltAny&) {}

void KyrVltJson::make_null(KyrVltAny& v)
{
    v.Unset();
}

KyrVltJson::~KyrVltJson() = default;
