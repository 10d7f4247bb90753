// Platform errors and the frame that catches them.
//
// An error has an identifier, a name, a catalog name and a class name; its
// message, request, diagnostic and advice texts come from its catalog under
// the keys "<id>.Message", "<id>.Request", "<id>.Diagnostic" and
// "<id>.Advice" (the name when the identifier is empty), unless a text was
// set directly, with the parameters of that part replaced.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrString.h"
#include "KyrUnicodeString.h"

#include <utility>

// Which part of an error a text or a parameter list belongs to.
enum KyrErrorPart {
    KyrErrorMessagePart = 0,
    KyrErrorRequestPart = 1,
    KyrErrorAdvicePart = 2,
    KyrErrorDiagnosticPart = 3
};

class KyrError : public KyrBaseUnknown
{
public:
    explicit KyrError(const char* id = nullptr, const char* catalogName = nullptr,
                      const char* className = "KyrError");
    KyrError(const KyrError& other);
    KyrError& operator=(const KyrError& other);
    ~KyrError() override;

    const char* GetId() const noexcept { return m_id.CastToCharPtr(); }
    const char* GetName() const noexcept { return m_name.CastToCharPtr(); }
    const char* GetCatalogName() const noexcept { return m_catalog.CastToCharPtr(); }
    const char* GetClassName() const override { return m_className.CastToCharPtr(); }
    // The meta object "KyrError", derived from "KyrBaseUnknown".
    const KyrMetaClass* GetMetaObject() const override;
    void SetId(const char* id) { m_id = id; }
    void SetName(const char* name) { m_name = name; }
    void SetCatalogName(const char* catalogName) { m_catalog = catalogName; }

    // The texts of the four parts; empty when neither set nor in the catalog.
    KyrUnicodeString GetNLSMessage() const { return GetNLSText(KyrErrorMessagePart); }
    KyrUnicodeString GetNLSRequest() const { return GetNLSText(KyrErrorRequestPart); }
    KyrUnicodeString GetNLSDiagnostic() const { return GetNLSText(KyrErrorDiagnosticPart); }
    KyrUnicodeString GetNLSAdvice() const { return GetNLSText(KyrErrorAdvicePart); }
    KyrUnicodeString GetNLSText(int part) const;
    // Sets a part's text outright (its parameters still apply); E_INVALIDARG
    // for an unknown part.
    HRESULT SetNLSText(int part, const KyrUnicodeString& text);

    // The parameters of a part: *count and *params (owned by the error, valid
    // until it changes). E_INVALIDARG for an unknown part, E_POINTER for null
    // outputs.
    HRESULT GetNLSParametersArray(int* count, const KyrUnicodeString** params, int part) const;
    // Replaces the parameters of a part with count strings. E_INVALIDARG for an
    // unknown part, a negative count or null params with a positive count;
    // E_OUTOFMEMORY when memory is short (parameters unchanged).
    HRESULT SetNLSParameters(int count, const KyrUnicodeString* params, int part);
    HRESULT SetNLSMessageParams(int count, const KyrUnicodeString* params)
    {
        return SetNLSParameters(count, params, KyrErrorMessagePart);
    }
    HRESULT SetNLSRequestParams(int count, const KyrUnicodeString* params)
    {
        return SetNLSParameters(count, params, KyrErrorRequestPart);
    }
    HRESULT SetNLSDiagnosticParams(int count, const KyrUnicodeString* params)
    {
        return SetNLSParameters(count, params, KyrErrorDiagnosticPart);
    }
    HRESULT SetNLSAdviceParams(int count, const KyrUnicodeString* params)
    {
        return SetNLSParameters(count, params, KyrErrorAdvicePart);
    }

    // Where the error was raised; empty and 0 when unknown.
    const char* GetSourceFileName() const noexcept { return m_file.CastToCharPtr(); }
    int GetSourceLineNumber() const noexcept { return m_line; }
    void SetSourceLocation(const char* file, int line)
    {
        m_file = file;
        m_line = line;
    }

private:
    struct Part
    {
        KyrUnicodeString text;
        KyrUnicodeString* params = nullptr;
        int count = 0;
    };
    void CopyParts(const KyrError& other);
    void ClearParts() noexcept;

    KyrString m_id, m_name, m_catalog, m_className, m_file;
    int m_line = 0;
    Part m_parts[4];
};

// A frame that catches the platform errors raised under it. Run calls the
// body; an error raised by Throw inside it ends the body and is kept here.
// Other exceptions pass through.
class KyrXHContext
{
public:
    KyrXHContext() noexcept = default;
    ~KyrXHContext() { ClearError(); }
    KyrXHContext(const KyrXHContext&) = delete;
    KyrXHContext& operator=(const KyrXHContext&) = delete;

    // 0 when the body ended normally, 1 when it raised a platform error.
    template <class Body> int Run(Body&& body)
    {
        try {
            std::forward<Body>(body)();
            return 0;
        } catch (const Raised& raised) {
            ClearError();
            m_error = raised.error;
            return 1;
        }
    }

    // The error caught by the last Run, or null; the frame keeps its reference.
    KyrError* GetError() const noexcept { return m_error; }
    void ClearError() noexcept
    {
        if (m_error) m_error->Release();
        m_error = nullptr;
    }

    // Raises error to the nearest frame, taking over the caller's reference.
    // Only for code that runs under a frame.
    [[noreturn]] static void Throw(KyrError* error);

    struct Raised
    {
        KyrError* error;
    };

private:
    KyrError* m_error = nullptr;
};
