// Formatting output of the library: dumps, log messages, listings and JSON
// text are written through KyrVltTextStream into an output target (a growing
// memory buffer by default, a file, a standard stream or nothing).
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrString.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltUTF8String.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

class KyrVltKeyString;
class KyrVltAny;
class KyrVltKeyValueBlock;
class CORBAAny;
class _SEQUENCE_octet;

// Where a text stream's output goes.
class KyrVltOutputStream : public KyrVltSharable
{
public:
    KyrVltOutputStream() noexcept : KyrVltSharable(kUntracked) {}
    // Appends text; length -1 means up to the NUL.
    virtual void write(const char* text, int length) = 0;
    virtual void put(char c) = 0;
    virtual void flush() {}
    // Bytes written so far.
    virtual int Size() = 0;
    // The whole output and its length.
    virtual int GetOutputUTF8(KyrVltUTF8String& out) = 0;
    // True when the target ends lines itself (endl then writes nothing).
    virtual bool EatsEndOfLine() { return false; }
    // Ends the message in progress, for targets that frame messages (the log
    // stream); false when there was none, and endl then writes "\n".
    virtual bool EndMessage() { return false; }
    virtual bool IsOpened() { return true; }
    // Called when a part of the text could not be made (memory short): a
    // target that keeps the text stops taking more, so that what it holds
    // is a start of the text and never a text with a hole or a broken quote.
    virtual void Abandon() {}

    // Whether n bytes fit the put area, which the text stream fills inline,
    // without a call; a target without a put area always takes write.
    bool HasRoom(size_t n) const noexcept
    {
        return m_putNext != nullptr && static_cast<size_t>(m_putEnd - m_putNext) >= n;
    }
    // Copies into the put area; HasRoom(n) must hold.
    void PutDirect(const char* text, size_t n) noexcept
    {
        std::memcpy(m_putNext, text, n);
        m_putNext += n;
    }
    // The put area's next n bytes, which the caller fills; HasRoom(n) must hold.
    char* TakeDirect(size_t n) noexcept
    {
        char* at = m_putNext;
        m_putNext += n;
        return at;
    }
    // The put area itself, for a caller that fills it before knowing how much
    // it takes (then TakeDirect): null when there is none.
    char* PutArea(size_t& room) const noexcept
    {
        room = static_cast<size_t>(m_putEnd - m_putNext);
        return m_putNext;
    }

protected:
    // The free part of the target's own buffer. A target that sets it up
    // takes into account what was put there at each of its calls.
    char* m_putNext = nullptr;
    char* m_putEnd = nullptr;
};

// A list of chunks, the first of 1024 bytes, each next one twice as large up
// to kMaxChunkSize (fewer allocations for long output); copied once when the
// output is asked for.
class KyrVltMemoryOutput : public KyrVltOutputStream
{
public:
    KyrVltMemoryOutput() noexcept = default;
    KyrVltMemoryOutput(const KyrVltMemoryOutput&) = delete;
    KyrVltMemoryOutput& operator=(const KyrVltMemoryOutput&) = delete;
    ~KyrVltMemoryOutput() override;
    void write(const char* text, int length) override;
    void put(char c) override;
    int Size() override;
    int GetOutputUTF8(KyrVltUTF8String& out) override;
    void Abandon() override;

    static constexpr int kChunkSize = 1024;
    static constexpr int kMaxChunkSize = 64 * 1024;

private:
    // A header followed by m_capacity bytes.
    struct Chunk
    {
        Chunk* m_next;
        uint32_t m_used;
        uint32_t m_capacity;
        char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    };
    bool Append(const char* text, size_t length);
    // Counts what was put into the tail chunk's free part.
    void Sync() noexcept;
    // Opens the tail chunk's free part as the put area, within the size limit.
    void OpenPutArea() noexcept;
    Chunk* m_head = nullptr;
    Chunk* m_tail = nullptr;
    int64_t m_size = 0;
    // Set by the first write that could not be kept: later writes are refused
    // too, so the output is a start of the text, never a text with a hole.
    bool m_failed = false;
};

// A standard-library file handle; closed at the end unless told not to.
class KyrVltFileOutput : public KyrVltOutputStream
{
public:
    KyrVltFileOutput(FILE* file, bool doNotClose) noexcept : m_file(file), m_doNotClose(doNotClose) {}
    KyrVltFileOutput(const KyrVltFileOutput&) = delete;
    KyrVltFileOutput& operator=(const KyrVltFileOutput&) = delete;
    ~KyrVltFileOutput() override;
    void write(const char* text, int length) override;
    void put(char c) override;
    void flush() override;
    int Size() override;
    int GetOutputUTF8(KyrVltUTF8String& out) override;
    bool IsOpened() override { return m_file != nullptr; }

private:
    FILE* m_file;
    bool m_doNotClose;
};

// Discards everything.
class KyrVltNullOutput : public KyrVltOutputStream
{
public:
    void write(const char*, int) override {}
    void put(char) override {}
    int Size() override { return 0; }
    int GetOutputUTF8(KyrVltUTF8String& out) override;
    bool IsOpened() override { return false; }
};

class KyrVltTextStream
{
public:
    enum : unsigned short {
        kLineStart = 0x001,
        kXmlEscape = 0x002,
        kFloatWithZero = 0x004,
        kJsonMode = 0x008,
        kPedanticIdentifier = 0x010,
        kUrlEscape = 0x020,
        kIndentWithSpace = 0x040,
        kBlockIterationOrder = 0x080,
        kConsistentNumbers = 0x100,
    };

    KyrVltTextStream();
    KyrVltTextStream(const KyrVltTextStream&) = delete;
    KyrVltTextStream& operator=(const KyrVltTextStream&) = delete;
    virtual ~KyrVltTextStream();

    // Target control.
    void StartMemory();
    // ">stderr" and ">stdout" are the standard streams (never closed); any
    // other path is a file, replaced unless append is set or the path starts
    // with ">>" (a single leading ">" is dropped). "\" separates folders as
    // "/" does. 0 when the file cannot be opened (the target then discards).
    int Open(const KyrVltUTF8String& path, unsigned char append);
    void SetOutput(KyrVltOutputStream* target);
    KyrVltOutputStream* GetOutput() const noexcept { return m_target.Get(); }
    int Close();
    bool IsOpened() const;
    int Size() const;
    void flush();
    void GetOutputUTF8(KyrVltUTF8String& out) const;
    KyrVltUTF8String ToUTF8String() const;
    KyrUnicodeString ToString() const;

    // Flags.
    unsigned short GetIFlags() const noexcept { return m_flags; }
    void SetIFlags(unsigned short bits) noexcept { m_flags = static_cast<unsigned short>(m_flags | bits); }
    void ResetIFlags(unsigned short bits) noexcept { m_flags = static_cast<unsigned short>(m_flags & ~bits); }
    bool set_xml_escape(unsigned char on) noexcept { return SetFlag(kXmlEscape, on); }
    bool set_url_escape(unsigned char on) noexcept { return SetFlag(kUrlEscape, on); }
    bool set_indent_with_space(unsigned char on) noexcept { return SetFlag(kIndentWithSpace, on); }
    bool SetJsonEscaping(unsigned char on) noexcept;
    bool IsJsonMode() const noexcept { return (m_flags & kJsonMode) != 0; }
    int GetIndent() const noexcept { return m_indent; }

    // Writing primitives.
    void BeginLine();
    void write(const char* text, int length)
    {
        KyrVltOutputStream* target = m_target.Get();
        if (text != nullptr && length >= 0 && target != nullptr &&
            (m_flags & (kXmlEscape | kUrlEscape)) == 0 && target->HasRoom(static_cast<size_t>(length)))
            target->PutDirect(text, static_cast<size_t>(length));
        else
            WriteSlow(text, length);
    }
    void write(char c);
    void write(const KyrVltUTF8String& s) { write(s.rawMeat(), s.length()); }
    void iwrite(const char* text, int length);
    void Indent(int n) noexcept;
    void begin_block();
    void end_block();
    void facet(const char* name);
    void facet(const char* name, const char* value, char quote);
    void facet(const char* name, const KyrUnicodeString& value, char quote);
    void binary(const unsigned char* bytes, unsigned int count);
    void quote(char q, const char* text, int length = -1);
    void quote(char q, const KyrVltUTF8String& text);
    void quote(char q, const KyrUnicodeString& text);
    void quote(char q, const KyrVltKeyString& text);
    void write_integer(long long value, int kind);

    // Formatting.
    KyrVltTextStream& operator<<(const char* text)
    {
        Formatted(text, -1);
        return *this;
    }
    KyrVltTextStream& operator<<(char c)
    {
        if (KyrVltOutputStream* target = Direct(1)) {
            *target->TakeDirect(1) = c;
            if (c == '\n') m_flags = static_cast<unsigned short>(m_flags | kLineStart);
        } else {
            FormattedSlow(&c, 1);
        }
        return *this;
    }
    // "%d", "%u", "%ld", "%lu", "%lld", "%llu".
    KyrVltTextStream& operator<<(int value)
    {
        FormatDecimal(Magnitude(value), value < 0);
        return *this;
    }
    KyrVltTextStream& operator<<(unsigned int value)
    {
        FormatDecimal(value, false);
        return *this;
    }
    KyrVltTextStream& operator<<(long value)
    {
        FormatDecimal(Magnitude(value), value < 0);
        return *this;
    }
    KyrVltTextStream& operator<<(unsigned long value)
    {
        FormatDecimal(value, false);
        return *this;
    }
    KyrVltTextStream& operator<<(long long value)
    {
        FormatDecimal(Magnitude(value), value < 0);
        return *this;
    }
    KyrVltTextStream& operator<<(unsigned long long value)
    {
        FormatDecimal(value, false);
        return *this;
    }
    KyrVltTextStream& operator<<(float value) { return *this << static_cast<double>(value); }
    KyrVltTextStream& operator<<(double value);
    KyrVltTextStream& operator<<(const KyrVltUTF8String& s)
    {
        if (s.length() > 0) Formatted(s.rawMeat(), s.length());
        return *this;
    }
    KyrVltTextStream& operator<<(const KyrVltKeyString& s);
    KyrVltTextStream& operator<<(const KyrUnicodeString& s);
    KyrVltTextStream& operator<<(const KyrString& s);
    KyrVltTextStream& operator<<(const void* p);
    KyrVltTextStream& operator<<(const KyrUuid& uuid);
    KyrVltTextStream& operator<<(KyrVltTextStream& (*manipulator)(KyrVltTextStream&))
    {
        return manipulator(*this);
    }

    // Writes "0x" and the pointer as 16 upper-case hexadecimal digits.
    void WritePointer(const void* p);

protected:
    KyrVltOutputStream* Target();
    // BeginLine, write, then line tracking.
    void Formatted(const char* text, int length)
    {
        if (text == nullptr) return;
        const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
        if (KyrVltOutputStream* target = Direct(n)) {
            if (CopyTracking(target->TakeDirect(n), text, n))
                m_flags = static_cast<unsigned short>(m_flags | kLineStart);
        } else {
            FormattedSlow(text, length);
        }
    }

private:
    bool SetFlag(unsigned short bit, unsigned char on) noexcept;
    void TrackLines(const char* text, int length) noexcept;
    // The target, when n bytes of formatted text can go straight into its put
    // area: no escaping, no indentation due, and room. A pending line start
    // without indentation is then cleared, as BeginLine does.
    KyrVltOutputStream* Direct(size_t n) noexcept
    {
        KyrVltOutputStream* target = m_target.Get();
        if (target == nullptr || (m_flags & (kXmlEscape | kUrlEscape)) != 0 || !target->HasRoom(n))
            return nullptr;
        if ((m_flags & kLineStart) != 0) {
            if (m_indent > 0) return nullptr;
            m_flags = static_cast<unsigned short>(m_flags & ~kLineStart);
        }
        return target;
    }
    // Copies n bytes; true when one of them is a line feed. A text of 4 to 32
    // bytes moves as overlapping words, read and tested once; longer ones go
    // to the library's routines.
    static bool CopyTracking(char* out, const char* text, size_t n) noexcept
    {
        if (n >= 8 && n <= 32) {
            uint64_t w[4];
            const size_t tail = n - 8;
            const size_t middle = n > 16 ? 8 : 0;
            const size_t back = n > 16 ? n - 16 : 0;
            std::memcpy(&w[0], text, 8);
            std::memcpy(&w[1], text + middle, 8);
            std::memcpy(&w[2], text + back, 8);
            std::memcpy(&w[3], text + tail, 8);
            std::memcpy(out, &w[0], 8);
            std::memcpy(out + middle, &w[1], 8);
            std::memcpy(out + back, &w[2], 8);
            std::memcpy(out + tail, &w[3], 8);
            return HasLineFeed(w[0]) || HasLineFeed(w[1]) || HasLineFeed(w[2]) || HasLineFeed(w[3]);
        }
        if (n >= 4 && n < 8) {
            uint32_t a, b;
            std::memcpy(&a, text, 4);
            std::memcpy(&b, text + n - 4, 4);
            std::memcpy(out, &a, 4);
            std::memcpy(out + n - 4, &b, 4);
            return HasLineFeed(a) || HasLineFeed(b);
        }
        if (n > 32) {
            std::memcpy(out, text, n);
            return std::memchr(text, '\n', n) != nullptr;
        }
        bool lineFeed = false;
        for (size_t i = 0; i < n; ++i) {
            lineFeed |= text[i] == '\n';
            out[i] = text[i];
        }
        return lineFeed;
    }
    // Whether one of the bytes of w is a line feed (exact: the zero-byte test
    // on w with every line feed turned into zero).
    template <class Word> static bool HasLineFeed(Word w) noexcept
    {
        constexpr Word ones = static_cast<Word>(~Word(0)) / 0xFF;
        const Word x = w ^ static_cast<Word>(ones * 0x0A);
        return ((x - ones) & ~x & static_cast<Word>(ones * 0x80)) != 0;
    }
    template <class Signed> static unsigned long long Magnitude(Signed v) noexcept
    {
        return v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    }
    void FormattedSlow(const char* text, int length);
    void WriteSlow(const char* text, int length);
    // Decimal text of a magnitude with an optional minus sign.
    void FormatDecimal(unsigned long long magnitude, bool negative);

    KyrVltSR<KyrVltOutputStream> m_target;
    short m_indent = 0;
    unsigned short m_flags = 0;
};

namespace KyrVlt {
KyrVltTextStream& endl(KyrVltTextStream& s);
KyrVltTextStream& flush(KyrVltTextStream& s);
KyrVltTextStream& float_with_zero(KyrVltTextStream& s);
KyrVltTextStream& json_mode(KyrVltTextStream& s);
KyrVltTextStream& pedantic_identifier(KyrVltTextStream& s);
} // namespace KyrVlt

// Collects a parameter list: ": { ", name=value pairs separated by ", ", " }".
class KyrVltParameters : public KyrVltTextStream
{
public:
    KyrVltParameters();
    // Starts the next parameter: ", " unless it is the first, then "name=".
    KyrVltParameters& Parameter(const char* name)
    {
        GetReadyPlayerOne(name);
        return *this;
    }
    // Writes " }" and returns the collected text.
    KyrVltUTF8String end_block();

private:
    void GetReadyPlayerOne(const char* name);
    int32_t m_first = 1;
};

// The name of the exception object behind a vlt_exception value, for its text
// form; the script layer installs it. The default gives "exception".
typedef KyrVltUTF8String (*KyrVltExceptionNameFunction)(IUnknown* object);
// Installs the function (null: the default) and returns the previous one.
KyrVltExceptionNameFunction KyrVltSetExceptionNameFunction(KyrVltExceptionNameFunction function) noexcept;

// The text form of a variant value.
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrVltAny& value);
// The text form of a CORBA-style any and of an octet sequence.
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const CORBAAny& value);
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const _SEQUENCE_octet& bytes);
// A key-value block: "{", "key":value pairs separated by ",", "}"; sorted by
// key text unless the stream has kBlockIterationOrder.
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrVltKeyValueBlock& block);
