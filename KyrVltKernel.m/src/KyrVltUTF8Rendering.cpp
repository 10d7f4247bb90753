// NUL-terminated UTF-8 text of a platform string without a heap allocation
// in the common case.
#include "KyrVltUTF8Rendering.h"

#include "KyrString.h"
#include "KyrVltAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

// Printable ASCII without a question mark, which an 8-bit form may use for a
// character it cannot hold: such text is the same in every form.
bool IsPlainPrintable(const char* text, int length) noexcept
{
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E || c == '?') return false;
    }
    return true;
}

} // namespace

KyrVltUTF8Rendering::KyrVltUTF8Rendering(const KyrUnicodeString& text)
    : m_text(m_inline), m_length(0), m_heap(nullptr)
{
    m_inline[0] = '\0';
    const int bytes = text.GetLengthInByte();
    if (bytes <= 0) return;
    if (Tql::GetMainRepEncoding(text) == 1) {
        const char* own = text.ConvertToChar();
        if (IsPlainPrintable(own, bytes)) {
            m_text = own;
            m_length = bytes;
            return;
        }
    }
    // The platform's byte count is exact: the inline buffer serves every text
    // that fits it, and a heap buffer of the right size the others.
    const size_t size = static_cast<size_t>(bytes) + 1;
    char* target = m_inline;
    if (size > sizeof(m_inline)) {
        m_heap = static_cast<char*>(KyrVltCheckMalloc(std::malloc(size), size));
        if (m_heap == nullptr) return;
        target = m_heap;
    }
    m_length = text.ConvertToUTF8(target, static_cast<int>(size));
    target[m_length] = '\0';
    m_text = target;
}

KyrVltUTF8Rendering::~KyrVltUTF8Rendering()
{
    std::free(m_heap);
}

void KyrVltUTF8Rendering::detach()
{
    if (!IsBorrowed()) return;
    const size_t size = static_cast<size_t>(m_length) + 1;
    char* copy = static_cast<char*>(KyrVltCheckMalloc(std::malloc(size), size));
    if (copy == nullptr) return;
    std::memcpy(copy, m_text, size);
    m_heap = copy;
    m_text = copy;
}
