// Shading calibration: information, raw data, trimmed column means, gains, shading blocks, dumps.
#include "device/Calibration.h"

#include <cstdio>
#include <cstring>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"

namespace qx {
namespace {

constexpr uint32_t kLog = 1;
constexpr uint32_t kMaxTrimmedSamples = 256;  // the sample count is taken modulo 256

// Writing byte by byte gives the same result on any host byte order and needs no alignment, which
// matters for the header field at odd offset 33.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The gains of one plane as the little-endian words the device and the dump files take.
void StoreGainsLE(uint8_t* out, const uint16_t* gains, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PutLE16(out + 2 * i, gains[i]);
}

// One allocation for every buffer of the step, freed on every way out.
struct CalibrationBuffers {
  // Holds the raw read: kCalibrationDataLead bytes first, then the samples. All five pointers
  // start null because an early exit runs the destructor before anything is allocated.
  uint8_t* data = nullptr;
  // Scratch for one column, with one entry per line of a colour. It is refilled for every column,
  // since TrimmedMean reorders it.
  uint16_t* column = nullptr;
  uint16_t* means = nullptr;
  // One plane after another when the data is colour, unlike `means`, which keeps the interleaved
  // order of the scan line.
  uint16_t* gains = nullptr;
  uint8_t* block = nullptr;
  ~CalibrationBuffers() {
    QxFree(data);
    QxFree(column);
    QxFree(means);
    QxFree(gains);
    QxFree(block);
  }
};

// Deleting first keeps a dump from being added behind the one of an earlier calibration.
void ReplaceDump(const char* name, const void* bytes, uint32_t count) {
  DeleteDumpFile(name);
  AppendDumpFile(name, bytes, count);
}

// Level 2: the information text, the data as read, and the data behind a header (mono data
// tripled into three equal colours so that a viewer shows them as an image).
void DumpRawData(const CalibrationInfo& info, const CalibrationLayout& layout, const uint8_t* data) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "CaliRaw\nbyte per pixel = %i\nWidth = %i\nLength = %i\n",
                        static_cast<int>(info.bytesPerSample), static_cast<int>(info.width),
                        static_cast<int>(info.lines));
  // A negative result from snprintf would turn into a huge length, so it becomes 0. The text is at
  // most 78 characters, so it is never cut and n is its true length.
  ReplaceDump("CaliRaw.txt", text, n > 0 ? static_cast<uint32_t>(n) : 0);
  ReplaceDump("Cali.Raw", data, layout.dataLength);

  const uint32_t copies = layout.colour ? 1 : 3;
  const uint64_t following = static_cast<uint64_t>(layout.dataLength) * copies;
  uint8_t header[kCalibrationDumpHeader];
  FillCalibrationDumpHeader(header, layout.colour ? 3 : 1, static_cast<uint16_t>(8 * info.bytesPerSample),
                            static_cast<uint16_t>(layout.linesPerColour), info.width,
                            static_cast<uint32_t>(following), layout.colour ? info.flags : 1u,
                            info.width * info.bytesPerSample);
  DeleteDumpFile("CaliH.Raw");
  AppendDumpFile("CaliH.Raw", header, sizeof header);
  if (layout.colour) {
    AppendDumpFile("CaliH.Raw", data, layout.dataLength);
    return;
  }
  uint8_t* tripled = static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(following)));
  if (tripled == nullptr) return;  // a dump never fails the step
  for (uint32_t i = 0; i < layout.dataLength; ++i) std::memset(tripled + 3 * i, data[i], 3);
  AppendDumpFile("CaliH.Raw", tripled, static_cast<uint32_t>(following));
  QxFree(tripled);
}

// Level 1: the gains as sent. `planes` is 3 for the three-plane send, else 1.
void DumpGains(const CalibrationInfo& info, const uint16_t* gains, uint32_t planes) {
  // Each gain takes two bytes, so a width of 1000 gives planes of 2000 bytes and a full table of
  // 6000.
  const uint32_t planeBytes = 2 * info.width;
  uint8_t* words = static_cast<uint8_t*>(QxAlloc(static_cast<size_t>(planeBytes) * 3));
  if (words == nullptr) return;
  // The one-block case repeats its single plane three times in the full table.
  for (uint32_t p = 0; p < 3; ++p) {
    StoreGainsLE(words + p * planeBytes, gains + (planes == 3 ? p : 0) * info.width, info.width);
  }
  static const char* const kPlaneNames[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
  for (uint32_t p = 0; p < planes; ++p) ReplaceDump(kPlaneNames[p], words + p * planeBytes, planeBytes);
  uint8_t header[kCalibrationDumpHeader];
  FillCalibrationDumpHeader(header, 3, 16, 1, info.width, 3 * planeBytes, planes == 3 ? info.flags : 1u,
                            planeBytes);
  DeleteDumpFile("CaliF.Raw");
  AppendDumpFile("CaliF.Raw", header, sizeof header);
  AppendDumpFile("CaliF.Raw", words, 3 * planeBytes);
  QxFree(words);
}

}  // namespace

// Multi-byte fields arrive big-endian, whereas the gains go back little-endian. The last target
// ends at byte 18, so the block must hold at least 19 bytes. A target field of 0x01C8 is kept as
// 0xC8, which is 200.
CalibrationInfo ParseCalibrationInfo(const uint8_t* block) {
  CalibrationInfo info{};
  info.width = GetBE16(block + 4);
  info.bytesPerSample = block[6];
  info.lines = block[7];
  info.state = block[8];
  info.flags = block[9];
  // The targets are 16-bit fields used as 8-bit levels: only the low byte counts, so the gain
  // arithmetic stays inside 32 bits whatever the device sends.
  for (uint32_t c = 0; c < 3; ++c) info.target[c] = static_cast<uint8_t>(GetBE16(block + 13 + 2 * c));
  return info;
}

// The order of the tests matters: scan mode 4 is colour whatever the filter, and capability 26
// decides before 25, so the device's colour flag counts only when 25 is present without 26.
bool CalibrationIsColour(const ScanParameter& working, bool capability25, bool capability26,
                         uint8_t flags) {
  if (working.dwScanMode == 4) return true;
  if (capability26) return working.byColorFilter == 0;
  if (capability25) return working.byColorFilter == 0 && (flags & kCalibrationFlagColour) != 0;
  return false;
}

bool PlanCalibration(const CalibrationInfo& info, bool colour, CalibrationLayout* layout) {
  *layout = {};
  if (info.width == 0 || info.lines == 0) return false;
  if (info.bytesPerSample != 1 && info.bytesPerSample != 2) return false;
  // Colour lines come in threes; a count that is not a multiple of 3 leaves its last lines
  // unused, but at least one line of each colour is needed.
  if (colour && info.lines < 3) return false;
  layout->colour = colour;
  // A colour line holds three interleaved samples per pixel, so it is as long as three lines of
  // the device's count. With 8 lines, linesPerColour is 2 and the last two device lines go unused.
  layout->samplesPerLine = colour ? 3 * info.width : info.width;
  layout->linesPerColour = colour ? info.lines / 3 : info.lines;
  // Counts every line the device announces, including the unused ones, because the whole block has
  // to be read.
  layout->dataLength = info.width * info.bytesPerSample * info.lines;
  return true;
}

// Drops about a third of the samples, part of them the smallest and the rest the largest, and
// averages what is left. The array is reordered in place. With 12 samples t is 3: one smallest
// goes to index 0, two largest go to 1 and 2, and the nine from index 3 on are averaged. Up to 3
// samples, t is 0 and this is a plain mean.
uint16_t TrimmedMean(uint16_t* samples, uint32_t count) {
  const uint32_t n = count % kMaxTrimmedSamples;
  if (n == 0) return 0;
  const uint32_t t = (n - 1) / 3;
  // The selection runs over samples 0 to n - 2: the last sample always stays in the average.
  for (uint32_t j = 0; j < t / 2; ++j) {
    for (uint32_t k = j + 1; k + 1 < n; ++k) {
      if (samples[k] < samples[j]) std::swap(samples[j], samples[k]);
    }
  }
  // Continues behind the small values already set aside, so those cannot come back into the
  // average. For an odd t this half takes one more sample than the first.
  for (uint32_t j = t / 2; j < t; ++j) {
    for (uint32_t k = j + 1; k + 1 < n; ++k) {
      if (samples[k] > samples[j]) std::swap(samples[j], samples[k]);
    }
  }
  // At most 255 samples of 65535 are added, which fits in 32 bits.
  uint32_t sum = 0;
  for (uint32_t i = t; i < n; ++i) sum += samples[i];
  return static_cast<uint16_t>(sum / (n - t));
}

// The 8-bit target is scaled by 256 to match the 16-bit mean. Target 200 becomes 51200, so a mean
// of 25600 gives twice kUnityGain, and a mean of 51200 gives exactly kUnityGain.
uint16_t CalibrationGain(uint8_t target, uint16_t mean) {
  const uint32_t divisor = mean == 0 ? 1u : mean;
  uint32_t gain = static_cast<uint32_t>(kUnityGain) * (static_cast<uint32_t>(target) * 256u) / divisor;
  // A column already brighter than the target keeps unity gain, so columns are only ever raised.
  // The upper limit below keeps the cast to 16 bits from wrapping a very dark column to a small
  // gain.
  if (gain < kUnityGain) gain = kUnityGain;
  if (gain > 0xFFFF) gain = 0xFFFF;
  return static_cast<uint16_t>(gain);
}

void CalibrationColumnMeans(const uint8_t* data, const CalibrationLayout& layout,
                            uint32_t bytesPerSample, uint16_t* column, uint16_t* means) {
  const uint32_t lineBytes = layout.samplesPerLine * bytesPerSample;
  for (uint32_t i = 0; i < layout.samplesPerLine; ++i) {
    // Starts at sample i of the first line and steps down by whole lines, so in colour data each
    // column holds one colour of one pixel.
    const uint8_t* at = data + i * bytesPerSample;
    for (uint32_t line = 0; line < layout.linesPerColour; ++line, at += lineBytes) {
      // One-byte samples move to the high byte so that both depths share the 16-bit scale of the
      // gain formula: 128 becomes 32768.
      column[line] = bytesPerSample == 2 ? static_cast<uint16_t>(at[0] | (at[1] << 8))
                                         : static_cast<uint16_t>(at[0] << 8);
    }
    uint16_t mean = TrimmedMean(column, layout.linesPerColour);
    means[i] = mean == 0 ? 1 : mean;
  }
}

void CalibrationGains(const uint16_t* means, const CalibrationLayout& layout,
                      const CalibrationInfo& info, uint8_t colorFilter, uint16_t* gains) {
  // Filled in first so that the early return for a missing target still leaves a complete, valid
  // table.
  for (uint32_t i = 0; i < layout.samplesPerLine; ++i) gains[i] = kUnityGain;
  if (layout.colour) {
    // Without a red target the device gave no level to lift to: unity gains go out.
    if (info.target[0] == 0) return;
    for (uint32_t i = 0; i < layout.samplesPerLine; ++i) {
      // Turns interleaved samples into planes. With a width of 1000, sample 7 is colour 1 of pixel
      // 2 and lands at index 1002.
      gains[(i % 3) * info.width + i / 3] = CalibrationGain(info.target[i % 3], means[i]);
    }
    return;
  }
  // Mono data uses the middle target unless filter 1 or 3 selects the first or the last.
  uint8_t target = info.target[1];
  if (colorFilter == 1) target = info.target[0];
  if (colorFilter == 3) target = info.target[2];
  for (uint32_t i = 0; i < layout.samplesPerLine; ++i) gains[i] = CalibrationGain(target, means[i]);
}

void FillCalibrationDumpHeader(uint8_t* header, uint16_t channels, uint16_t bitsPerSample,
                               uint16_t linesPerChannel, uint32_t width, uint32_t bytesFollowing,
                               uint32_t flags, uint32_t bytesPerChannelLine) {
  std::memset(header, 0, kCalibrationDumpHeader);
  std::memcpy(header, "CALI", 4);
  // The sample count can exceed 16 bits, so its low half goes to offset 12 and its high half to
  // offset 33. A width of 21846 with 3 channels gives 65538, stored as 2 and 1.
  const uint32_t samples = width * channels;
  PutLE16(header + 4, channels);
  PutLE16(header + 6, bitsPerSample);
  PutLE16(header + 8, linesPerChannel);
  PutLE16(header + 10, static_cast<uint16_t>(width));
  PutLE16(header + 12, static_cast<uint16_t>(samples));
  PutLE16(header + 14, static_cast<uint16_t>(bytesPerChannelLine));
  PutLE32(header + 16, bytesFollowing);
  PutLE32(header + 20, flags);
  PutLE16(header + 33, static_cast<uint16_t>(samples >> 16));
}

bool DoCalibration(DeviceContext* context) {
  IoObject* io = context->io;
  CScanner* scanner = context->scanner;
  PrintLog(kLog, "=>DoCalibration");
  bool result = false;
  // Declared before the first goto, as C++ forbids jumping past an initialisation into its scope.
  // The later locals sit in an inner block for the same reason.
  CalibrationBuffers buffers;
  uint8_t infoBlock[kCalibrationInfoLength] = {};
  CalibrationInfo info{};
  CalibrationLayout layout{};
  uint32_t blockLength = 0;
  uint32_t planes = 1;

  if (!io->ReadData(infoBlock, sizeof infoBlock, kDataCalibrationInfo)) goto done;
  info = ParseCalibrationInfo(infoBlock);
  if (info.state == kCalibrationNotNeeded) {
    PrintLog(kLog, "=>There is no need to do calibration.");
    result = true;
    goto done;
  }
  {
    const ScanParameter& working = scanner->GetWorkingParameter();
    const bool colour = CalibrationIsColour(working, scanner->HasCapability(kCapCalibrationVariant25),
                                            scanner->HasCapability(kCapCalibrationVariant26), info.flags);
    if (!PlanCalibration(info, colour, &layout)) {
      PrintLog(kLog, "Calibration information unusable: width=%u bytes=%u lines=%u",
               static_cast<unsigned>(info.width), static_cast<unsigned>(info.bytesPerSample),
               static_cast<unsigned>(info.lines));
      // No transfer has failed here, so the status must be set by hand for the caller to see a
      // reason.
      io->SetLastStatus(QX_UNKNOWN_ERROR);
      goto done;
    }
    blockLength = kShadingBlockHead + 2 * info.width;
    buffers.data = static_cast<uint8_t*>(QxAlloc(layout.dataLength + kCalibrationDataLead));
    buffers.column = static_cast<uint16_t*>(QxAlloc(sizeof(uint16_t) * layout.linesPerColour));
    buffers.means = static_cast<uint16_t*>(QxAlloc(sizeof(uint16_t) * layout.samplesPerLine));
    buffers.gains = static_cast<uint16_t*>(QxAlloc(sizeof(uint16_t) * layout.samplesPerLine));
    // Zeroed because only part of the head is filled in below, and the remaining head bytes go to
    // the device as they are.
    buffers.block = static_cast<uint8_t*>(QxAllocZero(blockLength));
    if (!buffers.data || !buffers.column || !buffers.means || !buffers.gains || !buffers.block) {
      context->status.LastError = QX_ALLOCATE_MEMORY_FAILED;
      // The job reports the I/O object's status for a failed step: it must carry the code too.
      io->SetLastStatus(QX_ALLOCATE_MEMORY_FAILED);
      goto done;
    }

    PrintLog(kLog, "Calibration data");
    if (!io->ReadData(buffers.data, layout.dataLength + kCalibrationDataLead,
                      colour ? kDataCalibrationRaw2 : kDataCalibrationRaw1)) {
      goto done;
    }
    // The column and dump code expects the first sample, so the lead bytes are skipped once here.
    const uint8_t* samples = buffers.data + kCalibrationDataLead;
    if (DebugLevel() >= 2) DumpRawData(info, layout, samples);

    CalibrationColumnMeans(samples, layout, info.bytesPerSample, buffers.column, buffers.means);
    CalibrationGains(buffers.means, layout, info, working.byColorFilter, buffers.gains);

    PrintLog(kLog, "Calibration send");
    // Three sends need both colour data and the device's plane flag; otherwise only the first
    // info.width gains go out.
    planes = (colour && (info.flags & kCalibrationFlagPlanes) != 0) ? 3 : 1;
    uint8_t* block = buffers.block;
    block[6] = static_cast<uint8_t>(blockLength >> 8);
    bool sent = true;
    // One block buffer serves every plane: the head stays the same and only the gains are
    // replaced. A failed send ends the loop, so later planes are not sent.
    for (uint32_t p = 0; p < planes && sent; ++p) {
      StoreGainsLE(block + kShadingBlockHead, buffers.gains + p * info.width, info.width);
      sent = io->SendData(block, blockLength, kDataShading);
    }
    if (!sent) goto done;
    if (DebugLevel() >= 1) DumpGains(info, buffers.gains, planes);
    // Runs only after every plane has been accepted, and its result decides that of the whole
    // step.
    result = io->ProcessEndoserData();
  }

// Every path leaves through here, so the closing log line is always written; the buffers are freed
// on return.
done:
  PrintLog(kLog, "<=DoCalibration ret=%d", result ? 1 : 0);
  return result;
}

}  // namespace qx
