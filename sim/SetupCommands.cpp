// The set-up data the job start and the gamma step send: the hardware image-processing block
// (data type 0x98) and the gamma tables (0x81). The firmware keeps neither beyond the command
// log; it only checks the block's own header, as the simplest consistent behaviour.
#include "sim/VirtualScanner.h"

namespace qx {

namespace {

constexpr uint16_t kHwImageProcCode = 0x0098;
constexpr uint16_t kGammaCode = 0x0081;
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

void SendGamma(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext&, const std::vector<uint8_t>&, SimSense*) { return true; });
}

}  // namespace

void InstallSetupCommands(VirtualScanner& scanner) {
  scanner.SetSendHandler(kHwImageProcCode, SendHwImageProc);
  scanner.SetSendHandler(kGammaCode, SendGamma);
}

}  // namespace qx
