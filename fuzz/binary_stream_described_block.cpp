// Fuzz target: key-value blocks read from hostile bytes into a described
// block. The first byte picks the compatibility mode, the byte order and the
// streaming dictionary; the rest is the stream's content.
// Checks: no crash, no broken invariant; a failed read leaves the block as it
// was; a block read keeps its description and holds what a plain block read
// from the same bytes holds; it writes out and reads back equal; it goes
// back to the plain form and loses nothing; every entry can be removed.
#include "KyrVltErrorLogHooks.h"
#include "KyrVltHex.h"
#include "KyrVltStructDescription.h"
#include "KyrVltTextStream.h"
#include "KyrWVltBinaryStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "binary_stream_described_block: %s\n", what);
        std::abort();
    }
}

void NoAbend(const char* message, const char*, int)
{
    std::fprintf(stderr, "binary_stream_described_block: abend %s\n", message);
    std::abort();
}

const KyrVltStructDescription* Description()
{
    static const KyrVltSR<KyrVltStructDescription> s_description = [] {
        typedef KyrVltStructDescriptionAttributeBuilder A;
        KyrVltStructDescriptionBuilder b(KyrVltKeyString("fuzz"), KyrVltKeyString("block"));
        const struct
        {
            const char* name;
            KyrVltCollectionType type;
            KyrVltKind kind;
            unsigned int flags;
        } attributes[] = {
            {"b", vlt_single, vlt_boolean, 0},
            {"i", vlt_single, vlt_int, 0},
            {"d", vlt_single, vlt_double, 0},
            {"o", vlt_single, vlt_octet, 0},
            {"l", vlt_single, vlt_int64, 0},
            {"s", vlt_single, vlt_string, VLT_ATTRIBUTE_SHARE_VALUES},
            {"u", vlt_single, vlt_string, VLT_ATTRIBUTE_UUID_LOWER},
            {"t", vlt_single, vlt_time, 0},
            {"e", vlt_single, vlt_enum, 0},
            {"a", vlt_single, vlt_any, 0},
            {"id", vlt_single, vlt_identifier, 0},
            {"g", vlt_single, vlt_uuid, 0},
            {"li", vlt_list, vlt_int, 0},
            {"ls", vlt_list, vlt_string, VLT_ATTRIBUTE_SHARE_VALUES},
            {"lg", vlt_list, vlt_uuid, 0},
            {"lb", vlt_list, vlt_boolean, 0},
        };
        for (const auto& a : attributes) {
            A attribute(KyrVltKeyString(a.name), a.type, a.kind);
            attribute.m_flags = a.flags;
            Check(SUCCEEDED(b.AddAttribute(attribute)), "attribute refused");
        }
        return b.BuildDescription();
    }();
    return s_description.Get();
}

void Bind(KyrWVltBinaryStream& s, const void* data, size_t size, unsigned config)
{
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (size > 0) std::memcpy(copy, data, size);
    s.BindToMemoryStream(copy, static_cast<int64_t>(size), true);
    s.SetCompatibilityMode(static_cast<KyrVltCompatibilityMode>(config % 5));
    s.SetEndianness((config & 8) ? vlt_big_endian : vlt_little_endian);
    if (config & 0x20) s.EnableDictionary();
}

// A uuid as the attribute's text; other values as they are.
KyrUnicodeString AsText(const KyrVltAny& v)
{
    KyrUuid uuid;
    if (FAILED(v.GetUuid(uuid)))
        return v.CheckType(vlt_string) ? v.GetString() : KyrUnicodeString("not a text");
    return uuid == KyrUuid() ? KyrUnicodeString() : KyrVlt::UuidToHex(uuid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hooked = (KyrVltSetAbendFunction(&NoAbend), true);
    (void)hooked;
    if (size < 1) return 0;
    const unsigned config = data[0];
    const KyrVltStructDescription* d = Description();

    KyrVltKeyValueBlock described;
    described.SetDescription(d);
    described.SetValue(KyrVltKeyString("sentinel"), KyrVltAny(1));
    described.SetValue(KyrVltKeyString("i"), KyrVltAny(2));
    const KyrVltKeyValueBlock before(described);
    KyrWVltBinaryStream in;
    Bind(in, data + 1, size - 1, config);
    in.ReadBlock(described);
    Check(described.GetDescription() == d, "description lost");
    if (FAILED(in.GetState())) {
        Check(described._Word() == before._Word(), "failed read changed the block");
        return 0;
    }

    KyrVltKeyValueBlock plain;
    KyrWVltBinaryStream again;
    Bind(again, data + 1, size - 1, config);
    again.ReadBlock(plain);
    Check(SUCCEEDED(again.GetState()), "second read failed");
    // The uuid text attribute gives its digits back in its own letter case.
    const KyrVltKeyString u("u");
    KyrVltAny pu, du;
    if (SUCCEEDED(plain.GetValue(u, pu))) {
        Check(SUCCEEDED(described.GetValue(u, du)), "uuid text lost");
        const KyrUnicodeString pt = AsText(pu), dt = AsText(du);
        Check(pt.GetLengthInByte() == dt.GetLengthInByte() &&
                  strncasecmp(pt.ConvertToChar(), dt.ConvertToChar(),
                              static_cast<size_t>(pt.GetLengthInByte())) == 0,
              "uuid text changed");
    }
    KyrVltKeyValueBlock plainRest(plain), describedRest(described);
    plainRest.RemoveValue(u);
    describedRest.RemoveValue(u);
    Check(plainRest.Equals(describedRest) && describedRest.Equals(plainRest),
          "described and plain reads differ");
    Check(plainRest.Compare(describedRest) == 0, "described and plain reads order apart");

    KyrVltTextStream text;
    text.StartMemory();
    text << described;

    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetCompatibilityMode(static_cast<KyrVltCompatibilityMode>(config % 5));
    out.WriteBlock(described);
    // Texts whose bad bytes were replaced may no longer fit a 16-bit length.
    if (SUCCEEDED(out.GetState())) {
        char* bytes = nullptr;
        int64_t length = 0;
        out.GetMemoryStreamBuffer(true, bytes, length);
        KyrWVltBinaryStream back;
        back.BindToMemoryStream(bytes, length, true);
        back.SetCompatibilityMode(static_cast<KyrVltCompatibilityMode>(config % 5));
        KyrVltKeyValueBlock reread;
        reread.SetDescription(d);
        back.ReadBlock(reread);
        Check(SUCCEEDED(back.GetState()), "written block not readable");
        Check(reread.Equals(described), "block changed on the way back");
    }

    KyrVltKeyValueBlock undescribed(described);
    Check(SUCCEEDED(undescribed.SetDescription(nullptr)), "back to plain failed");
    Check(undescribed.Equals(described), "back to plain lost entries");

    std::vector<KyrVltKeyString> keys;
    for (const KyrVltKeyValue& e : described)
        keys.push_back(e.Key());
    Check(static_cast<int>(keys.size()) == described.Size(), "size and iteration differ");
    KyrVltKeyValueBlock emptied(described);
    for (const KyrVltKeyString& k : keys)
        Check(SUCCEEDED(emptied.RemoveValue(k)), "entry not removable");
    Check(emptied.IsEmpty(), "entries left after removing all");
    return 0;
}
