// The 16-bit selector of READ and SEND, and every code the driver reads or sends.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qx {

using DataTypeCode = uint16_t;

inline constexpr DataTypeCode kDataImage = 0x0000;
inline constexpr DataTypeCode kDataPageInfo = 0x0043;
inline constexpr DataTypeCode kDataCalibrationInfo = 0x0060;
inline constexpr DataTypeCode kDataCalibrationRaw1 = 0x0061;
inline constexpr DataTypeCode kDataCalibrationRaw2 = 0x0062;
inline constexpr DataTypeCode kDataNvmReadWhole = 0x0069;
inline constexpr DataTypeCode kDataGamma = 0x0081;
inline constexpr DataTypeCode kDataShading = 0x0082;
inline constexpr DataTypeCode kDataColourMatrix = 0x0083;
inline constexpr DataTypeCode kDataNvmWriteWhole = 0x0085;
inline constexpr DataTypeCode kDataJpegTables = 0x008B;
inline constexpr DataTypeCode kDataTagValue16398 = 0x008C;
inline constexpr DataTypeCode kDataControlRaw = 0x0093;
inline constexpr DataTypeCode kDataTuneScanLength1 = 0x0095;
inline constexpr DataTypeCode kDataTuneScanLength2 = 0x0096;
inline constexpr DataTypeCode kDataHwImageProc = 0x0098;
inline constexpr DataTypeCode kDataControlAnswer = 0x0099;  // also the paper release (send)
inline constexpr DataTypeCode kDataRaw = 0x009A;            // also the send-image block (send)
inline constexpr DataTypeCode kDataBackground = 0x009B;
inline constexpr DataTypeCode kDataTagValue16399 = 0x009C;
inline constexpr DataTypeCode kDataTagValue16400 = 0x009D;
inline constexpr DataTypeCode kDataDeviceState = 0x00A0;
inline constexpr DataTypeCode kDataNetworkValue0 = 0x00A7;
inline constexpr DataTypeCode kDataNetworkValue1 = 0x00A8;
inline constexpr DataTypeCode kDataDuplexMode = 0x00B2;
inline constexpr DataTypeCode kDataTagValue16395 = 0x00E0;
inline constexpr DataTypeCode kDataTagValue16396 = 0x00E1;
inline constexpr DataTypeCode kDataTagValue16397 = 0x00E2;
inline constexpr DataTypeCode kDataNetworkTagFirst = 0x00E3;  // network tag n: 0xE2 + n
inline constexpr DataTypeCode kDataNetworkTagLast = 0x00E9;
inline constexpr DataTypeCode kDataNvmTagFirst = 0x0100;  // NVM tag n: 0xFF + n
inline constexpr DataTypeCode kDataNvmTagLast = 0x010B;

// Data read with any other code begins with the ControlID in bytes 0-1.
constexpr bool DataCarriesControlID(DataTypeCode code) {
  return code != kDataImage && code != kDataRaw && code != kDataBackground;
}

// Data sent with any code but 0 gets the ControlID written over bytes 0-1; the send-image block
// (0x009A) leaves those bytes for it too.
constexpr bool SendCarriesControlID(DataTypeCode code) { return code != kDataImage; }

enum class DataDirection : uint8_t { Read, Send };

// Lengths that depend on the request (image blocks, gathered data, per-table sizes).
inline constexpr uint32_t kDataLengthVariable = 0;

struct DataTypeCodeEntry {
  DataTypeCode first;
  DataTypeCode last;
  DataDirection direction;
  uint32_t length;  // bytes, or kDataLengthVariable
  const char* content;
};

// The whole table, in code order; a code may have one row per direction.
extern const DataTypeCodeEntry kDataTypeCodeTable[];
extern const size_t kDataTypeCodeCount;

// The row for a code and direction, or null when the driver never uses it that way.
const DataTypeCodeEntry* FindDataTypeCode(DataTypeCode code, DataDirection direction);

}  // namespace qx
