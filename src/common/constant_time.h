// Comparing secrets (passwords, tokens) without leaking where they differ.
#pragma once

#include <string>

namespace x10 {

// Equal texts, in a time that does not depend on where they differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace x10
