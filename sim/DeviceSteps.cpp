// Calibration, shading, colour matrix, gamma and background answers of the virtual scanner.
//
// The firmware keeps what it is sent for the tests to inspect; it checks only what a block's own
// head says about its length, which is what a firmware can check without knowing the job.
#include "sim/DeviceSteps.h"

#include <cstring>

#include "platform/ByteOrder.h"
#include "sim/VirtualScanner.h"

namespace qx {
namespace {

constexpr uint32_t kInfoLength = 36;
constexpr uint32_t kLead = 5;

void ReadCalibrationInfo(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  const ScannerProfile& p = ctx.profile;
  std::vector<uint8_t> b(kInfoLength, 0);
  PutBE16(&b[4], p.calibrationWidth);
  b[6] = p.calibrationBytesPerSample;
  b[7] = p.calibrationLines;
  b[8] = p.calibrationState;
  b[9] = p.calibrationFlags;
  for (size_t c = 0; c < 3; ++c) {
    PutBE16(&b[13 + 2 * c], p.calibrationTargets[c]);
    PutBE16(&b[19 + 2 * c], p.calibrationTargets[c]);  // the second set, which the driver ignores
  }
  reply->DataIn(std::move(b), cmd.Length32());
}

// Raw data of either kind: the same samples; the host decides how they lie. Streamed, so that a
// hostile profile's large data never sit in one vector.
void ReadCalibrationData(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  ++ctx.state.calibrationReads;
  reply->phase = SimDataPhase::In;
  reply->length = cmd.Length32();
  reply->produce = [](SimContext& c, uint64_t offset, uint8_t* out, uint32_t count) {
    const uint32_t bytes = c.profile.calibrationBytesPerSample == 2 ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = offset + i;
      if (at < kLead) {
        out[i] = 0;
        continue;
      }
      const uint64_t k = (at - kLead) / bytes;
      const uint16_t sample = SimCalibrationSample(c.profile, k);
      out[i] = bytes == 1 ? static_cast<uint8_t>(sample >> 8)
                          : static_cast<uint8_t>(((at - kLead) % 2) ? sample >> 8 : sample);
    }
  };
}

void SendShading(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext& ctx, const std::vector<uint8_t>& data, SimSense* sense) {
    // Byte 6 carries the high byte of the block's length.
    if (data.size() < 7 || data[6] != static_cast<uint8_t>(data.size() >> 8)) {
      *sense = SimSense::InvalidField();
      return false;
    }
    std::vector<uint16_t> gains;
    for (size_t i = 7; i + 1 < data.size(); i += 2) gains.push_back(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
    ctx.state.shadingBlocks.push_back(std::move(gains));
    return true;
  });
}

void SendMatrix(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext& ctx, const std::vector<uint8_t>& data, SimSense* sense) {
    if (data.size() != 18) {
      *sense = SimSense::InvalidField();
      return false;
    }
    ctx.state.colourMatrix.clear();
    for (size_t i = 0; i < 18; i += 2) ctx.state.colourMatrix.push_back(GetBE16(&data[i]));
    return true;
  });
}

void SendGammaTable(SimContext&, const SimCommand& cmd, SimReply* reply) {
  reply->DataOut(cmd.Length32(), [](SimContext& ctx, const std::vector<uint8_t>& data, SimSense* sense) {
    if (data.size() < 8 || GetBE16(&data[3]) != data.size() || data[6] > 2) {
      *sense = SimSense::InvalidField();
      return false;
    }
    ctx.state.gamma[data[6]].assign(data.begin() + 8, data.end());
    ++ctx.state.gammaBlocks;
    return true;
  });
}

void ReadBackgroundLines(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  ++ctx.state.backgroundReads;
  reply->phase = SimDataPhase::In;
  reply->length = cmd.Length32();
  reply->produce = [](SimContext& c, uint64_t, uint8_t* out, uint32_t count) {
    std::memset(out, c.profile.backgroundLevel, count);
  };
}

}  // namespace

uint16_t SimCalibrationSample(const ScannerProfile& profile, uint64_t k) {
  return static_cast<uint16_t>((profile.calibrationLevels[k % 3] << 8) | 0x40);
}

void InstallDeviceStepCommands(VirtualScanner& s) {
  s.SetReadHandler(0x0060, ReadCalibrationInfo);
  s.SetReadHandler(0x0061, ReadCalibrationData);
  s.SetReadHandler(0x0062, ReadCalibrationData);
  s.SetReadHandler(0x009B, ReadBackgroundLines);
  s.SetSendHandler(0x0081, SendGammaTable);
  s.SetSendHandler(0x0082, SendShading);
  s.SetSendHandler(0x0083, SendMatrix);
}

}  // namespace qx
