// Reader of UTF-8 text files: the whole text at once or line by line.
//
// Unless told otherwise the text must be valid UTF-8 without a NUL byte; a
// byte order mark at the start is dropped. ReadAll reads CR LF as LF; a line
// ends at LF or CR LF. One reader belongs to one thread.
#pragma once

#include "KyrIVltBinaryStream.h"
#include "KyrUnicodeString.h"
#include "KyrVltUTF8String.h"

class KyrVltTextFileReader
{
public:
    // Flags.
    enum {
        vlt_no_check = 1,   // take the bytes as they are (NUL and bad UTF-8 allowed)
        vlt_keep_cr = 2,    // ReadAll keeps the CR of CR LF
        vlt_skip_blank = 4, // ReadLine skips lines of only spaces and tabs
    };

    // Where a read text goes: exactly one of the two is set.
    struct StringRef
    {
        StringRef(KyrVltUTF8String& text) noexcept : m_utf8(&text) {}
        StringRef(KyrUnicodeString& text) noexcept : m_unicode(&text) {}
        KyrVltUTF8String* m_utf8 = nullptr;
        KyrUnicodeString* m_unicode = nullptr;
    };

    // A null path opens nothing; otherwise as Open (a failed open leaves no stream).
    explicit KyrVltTextFileReader(const KyrUnicodeString& path = KyrUnicodeString());
    ~KyrVltTextFileReader();
    KyrVltTextFileReader(const KyrVltTextFileReader&) = delete;
    KyrVltTextFileReader& operator=(const KyrVltTextFileReader&) = delete;

    // Opens the file for binary reading; the open's result (0x80070002 for a
    // missing file, E_ACCESSDENIED for a folder, 0x8007007B for a path holding
    // a NUL). Reading starts again at the start of the new file.
    HRESULT Open(const KyrUnicodeString& path);
    // Reads from stream (a reference is kept; null: no stream).
    KyrVltTextFileReader& SetStream(KyrIVltBinaryStream* stream);
    KyrVltTextFileReader& SetFlags(unsigned int flags);

    // The whole rest of the stream as one text. E_FAIL without a stream or for
    // a text that fails the checks (the text is then empty); E_UNEXPECTED when
    // fewer bytes come than the size promised; E_OUTOFMEMORY for a text of 2 GiB
    // or more.
    HRESULT ReadAll(StringRef out);
    // The next line without its end; S_FALSE (and an empty text) at the end;
    // STG_E_INVALIDHANDLE without a stream; E_FAIL for a line that fails the checks.
    HRESULT ReadLine(StringRef out);
    // Lines returned so far.
    int LineCount() const noexcept;

    struct Impl;

private:
    Impl* m_impl;
};
