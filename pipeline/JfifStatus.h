// The status code that a failed QXJFIF writer result becomes for the application.
#pragma once
#include <cstdint>

namespace qx {

// -7, -4, -2 and any other negative result: -2999; -6, -5: -2006; -8, -3, -1: -2005.
// A result that is not negative is no failure: 0.
int32_t MapJfifStatus(int32_t result);

}  // namespace qx
