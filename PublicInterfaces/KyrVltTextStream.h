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

#include <cstdint>
#include <cstdio>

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
};

// Chunks of 1024 bytes, copied once when the output is asked for.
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

    static constexpr int kChunkSize = 1024;

private:
    struct Chunk
    {
        Chunk* m_next;
        uint32_t m_used;
        char m_bytes[kChunkSize];
    };
    bool Append(const char* text, size_t length);
    Chunk* m_head = nullptr;
    Chunk* m_tail = nullptr;
    int64_t m_size = 0;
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
    void write(const char* text, int length);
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
    KyrVltTextStream& operator<<(const char* text);
    KyrVltTextStream& operator<<(char c);
    KyrVltTextStream& operator<<(int value);
    KyrVltTextStream& operator<<(unsigned int value);
    KyrVltTextStream& operator<<(long value);
    KyrVltTextStream& operator<<(unsigned long value);
    KyrVltTextStream& operator<<(long long value);
    KyrVltTextStream& operator<<(unsigned long long value);
    KyrVltTextStream& operator<<(float value) { return *this << static_cast<double>(value); }
    KyrVltTextStream& operator<<(double value);
    KyrVltTextStream& operator<<(const KyrVltUTF8String& s);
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
    void Formatted(const char* text, int length);

private:
    bool SetFlag(unsigned short bit, unsigned char on) noexcept;
    void TrackLines(const char* text, int length) noexcept;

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
