// The application thread of one page: reads the page block by block through the read path into
// the job's block buffer and hands each block to the application's ScanCallback, or collects a
// JPEG page in the JFIF writer and hands the whole stream over at the page's end.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

// A composite status code and the codes it stands for.
struct CompositeCode {
  int32_t code;
  int32_t count;
  int32_t codes[6];
};
// Ended by a row with code 0 and count 0.
extern const CompositeCode CompositeCodeTable[];

// Codes at or below this one are composite.
inline constexpr int32_t kCompositeCodeLimit = -60000;

// Fills `record`: version 200, size 48, then the codes that are present, in this order: the
// status, the message (a composite one as the codes of its row), -2038 for an end of side, -2022
// for an end of page; at most six.
void BuildCallbackStatus(int32_t status, int32_t message, bool endOfPage, bool endOfSide,
                         CallbackStatus* record);

// The thread procedure; the argument is the job's DeviceContext.
uint32_t APThread(void* context);

// True on an application thread (inside the ScanCallback, for one).
bool OnApplicationThread();

}  // namespace qx
