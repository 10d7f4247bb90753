// A run-time error of scripts: its name, its class ('E' error, 'F' fatal, 'W'
// warning, 'I' information), where it was raised and a block of named
// parameters ("object", "key", "index", ...). Held in values under
// vlt_exception; the virtual machine throws it to the innermost try frame.
#pragma once

#include "KyrOmpNode.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"

#include <cstdint>

class KyrOmp_module;
class KyrOmpRTEContext;

class KyrOmpRTEErrorDescription : public KyrOmpNode
{
public:
    // State: new, or already handled (not reported again).
    enum ErrorState : uint8_t { kNew = 0, kHandled = 2 };

    // A new description with one reference; null when memory is short.
    static KyrOmpRTEErrorDescription* Create(const KyrVltKeyString& name, char severity) noexcept;

    const KyrVltKeyString& GetName() const noexcept { return m_name; }
    char GetClass() const noexcept { return m_class; }
    uint32_t GetPc() const noexcept { return m_pc; }
    uint32_t GetCsFrame() const noexcept { return m_frame; }
    KyrOmp_module* GetModule() const noexcept { return m_module; }
    uint8_t GetState() const noexcept { return m_state; }
    void SetState(uint8_t state) noexcept { m_state = state; }
    // Where the error was raised: module, pc and saved-frame count.
    void SetScope(KyrOmp_module* module, uint32_t pc, uint32_t frame) noexcept
    {
        m_module = module;
        m_pc = pc;
        m_frame = frame;
    }

    void parm(const KyrVltKeyString& name, const KyrVltAny& value) noexcept;
    // "object", and "key" as an identifier.
    void parm_key(const KyrVltAny& object, const KyrVltKeyString& key) noexcept;
    void parm_object(const KyrVltAny& object) noexcept;
    const KyrVltKeyValueBlock& Parameters() const noexcept { return m_parameters; }
    KyrVltKeyValueBlock& Parameters() noexcept { return m_parameters; }

    // The code meaning that an error was raised (VLT_E_RAISED).
    explicit operator HRESULT() const noexcept;

    // This node under vlt_exception; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // The basic type of vlt_exception.
    KyrOmp_type* GetOmpType() override;
    // The parameters, so that the kernel's readers and text form see them.
    KyrVltKeyValueBlock* AsFacetHolder() override;
    // Empties the parameters.
    void GarbageCollect() override;

protected:
    KyrOmpRTEErrorDescription(const KyrVltKeyString& name, char severity) noexcept
        : m_name(name), m_class(severity)
    {
    }
    ~KyrOmpRTEErrorDescription() override;

private:
    KyrVltKeyString m_name;
    KyrOmp_module* m_module = nullptr;
    uint32_t m_pc = 0;
    char m_class;
    uint32_t m_frame = 0;
    KyrVltKeyValueBlock m_parameters;
    uint8_t m_state = kNew;
};

// Raises an error in the run-time context: the virtual machine installs the
// function that throws it to the innermost try frame. The default, for code
// that runs without a machine, writes the error's text form to the error
// stream of the settings (KyrVltEnv::serr). Both answer VLT_E_RAISED.
typedef HRESULT (*KyrOmpRaiseFunction)(KyrOmpRTEContext* context, KyrOmpRTEErrorDescription& error);
// Installs the function (null: the default) and returns the previous one.
KyrOmpRaiseFunction KyrOmpSetRaiseFunction(KyrOmpRaiseFunction function) noexcept;
// A new error of that name and class ('E', 'F', 'W', 'I') with one parameter
// (none when the name is null), raised through the installed function.
HRESULT KyrOmpRaise(KyrOmpRTEContext* context, const char* name, char severity,
                    const char* parameter = nullptr, const KyrVltAny& value = KyrVltAny()) noexcept;
