// Writer results to status codes.
#include "pipeline/JfifStatus.h"

namespace qx {

int32_t MapJfifStatus(int32_t result) {
  switch (result) {
    case -6:
    case -5:
      return -2006;
    case -8:
    case -3:
    case -1:
      return -2005;
    default:
      // An unknown failure must not read as success.
      return result < 0 ? -2999 : 0;
  }
}

}  // namespace qx
