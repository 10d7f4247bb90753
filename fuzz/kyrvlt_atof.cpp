// Fuzz target: the consistent reader KyrVltAtoF against the standard
// library's classic-locale input stream (whitespace not skipped, success only
// when the whole text is consumed), and, for every value read, the writer
// KyrVltFtoA against the output stream at precision 17 and the round trip.
// Any mismatch aborts.
#include "KyrVltNumberText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

namespace {

void Check(bool ok, const char* what, const std::string& text)
{
    if (!ok) {
        std::fprintf(stderr, "kyrvlt_atof: %s for \"%s\"\n", what, text.c_str());
        std::abort();
    }
}

bool Same(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));

    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double expected = 0.0;
    in >> std::noskipws >> expected;
    const bool expectOk = in.rdstate() == std::ios_base::eofbit;

    double value = -12.5;
    const bool ok = KyrVltAtoF(text.c_str(), value);
    Check(ok == expectOk, ok ? "accepted what the stream refuses" : "refused what the stream reads", text);
    if (!ok) {
        Check(Same(value, -12.5), "value changed on failure", text);
        return 0;
    }
    Check(Same(value, expected), "value differs from the stream's", text);

    char written[32];
    Check(KyrVltFtoA(value, written), "finite value refused by the writer", text);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);
    out << value;
    std::string reference = out.str();
    if (reference.find('.') == std::string::npos) {
        const size_t e = reference.find('e');
        reference.insert(e == std::string::npos ? reference.size() : e, ".0");
    }
    Check(reference == written, "text differs from the stream's", text);
    double back = 0.0;
    Check(KyrVltAtoF(written, back) && Same(back, value), "text does not read back", text);
    return 0;
}
