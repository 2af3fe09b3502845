// Single blocks the device sends, from arbitrary bytes; the first byte picks the block:
//   0  a 44-byte sense block: its status code and page values;
//   1  the 36-byte calibration information, then calibration data planned from it: the means
//      and gains of every sample position;
//   2  the 7-byte 0xB2 duplex answer, then the job's parameters: the sizes the job takes from
//      the transfer mode and interleave it names.
// Too short a block is zero-filled. Nothing may fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/CKVR4200.h"
#include "device/Calibration.h"
#include "device/CommandBlock.h"
#include "device/Sense.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobStart.h"
#include "platform/ByteOrder.h"

namespace {

constexpr uint32_t kCalibrationInfoBytes = qx::kCalibrationInfoLength;
constexpr uint32_t kMaxCalibrationData = 1u << 20;

std::vector<uint8_t> Block(const uint8_t* data, size_t size, size_t length) {
  std::vector<uint8_t> block(length, 0);
  std::memcpy(block.data(), data, size < length ? size : length);
  return block;
}

void Sense(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> block = Block(data, size, qx::kSenseDataLength);
  qx::DecodeSenseCode(block.data());
  qx::DecodeSenseImageInfo(block.data());
}

void Calibration(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const bool colour = (data[0] & 1) != 0;
  const uint8_t filter = data[0] >> 1;
  data += 1, size -= 1;
  const std::vector<uint8_t> info = Block(data, size, kCalibrationInfoBytes);
  const qx::CalibrationInfo parsed = qx::ParseCalibrationInfo(info.data());
  qx::CalibrationLayout layout{};
  if (!qx::PlanCalibration(parsed, colour, &layout)) return;
  if (layout.dataLength > kMaxCalibrationData) return;
  const size_t taken = size < kCalibrationInfoBytes ? size : kCalibrationInfoBytes;
  const std::vector<uint8_t> samples = Block(data + taken, size - taken, layout.dataLength);
  std::vector<uint16_t> column(layout.linesPerColour), means(layout.samplesPerLine),
      gains(layout.samplesPerLine);
  qx::CalibrationColumnMeans(samples.data(), layout, parsed.bytesPerSample, column.data(), means.data());
  qx::CalibrationGains(means.data(), layout, parsed, filter, gains.data());
}

void DuplexAnswer(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> answer = Block(data, size, qx::kDuplexAnswerLength + 16);
  std::unique_ptr<qx::CScanner> scanner(qx::CreateKVR4200());
  scanner->SetDuplexTransferMode(answer[4]);
  scanner->SetDuplexInterleave(qx::GetBE16(&answer[5]));
  const uint8_t* p = answer.data() + qx::kDuplexAnswerLength;
  qx::JobSizingInput in{};
  in.imageType = 0;
  in.bitsPerPixel = (p[0] & 1) != 0 ? 24 : 8;
  in.pixelNum = 1 + qx::GetBE16(p + 1) % 5200;
  in.lineNum = qx::GetBE16(p + 3);
  if ((p[0] & 2) != 0) in.lineNum = 0xFFFFFFFFu;
  in.yRes = 300;
  in.scanMethod = 4;
  in.appBytesPerLine = in.pixelNum * in.bitsPerPixel / 8;
  in.appLineNum = in.lineNum;
  in.unknownLength = in.lineNum == 0xFFFFFFFFu;
  in.duplexTransferMode = scanner->GetDuplexTransferMode();
  in.demuxDuplex = in.duplexTransferMode >= 1 && in.duplexTransferMode <= 3;
  uint32_t value = 0;
  const bool countsLines = scanner->GetDuplexInterleave(&value);
  const uint64_t lineBytes = static_cast<uint64_t>(in.bitsPerPixel) * in.pixelNum / 8;
  const uint64_t bytes = countsLines ? value * lineBytes : value;
  if (bytes > UINT32_MAX) return;  // the job refuses it
  in.duplexInterleaveBytes = static_cast<uint32_t>(bytes);
  in.transferBlockSize = 1u << (10 + p[5] % 12);
  in.lineAlignment = 1 + p[6] % 16;
  in.compressedReadUnit = 65536;
  in.hasCapability48 = (p[0] & 4) != 0;
  qx::JobSizes sizes{};
  if (qx::ComputePageAndBlockSizes(in, &sizes) != 0) return;
  qx::ComputePipeSizes(in, qx::ComputeBatchLimits(true, 0, 0), &sizes);
  if (in.demuxDuplex && sizes.readBlockSize == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 21)) return 0;
  switch (data[0] % 3) {
    case 0: Sense(data + 1, size - 1); break;
    case 1: Calibration(data + 1, size - 1); break;
    default: DuplexAnswer(data + 1, size - 1); break;
  }
  return 0;
}
