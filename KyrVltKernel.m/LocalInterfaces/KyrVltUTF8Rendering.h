// NUL-terminated UTF-8 text of a platform string, without a heap allocation
// in the common case: printable ASCII text is borrowed from the platform
// string, other short text is converted into a buffer inside the rendering,
// and only long text goes to the heap.
#pragma once

#include "KyrUnicodeString.h"

class KyrVltUTF8Rendering
{
public:
    // The text must outlive the rendering unless detach is called.
    explicit KyrVltUTF8Rendering(const KyrUnicodeString& text);
    ~KyrVltUTF8Rendering();
    KyrVltUTF8Rendering(const KyrVltUTF8Rendering&) = delete;
    KyrVltUTF8Rendering& operator=(const KyrVltUTF8Rendering&) = delete;

    // The UTF-8 bytes and a NUL after them; never null.
    const char* asChar() const noexcept { return m_text; }
    // The byte count, without the NUL (a U+0000 counts as one byte).
    int length() const noexcept { return m_length; }
    // True while the text is borrowed from the platform string.
    bool IsBorrowed() const noexcept { return m_text != m_inline && m_text != m_heap; }
    // Turns a borrowed text into an owned heap copy, so that it outlives the
    // platform string; a text already owned stays where it is.
    void detach();

    // Texts of up to this many bytes (NUL included) are kept inline.
    static constexpr int kInlineSize = 256;

private:
    const char* m_text;
    int m_length;
    char* m_heap;
    char m_inline[kInlineSize];
};
