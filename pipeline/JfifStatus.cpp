// Writer results to status codes.
#include "pipeline/JfifStatus.h"

#include "qxdrv.h"

namespace qx {

int32_t MapJfifStatus(int32_t result) {
  switch (result) {
    case -6:
    case -5:
      return QX_ALLOCATE_MEMORY_FAILED;
    case -8:
    case -3:
    case -1:
      return QX_PARAMETER_CHECK_ERROR;
    default:
      // An unknown failure must not read as success.
      return result < 0 ? QX_UNKNOWN_ERROR : QX_SUCCESS;
  }
}

}  // namespace qx
