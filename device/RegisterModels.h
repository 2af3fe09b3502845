// Fills the supported-model table with the registered model. A start-up initializer runs it
// when the library loads and empties the rows again when it unloads.
#pragma once

namespace qx {

// Row 0: "CKVR4200" over USB with its factory and ids; row 1: the end row.
void RegisterModels();

}  // namespace qx
