// The error log: records with a severity, filtered by identifier options and
// a rate limit per call site, sent to the standard error stream, the
// platform's error log and trace, the host tool's print function, the
// session error log that an abend prints, memory dumps and, in a harness,
// the fatal-error hook.
//
//     KyrVlt::LogError(KyrVlt::SevError, VLT_SOURCE_NAME, __LINE__, "VLT-XYZ",
//                      [&](KyrVltTextStream& s) { s << "cannot open " << path; });
//
// The writer runs only when the record passes the filters, at most once.
// "VLT_LOG_ERROR_OPTIONS" sets options per identifier:
//     "VLT-XYZ:verbose|stacktrace, VLT-OLD:hide, *:verbose"
// (words: verbose, hide, promote, minidump, fulldump, stacktrace; "*" for
// identifiers without options of their own).
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"
#include "KyrVltArray.h"

#include <cstdint>
#include <memory>
#include <type_traits>

class KyrBaseUnknown;
class KyrError;
class KyrVltKeyValueBlock;
class KyrVltTextStream;
class KyrVltUTF8String;

// A reference to a callable taking KyrVltTextStream&: no copy, no allocation.
// It must not outlive the callable (pass it straight to the call).
class KyrVltLogWriter
{
public:
    KyrVltLogWriter() noexcept = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, KyrVltLogWriter>>>
    KyrVltLogWriter(F&& f) noexcept // NOLINT: converts implicitly by design
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, KyrVltTextStream& s) {
              (*static_cast<std::remove_reference_t<F>*>(object))(s);
          })
    {
    }
    explicit operator bool() const noexcept { return m_call != nullptr; }
    void operator()(KyrVltTextStream& s) const
    {
        if (m_call) m_call(m_object, s);
    }

private:
    void* m_object = nullptr;
    void (*m_call)(void*, KyrVltTextStream&) = nullptr;
};

namespace KyrVlt {

enum Severity : int32_t {
    // Reaches only the host print function and the harness check.
    SevInfo = 0,
    SevError = 1,
    // The severity of formatted assertions ("VLTASSERT").
    SevAssert = 2,
    // An identifier built at run time: interned first, so that it counts as
    // one call site.
    SevDynamicId = 3,
    // Records of KyrVltLogErrorFunction; not sent to the host print function.
    SevFunction = 4,
    // Ends the process after the record.
    SevAbend = 5,
};

// Logs one record. A null or empty errorId means none; source and line name
// the call site (source should be a literal: call sites are told apart by
// its address).
void LogError(Severity severity, const char* source, int line, const char* errorId, KyrVltLogWriter writer);

// The identifier of a platform error, its name when the identifier is
// empty; null for a null error.
const char* GetErrorId(const KyrError* error);

// Harness tests only: expects a record with errorId while the returned object
// lives (release it after the code that must log it, in the reverse order of
// creation). A record with that identifier then does not stop the test; an
// expectation released without one reports "Error '<id>' was expected".
IUnknown* ExpectErrorInHRN(const char* source, int line, const char* errorId);

} // namespace KyrVlt

// Logs text, then " " and the attributes in JSON form when there are some;
// severity SevAbend when abend is true, else SevFunction; no identifier.
void KyrVltLogErrorFunction(const char* source, int line, bool abend, const KyrUnicodeString& text,
                            const KyrVltKeyValueBlock& attributes);
// Logs "Error <id>@<catalog>.KyrNls has been raised" with the error's own
// attributes (type, texts, source) merged with the caller's.
void KyrVltLogErrorFunction(const char* source, int line, bool abend, const KyrError& error,
                            const KyrVltKeyValueBlock& attributes);
// Logs message with SevAbend: the process ends.
void KyrVltLogAbendFunction(const char* message, const char* source, int line);
void KyrVltLogAbendPrintfFunction(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Called, when set, with every record that reaches the outputs on the main
// thread: (severity, source, line, identifier, body).
typedef void (*KyrVltLogErrorInXmlTracesFunction)(KyrVlt::Severity severity, const char* source, int line,
                                                  const char* errorId, const KyrVltUTF8String& body);
extern KyrVltLogErrorInXmlTracesFunction KyrVltLogErrorInXmlTraces;

// Tests only: forgets the error log's state (options, rate counts, tested
// frameworks, trace), so that the next record reads the environment again,
// and empties the session error log (its sequence numbers go on). Records in
// flight on other threads finish with the state they started with.
void _KyrVltLogErrorReset();

// The parameters of a platform error's four texts.
class KyrVltErrorParams
{
public:
    KyrVltArray<KyrUnicodeString> m_message;
    KyrVltArray<KyrUnicodeString> m_request;
    KyrVltArray<KyrUnicodeString> m_diagnostic;
    KyrVltArray<KyrUnicodeString> m_advice;

    // The error's parameters; a part that cannot be read stays empty.
    static KyrVltErrorParams ExtractFromError(const KyrError& error);
    // Hands each non-empty list (its first eight strings) to the error.
    KyrError& AssignToError(KyrError& error) const;
};

// "null", or "<id>@<catalog>.KyrNls, " and the error's attributes in JSON form.
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrError* error);
// "null", or the class name, "(<implementation's class name>)" when another
// object implements it, "@" and the address.
KyrVltTextStream& operator<<(KyrVltTextStream& stream, const KyrBaseUnknown* object);
