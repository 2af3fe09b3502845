// The bodies of the scan set-up exports: scan parameters, hardware image-processing settings,
// gamma tables, the page's image information and the job's preparation. Each runs inside the
// export's common shape (ExportCommon.h) and may raise ExportFailure.
#pragma once
#include <cstdint>

#include "qxdrv.h"

namespace qx {

struct DeviceContext;

int32_t SetParameterBody(DeviceContext* ctx, const ScanParameter* param);
int32_t SetHWProcessBody(DeviceContext* ctx, const HWImageProcParam* param, uint32_t side);
int32_t SetGammaBody(DeviceContext* ctx, const uint8_t* table, uint32_t size, uint32_t bits,
                     int32_t filter, int32_t head);
int32_t RequestImageInfoBody(DeviceContext* ctx, ImageInformation** record);
int32_t StartJobBody(DeviceContext* ctx);

// Stores one gamma table of `size` bytes (the context's table size) for a filter (0 to 3) and
// head (1, 2, or 0 for both heads): 0 or -2005. While a job runs a different table is only
// warned about.
int32_t IntenalSetGamma(DeviceContext* ctx, const uint8_t* table, uint32_t size, uint32_t bits,
                        int32_t filter, int32_t head);

// The ImageInformation ScanMode for the page's format bits; `known` is false for any other.
uint32_t ImageModeFromFormatBits(uint32_t formatBits, bool* known);

}  // namespace qx
