// Text stream: targets, flags, indentation, escaping and the scalar forms.
#include "KyrVltTextStream.h"

#include "KyrFileSystem.h"

#include "../LocalInterfaces/KyrVltLogHook.h"
#include "../LocalInterfaces/KyrVltUTF8StringHooks.h"
#include "KyrPlatformTest.h"
#include "KyrVltAssert.h"
#include "KyrVltAssocKind.h"
#include "KyrVltBase64.h"
#include "KyrVltKeyString.h"
#include "KyrVltNumberText.h"

#include <array>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

// Formats values as text and delivers the bytes to a replaceable output target: memory chunks, a
// FILE or a target that discards everything. Target() supplies the target for each write and
// starts a memory target when none is set. FormattedSlow adds pending indentation, then escapes
// the text, then notes newlines, while write only escapes. One flag word steers line starts,
// indentation, XML and URL escaping, number style and JSON forms. Integers can go straight into
// the free end of the last memory chunk, so the memory target must call Sync before it reads its
// counts or grows.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltTextStream";

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Adapts the stream's output method to the string hook. It can report S_OK every time because
// GetOutputUTF8 turns a missing target or a failed read into an empty string.
HRESULT StreamOutput(const KyrVltTextStream& stream, KyrVltUTF8String& output)
{
    stream.GetOutputUTF8(output);
    return S_OK;
}

// Installs the string constructor's hook when the library loads.
const bool s_hookInstalled = (KyrVltSetTextStreamOutputFunction(&StreamOutput), true);

// Bytes that URL escaping encodes: the class of match_table, plus the bytes
// that end or break a URL when left raw (fragment mark, quotes, angle
// brackets, DEL).
bool NeedsUrlEscape(unsigned char c) noexcept
{
    // The parameter is unsigned so that bytes from 0x80 up give table indexes 128 to 255 rather
    // than negative ones.
    return (KyrVlt::match_table[c] & KyrVlt::vlt_match_url_special) != 0 || c == '#' || c == '"' ||
           c == '<' || c == '>' || c == 0x7F;
}

// Decides whether quote may leave an identifier without backticks. Letters, '_' and '$' may stand
// anywhere, digits only after the first character: "a1" passes, "1a" and empty text fail.
bool IsPlainIdentifier(const char* text, int length) noexcept
{
    if (text == nullptr || length <= 0) return false;
    auto startChar = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    };
    if (!startChar(static_cast<unsigned char>(text[0]))) return false;
    for (int i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!startChar(c) && !(c >= '0' && c <= '9')) return false;
    }
    // The word "link" is refused although its characters are fine, so it gets quoted; "links"
    // passes. Testing the length first keeps memcmp within the text.
    return !(length == 4 && std::memcmp(text, "link", 4) == 0);
}

} // namespace

// ---------------------------------------------------------------- targets

KyrVltMemoryOutput::~KyrVltMemoryOutput()
{
    // Chunks come from malloc and so go back through free. The link is read before the chunk that
    // holds it is released.
    Chunk* c = m_head;
    while (c != nullptr) {
        Chunk* next = c->m_next;
        std::free(c);
        c = next;
    }
}

// Fills the tail chunk and adds chunks until all the text is stored. It works from m_used, so Sync
// must have run first. False means the size limit or an allocation stopped it; after a failed
// allocation the part already copied stays in the output and in m_size.
bool KyrVltMemoryOutput::Append(const char* text, size_t length)
{
    if (length == 0) return true;
    // The total may not pass INT_MAX because Size and GetOutputUTF8 report it as an int. The sum
    // is made in 64 bits so that it can exceed that limit and be compared.
    if (!VLTCHECK_T(static_cast<uint64_t>(m_size) + length <= static_cast<uint64_t>(INT_MAX),
                    "IntegerOverflow"))
        return false;
    while (length > 0) {
        if (m_tail == nullptr || m_tail->m_used == m_tail->m_capacity) {
            uint32_t capacity = static_cast<uint32_t>(kChunkSize);
            // Capacity doubles from chunk to chunk until the tail has reached kMaxChunkSize; later
            // chunks repeat the tail's capacity. Long output thus needs few allocations.
            if (m_tail != nullptr && m_tail->m_capacity < static_cast<uint32_t>(kMaxChunkSize))
                capacity = m_tail->m_capacity * 2;
            else if (m_tail != nullptr)
                capacity = m_tail->m_capacity;
            // Header and text share one allocation, so a single free releases both.
            Chunk* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + capacity));
            if (!VLTCHECK_T(c != nullptr, "OutOfMemory")) return false;
            // Only the header is cleared: bytes past m_used are never read.
            c->m_next = nullptr;
            c->m_used = 0;
            c->m_capacity = capacity;
            if (m_tail != nullptr)
                m_tail->m_next = c;
            else
                m_head = c;
            m_tail = c;
        }
        if (!VLTASSERT_T(m_tail != nullptr, "_tail")) return false;
        const size_t room = static_cast<size_t>(m_tail->m_capacity) - m_tail->m_used;
        // Copies only what fits. With 3 bytes of room and 10 to store, 3 go here and the next
        // round opens a chunk for the other 7.
        const size_t n = length < room ? length : room;
        std::memcpy(m_tail->Bytes() + m_tail->m_used, text, n);
        m_tail->m_used += static_cast<uint32_t>(n);
        m_size += static_cast<int64_t>(n);
        text += n;
        length -= n;
    }
    return true;
}

// Counts the bytes that were placed directly in the put area. If m_used is 100 and m_putNext
// stands at offset 107, both m_used and m_size grow by 7. A second call adds nothing, since the
// two positions then agree.
void KyrVltMemoryOutput::Sync() noexcept
{
    if (m_putNext == nullptr) return;
    const uint32_t used = static_cast<uint32_t>(m_putNext - m_tail->Bytes());
    m_size += static_cast<int64_t>(used - m_tail->m_used);
    m_tail->m_used = used;
}

// Offers the unused end of the tail chunk for direct writing. It starts at m_used, so it must
// follow Sync and Append. Null pointers mean that there is no put area, and Sync then has nothing
// to count.
void KyrVltMemoryOutput::OpenPutArea() noexcept
{
    m_putNext = nullptr;
    m_putEnd = nullptr;
    // A derived target that overrides write must see every byte.
    if (m_tail == nullptr || typeid(*this) != typeid(KyrVltMemoryOutput)) return;
    // With 100 free bytes but m_size only 5 below INT_MAX, the put area is cut to 5 bytes.
    int64_t room = static_cast<int64_t>(m_tail->m_capacity) - static_cast<int64_t>(m_tail->m_used);
    // The put area never takes the size past what an int holds: the
    // overflow check stays with Append.
    if (room > static_cast<int64_t>(INT_MAX) - m_size) room = static_cast<int64_t>(INT_MAX) - m_size;
    if (room < 0) room = 0;
    m_putNext = m_tail->Bytes() + m_tail->m_used;
    m_putEnd = m_putNext + room;
}

// Closes the put area, appends, then opens it again on what may be a new tail chunk. Without the
// Sync, Append would overwrite bytes written directly. A negative length means that the text ends
// at its NUL.
void KyrVltMemoryOutput::write(const char* text, int length)
{
    if (text == nullptr) return;
    Sync();
    Append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    OpenPutArea();
}

void KyrVltMemoryOutput::put(char c)
{
    Sync();
    Append(&c, 1);
    OpenPutArea();
}

int KyrVltMemoryOutput::Size()
{
    Sync();
    // The cast loses nothing: Append and the put area both keep m_size within INT_MAX.
    return static_cast<int>(m_size);
}

// Joins the chunks into one string. The chunks stay as they are, so the output can be read
// repeatedly and written further.
int KyrVltMemoryOutput::GetOutputUTF8(KyrVltUTF8String& out)
{
    Sync();
    const int size = static_cast<int>(m_size);
    char* bytes = out.CreatePayload(size);
    if (size == 0 || bytes == nullptr) return out.length();
    int done = 0;
    // The bound on done keeps the copy inside the payload, which was created for size bytes, even
    // if the chunk counts and m_size should disagree.
    for (Chunk* c = m_head; c != nullptr && done + static_cast<int>(c->m_used) <= size; c = c->m_next) {
        std::memcpy(bytes + done, c->Bytes(), c->m_used);
        done += static_cast<int>(c->m_used);
    }
    VLTASSERT(done == size);
    bytes[size] = '\0';
    return size;
}

KyrVltFileOutput::~KyrVltFileOutput()
{
    // A file marked m_doNotClose, such as stdout, belongs to someone else: its pending text is
    // flushed but the handle stays usable.
    if (m_file != nullptr) {
        if (m_doNotClose)
            std::fflush(m_file);
        else
            std::fclose(m_file);
    }
    m_file = nullptr;
}

void KyrVltFileOutput::write(const char* text, int length)
{
    if (m_file == nullptr || text == nullptr) return;
    if (length < 0)
        std::fputs(text, m_file);
    else if (length > 0)
        std::fwrite(text, 1, static_cast<size_t>(length), m_file);
}

void KyrVltFileOutput::put(char c)
{
    if (m_file != nullptr) std::fputc(static_cast<unsigned char>(c), m_file);
}

void KyrVltFileOutput::flush()
{
    if (m_file != nullptr) std::fflush(m_file);
}

// Reports the file position, not a count of bytes written through this object, so text already in
// a file opened for append is included. Positions beyond INT_MAX are reported as INT_MAX.
int KyrVltFileOutput::Size()
{
    if (m_file == nullptr) return 0;
    std::fflush(m_file);
    const long pos = std::ftell(m_file);
    // Standard streams on a pipe have no position.
    if (pos < 0) return 0;
    return pos > INT_MAX ? INT_MAX : static_cast<int>(pos);
}

// A file target cannot hand its text back. The -1 makes the stream's GetOutputUTF8 substitute an
// empty string.
int KyrVltFileOutput::GetOutputUTF8(KyrVltUTF8String& out)
{
    VLTASSERT(false);
    out = KyrVltUTF8String();
    return -1;
}

// Returns 0, not a negative value: discarded output counts as empty, not as a failed read.
int KyrVltNullOutput::GetOutputUTF8(KyrVltUTF8String& out)
{
    out = KyrVltUTF8String("", 0);
    return 0;
}

// ---------------------------------------------------------- target control

KyrVltTextStream::KyrVltTextStream()
{
    (void)s_hookInstalled;
    if (KyrVlt::IsConsistentForTextStream()) m_flags = kConsistentNumbers;
}

KyrVltTextStream::~KyrVltTextStream() = default;

// Gives writers a target they can use without a null check. The first write on a stream without a
// target creates one here.
KyrVltOutputStream* KyrVltTextStream::Target()
{
    if (m_target.Get() == nullptr) StartMemory();
    if (m_target.Get() != nullptr) return m_target.Get();
    // Out of memory even for a null target: output is discarded.
    static KyrVltNullOutput s_discard;
    // This one object is shared by all streams that get this far, and m_target stays null, so the
    // next write tries again to create a memory target.
    return &s_discard;
}

void KyrVltTextStream::StartMemory()
{
    KyrVltOutputStream* target = new KyrVltMemoryOutput();
    if (target == nullptr) target = new KyrVltNullOutput();
    m_target = KyrVltSR<KyrVltOutputStream>(target, vlt_steal);
}

// Accepts ">stdout" and ">stderr" for the standard streams, ">name" and a plain name with the
// append argument deciding the mode, and ">>name", which forces append. It returns 1 on success.
// On failure it returns 0 and installs a null target, so later writes are discarded instead of
// collecting in memory.
int KyrVltTextStream::Open(const KyrVltUTF8String& path, unsigned char append)
{
    const char* p = path.rawMeat() != nullptr ? path.rawMeat() : "";
    KyrVltOutputStream* target = nullptr;
    if (std::strcmp(p, ">stderr") == 0) {
        target = new KyrVltFileOutput(KyrPlatformStdErr(), true);
    } else if (std::strcmp(p, ">stdout") == 0) {
        target = new KyrVltFileOutput(stdout, true);
    } else {
        if (*p == '>') {
            ++p;
            if (*p == '>') {
                ++p;
                append = 1;
            }
        }
        // The system's form of the path; one holding a NUL opens nothing.
        const int skipped = static_cast<int>(p - (path.rawMeat() != nullptr ? path.rawMeat() : p));
        KyrUnicodeString native;
        const bool usable =
            SUCCEEDED(KyrGetSystemPath(KyrUnicodeString(p, path.length() - skipped), native)) &&
            !native.IsNull();
        // "w+" empties an existing file, while "a+" keeps its content and puts each write at the
        // end.
        FILE* file = usable ? std::fopen(native.CastToCharPtr(), append ? "a+" : "w+") : nullptr;
        // Size is the position: in append mode it starts at the end.
        if (file != nullptr && append) std::fseek(file, 0, SEEK_END);
        target = new KyrVltFileOutput(file, false);
        // Without a wrapper object nobody would own the handle, so it is closed here.
        if (target == nullptr && file != nullptr) std::fclose(file);
    }
    // A wrapper without an open file is released and then treated like a failed allocation.
    if (target != nullptr && !target->IsOpened()) {
        target->Release();
        target = nullptr;
    }
    if (target == nullptr) {
        m_target = KyrVltSR<KyrVltOutputStream>(new KyrVltNullOutput(), vlt_steal);
        return 0;
    }
    m_target = KyrVltSR<KyrVltOutputStream>(target, vlt_steal);
    return 1;
}

// Text held by the previous target is not carried over. Passing null is allowed: the next write
// then starts a memory target.
void KyrVltTextStream::SetOutput(KyrVltOutputStream* target)
{
    m_target = target;
}

// Lets go of the target and returns 1 in every case. The stream stays usable, but a later write
// starts a new, empty memory target.
int KyrVltTextStream::Close()
{
    m_target = nullptr;
    return 1;
}

bool KyrVltTextStream::IsOpened() const
{
    return m_target.Get() != nullptr && m_target->IsOpened();
}

int KyrVltTextStream::Size() const
{
    return m_target.Get() != nullptr ? m_target->Size() : 0;
}

void KyrVltTextStream::flush()
{
    if (m_target.Get() != nullptr) m_target->flush();
}

// Reads without creating a target, as the method is const. No target and a negative result from
// the target both give an empty string.
void KyrVltTextStream::GetOutputUTF8(KyrVltUTF8String& out) const
{
    if (m_target.Get() == nullptr || m_target->GetOutputUTF8(out) < 0) out = KyrVltUTF8String("", 0);
}

KyrVltUTF8String KyrVltTextStream::ToUTF8String() const
{
    KyrVltUTF8String out("", 0);
    GetOutputUTF8(out);
    return out;
}

KyrUnicodeString KyrVltTextStream::ToString() const
{
    return ToUTF8String().asString();
}

// ------------------------------------------------------------------ flags

bool KyrVltTextStream::SetFlag(unsigned short bit, unsigned char on) noexcept
{
    // The old state is read before the change, so a caller can put the flag back afterwards.
    const bool was = (m_flags & bit) != 0;
    if (on)
        SetIFlags(bit);
    else
        ResetIFlags(bit);
    return was;
}

bool KyrVltTextStream::SetJsonEscaping(unsigned char on) noexcept
{
    // The two flags are switched as a pair, and the old state counts as on only if both were set.
    // With kFloatWithZero alone the result is false, and switching off clears that flag too.
    const unsigned short both = kFloatWithZero | kJsonMode;
    const bool was = (m_flags & both) == both;
    if (on)
        SetIFlags(both);
    else
        ResetIFlags(both);
    return was;
}

// ------------------------------------------------------------- primitives

void KyrVltTextStream::BeginLine()
{
    // Indentation is delayed until the first text of a line, so a level changed after the newline
    // still applies to that line. A level of zero or below writes nothing.
    if ((m_flags & kLineStart) != 0 && m_indent > 0) {
        KyrVltOutputStream* target = Target();
        const bool space = (m_flags & kIndentWithSpace) != 0;
        // The units go to the target directly, past the escaping in write, so the URL forms are
        // already encoded: '+' for a space and "%09" for a tab.
        const char* unit = (m_flags & kUrlEscape) != 0 ? (space ? "+" : "%09") : (space ? " " : "\t");
        for (int i = 0; i < m_indent; ++i)
            target->write(unit, -1);
    }
    ResetIFlags(kLineStart);
}

// Hands the text over in one call when no escaping is active, otherwise byte by byte through
// write(char). It neither indents nor looks for newlines; FormattedSlow adds both.
void KyrVltTextStream::WriteSlow(const char* text, int length)
{
    if (text == nullptr) return;
    if ((m_flags & (kXmlEscape | kUrlEscape)) == 0) {
        Target()->write(text, length);
        return;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    for (size_t i = 0; i < n; ++i)
        write(text[i]);
}

// Applies XML escaping before URL escaping. For '<' the result is "&lt;" with XML alone, "%3c"
// with URL alone and "%26lt;" with both.
void KyrVltTextStream::write(char c)
{
    KyrVltOutputStream* target = Target();
    const bool url = (m_flags & kUrlEscape) != 0;
    if ((m_flags & kXmlEscape) != 0) {
        const char* entity = nullptr;
        switch (c) {
        case '"':
            entity = "quot;";
            break;
        case '&':
            entity = "amp;";
            break;
        case '<':
            entity = "lt;";
            break;
        case '>':
            entity = "gt;";
            break;
        default:
            break;
        }
        if (entity != nullptr) {
            // The ampersand that opens an entity is itself special in a URL, so it is encoded
            // there; the rest of the entity needs no encoding.
            target->write(url ? "%26" : "&", -1);
            target->write(entity, -1);
            return;
        }
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (url && NeedsUrlEscape(u)) {
        if (u == ' ') {
            target->put('+');
        } else {
            // The high half of the byte gives the first digit and the low half the second: 0x7F
            // becomes "%7f".
            const char hex[3] = {'%', kHexDigits[u >> 4], kHexDigits[u & 15]};
            target->write(hex, 3);
        }
        return;
    }
    target->put(c);
}

// A newline anywhere in the text, not just at its end, marks the next formatted output as a line
// start.
void KyrVltTextStream::TrackLines(const char* text, int length) noexcept
{
    if (text == nullptr) return;
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (n > 0 && std::memchr(text, '\n', n) != nullptr) SetIFlags(kLineStart);
}

// The order matters: BeginLine clears the line-start flag, and TrackLines may set it again for the
// next call. Indentation goes in front of the text as a whole; lines inside it are not indented
// one by one.
void KyrVltTextStream::FormattedSlow(const char* text, int length)
{
    if (text == nullptr) return;
    BeginLine();
    write(text, length);
    TrackLines(text, length);
}

void KyrVltTextStream::iwrite(const char* text, int length)
{
    Formatted(text, length);
}

// The sum is made in a wider type and held within the range of short, so 32767 plus 1 stays 32767.
// Negative levels are kept and print no indentation.
void KyrVltTextStream::Indent(int n) noexcept
{
    long long level = static_cast<long long>(m_indent) + n;
    if (level > SHRT_MAX) level = SHRT_MAX;
    if (level < SHRT_MIN) level = SHRT_MIN;
    m_indent = static_cast<short>(level);
}

void KyrVltTextStream::begin_block()
{
    Formatted(" {\n", 3);
    Indent(1);
}

// The level drops before the brace is written, so the brace lines up with the line that opened the
// block.
void KyrVltTextStream::end_block()
{
    Indent(-1);
    Formatted("}\n", 2);
}

void KyrVltTextStream::facet(const char* name)
{
    Formatted(" #", 2);
    if (name != nullptr) Formatted(name, -1);
}

// Writes, for name k, value v and a double quote as q, the text #k("v") after a space. A null
// value is written as an empty one.
void KyrVltTextStream::facet(const char* name, const char* value, char q)
{
    facet(name);
    Target()->put('(');
    quote(q, value != nullptr ? value : "", -1);
    Target()->put(')');
}

void KyrVltTextStream::facet(const char* name, const KyrUnicodeString& value, char q)
{
    facet(name);
    Target()->put('(');
    quote(q, value);
    Target()->put(')');
}

// Writes a JSON object with Base64 text or, in normal mode, hex digits: bytes 0x0A and 0xFF become
// b'0aff'. A null pointer counts as no bytes, whatever count says.
void KyrVltTextStream::binary(const unsigned char* bytes, unsigned int count)
{
    if (bytes == nullptr) count = 0;
    if ((m_flags & kJsonMode) != 0) {
        Formatted("{ \"type\": \"binary/Base64\", \"value\": \"", -1);
        // The text belongs to this method and is released with free. A null result, or no input,
        // leaves the JSON value empty.
        char* text = count > 0 ? KyrVlt::BytesToBase64(bytes, count) : nullptr;
        if (text != nullptr) {
            write(text, -1);
            std::free(text);
        }
        write("\" }", 3);
        return;
    }
    Formatted("b'", 2);
    char hex[512];
    unsigned int i = 0;
    while (i < count) {
        int n = 0;
        // Each byte takes two digits and the buffer size is even, so n < 512 leaves room for both.
        // One round covers up to 256 bytes.
        for (; i < count && n < static_cast<int>(sizeof hex); ++i) {
            hex[n++] = kHexDigits[bytes[i] >> 4];
            hex[n++] = kHexDigits[bytes[i] & 15];
        }
        write(hex, n);
    }
    Target()->put('\'');
}

// Writes text escaped for the quote character q. A backtick asks for identifier form, where a
// plain name such as abc stays bare in normal mode and "a b" gets backticks. A q of 0 asks for no
// quotes, which holds only if nothing had to be escaped.
void KyrVltTextStream::quote(char q, const char* text, int length)
{
    BeginLine();
    if (text == nullptr) text = "";
    const int n = length < 0 ? static_cast<int>(std::strlen(text)) : length;
    const bool json = (m_flags & kJsonMode) != 0;
    if (q == '`') {
        if (json) {
            // Identifiers are always quoted in JSON: a bare word is not JSON.
            q = '"';
        } else if ((m_flags & kPedanticIdentifier) == 0 && IsPlainIdentifier(text, n)) {
            // A plain identifier holds no newline, so returning before TrackLines loses nothing.
            write(text, n);
            return;
        }
    }
    KyrVltUTF8String copy(text, n);
    // JSON knows no "\xNN": control bytes become "\u00NN" there.
    const int added = copy.escape(q, json ? 1 : 0);
    // Text that needed escapes cannot stay bare. It is taken again from the original, because the
    // copy already holds escapes, and is escaped once for double quotes.
    if (q == 0 && added > 0) {
        copy = KyrVltUTF8String(text, n);
        copy.escape('"', json ? 1 : 0);
        q = '"';
    }
    if (q != 0) write(q);
    write(copy);
    if (q != 0) write(q);
    // Looks at the escaped copy, since that is the text that was written: a newline turned into an
    // escape starts no new line.
    TrackLines(copy.rawMeat(), copy.length());
}

void KyrVltTextStream::quote(char q, const KyrVltUTF8String& text)
{
    quote(q, text.rawMeat(), text.length());
}

void KyrVltTextStream::quote(char q, const KyrUnicodeString& text)
{
    const KyrVltUTF8String utf8(text);
    quote(q, utf8.rawMeat(), utf8.length());
}

void KyrVltTextStream::quote(char q, const KyrVltKeyString& text)
{
    quote(q, text.asChar(), text.length());
}

// Writes a number together with its kind. For 5 with the label L the normal form is "cast 5 as L"
// and the JSON form {"type":"L","value":5}. Without a label its place stays empty.
void KyrVltTextStream::write_integer(long long value, int kind)
{
    const char* label = KyrVlt::GetKindLabel(kind);
    char number[32];
    std::snprintf(number, sizeof number, "%lld", value);
    if ((m_flags & kJsonMode) != 0) {
        Formatted("{\"type\":\"", -1);
        if (label != nullptr) Formatted(label, -1);
        Formatted("\",\"value\":", -1);
        Formatted(number, -1);
        Formatted("}", 1);
    } else {
        Formatted("cast ", 5);
        Formatted(number, -1);
        Formatted(" as ", 4);
        if (label != nullptr) Formatted(label, -1);
    }
}

// ------------------------------------------------------------- formatting

namespace {

// The two digits of a number p below 100 stand at offset 2 * p: 42 is found at offset 84.
const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                           "8081828384858687888990919293949596979899";

// The number of decimal digits of v: estimated from its bit width (1233 /
// 4096 is just above log10(2)), then corrected by one power of ten; v | 1
// gives 0 its one digit and changes no other count.
unsigned DecimalDigits(unsigned long long v) noexcept
{
    // Entry i holds 10 to the power i, up to 10^19, the largest power that fits in 64 bits. The
    // widest value, 64 bits, gives estimate 19, the last index.
    static constexpr std::array<unsigned long long, 20> kPowers = [] {
        std::array<unsigned long long, 20> powers{};
        unsigned long long power = 1;
        for (unsigned long long& p : powers) {
            p = power;
            power *= 10; // wraps after the last one, unused
        }
        return powers;
    }();
    // Both 999 and 1000 have 10 bits, so the estimate is 12330 >> 12 = 3. As 999 is below 10^3 it
    // gets 3 digits, while 1000 gets 4. The v | 1 also avoids __builtin_clzll(0), which is
    // undefined.
    const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(v | 1));
    const unsigned estimate = (bits * 1233u) >> 12;
    return estimate + 1u - ((v | 1) < kPowers[estimate] ? 1u : 0u);
}

// Writes the decimal digits of v backwards, two at a time, ending at end.
template <class Unsigned> void DigitsBackwards(Unsigned v, char* end) noexcept
{
    // For 12345 the loop writes 45, then 23, and leaves 1 for the single-digit branch. Zero skips
    // the loop and is written as one '0'.
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v = static_cast<Unsigned>(v / 100);
        end -= 2;
        end[0] = kDigitPairs[pair];
        end[1] = kDigitPairs[pair + 1];
    }
    if (v >= 10) {
        const unsigned pair = static_cast<unsigned>(v) * 2;
        end[-2] = kDigitPairs[pair];
        end[-1] = kDigitPairs[pair + 1];
    } else {
        end[-1] = static_cast<char>('0' + static_cast<unsigned>(v));
    }
}

void Digits(unsigned long long v, char* end) noexcept
{
    // Values that fit in 32 bits take the 32-bit version, whose divisions are cheaper.
    if (v <= UINT32_MAX)
        DigitsBackwards(static_cast<uint32_t>(v), end);
    else
        DigitsBackwards(v, end);
}

} // namespace

// The same text as "%d", "%u", "%lld" and "%llu", formatted in place when the
// target has room.
void KyrVltTextStream::FormatDecimal(unsigned long long magnitude, bool negative)
{
    // The length must be exact, because the digits are filled in backwards from its end. For -42
    // it is 3: the sign at offset 0 and the digits at 1 and 2.
    const size_t n = DecimalDigits(magnitude) + (negative ? 1 : 0);
    if (KyrVltOutputStream* target = Direct(n)) {
        char* at = target->TakeDirect(n);
        if (negative) *at = '-';
        Digits(magnitude, at + n);
        return;
    }
    // Enough for the 20 digits of the largest 64-bit value or a sign with 19 digits. No NUL is
    // stored, as the length is passed along.
    char text[24];
    if (negative) text[0] = '-';
    Digits(magnitude, text + n);
    FormattedSlow(text, static_cast<int>(n));
}

// Writes the consistent form when kConsistentNumbers is set and the legacy form otherwise. A
// difference between the two is only logged; the legacy text is still what gets written.
KyrVltTextStream& KyrVltTextStream::operator<<(double value)
{
    char consistent[32];
    if (!KyrVltFtoA(value, consistent)) {
        // No number text exists for infinities and NaN; JSON has no form for them.
        Formatted((m_flags & kJsonMode) != 0 ? "null" : consistent, -1);
        return *this;
    }
    if ((m_flags & kConsistentNumbers) != 0) {
        Formatted(consistent, -1);
        return *this;
    }
    char legacy[32];
    vltftoa(value, legacy, 15, 15, (m_flags & kFloatWithZero) != 0 ? 1 : 0);
    if (std::strcmp(legacy, consistent) != 0) {
        if ((m_flags & kJsonMode) != 0)
            KyrVltLog('W', "VLT-FTA_2", "Invariant failed : Inconsistent legacy string value in KyrVltJson.");
        else
            KyrVltLog('W', "VLT-FTA_1",
                      "Invariant failed : Inconsistent legacy string value in KyrVltTextStream.");
    }
    if ((m_flags & kJsonMode) != 0) {
        // "5.e-2" is no JSON number: a digit must follow the point.
        char* point = std::strstr(legacy, ".e");
        // Turns "5.e-2" into "5.0e-2", provided the extra character and the NUL still fit. The two
        // ranges overlap, hence memmove; its + 1 carries the NUL along.
        if (point != nullptr && std::strlen(legacy) + 1 < sizeof legacy) {
            std::memmove(point + 2, point + 1, std::strlen(point + 1) + 1);
            point[1] = '0';
        }
    }
    Formatted(legacy, -1);
    return *this;
}

KyrVltTextStream& KyrVltTextStream::operator<<(const KyrVltKeyString& s)
{
    // An empty key writes nothing at all, so pending indentation stays pending.
    if (s.length() > 0) Formatted(s.asChar(), s.length());
    return *this;
}

KyrVltTextStream& KyrVltTextStream::operator<<(const KyrUnicodeString& s)
{
    return *this << KyrVltUTF8String(s);
}

KyrVltTextStream& KyrVltTextStream::operator<<(const KyrString& s)
{
    KyrUnicodeString copy;
    Tql::Copy(s, copy);
    return *this << copy;
}

// The digits are upper case and padded with zeros to 16, so address 0x1F is written as
// 0x000000000000001F.
void KyrVltTextStream::WritePointer(const void* p)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    Formatted(text, n);
}

KyrVltTextStream& KyrVltTextStream::operator<<(const void* p)
{
    WritePointer(p);
    return *this;
}

KyrVltTextStream& KyrVltTextStream::operator<<(const KyrUuid& uuid)
{
    unsigned char bytes[16];
    uuid.get(bytes);
    char text[40];
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes go in front of bytes 4, 6 and 8, which gives groups of 8, 4, 4 and 16 digits.
        // These 35 characters and the NUL fit in the buffer.
        if (i == 4 || i == 6 || i == 8) text[n++] = '-';
        text[n++] = kHexDigits[bytes[i] >> 4];
        text[n++] = kHexDigits[bytes[i] & 15];
    }
    text[n] = '\0';
    if ((m_flags & kJsonMode) != 0) {
        Formatted("{\"type\":\"uuid\",\"value\":\"", -1);
        Formatted(text, n);
        Formatted("\"}", 2);
    } else {
        Formatted("0u", 2);
        Formatted(text, n);
    }
    return *this;
}

// ----------------------------------------------------------- manipulators

namespace KyrVlt {

// The target may finish the message itself through EndMessage, and then no newline is written.
// Otherwise one is written unless the target says that it eats line ends.
KyrVltTextStream& endl(KyrVltTextStream& s)
{
    KyrVltOutputStream* target = s.GetOutput();
    if (target != nullptr && target->EndMessage()) return s;
    if (target == nullptr || !target->EatsEndOfLine()) s << "\n";
    return s;
}

KyrVltTextStream& flush(KyrVltTextStream& s)
{
    s.flush();
    return s;
}

KyrVltTextStream& float_with_zero(KyrVltTextStream& s)
{
    s.SetIFlags(KyrVltTextStream::kFloatWithZero);
    return s;
}

// Unlike SetJsonEscaping, this also turns on consistent number text when the JSON setting asks for
// it.
KyrVltTextStream& json_mode(KyrVltTextStream& s)
{
    s.SetIFlags(KyrVltTextStream::kFloatWithZero | KyrVltTextStream::kJsonMode);
    if (IsConsistentForJson()) s.SetIFlags(KyrVltTextStream::kConsistentNumbers);
    return s;
}

KyrVltTextStream& pedantic_identifier(KyrVltTextStream& s)
{
    s.SetIFlags(KyrVltTextStream::kPedanticIdentifier);
    return s;
}

} // namespace KyrVlt

// ------------------------------------------------------------- parameters

KyrVltParameters::KyrVltParameters()
{
    *this << ": { ";
}

// Starts one "name=" entry, to which the caller adds the value. The comma goes in front of every
// entry but the first, so the end of the list needs no correction.
void KyrVltParameters::GetReadyPlayerOne(const char* name)
{
    if (!m_first) *this << ", ";
    m_first = 0;
    *this << (name != nullptr ? name : "<undefined>") << "=";
}

// Closes the list and returns the whole text, such as ": { a=1, b=2 }". Unlike the stream's own
// end_block it writes no newline and leaves the indent level alone.
KyrVltUTF8String KyrVltParameters::end_block()
{
    *this << " }";
    return ToUTF8String();
}
