// The set-up data the job start sends: the hardware image-processing block (data type 0x98).
// The firmware keeps it only in the command log; it checks the block's own header, as the
// simplest consistent behaviour.
#include "sim/VirtualScanner.h"

namespace qx {

namespace {

constexpr uint16_t kHwImageProcCode = 0x0098;
constexpr uint32_t kHwBlockLength = 68;

void SendHwImageProc(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext&, const std::vector<uint8_t>& data, SimSense* sense) {
    // {ControlID, 100, 68, side (little-endian), settings}: anything else is a bad field.
    if (data.size() != kHwBlockLength || data[2] != 100 || data[3] != kHwBlockLength || data[5] != 0 ||
        data[4] > 1) {
      *sense = SimSense::InvalidField();
      return false;
    }
    return true;
  });
}

}  // namespace

void InstallSetupCommands(VirtualScanner& scanner) {
  scanner.SetSendHandler(kHwImageProcCode, SendHwImageProc);
}

}  // namespace qx
