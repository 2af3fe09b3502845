// The own codec's side of the codec dispatch: the process-wide codec switch and the mapping of
// the own codec's results onto the library's message and status codes.
#pragma once
#include <atomic>
#include <cstdint>

namespace qx {

// While non-zero, operations use the JPEG kit first. Cleared once, by the first kit exception
// that hits an operation which can be redone with the own codec; never set again.
extern std::atomic<int32_t> jpgUseIJL;

// Own codec result (1 or another non-negative value: success) to Msg; the status is written
// through `pStatus` when it is not null.
int32_t jpgMapCodecMessage(int32_t ownResult, int32_t* pStatus);

// The codec switch: clears jpgUseIJL under the library lock and logs it. The caller then logs
// its own switch line and redoes its work with the own codec.
void jpgDoRunIntelJpeg();

}  // namespace qx
