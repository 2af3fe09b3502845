// The virtual scanner's USB side: descriptors, the command/data/status framing, faults and the
// log. The commands themselves are in ScannerCommands.cpp.
#include "sim/VirtualScanner.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "sim/DeviceSteps.h"

namespace qx {

namespace {

// Vendor requests addressed to the device; the direction bit 0x80 is what separates 0xC0 (device
// to host) from 0x40 (host to device).
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kCommandRequest = 4;
constexpr uint8_t kTestRequest = 0x0C;
constexpr uint16_t kTestValue = 0x8E;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr size_t kLogLimit = 100000;
constexpr size_t kButtonQueue = 64;

// `already` is what the phase moved before this transfer, so the capture is the phase's first 64
// KiB without gaps. With 65000 bytes moved and 1000 arriving, room is 536 and only those are kept;
// the next call returns at once.
void Capture(std::vector<uint8_t>* into, const uint8_t* bytes, uint64_t already, uint32_t count) {
  if (already >= kSimLogCapture) return;
  size_t room = kSimLogCapture - static_cast<size_t>(already);
  into->insert(into->end(), bytes, bytes + std::min<size_t>(room, count));
}

// Adds the calling thread's CPU time between its making and its end to `total`.
class CpuSpan {
 public:
  // Made after the mutex is taken, so acquiring the lock is not counted. The sum is relaxed
  // because the counter orders no other data.
  explicit CpuSpan(std::atomic<uint64_t>* total) : total_(total), start_(Now()) {}
  ~CpuSpan() { total_->fetch_add(Now() - start_, std::memory_order_relaxed); }
  CpuSpan(const CpuSpan&) = delete;
  CpuSpan& operator=(const CpuSpan&) = delete;

 private:
  static uint64_t Now() {
    timespec t{};
    // This clock belongs to the calling thread and stands still while it sleeps, so a span must
    // begin and end on the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  }
  std::atomic<uint64_t>* total_;
  uint64_t start_;
};

// The data type narrows only READ and SEND. A fault for 0xA8 with type 0x9A strikes that read
// alone, with -1 it strikes every read; for other opcodes the type is ignored.
bool Matches(const SimFault& f, const SimCommand& cmd) {
  if (f.opcode != cmd.Opcode()) return false;
  return f.dataTypeCode < 0 || !cmd.IsReadOrSend() || f.dataTypeCode == cmd.DataTypeCode();
}

}  // namespace

// The scanner has to be owned by a shared_ptr, since Attach hands shared_from_this() to the bus.
std::shared_ptr<VirtualScanner> VirtualScanner::Create(const ScannerProfile& profile) {
  return std::make_shared<VirtualScanner>(profile);
}

VirtualScanner::VirtualScanner(const ScannerProfile& profile)
    : profile_(profile), pages_(std::make_shared<PatternPageSource>()) {
  state_.deviceState = profile_.deviceState;
  state_.sheets = profile_.sheets;
  state_.nvm = profile_.nvmRecord;
  // The handler setters take mutex_, so the constructor must not hold it around the Install calls.
  // A later registration of the same code replaces the earlier one.
  InstallStandardCommands(*this);
  InstallNvmStore(*this);
  InstallDeviceStepCommands(*this);
  InstallSetupCommands(*this);
  InstallUtilityCommands(*this);
  images_ = ImageDelivery::Install(*this);
}

VirtualScanner::~VirtualScanner() = default;

int32_t VirtualScanner::Attach(uint8_t port) {
  std::string path;
  // Called without the lock, because the descriptor methods and OnAttach take it themselves. The
  // path is stored only on success, so a failed attach leaves the old one.
  int32_t r = VirtualUsbAttach(shared_from_this(), port, &path);
  if (r == kUsbOk) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }
  return r;
}

// Path() copies the path and releases the lock before the bus is called.
int32_t VirtualScanner::Detach() { return VirtualUsbDetach(Path()); }

std::string VirtualScanner::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

ScannerProfile VirtualScanner::Profile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return profile_;
}

// The running device state and sheet count stay as they are; the new profile's device state takes
// effect at the next OnAttach. The record is compared with the old profile's and not with
// state_.nvm, so earlier writes do not count as a change.
void VirtualScanner::SetProfile(const ScannerProfile& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another record is another device's memory; the same one keeps what was written to it.
  if (profile.nvmLayout != profile_.nvmLayout || profile.nvmRecord != profile_.nvmRecord) {
    state_.nvm = profile.nvmRecord;
  }
  profile_ = profile;
}

SimState VirtualScanner::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void VirtualScanner::SetSheets(uint32_t sheets) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.sheets = sheets;
}

void VirtualScanner::SetDeviceState(uint8_t deviceState) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.deviceState = deviceState;
}

void VirtualScanner::SetPageSource(std::shared_ptr<PageSource> pages) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null source brings the test pattern back, so handlers still find a page source in their
  // context.
  pages_ = pages ? std::move(pages) : std::make_shared<PatternPageSource>();
}

void VirtualScanner::SetDeviceValue(uint16_t code, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // ValueOf looks here before it falls back to the default. An empty vector counts as an entry
  // too: its read is all padding after the ControlID.
  state_.values[code] = std::move(bytes);
}

void VirtualScanner::PushButtonReport(const std::array<uint8_t, 8>& report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When nobody reads the reports the oldest gives way: the 65th push drops the first.
    if (buttons_.size() >= kButtonQueue) buttons_.pop_front();
    buttons_.push_back(report);
  }
  VirtualUsbNotify(this);  // never under our lock: the bus may be calling us
}

void VirtualScanner::InjectFault(const SimFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimFault f = fault;
  f.seen = 0;
  // Counting starts at 1. With nth 0 and times 1 the first match would give 1 - 0 < 1, which is
  // false, and the fault would not strike at all.
  if (f.nth == 0) f.nth = 1;
  faults_.push_back(f);
}

void VirtualScanner::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults already chosen for the command in progress live on as copies in fired_ and can still
  // strike it.
  faults_.clear();
}

std::vector<SimCommandRecord> VirtualScanner::CommandLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SimCommandRecord> out(log_.begin(), log_.end());
  // The command in progress comes last, with whatever it has moved so far; it enters log_ only
  // when it ends.
  if (stage_ != Stage::Idle) out.push_back(current_);
  return out;
}

std::vector<SimControlRecord> VirtualScanner::ControlLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<SimControlRecord>(controls_.begin(), controls_.end());
}

void VirtualScanner::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A command in progress is kept in current_ and still reaches the log when it ends.
  log_.clear();
  controls_.clear();
  unexpected_ = 0;
}

size_t VirtualScanner::CountCommands(uint8_t opcode, int32_t dataTypeCode) const {
  size_t n = 0;
  // CommandLog() takes the lock and returns a copy, so this method must not lock as well. The
  // command in progress is counted, and the data type is ignored for opcodes other than READ and
  // SEND, as in Matches.
  for (const SimCommandRecord& r : CommandLog()) {
    if (r.command.Opcode() != opcode) continue;
    if (dataTypeCode >= 0 && r.command.IsReadOrSend() && r.command.DataTypeCode() != dataTypeCode) continue;
    ++n;
  }
  return n;
}

uint32_t VirtualScanner::UnexpectedTransfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

void VirtualScanner::SetCommandHandler(uint8_t opcode, SimHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry for the READ or SEND opcode would have no effect here: Dispatch sends those two to
  // the tables by data type.
  commands_[opcode] = std::move(handler);
}

void VirtualScanner::SetReadHandler(uint16_t code, SimHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_[code] = std::move(handler);
}

void VirtualScanner::SetSendHandler(uint16_t code, SimHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  sends_[code] = std::move(handler);
}

UsbDeviceDescriptor VirtualScanner::DeviceDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  UsbDeviceDescriptor d;
  // High speed and above report USB 2.0, slower ones 1.1: 480 gives 0x0200, 12 gives 0x0110.
  d.bcdUSB = profile_.speedMbps >= 480 ? 0x0200 : 0x0110;
  d.bDeviceClass = 0;  // by interface
  d.idVendor = profile_.vendorId;
  d.idProduct = profile_.productId;
  d.bcdDevice = profile_.bcdDevice;
  // Index 0 tells the host there is no such string. The indexes 1 to 3 must agree with
  // StringDescriptor, which refuses an empty text.
  d.iManufacturer = profile_.manufacturer.empty() ? 0 : 1;
  d.iProduct = profile_.product.empty() ? 0 : 2;
  d.iSerialNumber = profile_.serial.empty() ? 0 : 3;
  d.bNumConfigurations = 1;
  return d;
}

bool VirtualScanner::StringDescriptor(uint8_t index, uint16_t langId, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Index 0 asks for the language list: 4 bytes long, type 3, then 0x0409 low byte first (09 04).
  if (index == 0) {
    *out = {4, 3, static_cast<uint8_t>(kLangEnglishUs), static_cast<uint8_t>(kLangEnglishUs >> 8)};
    return true;
  }
  // One language; like most devices, the firmware answers any language id with it.
  (void)langId;
  const std::string* text = index == 1 ? &profile_.manufacturer
                            : index == 2 ? &profile_.product
                            : index == 3 ? &profile_.serial
                                         : nullptr;
  if (text == nullptr || text->empty()) return false;
  *out = UsbStringDescriptorFromUtf8(*text);
  return true;
}

uint32_t VirtualScanner::SpeedMbps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return profile_.speedMbps;
}

void VirtualScanner::OnAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A command cut off by the re-attach is logged as abandoned before the flags are reset. The log,
  // the injected faults with their counts, the sheets and the non-volatile record are not reset
  // here.
  if (stage_ != Stage::Idle) EndCommand(true);
  gone_ = false;
  testRequestFails_ = false;
  emptyPacketNext_ = false;
  buttons_.clear();
  state_.deviceState = profile_.deviceState;
  state_.reserved = false;
  state_.senseValid = false;
  if (images_) images_->PowerOn();
}

// The caller holds mutex_. At most 4096 bytes of data are kept, and a null pointer logs none.
void VirtualScanner::LogControl(const UsbSetup& setup, const uint8_t* data, uint32_t length, int32_t result) {
  SimControlRecord r;
  r.setup = setup;
  if (data != nullptr) r.data.assign(data, data + std::min<uint32_t>(length, 4096));
  r.result = result;
  if (controls_.size() >= kLogLimit) controls_.pop_front();
  controls_.push_back(std::move(r));
}

int32_t VirtualScanner::ControlOut(const UsbSetup& setup, const uint8_t* data, uint16_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  CpuSpan span(&cpuNs_);
  if (gone_) return kUsbNoDevice;
  // All of these fields must match before `data` may be read as a command block, since
  // StartCommand copies 12 bytes unchecked.
  if (setup.requestType == kVendorOut && setup.request == kCommandRequest && setup.value == 0 &&
      setup.index == 0 && length == 12) {
    return StartCommand(data);
  }
  // Any other request, a command block of another size among them, is refused.
  LogControl(setup, data, length, kUsbStall);
  return kUsbStall;
}

int32_t VirtualScanner::ControlIn(const UsbSetup& setup, uint8_t* data, uint16_t length, uint32_t* transferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  *transferred = 0;
  if (gone_) return kUsbNoDevice;
  int32_t result = kUsbStall;
  if (setup.requestType == kVendorIn && setup.request == kTestRequest && setup.value == kTestValue &&
      length >= 1) {
    // The test request is answered while the pipes are sound; after a failed transfer the
    // firmware resets them and does not answer until the next command block.
    if (!testRequestFails_) {
      data[0] = 0;
      *transferred = 1;
      result = kUsbOk;
    }
  }
  LogControl(setup, nullptr, 0, result);
  return result;
}

void VirtualScanner::Record(SimFaultKind kind) { current_.faults.push_back(kind); }

// Gives the first matching fault in the order of injection. Check conditions and status bytes can
// only show in the status, so their phase is ignored. The pointer refers into fired_ and holds
// until the next command block clears it.
const SimFault* VirtualScanner::Fired(SimFaultKind kind, SimPhase phase) const {
  for (const SimFault& f : fired_) {
    if (f.kind != kind) continue;
    bool phaseless = kind == SimFaultKind::CheckCondition || kind == SimFaultKind::StatusByte;
    if (phaseless || f.phase == phase) return &f;
  }
  return nullptr;
}

int32_t VirtualScanner::StartCommand(const uint8_t* cdb) {
  // A new block ends whatever the previous command still waited for.
  if (stage_ != Stage::Idle) EndCommand(true);
  testRequestFails_ = false;
  emptyPacketNext_ = false;
  SimCommand cmd;
  std::memcpy(cmd.cdb.data(), cdb, 12);
  cmd_ = cmd;
  current_ = SimCommandRecord{};
  current_.command = cmd;

  fired_.clear();
  for (SimFault& f : faults_) {
    if (!Matches(f, cmd)) continue;
    ++f.seen;
    // With nth 2 and times 3 the matches 2, 3 and 4 strike (differences 0, 1, 2). The first test
    // keeps the unsigned subtraction from wrapping. A match is counted when the block arrives,
    // even if the fault's phase is not reached.
    if (f.seen >= f.nth && f.seen - f.nth < f.times) fired_.push_back(f);
  }

  stage_ = Stage::Status;  // held while the command is in progress, so that EndCommand logs it
  if (Fired(SimFaultKind::Disappear, SimPhase::Command)) {
    Record(SimFaultKind::Disappear);
    EndCommand(true);
    gone_ = true;
    return kUsbNoDevice;
  }
  if (Fired(SimFaultKind::Stall, SimPhase::Command)) {
    Record(SimFaultKind::Stall);
    DropForFailure();
    return kUsbStall;
  }
  if (Fired(SimFaultKind::Timeout, SimPhase::Command)) {
    // The block was never taken: the firmware stays idle.
    Record(SimFaultKind::Timeout);
    EndCommand(true);
    return kUsbTimeout;
  }

  reply_ = SimReply{};
  Dispatch(cmd, &reply_);
  length_ = reply_.length;
  settled_ = !reply_.lengthLow8;
  done_ = 0;
  received_.clear();
  // A length of 0 ends the phase only when it is settled: with just the low 8 bits known, 0 may
  // also stand for 256, so the first transfer has to decide.
  if (reply_.phase == SimDataPhase::None || (settled_ && length_ == 0)) {
    SimSense sense;
    SimContext ctx{profile_, state_, pages_.get()};
    // A data-out command of length 0 still has its empty block checked. The image-processing
    // block, for one, is refused here because its size is not 68.
    if (reply_.phase == SimDataPhase::Out && reply_.received && !reply_.received(ctx, received_, &sense)) {
      reply_.Check(sense);
    }
    FinishData();
  } else {
    stage_ = reply_.phase == SimDataPhase::In ? Stage::DataIn : Stage::DataOut;
  }
  return kUsbOk;
}

void VirtualScanner::Dispatch(const SimCommand& cmd, SimReply* reply) {
  SimContext ctx{profile_, state_, pages_.get()};
  if (cmd.IsReadOrSend()) {
    bool read = cmd.Opcode() == sim_op::kRead;
    uint16_t code = cmd.DataTypeCode();
    // Set before the handler runs, so a handler can still change it.
    reply->stampControlId = !(code == 0x0000 || code == 0x009A || code == 0x009B);
    auto& table = read ? reads_ : sends_;
    auto it = table.find(code);
    if (it != table.end()) {
      it->second(ctx, cmd, reply);
      return;
    }
    // A data type the firmware does not know: the data phase still runs its whole length (zeros
    // in, discarded out), then a check condition.
    if (read) {
      reply->DataIn({}, cmd.Length32());
    } else {
      reply->DataOut(cmd.Length32(), nullptr);
    }
    reply->Check(SimSense::InvalidField());
    return;
  }
  auto it = commands_.find(cmd.Opcode());
  if (it != commands_.end()) {
    it->second(ctx, cmd, reply);
    return;
  }
  // An unknown opcode says nothing about a data phase: the firmware goes to its status.
  reply->Check(SimSense::InvalidCommand());
}

// Settles the outcome once the data phase is over: the handler's verdict first, then an injected
// check condition, then an injected status byte. The last changes only the byte sent, so sense
// data stored for a check stays available whatever the host sees.
void VirtualScanner::FinishData() {
  bool check = reply_.check;
  SimSense sense = reply_.sense;
  if (const SimFault* f = Fired(SimFaultKind::CheckCondition, SimPhase::Status)) {
    check = true;
    sense = f->sense;
    Record(SimFaultKind::CheckCondition);
  }
  // 2 is the SCSI status for a check condition, 0 is good.
  uint8_t statusByte = check ? 2 : 0;
  if (const SimFault* f = Fired(SimFaultKind::StatusByte, SimPhase::Status)) {
    statusByte = f->statusByte;
    Record(SimFaultKind::StatusByte);
  }
  if (check) {
    state_.sense = sense;
    state_.senseValid = true;
  }
  uint16_t id = cmd_.ControlId();
  if (Fired(SimFaultKind::WrongControlId, SimPhase::Status)) {
    // Inverting every bit guarantees a different id: 0x0102 becomes 0xFEFD.
    id = static_cast<uint16_t>(~id);
    Record(SimFaultKind::WrongControlId);
  }
  status_ = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), statusByte};
  stage_ = Stage::Status;
}

// The one way a command gets into the log. The sense data in state_ is left alone, so the host can
// still fetch it with a later command.
void VirtualScanner::EndCommand(bool abandoned) {
  current_.abandoned = abandoned;
  if (log_.size() >= kLogLimit) log_.pop_front();
  log_.push_back(std::move(current_));
  current_ = SimCommandRecord{};
  stage_ = Stage::Idle;
}

void VirtualScanner::DropForFailure() {
  EndCommand(true);
  // Makes ControlIn stall the test request until the next command block or attach clears the flag.
  testRequestFails_ = true;
}

void VirtualScanner::SettleLength(uint32_t firstTransfer) {
  if (settled_) return;
  uint64_t low8 = reply_.length & 0xFF;
  // With low bits 0x80, a first transfer of 384 (0x180) agrees and the phase is 384 bytes long;
  // one of 512 (0x200) does not, and the phase is 128.
  length_ = (firstTransfer & 0xFF) == low8 ? firstTransfer : low8;
  settled_ = true;
}

int32_t VirtualScanner::BulkIn(uint8_t* data, uint32_t length, uint32_t* transferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  CpuSpan span(&cpuNs_);
  *transferred = 0;
  if (gone_) return kUsbNoDevice;
  // Has to come before the stage checks: after a cut the stage is already Status, and the empty
  // packet must reach the host ahead of it.
  if (emptyPacketNext_) {
    emptyPacketNext_ = false;
    return kUsbOk;
  }
  if (stage_ == Stage::DataIn) {
    if (Fired(SimFaultKind::Disappear, SimPhase::DataIn)) {
      Record(SimFaultKind::Disappear);
      EndCommand(true);
      gone_ = true;
      return kUsbNoDevice;
    }
    if (Fired(SimFaultKind::Stall, SimPhase::DataIn)) {
      Record(SimFaultKind::Stall);
      DropForFailure();
      return kUsbStall;
    }
    if (Fired(SimFaultKind::Timeout, SimPhase::DataIn)) {
      Record(SimFaultKind::Timeout);
      // The stage stays DataIn, so each retry times out as well until a new block abandons the
      // command.
      return kUsbTimeout;
    }
    SettleLength(length);
    uint64_t limit = length_;
    const SimFault* cut = Fired(SimFaultKind::ShortTransfer, SimPhase::DataIn);
    // A cut at or beyond the phase's length changes nothing and is not recorded.
    if (cut != nullptr && cut->bytes < limit) limit = cut->bytes;
    // done_ cannot pass limit, because reaching it ends the phase below; the subtraction therefore
    // does not wrap.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, limit - done_));
    if (reply_.produce) {
      SimContext ctx{profile_, state_, pages_.get()};
      reply_.produce(ctx, done_, data, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t at = done_ + i;
        data[i] = at < reply_.data.size() ? reply_.data[static_cast<size_t>(at)] : 0;
      }
    }
    bool wrongId = Fired(SimFaultKind::WrongControlId, SimPhase::DataIn) != nullptr;
    // A wrong id is written into the raw streams too, which otherwise carry none.
    if (reply_.stampControlId || wrongId) {
      uint16_t id = wrongId ? static_cast<uint16_t>(~cmd_.ControlId()) : cmd_.ControlId();
      if (done_ == 0 && n > 0) data[0] = static_cast<uint8_t>(id >> 8);
      // The host may split the id over two transfers: after a first read of 1 byte, done_ is 1 and
      // the low byte goes to data[0] of the next.
      if (done_ <= 1 && done_ + n > 1) data[1 - done_] = static_cast<uint8_t>(id);
    }
    // Runs after the stamping, so the log shows what the host got, and before done_ advances,
    // since Capture needs the count of earlier bytes.
    Capture(&current_.dataIn, data, done_, n);
    done_ += n;
    current_.dataInLength = done_;
    *transferred = n;
    // For a phase of 1000 bytes cut to 300, a read of 512 gets 300 and the data ends there.
    if (cut != nullptr && done_ >= limit && limit < length_) {
      // The firmware ends its data early: an empty packet, then the status.
      Record(SimFaultKind::ShortTransfer);
      emptyPacketNext_ = true;
      testRequestFails_ = true;
      FinishData();
    } else if (done_ >= length_) {
      FinishData();
    }
    return kUsbOk;
  }
  if (stage_ == Stage::Status) {
    if (Fired(SimFaultKind::Disappear, SimPhase::Status)) {
      Record(SimFaultKind::Disappear);
      EndCommand(true);
      gone_ = true;
      return kUsbNoDevice;
    }
    if (Fired(SimFaultKind::Stall, SimPhase::Status)) {
      Record(SimFaultKind::Stall);
      DropForFailure();
      return kUsbStall;
    }
    if (Fired(SimFaultKind::Timeout, SimPhase::Status)) {
      Record(SimFaultKind::Timeout);
      return kUsbTimeout;
    }
    // The status goes as one 3-byte packet; a smaller read cannot hold it.
    if (length < 3) return kUsbOverflow;
    uint32_t n = 3;
    if (const SimFault* cut = Fired(SimFaultKind::ShortTransfer, SimPhase::Status)) {
      n = std::min<uint32_t>(3, cut->bytes);
      Record(SimFaultKind::ShortTransfer);
      testRequestFails_ = true;
    }
    std::memcpy(data, status_.data(), n);
    *transferred = n;
    current_.statusSent = true;
    // The record holds all three status bytes even when the packet was cut.
    current_.status = status_;
    EndCommand(false);
    return kUsbOk;
  }
  // A read while idle or while data out is awaited finds nothing to send; it is counted and leaves
  // the command as it was.
  ++unexpected_;
  return kUsbTimeout;
}

int32_t VirtualScanner::BulkOut(const uint8_t* data, uint32_t length, uint32_t* transferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  CpuSpan span(&cpuNs_);
  *transferred = 0;
  if (gone_) return kUsbNoDevice;
  if (stage_ != Stage::DataOut) {
    ++unexpected_;
    return kUsbTimeout;
  }
  if (Fired(SimFaultKind::Disappear, SimPhase::DataOut)) {
    Record(SimFaultKind::Disappear);
    EndCommand(true);
    gone_ = true;
    return kUsbNoDevice;
  }
  if (Fired(SimFaultKind::Stall, SimPhase::DataOut)) {
    Record(SimFaultKind::Stall);
    DropForFailure();
    return kUsbStall;
  }
  if (Fired(SimFaultKind::Timeout, SimPhase::DataOut)) {
    Record(SimFaultKind::Timeout);
    return kUsbTimeout;
  }
  SettleLength(length);
  uint64_t limit = length_;
  const SimFault* cut = Fired(SimFaultKind::ShortTransfer, SimPhase::DataOut);
  if (cut != nullptr && cut->bytes < limit) limit = cut->bytes;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, limit - done_));
  // Bytes beyond the limit are still taken from the host and counted in done_, but `received` does
  // not see them.
  if (received_.size() < kSimMaxDataOut) {
    size_t keep = std::min<size_t>(n, kSimMaxDataOut - received_.size());
    received_.insert(received_.end(), data, data + keep);
  }
  Capture(&current_.dataOut, data, done_, n);
  done_ += n;
  current_.dataOutLength = done_;
  *transferred = n;
  if (cut != nullptr && done_ >= limit && limit < length_) {
    // The firmware took only part of the data: it drops the command and reports it aborted.
    Record(SimFaultKind::ShortTransfer);
    testRequestFails_ = true;
    // The handler's `received` is not called for a partial block, so the block changes no state.
    // Sense key 0x0B is SCSI's aborted command.
    reply_.Check(SimSense::Of(0x0B, 0x0000));
    FinishData();
  } else if (done_ >= length_) {
    SimSense sense;
    SimContext ctx{profile_, state_, pages_.get()};
    // A reply without a callback keeps the check its handler already set, as for a data type that
    // is not offered.
    if (reply_.received && !reply_.received(ctx, received_, &sense)) reply_.Check(sense);
    FinishData();
  }
  return kUsbOk;
}

int32_t VirtualScanner::InterruptIn(uint8_t* data, uint32_t length, uint32_t* transferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  *transferred = 0;
  if (gone_) return kUsbNoDevice;
  if (buttons_.empty()) return kUsbTimeout;
  uint32_t n = std::min<uint32_t>(length, 8);
  std::memcpy(data, buttons_.front().data(), n);
  // A report is used up by one read whatever its size: a read of 4 bytes gets the first 4, and the
  // next read starts with the following report.
  buttons_.pop_front();
  *transferred = n;
  return kUsbOk;
}

}  // namespace qx
