// Builders of UTF-8 strings and sequences shared by the string, escaping and
// CORBA-value tests.
#pragma once

#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrVltUTF8String.h"

#include <string>
#include <vector>

namespace kyrtest {

// The bytes of s (an embedded NUL included).
inline std::string Bytes(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}

// A UTF-8 string of exactly these bytes.
inline KyrVltUTF8String Make(const std::string& bytes)
{
    return KyrVltUTF8String(bytes.data(), static_cast<int>(bytes.size()));
}

// A sequence of these values.
inline _SEQUENCE_CORBAAny Anys(std::vector<CORBAAny> items)
{
    _SEQUENCE_CORBAAny s(static_cast<int>(items.size()));
    s.length(static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        s[static_cast<int>(i)] = items[i];
    return s;
}

} // namespace kyrtest
