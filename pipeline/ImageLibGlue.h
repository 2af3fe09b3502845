// The driver's one object in front of the image library: the start and stop exports start and
// stop the library through it, and the JPEG threads decode, assemble and free through it. Every
// call from the driver into the library goes through one of these operations. The glue holds no
// state and takes no lock; the library keeps its own tables consistent between threads.
#pragma once
#include <cstdint>

#include "imagelib/Interface.h"

namespace qx {

struct DeviceContext;
struct ImageLibGlue {};

// Makes the glue; null when memory is short.
ImageLibGlue* ConstructImageLibGlue();
// Starts the library with the driver's debug level and log folder. False (logged with the
// library's result) when either call fails.
bool InitImageLibGlue(ImageLibGlue* glue, uint32_t debugLevel, const char* logFolder);
// Terminates the library.
void TerminateImageLibGlue(ImageLibGlue* glue);
// Terminates the library again and frees the glue; null does nothing.
void DestroyImageLibGlue(ImageLibGlue* glue);

// The library's operations, logged on entry and exit; each returns the library's message code.
int32_t GlueJpegDecoder(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulJpegSize,
                        int32_t* pStatus);
int32_t GlueJpegCrop(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulDesJFIFSize,
                     int32_t* pStatus, uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight);
int32_t GlueFreeMemory(void* p);

// The glue operations the JPEG threads call, as a table, so that a test hands its own to one
// context.
struct JpegLibraryCalls {
  int32_t (*decoder)(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus);
  int32_t (*crop)(const uint8_t* pSrc, uint8_t** ppDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                  uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight);
  int32_t (*freeMemory)(void* p);
};
// GlueJpegDecoder, GlueJpegCrop and GlueFreeMemory.
extern const JpegLibraryCalls kGlueJpegCalls;
// The context's table, or the glue's when it has none.
const JpegLibraryCalls& JpegCallsOf(const DeviceContext* ctx);

// The running driver's glue, from its start to its stop: 0 on success, -2006 when the glue
// cannot be made, -2023 when the library does not start (the library is then terminated and
// the glue dropped again).
int32_t StartImageLibGlue(uint32_t debugLevel, const char* logFolder);
// Terminates the library twice (the stop and the removal each terminate it) and drops the glue.
// Harmless when no glue runs.
void StopImageLibGlue();
// The glue that StartImageLibGlue made, or null.
ImageLibGlue* CurrentImageLibGlue();

}  // namespace qx
