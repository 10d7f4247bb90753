// Platform errors in the error log: their parameters, their attribute
// block and their text form.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "KyrError.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltLogError.h"
#include "KyrVltTextStream.h"

#include <algorithm>
#include <cstdio>

namespace {

// Copies the NLS parameters of a platform error into four lists and back, and turns an error into
// text for the log or a stream. Describe collects the identifier, the catalog and the attributes;
// logging merges the caller's attributes into these, while the stream operator writes them as
// JSON. Both copying directions walk kParts, so a part added there is read and assigned alike.
// This limit applies to each part separately.
constexpr int kMaxAssigned = 8;

struct PartList
{
    int part;
    // A pointer to member, so that one loop can serve all the lists of whichever object it is
    // applied to.
    KyrVltArray<KyrUnicodeString> KyrVltErrorParams::*list;
};
// In the order the parts are handed to an error.
constexpr PartList kParts[] = {{KyrErrorMessagePart, &KyrVltErrorParams::m_message},
                               {KyrErrorRequestPart, &KyrVltErrorParams::m_request},
                               {KyrErrorDiagnosticPart, &KyrVltErrorParams::m_diagnostic},
                               {KyrErrorAdvicePart, &KyrVltErrorParams::m_advice}};

// The result can still be null or empty when the error has no name either; Describe turns that
// into "?", while GetErrorId passes it on.
const char* IdOrName(const KyrError& error)
{
    const char* id = error.GetId();
    if (id != nullptr && *id != '\0') return id;
    return error.GetName();
}

// The text form of an error: its identifier and catalog ("?" when unknown)
// and its attributes.
struct ErrorText
{
    const char* id;
    const char* catalog;
    KyrVltKeyValueBlock attributes;
};

ErrorText Describe(const KyrError& error)
{
    ErrorText text;
    text.attributes.SetValue(KyrVltKeyString("Type"), KyrVltAny(error.GetClassName()));
    const KyrUnicodeString message = error.GetNLSMessage();
    const KyrUnicodeString request = error.GetNLSRequest();
    const KyrUnicodeString diagnostic = error.GetNLSDiagnostic();
    const KyrUnicodeString advice = error.GetNLSAdvice();
    // The message counts only when it stands alone: once a request, diagnostic or advice is
    // present, those are shown and the message is left out.
    if (request.IsNull() && diagnostic.IsNull() && advice.IsNull() && !message.IsNull()) {
        text.attributes.SetValue(KyrVltKeyString("ErrorMessage"), KyrVltAny(message));
    } else {
        if (!request.IsNull()) text.attributes.SetValue(KyrVltKeyString("ErrorRequest"), KyrVltAny(request));
        if (!diagnostic.IsNull())
            text.attributes.SetValue(KyrVltKeyString("ErrorDiagnostic"), KyrVltAny(diagnostic));
        if (!advice.IsNull()) text.attributes.SetValue(KyrVltKeyString("ErrorAdvice"), KyrVltAny(advice));
    }
    const char* file = error.GetSourceFileName();
    if (file != nullptr && *file != '\0' && error.GetSourceLineNumber() >= 1) {
        char source[512];
        std::snprintf(source, sizeof source, "%s(%d)", KyrVltFileNamePart(file), error.GetSourceLineNumber());
        text.attributes.SetValue(KyrVltKeyString("ErrorSource"), KyrVltAny(source));
    }
    text.id = IdOrName(error);
    if (text.id == nullptr || *text.id == '\0') text.id = "?";
    text.catalog = error.GetCatalogName();
    if (text.catalog == nullptr || *text.catalog == '\0') text.catalog = "?";
    return text;
}

// Writes the block in JSON form, leaving the stream's own mode as it was.
void WriteJson(KyrVltTextStream& stream, const KyrVltKeyValueBlock& block)
{
    const unsigned short before = stream.GetIFlags();
    stream << KyrVlt::json_mode << block;
    // Passes only the bits that are set now and were not before, so a stream already in JSON mode
    // stays in it. With flags 0x1 before and 0x5 now, the argument is 0x4.
    stream.ResetIFlags(static_cast<unsigned short>(stream.GetIFlags() & ~before));
}

} // namespace

KyrVltErrorParams KyrVltErrorParams::ExtractFromError(const KyrError& error)
{
    KyrVltErrorParams params;
    for (const PartList& part : kParts) {
        int count = 0;
        const KyrUnicodeString* strings = nullptr;
        // A part that cannot be read leaves its list empty and does not stop the remaining parts.
        if (FAILED(error.GetNLSParametersArray(&count, &strings, part.part)) || strings == nullptr) continue;
        for (int i = 0; i < count; ++i)
            (params.*part.list).Append(strings[i]);
    }
    return params;
}

KyrError& KyrVltErrorParams::AssignToError(KyrError& error) const
{
    for (const PartList& part : kParts) {
        const KyrVltArray<KyrUnicodeString>& list = this->*part.list;
        // An empty list makes no call, so it does not clear what the error already holds for that
        // part.
        if (list.Size() == 0) continue;
        // A list of 10 strings hands over its first 8.
        error.SetNLSParameters(std::min(list.Size(), kMaxAssigned), list.GetArray(), part.part);
    }
    return error;
}

const char* KyrVlt::GetErrorId(const KyrError* error)
{
    return error == nullptr ? nullptr : IdOrName(*error);
}

void KyrVltLogErrorFunction(const char* source, int line, bool abend, const KyrError& error,
                            const KyrVltKeyValueBlock& attributes)
{
    ErrorText text = Describe(error);
    text.attributes.Merge(attributes);
    char message[1024];
    // Identifier "E7" without a catalog gives "Error E7@?.KyrNls has been raised".
    std::snprintf(message, sizeof message, "Error %s@%s.KyrNls has been raised", text.id, text.catalog);
    KyrVltLogErrorFunction(source, line, abend, KyrUnicodeString(message), text.attributes);
}

KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrError* error)
{
    if (error == nullptr) return stream << "null";
    const ErrorText text = Describe(*error);
    stream << text.id << "@" << text.catalog << ".KyrNls, ";
    WriteJson(stream, text.attributes);
    return stream;
}

KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrBaseUnknown* object)
{
    if (object == nullptr) return stream << "null";
    stream << object->GetClassName();
    const KyrBaseUnknown* impl = object->GetImpl(0);
    // The second name appears only when the implementation is a different object, as in
    // "Outer(Inner)@" before the address.
    if (impl != nullptr && impl != object) stream << "(" << impl->GetClassName() << ")";
    return stream << "@" << static_cast<const void*>(object);
}
