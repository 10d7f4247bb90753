// Fuzz target: script values built from the input (numbers at their edges,
// texts, identifiers, kernel lists nested in lists, octet lists, maps, script
// lists, binary nodes, error values, host object kinds) go through every
// arithmetic entry, every coercion, attribute access, the script order,
// truth and the conversion of kernel values. Nothing may crash, trap or show undefined
// behaviour; a few laws are checked on the way.
#include "KyrOmpAny.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpNode.h"
#include "KyrOmpOperators.h"
#include "KyrOmpValue.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "omp_operators: %s\n", what);
        std::abort();
    }
}

struct Input
{
    const uint8_t* p;
    size_t n;
    uint8_t Byte() { return n > 0 ? (--n, *p++) : 0; }
    int32_t Int()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | Byte();
        return static_cast<int32_t>(v);
    }
    std::string Text()
    {
        std::string s;
        for (size_t len = Byte() % 12; len > 0 && n > 0; --len)
            s += static_cast<char>(Byte());
        return s;
    }
};

KyrVltAny Build(Input& in, int depth)
{
    static const int kEdges[] = {
        0, 1, -1, 255, 256, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    static const double kDoubles[] = {
        0.0, -0.0, 1e-10, 5e-9, 1.5, -2.5, 1e300, std::nan(""), std::numeric_limits<double>::infinity()};
    switch (in.Byte() % 14) {
    case 0:
        return KyrVltAny();
    case 1:
        return KyrVltAny(kEdges[in.Byte() % 7]);
    case 2:
        return KyrVltAny(in.Int());
    case 3: {
        double d;
        const int64_t bits =
            static_cast<int64_t>(static_cast<uint32_t>(in.Int())) << 32 | static_cast<uint32_t>(in.Int());
        std::memcpy(&d, &bits, sizeof d);
        return KyrVltAny(in.Byte() % 2 ? d : kDoubles[in.Byte() % 9]);
    }
    case 4:
        return KyrVltAny(static_cast<unsigned char>(in.Byte()));
    case 5:
        return KyrVltAny::CreateBoolean(in.Byte() % 2);
    case 6:
        return KyrVltAny(in.Text().c_str());
    case 7: {
        KyrVltAny v;
        v.SetIdentifier(KyrVltKeyString(in.Text().c_str()));
        return v;
    }
    case 8: {
        // A list: typed when its items agree, any otherwise.
        KyrVltAny v = in.Byte() % 2 ? KyrVltAny::CreateList(vlt_any) : KyrVltAny();
        for (int i = in.Byte() % 4; i > 0 && depth < 6; --i)
            v.Append(Build(in, depth + 1));
        return v;
    }
    case 9: {
        KyrVltAny v = KyrVltAny::CreateMap();
        v.MapSetValue(KyrVltKeyString(in.Text().c_str()), depth < 6 ? Build(in, depth + 1) : KyrVltAny(1));
        return v;
    }
    case 10:
        return KyrOmpAny::CreateBinary(in.Text().c_str(), static_cast<int>(in.Byte()) - 8);
    case 11: {
        KyrOmpAny v;
        v.NewException(KyrVltKeyString(in.Text().c_str()), 'E');
        return v;
    }
    case 12: {
        KyrOmpAny v;
        KyrOmpList* list = v.CreateList();
        for (int i = in.Byte() % 4; i > 0 && depth < 6 && list != nullptr; --i)
            list->OpAppend(KyrOmpAny(Build(in, depth + 1)), 0);
        return v;
    }
    default: {
        // Any kind number in the extended kind, over a plain payload.
        KyrVltAny v(in.Int());
        v.SetExtendedKind(static_cast<int8_t>(in.Byte()));
        return v;
    }
    }
}

void Exercise(const KyrOmpAny& a, const KyrOmpAny& b)
{
    const KyrOmpArithmetic* t = a.GetOperators()->m_arithmetic;
    if (t != nullptr) {
        const KyrOmpBinaryOperator binary[] = {t->m_add, t->m_sub,  t->m_mul, t->m_div,
                                               t->m_mod, t->m_band, t->m_bor, t->m_bxor};
        for (KyrOmpBinaryOperator f : binary) {
            KyrOmpAny out;
            if (f != nullptr) f(out, a, b);
        }
        for (KyrOmpUnaryOperator f : {t->m_neg, t->m_bnot}) {
            KyrOmpAny out;
            if (f != nullptr) f(out, a);
        }
    }
    // Attribute and facet access with b as index and value, in every mode.
    for (uint32_t mode : {1u, 2u, 4u, 8u}) {
        KyrOmpValue access(mode, 0u);
        access.m_object = a;
        access.m_attribute = KyrVltKeyString("x");
        access.m_facet = KyrVltKeyString("f");
        access.m_index = b;
        access.m_value = b;
        (void)access.OpSetAttr();
        (void)access.OpGetAttr();
        (void)access.OpSetFacetValue();
        (void)access.OpGetFacetValue();
        access.m_index.Unset();
        (void)access.OpSetAttr();
        (void)access.OpGetAttr();
    }
    (void)a.NaturalOpCmp(b);
    (void)a.IsTrue();
    (void)a.GetIdentifier();
    for (int kind = -1; kind <= vlt_LASTKIND; ++kind) {
        KyrOmpAny out;
        (void)a.Coerce(static_cast<KyrVltKind>(kind), out);
    }
    // Integers order as numbers.
    if (a.Descriptor() == KyrOmpAny::kIntDescriptor && b.Descriptor() == KyrOmpAny::kIntDescriptor) {
        const int x = a.GetInteger(), y = b.GetInteger();
        Check(a.NaturalOpCmp(b) == (x > y) - (x < y), "integer order");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KyrOmpEnv::env();
    Input in{data, size};
    std::vector<KyrOmpAny> values;
    while (in.n > 0 && values.size() < 8)
        values.emplace_back(Build(in, 0));
    for (const KyrOmpAny& a : values) {
        for (const KyrOmpAny& b : values)
            Exercise(a, b);
        for (int collection : {0, 1, 2, 3}) {
            KyrOmpAny converted;
            (void)converted.CreatePVariant(a, collection);
        }
        KyrVltAny kernel;
        (void)a.GetVariant(kernel);
    }
    // Attribute writes may have made maps and instances hold each other:
    // break the cycles, as the environment does at unload.
    for (const KyrOmpAny& a : values)
        if (KyrOmpNode* node = a.AsNode()) node->GarbageCollect();
    return 0;
}
