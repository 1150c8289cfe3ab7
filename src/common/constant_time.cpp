/*
 * Compares over the longer length, padding the shorter text with zeros, and ORs every byte
 * difference together.
 */
#include "common/constant_time.h"

#include <algorithm>

namespace x10 {

bool ConstantTimeEquals(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    // A length mismatch alone makes the result false, even where the padding matches.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

}  // namespace x10
