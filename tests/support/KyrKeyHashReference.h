// The key hash of key strings as a plain loop over the sampled bytes, the
// reference that the library's faster form must agree with.
#pragma once

#include <cstdint>
#include <string>

namespace kyrtest {

inline unsigned int ReferenceKeyHash(const std::string& text)
{
    const int n = static_cast<int>(text.size());
    if (n == 0) return 0;
    const int step = n < 400 ? 1 : n / 64;
    uint32_t h = 0;
    for (int i = 0; i < n; i += step)
        h = h * 37u + static_cast<uint32_t>(static_cast<signed char>(text[i]));
    if (h == 0) h = 1;
    return h & 0x7FFFFFFFu;
}

} // namespace kyrtest
