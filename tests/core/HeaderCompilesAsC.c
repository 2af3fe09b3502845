/* Built as strict C11 against the public header, so a C application can use it as it stands.
   It also reports the layout the C compiler gives each record, for the layout test to compare
   with the C++ one. */
#include <stddef.h>

#include "qxdrv.h"
#include "core/HeaderCompilesAsC.h"

#define QX_RECORD_SIZE(type, size) {#type, sizeof(type), 0},
#define QX_RECORD_FIELD(type, field, offset, size) \
  {#type "." #field, offsetof(type, field), sizeof(((type *)0)->field)},

static const QxCLayoutEntry kLayout[] = {
#include "core/RecordLayoutTable.inc"
};

const QxCLayoutEntry *QxCLayout(size_t *count) {
  *count = sizeof kLayout / sizeof kLayout[0];
  return kLayout;
}

/* A callback written in C must match the callback type. */
static int32_t StopAtEndOfPage(uint32_t CallerId, DeviceHandle *pDevice, uint8_t *pBuffer,
                               uint32_t dwReceivedSize, int32_t lReceivedLines,
                               int32_t lReceivedPixels, CallbackStatus *pCallbackStatus) {
  (void)CallerId;
  (void)pDevice;
  (void)pBuffer;
  (void)dwReceivedSize;
  (void)lReceivedLines;
  (void)lReceivedPixels;
  return pCallbackStatus->lStatusCodes[0] == QX_END_OF_PAGE ? 1 : 0;
}

int32_t QxCCallThroughCallback(int32_t firstCode) {
  ScanCallback callback = StopAtEndOfPage;
  CallbackStatus status = {0};
  DeviceHandle handle = 1;
  status.wVersion = QX_RECORD_VERSION;
  status.wSize = (uint16_t)sizeof status;
  status.lStatusCodes[0] = firstCode;
  return callback(7, &handle, NULL, 0, 0, 0, &status);
}
