// The protocol of one command, shared by every transport's DoIo.
#include <new>

#include "device/IoObject.h"
#include "core/Log.h"
#include "platform/ByteOrder.h"

namespace qx {

namespace {
constexpr uint32_t kLog = 1;
}

// Runs one command through the carrier in a fixed order: block, data in, data out, status. The
// filters run around these phases, and the second one can still change the result.
bool IoObject::RunCommand(CommandCarrier& carrier, const CommandBlock& block, uint8_t* buffer,
                          uint32_t readLength, uint32_t writeLength) {
  bool result = false;
  bool checkCondition = false;
  bool transferFailed = false;
  StatusCode failure = QX_SYSTEM_ERROR;
  try {
    FilterBeforeIo(block, buffer, readLength, writeLength);
    // Bytes 3-4 are a data-type code only in READ and SEND (in an inquiry byte 4 is the page).
    const uint8_t opcode = block.bytes[0];
    const uint16_t code = GetBE16(block.bytes + 3);
    // The two directions differ: code 0x009A has no ControlID to check in received data, yet data
    // sent with it is stamped.
    const bool carriesId = (opcode == kOpRead || opcode == kOpSend) && DataCarriesControlID(code);
    const bool stampsId = (opcode == kOpRead || opcode == kOpSend) && SendCarriesControlID(code);

    // This branch sends no block, so there is no status to collect; the command fails with
    // QX_SYSTEM_ERROR.
    if ((readLength || writeLength) && !buffer) {
      PrintLog(kLog, "IoObject::RunCommand() no buffer for %u bytes", readLength + writeLength);
    } else if (!carrier.SendCommand(block.bytes, sizeof block.bytes)) {
      PrintLog(kLog, "Send scsi command error(A)");
      transferFailed = true;
      carrier.Resynchronise();
    } else {
      // The data phase; a failure here still consumes the status so the next command is in step.
      bool dataOk = true;
      if (readLength) {
        uint32_t received = 0;
        if (!carrier.ReceiveData(buffer, readLength, &received)) {
          PrintLog(kLog, "Read data error(A)");
          transferFailed = true;
          dataOk = false;
        } else if (received != readLength) {
          // A short read fails the command without counting as a transfer failure: 20 bytes
          // received of 36 asked does not by itself lead to AfterTransferFailure.
          PrintLog(kLog, "Read data error only %d bytes read", received);
          dataOk = false;
        } else if (carriesId && (readLength < 2 || GetBE16(buffer) != ControlID)) {
          PrintLog(kLog, "Control ID not match.");
          dataOk = false;
        }
      }
      if (dataOk && writeLength) {
        if (stampsId) {
          // This overwrites the first two bytes of the caller's buffer, so they must not hold
          // payload.
          if (writeLength >= 2) PutBE16(buffer, ControlID);
        }
        uint32_t written = 0;
        if (!carrier.SendDataPhase(buffer, writeLength, &written)) {
          PrintLog(kLog, "send data error");
          transferFailed = true;
          dataOk = false;
        } else if (written != writeLength) {
          PrintLog(kLog, "Write data error only %d bytes written", written);
          dataOk = false;
        }
      }

      uint8_t status[kStatusPhaseLength] = {};
      uint32_t received = 0;
      // A status that is unreadable, short or tagged with another ControlID leaves the command
      // boundary uncertain, so each of these cases resynchronises.
      if (!carrier.ReceiveStatus(status, kStatusPhaseLength, &received)) {
        PrintLog(kLog, "Read status error(A)");
        transferFailed = true;
        carrier.Resynchronise();
      } else if (received != kStatusPhaseLength) {
        PrintLog(kLog, "Read status error, get %d bytes", received);
        carrier.Resynchronise();
      } else if (GetBE16(status) != ControlID) {
        PrintLog(kLog, "Control ID not match.");
        carrier.Resynchronise();
      } else if (!dataOk) {
        // The status belonged to a command whose data already failed.
      } else if (status[2] == kDeviceStatusGood) {
        result = true;
      } else if (status[2] == kDeviceStatusCheckCondition && opcode != kOpRequestSense) {
        // RequestSense decides the result, and the flag keeps its status code from being replaced
        // below. The opcode test stops a failing sense command from asking for sense again.
        checkCondition = true;
        result = RequestSense(0);
      } else {
        PrintLog(kLog, "Status return %d, undefined value", status[2]);
      }
    }
  } catch (const std::bad_alloc&) {
    result = checkCondition = false;
    failure = QX_ALLOCATE_MEMORY_FAILED;
  } catch (...) {
    result = checkCondition = false;
  }
  // Failures other than a check condition get QX_SYSTEM_ERROR, or QX_ALLOCATE_MEMORY_FAILED after
  // a bad_alloc.
  if (!result && !checkCondition) lastStatus = failure;
  // A check condition that failed always carries the sense's code, never 0.
  if (!result && lastStatus == QX_SUCCESS) lastStatus = QX_SYSTEM_ERROR;
  if (transferFailed) carrier.AfterTransferFailure();
  try {
    // This runs even after an exception above and receives the address of the result.
    FilterAfterIo(block, buffer, readLength, writeLength, &result);
  } catch (...) {
    result = false;
    lastStatus = QX_SYSTEM_ERROR;
  }
  return result;
}

}  // namespace qx
