// Exchange between arrays or vectors and the platform's legacy lists (whose
// items are addressed from 1).
#pragma once

#include "KyrListVal.h"
#include "KyrRawColl.h"
#include "KyrUnicodeString.h"
#include "KyrVltArray.h"
#include "KyrVltBaseIter.h"
#include "KyrVltBaseVector.h"

// The list becomes a copy of the array's strings (unchanged when memory is short).
void KyrVltArrayToList(const KyrVltArray<KyrUnicodeString>& array, KyrListValKyrUnicodeString& list);
// The array becomes a copy of the list's strings.
void KyrVltListToArray(const KyrListValKyrUnicodeString& list, KyrVltArray<KyrUnicodeString>& array);

// The vector becomes the list's pointers (interface pointers), counted.
void _KyrVltListPtrToVector(const KyrRawCollPV& list, KyrVltBaseVector& vector);
// A pointer iterator over the list's pointers; it keeps them alive on its own.
KyrVltBaseIter* _KyrVltListPtrToIterator(const KyrRawCollPV& list);
// Appends every pointer the iterator yields to the list, each with a reference
// of the list's own.
void _KyrVltToListPtr(KyrVltBaseIterVar iter, KyrRawCollPV& list);
// Releases every pointer of the list and empties it.
void _KyrVltReleaseListPtr(KyrRawCollPV& list);
