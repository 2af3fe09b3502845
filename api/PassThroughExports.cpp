// Pass-through and tagged-value exports: raw command phases and USB transfers, settings read and
// written by tag, and the network and wireless values.
//
// Data the application sends this way (raw phases, tagged writes, network values) may carry
// network credentials: its size is logged, its bytes never are.
//
// QXUSBBypass control transfers log the application's setup packet but go out as the
// transport's own command request (vendor request 4): applications may rely on that.
#include <cstdint>
#include <cstring>

#include "api/ExportCommon.h"
#include "api/TaggedValues.h"
#include "core/DeviceContext.h"
#include "core/DriverState.h"
#include "device/CScanner.h"
#include "device/InquiryData.h"
#include "device/IoObject.h"
#include "platform/ByteOrder.h"

namespace qx {
namespace {

// Carries an application's own transfers and network values to the device with little
// interpretation. Each export checks its arguments, and RunDeviceExport hands its body a
// DeviceContext. The raw-phase, USB and network bodies then hold a DeviceLockScope while they use
// ctx->io. Failures leave through FailExport, which does not return, so an error code meant for
// the context has to be stored in LastError first.
constexpr uint32_t kPassTimeoutSeconds = 30;
constexpr uint8_t kNetworkBit = 0x40;   // inquiry 92
constexpr uint8_t kWirelessBit = 0x80;  // inquiry 92
constexpr uint32_t kNetworkHeadBytes = 5;
constexpr uint32_t kNetworkValueOffset = 3;
constexpr uint32_t kNetworkAnswerMax = 1024;
constexpr uint32_t kNetworkBlockMax = 512;
constexpr uint32_t kNetworkTagFirst = 1;
constexpr uint32_t kNetworkTagLast = 7;

// Records the device's status in the context before failing the export. The order matters because
// nothing after FailExport runs.
[[noreturn]] void FailDevice(DeviceContext* ctx) {
  KeepDeviceStatus(ctx);
  FailExport(0);
}

bool MovesDataIn(uint32_t ioType) {
  return ioType == QX_IOTYPE_BULK_IN || ioType == QX_IOTYPE_INTERRUPT_IN;
}

// One phase of a raw command. What the device sent is dumped; what goes to it is not.
void ScsiPhase(DeviceContext* ctx, const char* format, uint8_t* buffer, uint32_t size,
               uint32_t ioType) {
  // A raw command need not use all three phases. A null buffer or a zero size skips its phase
  // without an error.
  if (buffer == nullptr || size == 0) return;
  PrintLog(1, format, size, ioType);
  uint32_t moved = 0;
  if (!ctx->io->DoIoPass(ioType, buffer, size, &moved, kPassTimeoutSeconds)) {
    // The transfer keeps no status of its own.
    ctx->status.LastError = QX_SYSTEM_ERROR;
    // Not returning here also stops the later phases: after a failed command phase, neither data
    // nor status is attempted.
    FailExport(QX_SYSTEM_ERROR);
  }
  // The dump covers the bytes that arrived, which can be fewer than the size asked for.
  if (MovesDataIn(ioType)) LogHexDump(1, buffer, moved);
}

// One lock spans the command, data and status phases, so no other holder of the device lock can
// slip a transfer between them. The status bytes are not interpreted: success means the transfers
// went through, and the application reads the outcome from its own status buffer.
int32_t ScsiCommandBody(DeviceContext* ctx, const ScsiCommand* c) {
  DeviceLockScope lock(ctx);
  ScsiPhase(ctx, "QXSCSICommand: Cmd, size=%i IOtype=%i", c->pCmdBuffer, c->byCmdSize,
            c->dwCmdIOtype);
  ScsiPhase(ctx, "QXSCSICommand: Data, size=%i IOtype=%i", c->pDataBuffer, c->dwDataSize,
            c->dwDataIOtype);
  ScsiPhase(ctx, "QXSCSICommand: Status, size=%i IOtype=%i", c->pStatusBuffer, c->dwStatusSize,
            c->dwStatusIOtype);
  return QX_SUCCESS;
}

// Turns the request's PipeType into one DoIoPass call. Only an interrupt request brings its own
// timeout; control and bulk keep kPassTimeoutSeconds. The switch runs before the lock is taken
// because it only reads and logs the request.
int32_t UsbBypassBody(DeviceContext* ctx, const UsbBypassRequest* r, uint8_t* data) {
  PrintLog(1, " PipeType = %d", r->PipeType);
  uint32_t operation = 0;
  uint32_t size = 0;
  uint32_t timeout = kPassTimeoutSeconds;
  switch (r->PipeType) {
    case QX_PIPE_CONTROL: {
      const uint8_t* s = r->Pipe.Control.SetupPacket;
      PrintLog(1, " SetupPacket = 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X", s[0],
               s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
      size = r->Pipe.Control.dwDataSize;
      PrintLog(1, " dwDataSize = %d", size);
      operation = QX_IOTYPE_CONTROL_OUT;
      break;
    }
    case QX_PIPE_BULK:
      PrintLog(1, " Direct = %d", r->Pipe.Bulk.Direct);
      size = r->Pipe.Bulk.dwDataSize;
      PrintLog(1, " dwDataSize = %d", size);
      // Direct picks the direction for bulk only: nonzero reads from the device, zero writes to
      // it. For an interrupt pipe Direct is logged, but the transfer is always inbound.
      operation = r->Pipe.Bulk.Direct != 0 ? QX_IOTYPE_BULK_IN : QX_IOTYPE_BULK_OUT;
      break;
    case QX_PIPE_INTERRUPT:
      PrintLog(1, " Direct = %d", r->Pipe.Interrupt.Direct);
      size = r->Pipe.Interrupt.dwDataSize;
      PrintLog(1, " dwDataSize = %d", size);
      timeout = r->Pipe.Interrupt.dwTimeOut;
      PrintLog(1, " dwTimeOut = %d", timeout);
      operation = QX_IOTYPE_INTERRUPT_IN;
      break;
    default:
      break;
  }
  DeviceLockScope lock(ctx);
  uint32_t moved = 0;
  // operation stays 0 for a PipeType the switch does not know. No transfer is made then, and 0
  // bytes are logged.
  const bool ok =
      operation == 0 || ctx->io->DoIoPass(operation, data, size, &moved, timeout);
  PrintLog(1, " dwBytesReturned = %d", moved);
  if (!ok) {
    ctx->status.LastError = QX_SYSTEM_ERROR;
    FailExport(QX_SYSTEM_ERROR);
  }
  return QX_SUCCESS;
}

// op has to be 1 or 2 on entry, which QXGeneralOperation checks: whatever is not 1 goes to
// GeneralSend.
int32_t GeneralOperationBody(DeviceContext* ctx, uint32_t op, uint32_t tag, uint32_t dataType,
                             uint32_t count, uint8_t* data) {
  const bool ok = op == 1 ? GeneralRead(ctx, tag, dataType, count, data)
                          : GeneralSend(ctx, tag, dataType, count, data);
  if (!ok) FailExport(0);
  return QX_SUCCESS;
}

// Either the network or the wireless bit is enough. A context without a scanner is refused the
// same way, before its inquiry data is touched.
void RequireNetwork(const DeviceContext* ctx) {
  const bool offered = ctx->scanner != nullptr &&
                       (ctx->scanner->Inquiry().Bit(kInqFlags92, kNetworkBit) ||
                        ctx->scanner->Inquiry().Bit(kInqFlags92, kWirelessBit));
  if (!offered) {
    PrintLog(1, "Not support network/wifi");
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
}

// Reads the value in two steps with the same data type: a five-byte head that tells the length,
// then the whole answer. Both happen under one lock so that the length still belongs to the answer
// that follows.
int32_t ReadNetworkValueBody(DeviceContext* ctx, uint32_t which, uint8_t** value) {
  const DataTypeCode code = which == 0 ? kDataNetworkValue0 : kDataNetworkValue1;
  DeviceLockScope lock(ctx);
  RequireNetwork(ctx);
  uint8_t head[kNetworkHeadBytes] = {};
  if (!ctx->io->ReadData(head, sizeof head, code)) FailDevice(ctx);
  const uint32_t length = GetBE16(head + 3);
  // The answer must hold its own header and fit the answer buffer.
  if (length < kNetworkValueOffset || length > kNetworkAnswerMax) {
    PrintLog(1, " Network value length %u from the device is out of range", length);
    ctx->status.LastError = QX_UNKNOWN_ERROR;
    FailExport(QX_UNKNOWN_ERROR);
  }
  uint8_t answer[kNetworkAnswerMax] = {};
  if (!ctx->io->ReadData(answer, length, code)) FailDevice(ctx);
  // The first three bytes of the answer are not part of the value. A length of 19 hands out 16
  // bytes, the smallest accepted length of 3 hands out none, and 1024 hands out 1021.
  const uint32_t size = length - kNetworkValueOffset;
  uint8_t* out = *value;
  if (out == nullptr) {
    // An empty value still asks for one byte, so the application gets a real block and not a null
    // pointer.
    out = static_cast<uint8_t*>(DriverBlockAlloc(size != 0 ? size : 1));
    if (out == nullptr) {
      PrintLog(1, "memory allocation failed : %s", "QXReadNetworkValue");
      ctx->status.LastError = QX_ALLOCATE_MEMORY_FAILED;
      FailExport(QX_ALLOCATE_MEMORY_FAILED);
    }
    *value = out;
  }
  if (size != 0) std::memcpy(out, answer + kNetworkValueOffset, size);
  return QX_SUCCESS;
}

// Tags 4 and 5 carry a two-byte size, the others one byte.
bool WideSizeTag(uint32_t tag) { return tag == 4 || tag == 5; }

// Builds one block: a flag byte at offset 2, the size from offset 3, then the value. Tag 4 with
// 300 bytes puts 01 2C at offsets 3 and 4, the value at 5, and sends 305 bytes.
int32_t WriteNetworkValueBody(DeviceContext* ctx, uint32_t tag, uint32_t size,
                              const uint8_t* data) {
  const uint32_t head = WideSizeTag(tag) ? 5 : 4;
  // One-byte-size tags stop at 255 bytes, wide ones at 512 - 5 = 507. Subtracting head from the
  // constant keeps a huge size from wrapping round, as head + size could.
  if (tag < kNetworkTagFirst || tag > kNetworkTagLast || (!WideSizeTag(tag) && size > 0xFF) ||
      size > kNetworkBlockMax - head) {
    FailExport(QX_PARAMETER_CHECK_ERROR);
  }
  DeviceLockScope lock(ctx);
  RequireNetwork(ctx);
  uint8_t block[kNetworkBlockMax] = {};
  block[2] = 1;
  if (WideSizeTag(tag)) {
    PutBE16(block + 3, static_cast<uint16_t>(size));
  } else {
    block[3] = static_cast<uint8_t>(size);
  }
  if (size != 0) std::memcpy(block + head, data, size);
  // Tags map to consecutive data types, tag 1 to kDataNetworkTagFirst itself. The result is kept
  // in ok so that the block is cleared before FailDevice leaves the function.
  const bool ok = ctx->io->SendData(block, head + size,
                                    static_cast<DataTypeCode>(kDataNetworkTagFirst - 1 + tag));
  std::memset(block, 0, sizeof block);  // the value may be a password
  if (!ok) FailDevice(ctx);
  return QX_SUCCESS;
}

}  // namespace
}  // namespace qx

using namespace qx;

QX_EXPORT StatusCode QXSCSICommand(uint32_t, DeviceHandle* handle, const ScsiCommand* command) {
  static constexpr ExportLog kLog{"=> QXSCSICommand -------> HDevice = %d",
                                  "<= QXSCSICommand ret=%d"};
  return RunDeviceExport(kLog, handle, {command},
                         [&](DeviceContext* ctx) { return ScsiCommandBody(ctx, command); });
}

QX_EXPORT StatusCode QXUSBBypass(uint32_t, DeviceHandle* handle, const UsbBypassRequest* request,
                                 uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXUSBBypass -------> HDevice = %d", "<= QXUSBBypass ret=%d"};
  return RunDeviceExport(kLog, handle, {request, data},
                         [&](DeviceContext* ctx) { return UsbBypassBody(ctx, request, data); });
}

QX_EXPORT StatusCode QXGeneralOperation(uint32_t, DeviceHandle* handle, uint32_t operation,
                                        uint32_t tag, uint32_t dataType, uint32_t count,
                                        uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXGeneralOperation -------> HDevice = %d",
                                  "<= QXGeneralOperation ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    // Only the low byte selects the operation, so 0x0102 counts as 2, a write.
    const uint32_t op = operation & 0xFF;
    PrintLog(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d",
             op == 1 ? "Read" : (op == 2 ? "Write" : "Unknow"), tag, dataType, count);
    if (op != 1 && op != 2) FailExport(QX_PARAMETER_CHECK_ERROR);
    // data may be null when there is nothing to move, which is why it is not in RunDeviceExport's
    // pointer list.
    if (count != 0 && ElementSize(dataType) != 0) RequirePointer(data);
    return GeneralOperationBody(ctx, op, tag, dataType, count, data);
  });
}

QX_EXPORT StatusCode QXReadNetworkValue(uint32_t, DeviceHandle* handle, uint32_t which,
                                        uint8_t** value) {
  static constexpr ExportLog kLog{"=> QXReadNetworkValue -------> HDevice = %d",
                                  "<= QXReadNetworkValue ret=%d"};
  // The list covers value itself. *value may be null, which asks for a block from the driver.
  return RunDeviceExport(kLog, handle, {value}, [&](DeviceContext* ctx) {
    // Only values 0 and 1 have a data type of their own.
    if (which > 1) FailExport(QX_PARAMETER_CHECK_ERROR);
    return ReadNetworkValueBody(ctx, which, value);
  });
}

QX_EXPORT StatusCode QXWriteNetworkValue(uint32_t, DeviceHandle* handle, uint32_t tag,
                                         uint32_t size, const uint8_t* data) {
  static constexpr ExportLog kLog{"=> QXWriteNetworkValue -------> HDevice = %d",
                                  "<= QXWriteNetworkValue ret=%d"};
  return RunDeviceExport(kLog, handle, {}, [&](DeviceContext* ctx) {
    PrintLog(1, " Tag=%ld Size=%d", static_cast<long>(tag), size);
    // An empty value needs no buffer, so a null data pointer is accepted with size 0.
    if (size != 0) RequirePointer(data);
    return WriteNetworkValueBody(ctx, tag, size, data);
  });
}
