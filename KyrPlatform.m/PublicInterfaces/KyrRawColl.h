// The platform's legacy raw collections, addressed from 1 (see KyrLegacyList.h).
#pragma once

#include "KyrLegacyList.h"

class KyrRawCollPV : public KyrLegacyList<void*>
{
public:
    using KyrLegacyList<void*>::KyrLegacyList;
};

class KyrRawCollint : public KyrLegacyList<int>
{
public:
    using KyrLegacyList<int>::KyrLegacyList;
};

class KyrRawColldouble : public KyrLegacyList<double>
{
public:
    using KyrLegacyList<double>::KyrLegacyList;
};
