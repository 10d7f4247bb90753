// Registering native methods, the meta-declared methods that a host calls in
// a library, and the built-in methods every module and list has.
#pragma once

#include "KyrOmpScriptMethodEntry.h"
#include "KyrVltAny.h"
#include "KyrVltKind.h"

class KyrVltTextStream;

class KyrOmpEnv;
class KyrVltKeyValueBlock;

// The host's value of meta-declared methods; only passed through.
struct KyrFmAttributeValue
{
    KyrVltAny value;
};

// The function a meta-declared method runs: 0 on success.
typedef long (*KyrOmpMetaDeclaredFunction)(const KyrFmAttributeValue& in, KyrFmAttributeValue& out);
// What the library exports under "KyrOmpMetaDeclaredMethod_<method>": a
// factory that returns the method function (null when it has none).
typedef KyrOmpMetaDeclaredFunction (*KyrOmpMetaDeclaredFactory)();

// A method written in a script as `library`@`method`: the host runs it; a
// script cannot (the call raises "InvalidOperation").
class KyrOmpMetaDeclaredMethodEntry : public KyrOmpCPPNativeMethodEntry
{
public:
    static KyrOmpMetaDeclaredMethodEntry* Create(const KyrVltKeyString& name, const KyrVltUTF8String& method,
                                                 const KyrVltUTF8String& library) noexcept;

    void GetLibraryAndCppMethodName(KyrVltUTF8String& library, KyrVltUTF8String& method) const
    {
        library = m_library;
        method = m_method;
    }
    // Raises "InvalidOperation" (with the method name) and returns
    // VLT_E_RAISED.
    int Call(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context,
             unsigned char discard) override;
    // The host-side call: finds the function on first use (a bare library name
    // only), runs it with (in, out) and stores its result. 0, or E_FAIL when
    // the library, the export or the function is missing, E_INVALIDARG for a
    // library name that is not bare.
    HRESULT Call(const KyrFmAttributeValue& in, KyrFmAttributeValue& out, long& result);

protected:
    KyrOmpMetaDeclaredMethodEntry(const KyrVltKeyString& name, const KyrVltUTF8String& method,
                                  const KyrVltUTF8String& library) noexcept
        : KyrOmpCPPNativeMethodEntry(name, nullptr, 0, 32767), m_method(method), m_library(library)
    {
        m_kind = kMetaDeclared;
    }
    ~KyrOmpMetaDeclaredMethodEntry() override;

private:
    KyrVltUTF8String m_method;
    KyrVltUTF8String m_library;
    KyrOmpMetaDeclaredFunction m_cached = nullptr;
};

namespace KyrOmp {
// A native entry named name (interned) inserted into methods under its
// name; a failed allocation is a broken invariant.
HRESULT AddOSMLMethod(KyrVltKeyValueBlock& methods, const char* name, uint16_t minArgs, uint16_t maxArgs,
                      KyrOmpNativeFunction function);
// The same into the methods of the environment's basic type of the kind.
HRESULT AddOSMLMethod(KyrVltKind kind, const char* name, uint16_t minArgs, uint16_t maxArgs,
                      KyrOmpNativeFunction function);
// The same into the methods of a type; a null type is a broken invariant.
HRESULT AddOSMLMethod(KyrOmp_type* type, const char* name, uint16_t minArgs, uint16_t maxArgs,
                      KyrOmpNativeFunction function);
// Registers the built-in methods: those of the basic module type, the
// class-level "__super__" and "length" and "find" on "Collection".
// Called by the environment at start-up.
// Where "print" writes: the given stream (flushed after each print), or the
// environment's error stream when null (the default). Returns the previous
// stream. The stream must outlive its use; one thread at a time.
KyrVltTextStream* SetPrintStream(KyrVltTextStream* stream) noexcept;
void RegisterBuiltinMethods(KyrOmpEnv& env) noexcept;
} // namespace KyrOmp
