// The dictionary of a binary stream: it replaces the text of key strings and
// the bytes of identifiers by shorter references. A binary stream with a
// dictionary hands these values to it; the dictionary reads and writes
// through the stream's own primitives.
#pragma once

#include "KyrBaseUnknown.h"

class KyrUuid;
class KyrVltKeyString;
class KyrWVltBinaryStream;

class KyrIVltBinaryStreamDictionary : public KyrBaseUnknown
{
public:
    virtual void WriteKeyString(KyrWVltBinaryStream& stream, const KyrVltKeyString& key) = 0;
    // Records a failure in the stream for a reference it cannot resolve.
    virtual void ReadKeyString(KyrWVltBinaryStream& stream, KyrVltKeyString& key) = 0;
    virtual void WriteUuid(KyrWVltBinaryStream& stream, const KyrUuid& id) = 0;
    virtual void ReadUuid(KyrWVltBinaryStream& stream, KyrUuid& id) = 0;

protected:
    ~KyrIVltBinaryStreamDictionary() override = default;
};
