// The two kinds of methods the machine runs itself: methods written in
// scripts (code in a unit, with their locals) and native methods (a C++
// function).
#pragma once

#include "KyrOmpMethodEntry.h"

#include <cstdint>
#include <vector>

class KyrOmp_module;
class KyrOmpCompilationUnit;

class KyrOmpScriptMethodEntry : public KyrOmpMethodEntry
{
public:
    // A new entry with one reference and no parameters.
    static KyrOmpScriptMethodEntry* Create(const KyrVltKeyString& name) noexcept;

    // The next local index; a parameter also accepts one more argument.
    uint32_t DeclareLocal(const KyrVltKeyString& name, bool parameter) noexcept;
    uint32_t GetLocalCount() const noexcept { return static_cast<uint32_t>(m_localNames.size()); }
    // The name of local i (the null key outside).
    KyrVltKeyString GetLocalName(uint32_t i) const noexcept;
    // The index of the local of that name, -1 when there is none.
    int FindLocal(const KyrVltKeyString& name) const noexcept;
    uint32_t GetParameterCount() const noexcept { return m_minArgs; }
    // Where the code lies.
    void SetCode(KyrOmp_module* module, KyrOmpCompilationUnit* unit, uint32_t pc) noexcept
    {
        m_module = module;
        m_unit = unit;
        m_pc = pc;
    }
    KyrOmp_module* GetModule() const noexcept { return m_module; }
    KyrOmpCompilationUnit* GetUnit() const noexcept { return m_unit; }
    uint32_t GetEntryPc() const noexcept { return m_pc; }

    // Saves a call frame and jumps to the code; Ret comes back.
    int Call(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context,
             unsigned char discard) override;
    // Call with a self of the caller's own, which becomes the frame's self
    // without a further copy.
    int Enter(KyrOmpAny&& self, int nargs, KyrOmpRTEContext& context, unsigned char discard);
    void GarbageCollect() override;

protected:
    explicit KyrOmpScriptMethodEntry(const KyrVltKeyString& name) noexcept
        : KyrOmpMethodEntry(name, 0, 0, kScript)
    {
    }
    ~KyrOmpScriptMethodEntry() override;

private:
    std::vector<KyrVltKeyString> m_localNames;
    KyrOmp_module* m_module = nullptr;
    KyrOmpCompilationUnit* m_unit = nullptr;
    uint32_t m_pc = 0;
};

// A native method: the function pushes exactly one result when it succeeds,
// and raises its error and returns a failure code otherwise.
typedef HRESULT (*KyrOmpNativeFunction)(KyrOmpAny& self, KyrOmpAny* args, int nargs,
                                        KyrOmpRTEContext& context);

class KyrOmpCPPNativeMethodEntry : public KyrOmpMethodEntry
{
public:
    static KyrOmpCPPNativeMethodEntry* Create(const KyrVltKeyString& name, KyrOmpNativeFunction function,
                                              uint16_t minArgs, uint16_t maxArgs) noexcept;
    KyrOmpNativeFunction GetFunction() const noexcept { return m_function; }
    int Call(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context,
             unsigned char discard) override;
    void GarbageCollect() override { m_function = nullptr; }

protected:
    KyrOmpCPPNativeMethodEntry(const KyrVltKeyString& name, KyrOmpNativeFunction function, uint16_t minArgs,
                               uint16_t maxArgs) noexcept
        : KyrOmpMethodEntry(name, minArgs, maxArgs, kNative), m_function(function)
    {
    }
    ~KyrOmpCPPNativeMethodEntry() override;

private:
    KyrOmpNativeFunction m_function;
};
