// The image-processing stages' steps; the stage table binds them to the ids and parameter records
// of core/StageList.h.
#pragma once
#include <cstdint>

#include "pipeline/StageChain.h"

namespace qx {

void NearestScaleInit(StageContext* context);
void NearestScaleReset(StageContext* context);
void NearestScaleProcess(StageContext* context);
void NearestScaleFree(StageContext* context);

// Checks the parameters only: a zero width is refused before it can divide.
void BackgroundColorUnpackInit(StageContext* context);
void BackgroundColorUnpackProcess(StageContext* context);

void ModifyWidthInit(StageContext* context);
void ModifyWidthProcess(StageContext* context);

}  // namespace qx
