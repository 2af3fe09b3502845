// The read path: how a page's reader pulls the page out of the job's read pipes into the
// application's buffer, one request at a time, with padding after the page's end.
//
// It runs on one thread at a time (the page's APThread, then the page end) and keeps its state
// in the DeviceContext's read-state fields without a lock; it blocks only inside pipe reads.
#pragma once
#include <cstdint>

namespace qx {

struct DeviceContext;

struct ReadScanRequest {
  uint8_t* pBuffer;      // the front side, or the page
  uint8_t* pBufferRear;  // the rear side in a two-sided job kept in step; null: pBuffer
  uint32_t dwBufferSize;
  // Where pBuffer starts in the page (bytes): padding goes on with the pixel there.
  uint64_t dwPageOffset;
  // Answers.
  uint32_t dwEffectiveSize;  // bytes taken from the pipes
  uint32_t blEOP;
  uint32_t blEOF;
  int32_t lStatusLong;  // always 0: a failure is the result and the context's last error
  int32_t lMessageLong;
};

// Header-reader states (ReadState).
enum ReadStateCode : uint32_t {
  kReadFrontPage = 0,
  kReadFrontEnded = 1,
  kReadAfterEopFirst = 1,   // continuous: the first header after an end of page
  kReadAfterEopSecond = 2,  // continuous: the second, without capability 12
  kReadAfterEopLast = 3,    // continuous: the last plain header; also the job's starting state
  kReadRearPage = 4,
  kReadRearEnded = 5,
  kReadJobEnded = 6,  // continuous: the job's final end packet was taken; nothing follows it
};

// Fills the request. 1 to go on; 0 when a failure is stored in the context's last error or a
// message is handed back in lMessageLong.
int ReadScanInternal(DeviceContext* ctx, ReadScanRequest* request);

// Read the next header from the current pipes and act on it. 1, or 0 when the header carried a
// failure (stored as the last error), when no header was there for a read that may not wait, or
// when a pipe failed.
int GetImageToBufferPageScan(DeviceContext* ctx);
int GetImageToBufferContinuousScan(DeviceContext* ctx);

// Skips what is left of the current data packet.
void ReadScanWithdrawBuffer(DeviceContext* ctx);

// Fills `count` bytes with the pad colour in the pixel format of the application's parameters;
// `pageOffset` is where `buffer` starts in the page, so that the pixels go on from there.
void FillPadding(const DeviceContext* ctx, uint8_t* buffer, uint32_t count, const uint8_t pad[3],
                 uint64_t pageOffset = 0);

}  // namespace qx
