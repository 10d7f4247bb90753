// Builders and views of script values shared by the script-value tests.
#pragma once

#include "KyrAnyBuilders.h"
#include "KyrOmpAny.h"
#include "KyrOmpList.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrVltAssocKind.h"
#include "KyrVltTextStream.h"

#include <initializer_list>
#include <string>

namespace kyrtest {

inline KyrOmpAny Bool(bool b)
{
    return KyrOmpAny::CreateBooleanValue(b);
}

inline KyrOmpAny Octet(unsigned char c)
{
    return KyrOmpAny(KyrVltAny(c));
}

inline KyrOmpAny Str(const char* text)
{
    return KyrOmpAny(KyrVltAny(text));
}

// A script list of the items.
inline KyrOmpAny ScriptList(std::initializer_list<KyrOmpAny> items)
{
    KyrOmpAny v;
    KyrOmpList* list = v.CreateList();
    for (const KyrOmpAny& item : items)
        list->OpAppend(item, 0);
    return v;
}

// "label:text form" of a value, or "error:Name" for an error value.
inline std::string Show(const KyrOmpAny& v)
{
    if (v.ExtendedKind() == vlt_exception) {
        const auto* error = dynamic_cast<KyrOmpRTEErrorDescription*>(v.AsNode());
        return std::string("error:") + (error != nullptr ? error->GetName().asChar() : "?");
    }
    KyrVltTextStream s;
    s << static_cast<const KyrVltAny&>(v);
    const char* label = KyrVlt::GetKindLabel(v.ExtendedKind());
    const KyrVltUTF8String text = s.ToUTF8String();
    return std::string(label != nullptr ? label : "?") + ":" +
           (text.rawMeat() != nullptr ? text.rawMeat() : "");
}

} // namespace kyrtest
