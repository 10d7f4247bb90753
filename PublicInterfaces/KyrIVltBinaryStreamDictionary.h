// The dictionary of a binary stream: it replaces the text of key strings and
// the bytes of identifiers by shorter references. A binary stream with a
// dictionary hands these values to it; the dictionary reads and writes
// through the stream's own primitives.
//
// The plain forms here write what a stream without a dictionary writes; the
// library's dictionary (KyrVltBinaryStreamDictionary.h) overrides them.
#pragma once

#include "KyrVltArray.h"
#include "KyrVltKeyString.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"

class KyrUuid;
class KyrWVltBinaryStream;

class KyrIVltBinaryStreamDictionary : public KyrVltSharable
{
public:
    // The text as a string with a narrow length.
    virtual void WriteKeyString(KyrWVltBinaryStream& stream, const KyrVltKeyString& key);
    // A string, assigned to the key (the empty text gives the null key).
    virtual void ReadKeyString(KyrWVltBinaryStream& stream, KyrVltKeyString& key);
    // The dictionary's own keys in index order; E_NOTIMPL here.
    virtual HRESULT GetKeys(KyrVltArray<KyrVltKeyString>& keys);
    // The 16 bytes.
    virtual void WriteUuid(KyrWVltBinaryStream& stream, const KyrUuid& id);
    virtual void ReadUuid(KyrWVltBinaryStream& stream, KyrUuid& id);

    // A new library dictionary in streaming mode with identifier compression.
    // A non-null inherited one must be a library dictionary without an
    // inherited dictionary of its own; its keys take the indices 1 to its key
    // count at this moment, and the new dictionary's own keys follow.
    static KyrVltSR<KyrIVltBinaryStreamDictionary> Create(const KyrIVltBinaryStreamDictionary* inherited);
    // As Create (null), with the keys 1 to n given in advance (never
    // written; writer and reader must give the same list). A key given twice
    // is a broken invariant.
    static KyrVltSR<KyrIVltBinaryStreamDictionary>
    CreateWithKnownKeys(const KyrVltArray<KyrVltKeyString>& keys);

protected:
    KyrIVltBinaryStreamDictionary() noexcept = default;
    ~KyrIVltBinaryStreamDictionary() override = default;
};
