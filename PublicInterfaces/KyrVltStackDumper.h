// The stack dumper: prints the current call stack, one line per frame,
// formatted by a template (docs/templates.md).
//
//     KyrVltStackDumper::PrintCallStack(nullptr);   // " symbol<source:line>" lines on stderr
//
//     KyrVltStackDumper stack = KyrVltStackDumper::GetStack(nullptr);
//     stack.Dump(out, "#{{depth}} {{symbol}} ({{source}}:{{line}}) {{address}}\n");
//
// The stack comes from a cursor made by a named factory: "default" walks the
// platform's stack trace; "safer" and "tallowstack" are factories of other
// libraries, used when installed. "VLT_STACK_DUMPER" names the factory used by
// default ("safer", falling back to "default").
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltKeyString.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltUTF8String.h"

#include <cstdint>
#include <cstdio>

class KyrVltAny;
class KyrVltTextStream;

// One frame; a frame outside the stack has a null symbol and zeros.
struct KyrVltStackFrame
{
    int32_t m_index = 0;
    int32_t m_line = 0;
    void* m_address = nullptr;
    KyrVltKeyString m_symbol;
    KyrVltKeyString m_source;
};

// A position on a captured call stack, innermost frame first.
class KyrVltAbstractStackCursor : public KyrVltSharable
{
public:
    // Directions of Move.
    enum : unsigned int { kNext = 0, kPrevious = 1, kFirst = 2, kLast = 3 };

    KyrVltAbstractStackCursor() noexcept : KyrVltSharable(kUntracked) {}

    virtual KyrVltKeyString GetName() const = 0;
    virtual int GetDepth() const = 0;
    // E_FAIL, the position kept, for a move that would leave the stack (or
    // an unknown direction).
    virtual HRESULT Move(unsigned int direction) = 0;
    virtual int GetPosition() const = 0;
    // Fills frame for the current position; returns the position.
    virtual int GetFrame(KyrVltStackFrame& frame) const = 0;
    // Reserved; E_NOTIMPL.
    virtual HRESULT Extension(void* argument);
};

// Makes a new cursor (the caller owns its reference) on the calling thread's
// stack; the argument is the factory's name.
typedef KyrVltAbstractStackCursor* (*KyrVltStackCursorFactory)(const char* dumperName);

// Holds one cursor; copies share it. A dumper belongs to one thread.
class KyrVltStackDumper
{
public:
    KyrVltStackDumper() noexcept = default;
    // Holds cursor (a reference added).
    explicit KyrVltStackDumper(KyrVltAbstractStackCursor* cursor) noexcept : m_cursor(cursor) {}
    KyrVltStackDumper(const KyrVltStackDumper& other) noexcept = default;
    KyrVltStackDumper& operator=(const KyrVltStackDumper& other) noexcept = default;
    ~KyrVltStackDumper() = default;

    // A new stack taken with the named factory, or with the default one when
    // the name is null or names no usable factory.
    static KyrVltStackDumper GetStack(const char* name);
    // Writes every frame from the first with the template format; a stack
    // is taken with the default factory when none is held. Keys: "depth",
    // "address", "symbol", "source", "line". A template that does not
    // compile prints nothing.
    void Dump(KyrVltTextStream& out, const char* format);
    // Writes the caller's stack (from the frame that called this on) as
    // " {{symbol}}<{{source}}:{{line}}>\n" lines to file (stderr when null)
    // in one write, then flushes.
    static void PrintCallStack(FILE* file);
    // The name of the default factory; a name whose factory is usable
    // becomes the default first.
    static KyrVltUTF8String get_default_stack_factory(const char* name);
    // Does nothing.
    void ToVariant(KyrVltAny& value) const;

    KyrVltAbstractStackCursor* GetCursor() const noexcept { return m_cursor.Get(); }

    // Splits a frame text "symbol<source:line>" at its last "<", the next ":"
    // and the next ">"; any other shape is all symbol, no source, line 0.
    static void ParseFrameText(const char* text, KyrVltKeyString& symbol, KyrVltKeyString& source, int& line);

private:
    KyrVltSR<KyrVltAbstractStackCursor> m_cursor;
};
