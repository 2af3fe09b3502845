// The device's answers to the open, the ability record, the non-volatile record in both layouts
// and the tagged values, from arbitrary bytes (the form is in FuzzIo.h). Any answer must end in a
// clear result without a fault; the sanitizers and the leak check see the rest.
#include <cstddef>
#include <cstdint>

#include "tests/support/DeviceAnswers.h"
#include "tests/support/FuzzIo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  qxfuzz::FuzzIo io(data, size);
  qxfuzz::AskDevice(io);
  return 0;
}
