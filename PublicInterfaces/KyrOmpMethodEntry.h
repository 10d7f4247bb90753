// A method of scripts: a node held under vlt_def, with its name and the
// argument counts it accepts. The kinds (script-defined, native,
// meta-declared) derive from it and run the method in Call.
#pragma once

#include "KyrOmpNode.h"
#include "KyrVltKeyString.h"
#include "KyrVltUTF8String.h"

#include <cstdint>

class KyrOmpRTEContext;

class KyrOmpMethodEntry : public KyrOmpNode
{
public:
    enum Kind : uint8_t { kAbstract = 0, kScript = 1, kNative = 2, kMetaDeclared = 3 };

    // A new abstract entry with one reference; null when memory is short.
    static KyrOmpMethodEntry* Create(const KyrVltKeyString& name, uint16_t minArgs,
                                     uint16_t maxArgs) noexcept;

    const KyrVltKeyString& GetName() const noexcept { return m_name; }
    uint16_t GetMinArgs() const noexcept { return m_minArgs; }
    uint16_t GetMaxArgs() const noexcept { return m_maxArgs; }
    uint8_t GetKind() const noexcept { return m_kind; }
    const KyrVltUTF8String& GetText() const noexcept { return m_text; }
    void SetText(const KyrVltUTF8String& text) noexcept { m_text = text; }

    // Runs the method on self with the nargs values from args (on the
    // machine's stack); discard asks that no result be pushed. An abstract
    // entry runs nothing: E_NOTIMPL.
    virtual int Call(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context,
                     unsigned char discard);

    // This node under vlt_def; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // The basic type of vlt_def.
    KyrOmp_type* GetOmpType() override;

protected:
    KyrOmpMethodEntry(const KyrVltKeyString& name, uint16_t minArgs, uint16_t maxArgs, uint8_t kind) noexcept
        : m_name(name), m_minArgs(minArgs), m_maxArgs(maxArgs), m_kind(kind)
    {
    }
    ~KyrOmpMethodEntry() override;

    KyrVltUTF8String m_text;
    KyrVltKeyString m_name;
    uint16_t m_minArgs;
    uint16_t m_maxArgs;
    uint8_t m_kind;
};
