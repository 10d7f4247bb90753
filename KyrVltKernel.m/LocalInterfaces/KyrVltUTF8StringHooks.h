// Late-bound services of KyrVltUTF8String that live in other families of the
// kernel: the text stream's collected output and the text file reader. The
// family that provides one installs it when it is loaded; until then the
// defaults answer E_NOTIMPL (and the string stays empty).
#pragma once

#include "KyrPlatformTypes.h"

class KyrVltTextStream;
class KyrVltUTF8String;

// Puts the stream's collected output, as UTF-8, into output.
typedef HRESULT (*KyrVltTextStreamOutputFunction)(const KyrVltTextStream& stream, KyrVltUTF8String& output);
// Reads the whole file at path into content with the reader's flags (1: CR LF
// read as LF) and returns the reader's result.
typedef HRESULT (*KyrVltReadTextFileFunction)(const char* path, unsigned int flags,
                                              KyrVltUTF8String& content);

// Install a function and return the previous one; null restores the default.
KyrVltTextStreamOutputFunction
KyrVltSetTextStreamOutputFunction(KyrVltTextStreamOutputFunction function) noexcept;
KyrVltReadTextFileFunction KyrVltSetReadTextFileFunction(KyrVltReadTextFileFunction function) noexcept;
