// What the log text stream calls into parts of the kernel that come later in
// the build of a message: the template expansion of message texts and the
// "logerr" event. Each is a replaceable function; without one, texts are
// written as they are and no event is sent.
#pragma once

#include "KyrPlatformTypes.h"

class KyrVltExpandContext;
class KyrVltTextStream;

// Writes text expanded with context into out; a failure makes the stream
// write the text as it is.
typedef HRESULT (*KyrVltLogerrExpandFunction)(const char* text, int length, KyrVltExpandContext* context,
                                              KyrVltTextStream& out);
// Installs the expansion (null: none) and returns the previous one.
KyrVltLogerrExpandFunction KyrVltSetLogerrExpandFunction(KyrVltLogerrExpandFunction function) noexcept;

// Called when a message starts, with its letter, identifier, text (null
// when a catalog text replaced it) and its position in the log file (0
// when it has none). The function decides whether anybody wants the event.
typedef void (*KyrVltLogerrEventFunction)(char letter, const char* id, const char* message, int position);
// Installs the event function (null: none) and returns the previous one.
KyrVltLogerrEventFunction KyrVltSetLogerrEventFunction(KyrVltLogerrEventFunction function) noexcept;

// Drops every catalog registration of the log text stream (the settings'
// synchronisation calls it).
void KyrVltLogerrDropCatalogs();

// Writes one whole message on the log text stream and ends it. When the
// calling thread is writing another message, this one goes out on its own
// and leaves that one intact.
struct KyrVltErrContext;
void KyrVltLogWholeMessage(char severity, const char* id, KyrVltErrContext& context, unsigned int flags);
