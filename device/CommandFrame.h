// The bus side of one command, as a transport supplies it to the shared command framing
// (IoObject::RunCommand). Each call moves one phase; the framing does every protocol check.
#pragma once
#include <cstdint>

namespace qx {

class CommandCarrier {
 public:
  // Sends the 12-byte block. False on a transfer failure.
  virtual bool SendCommand(const uint8_t* block, uint32_t length) = 0;
  // Reads until `length` bytes have arrived or the device ends its transfer early; the count
  // that arrived goes to `received`. False on a transfer failure.
  virtual bool ReceiveData(uint8_t* buffer, uint32_t length, uint32_t* received) = 0;
  // Writes `length` bytes; the count written goes to `written`. False on a transfer failure.
  virtual bool SendDataPhase(const uint8_t* buffer, uint32_t length, uint32_t* written) = 0;
  // Reads the status phase (3 bytes asked); the count read goes to `received`.
  virtual bool ReceiveStatus(uint8_t* status, uint32_t length, uint32_t* received) = 0;
  // Called when a command's status phase could not be read: bring the link back to a command
  // boundary (clear stalls, drop what the device still sends) so the next command is in step.
  virtual void Resynchronise() = 0;
  // Called once, before the command's result is final, when any phase had a transfer failure
  // (the transport may wait for a device reset here).
  virtual void AfterTransferFailure() {}

 protected:
  ~CommandCarrier() = default;
};

}  // namespace qx
