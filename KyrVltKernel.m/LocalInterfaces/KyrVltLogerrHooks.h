// What the log text stream calls into other parts of the kernel while it
// builds a message: the template expansion of message texts, and the
// "logerr" event.
#pragma once

#include "KyrPlatformTypes.h"

class KyrVltExpandContext;
class KyrVltTextStream;

// Writes the text (length bytes) expanded as a template with the context's
// values into out. On a failure (a template that does not compile, a
// placeholder without a value) nothing is written and the caller writes the
// text as it is.
HRESULT KyrVltLogerrExpand(const char* text, int length, KyrVltExpandContext& context, KyrVltTextStream& out);

// Called when a message starts, with its letter, identifier, text (null
// when a catalog text replaced it) and its position in the log file (0
// when it has none). The function decides whether anybody wants the event.
typedef void (*KyrVltLogerrEventFunction)(char letter, const char* id, const char* message, int position);
// Installs the event function (null: none) and returns the previous one.
KyrVltLogerrEventFunction KyrVltSetLogerrEventFunction(KyrVltLogerrEventFunction function) noexcept;
// The one installed at the start: emits "logerr" on the event controller's
// own source when somebody wants it.
void KyrVltLogerrEmitEvent(char letter, const char* id, const char* message, int position);

// Drops every catalog registration of the log text stream (the settings'
// synchronisation calls it).
void KyrVltLogerrDropCatalogs();

// Writes one whole message on the log text stream and ends it. When the
// calling thread is writing another message, this one goes out on its own
// and leaves that one intact.
struct KyrVltErrContext;
void KyrVltLogWholeMessage(char severity, const char* id, KyrVltErrContext& context, unsigned int flags);
