// Native method registration, meta-declared methods and the built-in methods.
#include "KyrOmpMethod.h"

#include "KyrOmpInternal.h"
#include "KyrOmpModule.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnum.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpMetaData.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpValue.h"
#include "KyrSystem.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <cstring>
#include <string>

// Registers native functions as script methods and implements the built-in ones, from print and
// assert to the declaration of enums and metadata. RegisterBuiltinMethods fills the method blocks
// of the module, class and collection types through AddOSMLMethod. Each built-in then takes self,
// its arguments and the run-time context, and either pushes one result or raises an error there
// and returns a failure. Methods declared by metadata are different: the host calls them, and
// their code is looked up in a library on first use.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpMethod";

// --- meta-declared methods ---------------------------------------------------------

KyrOmpMetaDeclaredMethodEntry* KyrOmpMetaDeclaredMethodEntry::Create(const KyrVltKeyString& name,
                                                                     const KyrVltUTF8String& method,
                                                                     const KyrVltUTF8String& library) noexcept
{
    return new KyrOmpMetaDeclaredMethodEntry(name, method, library);
}

KyrOmpMetaDeclaredMethodEntry::~KyrOmpMetaDeclaredMethodEntry() = default;

int KyrOmpMetaDeclaredMethodEntry::Call(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context,
                                        unsigned char)
{
    // Only the host runs these; a script asking for one gets an error, not
    // an abort of the process.
    if (KyrOmpRTEErrorDescription* d = context.raise("InvalidOperation", 'E')) d->parm_key(self, GetName());
    // Tells the caller that the error already sits in the context, so it must not be raised a
    // second time.
    return VLT_E_RAISED;
}

namespace {

// A name the loader resolves by its own search: no folder, no parent step.
bool IsBareLibraryName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
    // A plain "KyrTools" passes, while "../KyrTools" and "C:KyrTools" are refused, so the metadata
    // can't choose the folder to load from.
    if (std::strstr(name, "..") != nullptr || std::strchr(name, ':') != nullptr) return false;
    return true;
}

} // namespace

HRESULT KyrOmpMetaDeclaredMethodEntry::Call(const KyrFmAttributeValue& in, KyrFmAttributeValue& out,
                                            long& result)
{
    // Only a successful lookup is stored. After a failure m_cached stays null and the next call
    // tries again.
    if (m_cached == nullptr) {
        const char* library = m_library.asChar();
        if (!IsBareLibraryName(library)) return E_INVALIDARG;
        // A method "Run" gives the symbol "KyrOmpMetaDeclaredMethod_Run". That symbol is a
        // factory: it is called once here and returns the function to run.
        const std::string symbol = std::string("KyrOmpMetaDeclaredMethod_") + m_method.asChar();
        auto factory =
            reinterpret_cast<KyrOmpMetaDeclaredFactory>(KyrGetFunctionAddress(library, symbol.c_str()));
        if (factory == nullptr) return E_FAIL;
        m_cached = factory();
        if (m_cached == nullptr) return E_FAIL;
    }
    // The method's own outcome goes to result; the 0 returned below says only that the call took
    // place.
    result = m_cached(in, out);
    return 0;
}

// --- registration --------------------------------------------------------------------

HRESULT KyrOmp::AddOSMLMethod(KyrVltKeyValueBlock& methods, const char* name, uint16_t minArgs,
                              uint16_t maxArgs, KyrOmpNativeFunction function)
{
    const KyrVltKeyString key(name);
    KyrOmpCPPNativeMethodEntry* entry = KyrOmpCPPNativeMethodEntry::Create(key, function, minArgs, maxArgs);
    if (!VLTASSERT_T(entry != nullptr, "cppNativeMethodEntry")) return E_OUTOFMEMORY;
    const HRESULT hr = methods.SetValue(key, KyrOmpAny(entry, vlt_def));
    // The block holds its own reference after a successful store, so the one from creation is
    // dropped. If the store failed, this frees the entry.
    entry->Release();
    return hr;
}

HRESULT KyrOmp::AddOSMLMethod(KyrOmp_type* type, const char* name, uint16_t minArgs, uint16_t maxArgs,
                              KyrOmpNativeFunction function)
{
    if (!VLTASSERT_T(type != nullptr, "iKind")) return E_POINTER;
    return AddOSMLMethod(type->Methods(), name, minArgs, maxArgs, function);
}

HRESULT KyrOmp::AddOSMLMethod(KyrVltKind kind, const char* name, uint16_t minArgs, uint16_t maxArgs,
                              KyrOmpNativeFunction function)
{
    return AddOSMLMethod(KyrOmpEnv::env().basic_vft(kind), name, minArgs, maxArgs, function);
}

// --- the built-ins -------------------------------------------------------------------

namespace {

HRESULT PushVoid(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    return context.return_none();
}

HRESULT PushSelf(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    return context.push(self);
}

HRESULT Super(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    KyrOmp_type* type = self.AsMetaType();
    // Only a type that is a KyrOmp_class is accepted; a plain value or another kind of type raises
    // an error.
    if (type == nullptr || KyrOmpDetail::FastCast<KyrOmp_class>(type) == nullptr) {
        if (KyrOmpRTEErrorDescription* d = context.raise("UnexpectedObject", 'E')) d->parm_object(self);
        return VLT_E_RAISED;
    }
    return context.push(type->Super());
}

HRESULT Assert(KyrOmpAny&, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context)
{
    // Reads args[0] without a check and so depends on the minimum of one argument given at
    // registration.
    if (args[0].IsTrue()) return context.return_none();
    std::string name = "AssertionError";
    if (nargs > 1) {
        const KyrVltKeyString text = args[1].GetIdentifier();
        // The second argument becomes the name of the raised error, not a message text. An empty
        // one keeps "AssertionError".
        if (text.asChar()[0] != '\0') name = text.asChar();
    }
    context.raise(name.c_str(), 'E');
    return VLT_E_RAISED;
}

HRESULT Trace(KyrOmpAny&, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context)
{
    constexpr uint32_t step = KyrOmpRTEContext::kTraceStep;
    for (int i = 0; i < nargs; ++i) {
        const KyrVltKeyString word = args[i].GetIdentifier();
        const char* w = word.asChar();
        // The flags are read again for each word, so words act in turn: "off" followed by "branch"
        // leaves step and branch set and state cleared. An unknown word changes nothing.
        uint32_t flags = context.GetTraceFlags();
        if (std::strcmp(w, "on") == 0)
            flags |= step;
        else if (std::strcmp(w, "branch") == 0)
            flags |= step | KyrOmpRTEContext::kTraceBranch;
        else if (std::strcmp(w, "state") == 0)
            flags |= step | KyrOmpRTEContext::kTraceState;
        else if (std::strcmp(w, "off") == 0)
            flags &= ~(step | KyrOmpRTEContext::kTraceBranch | KyrOmpRTEContext::kTraceState);
        else if (std::strcmp(w, "dump") == 0)
            context.vm().Crash(KyrVltEnv::serr());
        context.SetTraceFlags(flags);
    }
    return context.return_none();
}

void WriteText(KyrVltTextStream& stream, const KyrOmpAny& value)
{
    // Nodes such as lists and maps write themselves through OpDump; other values are turned into a
    // string first.
    if (KyrOmpNode* node = value.AsNode()) {
        node->OpDump(stream, 0);
        return;
    }
    stream << value.Coerce(vlt_string).GetString();
}

// Null means the standard error stream. The stream isn't owned, so whoever sets it must keep it
// alive while scripts can print. The release in SetPrintStream pairs with the acquire in Print, so
// a printing thread sees the stream fully set up.
std::atomic<KyrVltTextStream*> g_printStream{nullptr};

HRESULT Print(KyrOmpAny&, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context)
{
    KyrVltTextStream* chosen = g_printStream.load(std::memory_order_acquire);
    KyrVltTextStream& stream = chosen != nullptr ? *chosen : KyrVltEnv::serr();
    // Nothing is put between the arguments: printing "a" and "b" gives "ab" and one line end.
    for (int i = 0; i < nargs; ++i)
        WriteText(stream, args[i]);
    stream << "\n";
    if (chosen != nullptr) stream.flush();
    return context.return_none();
}

HRESULT Type(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    return context.push(KyrOmpAny(self.GetOmpType(), vlt_class));
}

HRESULT Module(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    return context.push(KyrOmpGetModuleServices().m_value(context.GetVMModule()));
}

KyrOmpList* ListOf(KyrOmpAny& self, KyrOmpRTEContext& context)
{
    KyrOmpList* list = self.AsList();
    // The error is raised here, so callers just return VLT_E_RAISED when they get null.
    if (list == nullptr)
        if (KyrOmpRTEErrorDescription* d = context.raise("UnexpectedObject", 'E')) d->parm_object(self);
    return list;
}

HRESULT Length(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    KyrOmpList* list = ListOf(self, context);
    return list != nullptr ? context.return_int(list->OpGetSize()) : VLT_E_RAISED;
}

HRESULT Find(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context)
{
    KyrOmpList* list = ListOf(self, context);
    if (list == nullptr) return VLT_E_RAISED;
    // Without a second argument the search starts at position 1. The script gets the position
    // found, or 0.
    KyrOmpAny found = list->OpFind(args[0], nargs > 1 ? args[1] : KyrOmpAny(1));
    return context.push(found);
}

KyrOmpValue Access(KyrOmpRTEContext& context, uint32_t mode, const KyrOmpAny& object, const KyrOmpAny& name)
{
    // The flags and the module come from the running context, so the access is made on behalf of
    // the calling script.
    KyrOmpValue access(mode, context.GetFlags());
    access.m_object = object;
    access.m_attribute = name.GetIdentifier();
    access.m_module = context.GetVMModule();
    return access;
}

HRESULT KeyExist(KyrOmpAny& self, KyrOmpAny* args, int, KyrOmpRTEContext& context)
{
    KyrOmpValue access = Access(context, KyrOmpValue::kModeDeclared, self, args[0]);
    const HRESULT hr = access.OpGetAttr();
    // Only a missing key answers false. Other failures, such as a value without attributes, are
    // raised rather than passed off as absence.
    if (hr == VLT_E_KEY_NOT_FOUND) return context.return_boolean(false);
    if (FAILED(hr)) return context.raise(hr, access);
    return context.return_boolean(true);
}

HRESULT AddKey(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context)
{
    KyrOmpAddDef definition;
    definition.m_target = self;
    definition.m_type = args[0];
    definition.m_name = args[1];
    definition.m_context = &context;
    const KyrOmpAttributeOperations* operations = self.GetOperators()->m_attributes;
    // A kind of value may have no attribute operations at all, or none for defining; both end as
    // an invalid operation.
    HRESULT hr = operations != nullptr && operations->m_defineAttribute != nullptr
                     ? operations->m_defineAttribute(definition)
                     : VLT_E_INVALID_OPERATION;
    // A failure is raised as well, so that the stack is reset with it.
    if (FAILED(hr)) {
        context.raise(hr);
        return hr;
    }
    // The optional third argument is the first value, written once the key is defined. If this
    // write fails, the definition made above stays.
    if (nargs > 2) {
        KyrOmpValue access = Access(context, KyrOmpValue::kModeSet, self, args[1]);
        access.m_value = args[2];
        hr = access.OpSetAttr();
        if (FAILED(hr)) {
            context.raise(hr, access);
            return E_FAIL;
        }
    }
    return context.return_boolean(true);
}

HRESULT Enum(KyrOmpAny&, KyrOmpAny* args, int, KyrOmpRTEContext& context)
{
    // The declaration pushes the name, its facet bag (the options: #default,
    // #stick) and then the brace block of the values.
    const KyrOmpModuleServices& services = KyrOmpGetModuleServices();
    KyrOmp_module* module = context.GetVMModule();
    const KyrVltKeyString name = args[0].GetIdentifier();
    KyrOmpAny existing;
    // An enum may not take a name that is already a global of the module.
    if (module != nullptr && services.m_global(module, name, existing)) return context.raise(E_INVALIDARG);
    KyrOmp_module* owner = KyrOmp_module::FromValue(services.m_value(module));
    // The scope is the module's own name, or its file name when no module object can be had from
    // the value.
    const KyrVltKeyString scope =
        owner != nullptr ? owner->module() : KyrVltKeyString(services.m_fileName(module));
    KyrOmpAny out;
    // FromMaps takes the values before the options, the reverse of the order in which the script
    // pushed them.
    const HRESULT hr = KyrOmp_enum::FromMaps(args[0], args[2], args[1], scope, out);
    // Kept even when its values were refused, as the declaration names it.
    if (module != nullptr) services.m_setGlobal(module, name, out);
    if (FAILED(hr)) {
        context.raise(hr);
        return hr;
    }
    // Inside a module the enum is reached through its global, so true is enough as a result.
    // Without a module the enum itself is pushed, as nothing else would hold it.
    return context.push(module != nullptr ? KyrOmpAny::CreateBooleanValue(true) : out);
}

HRESULT NewMetadata(KyrOmpAny&, KyrOmpAny* args, int, KyrOmpRTEContext& context)
{
    const KyrOmpModuleServices& services = KyrOmpGetModuleServices();
    KyrOmp_module* module = context.GetVMModule();
    const KyrVltKeyString name = args[0].GetIdentifier();
    KyrOmpAny existing;
    // Declaring a name again gives back the global already there and creates nothing, so repeated
    // declarations share one object.
    if (services.m_global(module, name, existing)) return context.push(existing);
    KyrOmp_metadata* metadata = KyrOmp_metadata::Create(name, false);
    if (metadata == nullptr) return context.raise(E_OUTOFMEMORY);
    KyrOmpAny value;
    // The value takes over the reference from creation, which is why no Release follows.
    KyrOmpAny::BoxingSteal(metadata, vlt_map, value);
    if (KyrOmp_driver* driver = context.GetDriver()) {
        // The raise resets the stack: nothing may be pushed after it.
        if (FAILED(driver->NewMetadata(name, value, context))) {
            if (KyrOmpRTEErrorDescription* d = context.raise("InvalidOperation", 'E'))
                d->parm(KyrVltKeyString("key"), KyrOmpAny::CreateIdentifier(name));
            return VLT_E_RAISED;
        }
    }
    // The global is set only after the driver, if there is one, has accepted the metadata, so a
    // refused one leaves no name behind.
    services.m_setGlobal(module, name, value);
    return context.push(value);
}

} // namespace

namespace {

struct Builtin
{
    const char* name;
    // The allowed argument counts, passed on at registration. The functions index args directly up
    // to the minimum and test nargs before reading further.
    uint16_t minArgs;
    uint16_t maxArgs;
    KyrOmpNativeFunction function;
};

// The methods of the basic module type, found for any value through the
// module fallback of a call.
const Builtin kModuleBuiltins[] = {
    {"assert", 1, 2, Assert},     {"__trace__", 1, 3, Trace},    {"print", 1, 1000, Print},
    {"add_key", 2, 3, AddKey},    {"key_exist", 1, 1, KeyExist}, {"__type__", 0, 0, Type},
    {"__init__", 1, 1, PushSelf}, {"__enter__", 0, 0, PushVoid}, {"__leave__", 0, 0, PushVoid},
    {"__module__", 0, 0, Module}, {"__enum__", 3, 3, Enum},      {"__new_metadata__", 1, 1, NewMetadata},
};

} // namespace

KyrVltTextStream* KyrOmp::SetPrintStream(KyrVltTextStream* stream) noexcept
{
    // Returns the stream that was set before, so a caller can put it back later; null restores the
    // standard error stream.
    return g_printStream.exchange(stream, std::memory_order_acq_rel);
}

void KyrOmp::RegisterBuiltinMethods(KyrOmpEnv& env) noexcept
{
    KyrVltKeyValueBlock& module = env.basic_vft(vlt_module);
    for (const Builtin& b : kModuleBuiltins)
        AddOSMLMethod(module, b.name, b.minArgs, b.maxArgs, b.function);
    // Goes into the class methods and not the module's, because Super needs a class as self.
    AddOSMLMethod(env.ClassMethods(), "__super__", 0, 0, Super);
    // The collection type may be null, and length and find are then not registered.
    if (KyrOmp_class* collection = env.Collection()) {
        AddOSMLMethod(collection, "length", 0, 0, Length);
        AddOSMLMethod(collection, "find", 1, 2, Find);
    }
}
