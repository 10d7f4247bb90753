// The platform's legacy value lists, addressed from 1 (see KyrLegacyList.h).
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrLegacyList.h"
#include "KyrString.h"
#include "KyrUnicodeString.h"

class KyrListValKyrUnicodeString : public KyrLegacyList<KyrUnicodeString>
{
public:
    using KyrLegacyList<KyrUnicodeString>::KyrLegacyList;
};

class KyrListValKyrString : public KyrLegacyList<KyrString>
{
public:
    using KyrLegacyList<KyrString>::KyrLegacyList;
};

// A list of held base objects. Containers move it only through copies (its
// manager asks for managed moves), so its layout is free to carry a spare word.
class KyrListValKyrBaseUnknown_var : public KyrLegacyList<KyrBaseUnknown_var>
{
public:
    using KyrLegacyList<KyrBaseUnknown_var>::KyrLegacyList;

protected:
    void* m_reserved = nullptr;
};

static_assert(sizeof(KyrListValKyrUnicodeString) == 24, "value list width");
static_assert(sizeof(KyrListValKyrString) == 24, "value list width");
static_assert(sizeof(KyrListValKyrBaseUnknown_var) == 32, "object list width");
