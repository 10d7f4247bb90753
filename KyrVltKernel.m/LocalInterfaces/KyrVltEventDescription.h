// The pieces of event tracing that read outside input: the description file
// of a source, and the message that shows an event's values as its entry of
// that file says.
#pragma once

#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"

#include <cstdint>
#include <string>

class KyrVltExpand;

// Keeps of a parsed description file the entries that can be shown: objects
// whose "fields", when present, is an array of texts and whose "format", when
// present, is a text. Each entry dropped is logged as "VLT-EVENT", with file
// in the message. E_FAIL (block then empty) when value is not an object.
HRESULT KyrVltEventTakeDescription(const KyrVltAny& value, const char* file, KyrVltKeyValueBlock& block);

// The text of the trace message of one emission: "hit" and the parameter
// list of the full name and the count, then on the next line "  " and the
// expansion of format, or, when format is null or cannot be expanded with
// the values, one line per value: "  ", its field name from the entry (or
// its number), " : " and the value. No line feed at the end.
std::string KyrVltEventTraceText(const KyrVltKeyString& fullName, uint64_t count, const KyrVltAny& entry,
                                 const KyrVltExpand* format, const KyrVltAny& values);
