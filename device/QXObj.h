// Root of the I/O object and the scanner object: the last status of a failed operation.
#pragma once
#include "qxdrv.h"

namespace qx {

class QXObj {
 public:
  StatusCode GetLastStatus() const { return lastStatus; }
  void SetLastStatus(StatusCode code) { lastStatus = code; }

 protected:
  StatusCode lastStatus = QX_SUCCESS;
};

}  // namespace qx
