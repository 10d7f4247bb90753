// The library's dictionary of key strings and identifiers.
//
// Key strings: each key gets an index on its first use (its own keys follow
// those of an inherited dictionary) and is written as that index; in
// streaming mode its text follows the first time. A reader rebuilds the same
// table. An index no table knows records E_FAIL and reads as the key
// "corrupted string".
//
// Identifiers, with compression on: the four 32-bit words (most significant
// byte first) as differences to the previous identifier: a head byte 0x40
// with bit i set for each difference within +-65534, written as a zigzag
// varint, the others as 4 bytes; the zero identifier is the byte 0x50.
#pragma once

#include "KyrIVltBinaryStreamDictionary.h"

#include <cstdint>
#include <unordered_map>

class KyrVltBinaryStreamDictionary final : public KyrIVltBinaryStreamDictionary
{
public:
    // The identifier that a query answers with the dictionary itself.
    static const IID& ClassId();
    // The library dictionary behind dictionary, or null.
    static KyrVltBinaryStreamDictionary* From(const KyrIVltBinaryStreamDictionary* dictionary) noexcept;

    KyrVltBinaryStreamDictionary(KyrVltBinaryStreamDictionary* inherited, bool streaming, bool compressIds);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    void WriteKeyString(KyrWVltBinaryStream& stream, const KyrVltKeyString& key) override;
    void ReadKeyString(KyrWVltBinaryStream& stream, KyrVltKeyString& key) override;
    HRESULT GetKeys(KyrVltArray<KyrVltKeyString>& keys) override;
    void WriteUuid(KyrWVltBinaryStream& stream, const KyrUuid& id) override;
    void ReadUuid(KyrWVltBinaryStream& stream, KyrUuid& id) override;

    // Appends a key known in advance; false when it is already there.
    bool AddKnownKey(const KyrVltKeyString& key);
    int KeyCount() const noexcept { return m_array.Size(); }
    const KyrVltKeyString& KeyAt(int position) const { return m_array[position]; }

    // Archives (see KyrWVltBinaryStream::BeginWriteArchive).
    bool CanBeginArchive() const noexcept;
    bool InArchive() const noexcept
    {
        return !m_inherited && !m_streamingMode && m_dictionaryPositionPosition != kNoArchive;
    }
    // Writes the placeholder of the section's position at the current position.
    void BeginWriteArchive(KyrWVltBinaryStream& stream);
    // Writes the section and its position.
    void EndWriteArchive(KyrWVltBinaryStream& stream);
    // Reads the section that the position field at the current position names.
    void BeginReadArchive(KyrWVltBinaryStream& stream);

    static constexpr uint32_t kNoArchive = 0xFFFFFFFFu;

private:
    ~KyrVltBinaryStreamDictionary() override = default;
    // The index of key, or 0.
    uint32_t Find(const KyrVltKeyString& key) const;
    void Add(const KyrVltKeyString& key);

    struct KeyHash
    {
        size_t operator()(const KyrVltKeyString& k) const noexcept { return k.Hash(); }
    };
    KyrVltArray<KyrVltKeyString> m_array;
    std::unordered_map<KyrVltKeyString, uint32_t, KeyHash> m_map;
    KyrVltSR<KyrVltBinaryStreamDictionary> m_inherited;
    uint32_t m_base;
    unsigned char m_streamingMode;
    unsigned char m_compressIds;
    uint32_t m_dictionaryPositionPosition = kNoArchive;
    uint32_t m_previous[4] = {0, 0, 0, 0};
};
