// Fuzz target: KyrVltSplit and KyrVltJoin on arbitrary text and separators.
//
// Input: one byte of flags, one byte giving the separator length (1 to 8),
// the separator bytes, then the text. Checked: with the separators kept and
// nothing trimmed or left out, the pieces put together give the text back;
// in string mode without flags, joining the pieces with the separator gives
// the text back and the piece count is the occurrence count plus one; trimmed
// pieces have no blank ends; left-out empties leave no empty piece; every
// piece is a well-formed platform string. Any mismatch aborts.
#include "KyrUnicodeCodec.h"
#include "KyrVltStringUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "utf8_split_join: %s\n", what);
        std::abort();
    }
}

std::string Bytes(const KyrUnicodeString& s)
{
    return std::string(s.CastToCharPtr(), static_cast<size_t>(s.GetLengthInByte()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 1 << 16) return 0;
    const unsigned int flags = data[0] & 0x0F;
    const size_t sepLength = 1 + (data[1] & 0x07);
    if (size < 2 + sepLength) return 0;
    std::string separators(reinterpret_cast<const char*>(data + 2), sepLength);
    // A separator argument is a C text: it ends at its first NUL.
    separators = separators.c_str();
    if (separators.empty()) return 0;
    const KyrUnicodeString text(reinterpret_cast<const char*>(data + 2 + sepLength),
                                static_cast<int>(size - 2 - sepLength));
    const std::string textBytes = Bytes(text);

    const KyrVltArray<KyrUnicodeString> pieces = KyrVltSplit(text, separators.c_str(), flags);
    std::string glued;
    for (const KyrUnicodeString& piece : pieces) {
        const std::string b = Bytes(piece);
        Check(KyrUnicodeCodec::ValidateUTF8(b.data(), b.size()), "a piece is not UTF-8");
        glued += b;
    }
    Check(pieces.Size() >= 0, "negative piece count");

    const bool exclude = flags & VLT_SU_EXCLUDE_EMPTY, keep = flags & VLT_SU_KEEP_SEPARATORS,
               asString = flags & VLT_SU_SEPARATOR_STRING, trim = flags & VLT_SU_TRIM;
    if (keep && !exclude && !trim) Check(glued == textBytes, "kept separators do not give the text back");
    if (!keep && !exclude && !trim) Check(pieces.Size() >= 1, "no piece at all");
    if (!keep && trim) {
        for (const KyrUnicodeString& piece : pieces) {
            const std::string b = Bytes(piece);
            Check(b.empty() || (b.front() != ' ' && b.front() != '\t' && b.back() != ' ' && b.back() != '\t'),
                  "a trimmed piece has blank ends");
        }
    }
    if (exclude && !keep)
        for (const KyrUnicodeString& piece : pieces)
            Check(!piece.IsNull(), "an empty piece was kept");

    if (asString && flags == VLT_SU_SEPARATOR_STRING) {
        const KyrUnicodeString separator(separators.c_str());
        const KyrUnicodeString joined =
            KyrVltJoin(separator, pieces.GetArray(), static_cast<size_t>(pieces.Size()), 0);
        // Only a separator that is itself UTF-8 survives the platform string.
        if (Bytes(separator) == separators) {
            Check(Bytes(joined) == textBytes, "join does not undo split");
            size_t occurrences = 0;
            for (size_t at = textBytes.find(separators); at != std::string::npos;
                 at = textBytes.find(separators, at + separators.size()))
                ++occurrences;
            Check(static_cast<size_t>(pieces.Size()) == occurrences + 1,
                  "piece count is not occurrences + 1");
        }
    }
    // Joining without empties never yields two separators in a row from an
    // empty item.
    const KyrUnicodeString comma(",");
    const KyrUnicodeString joinedAll =
        KyrVltJoin(comma, pieces.GetArray(), static_cast<size_t>(pieces.Size()), VLT_SU_EXCLUDE_EMPTY);
    size_t expected = 0, kept = 0;
    for (const KyrUnicodeString& piece : pieces)
        if (!piece.IsNull()) expected += static_cast<size_t>(piece.GetLengthInByte()) + (kept++ ? 1 : 0);
    Check(static_cast<size_t>(joinedAll.GetLengthInByte()) == expected, "join length is wrong");
    return 0;
}
