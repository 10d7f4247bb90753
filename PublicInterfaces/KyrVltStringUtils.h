// Utilities on the platform's Unicode string: concatenation, joining,
// splitting and printf-style formatting.
#pragma once

#include "KyrUnicodeString.h"
#include "KyrVltArray.h"

#include <cstdarg>
#include <cstddef>

// Flags of KyrVltJoin and KyrVltSplit.
constexpr unsigned int VLT_SU_EXCLUDE_EMPTY = 1;    // empty items or pieces are left out
constexpr unsigned int VLT_SU_KEEP_SEPARATORS = 2;  // each separator found is a piece of its own
constexpr unsigned int VLT_SU_SEPARATOR_STRING = 4; // the separators are one separator string
constexpr unsigned int VLT_SU_TRIM = 8;             // spaces and tabs leave both ends of each piece

// The count items, in order, as one string.
KyrUnicodeString KyrVltConcatenate(const KyrUnicodeString* items, size_t count);

// The count items, in order, with the separator between two of them. Flags:
// 0 or VLT_SU_EXCLUDE_EMPTY (empty items are skipped and bring no separator);
// any other bit is a broken precondition.
KyrUnicodeString KyrVltJoin(const KyrUnicodeString& separator, const KyrUnicodeString* items, size_t count,
                            unsigned int flags);

// The pieces of text between separators. Without VLT_SU_SEPARATOR_STRING the
// separators are a set of characters (each one byte of ASCII, or one whole
// UTF-8 character); with it, one separator string. An empty text gives one
// empty piece, a separator at the end a final empty piece, two adjacent ones
// an empty piece between them (unless VLT_SU_EXCLUDE_EMPTY; trimming comes
// first). With VLT_SU_KEEP_SEPARATORS each separator follows, untrimmed, the
// piece that it ends. Empty separators or unknown flags are broken
// preconditions.
KyrVltArray<KyrUnicodeString> KyrVltSplit(const KyrUnicodeString& text, const char* separators,
                                          unsigned int flags);

// printf-style formatting into a platform string (the 8-bit text is UTF-8).
// A text over 64 MiB is a broken precondition; arguments that the C library
// cannot format (an encoding error) give the empty string.
KyrUnicodeString KyrVltSPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
KyrUnicodeString KyrVltVSPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
