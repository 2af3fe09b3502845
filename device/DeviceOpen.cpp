// Device open, close and the ability record.
#include "device/DeviceOpen.h"

#include <cstring>
#include <new>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "device/Nvm.h"
#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "core/DriverState.h"
#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/ByteOrder.h"

namespace qx {

namespace {

// Opens a device by reading its inquiry data into the scanner object, and later turns that stored
// data into the ability record handed to callers. OpenDevice holds the device lock around
// OpenSteps, which reads the inquiry, then the non-volatile record if the device offers it, and
// finally resets the gamma tables; a failure leaves its code in the context's last error.
// BuildDeviceAbility sends nothing to the scanner itself and works from the stored inquiry, so it
// refuses a device that has not been opened.
constexpr uint32_t kLog = 1;
constexpr uint32_t kInquiryBufferBytes = 512;
constexpr uint16_t kGammaHead8 = 1024;
constexpr uint16_t kGammaHead16 = 2048;
constexpr uint32_t kGammaHeads = 2;
constexpr uint32_t kTablesPerHead = 4;
constexpr uint32_t kAbilityListItems = 8;
constexpr uint8_t kFixedPixelMultiples[6] = {8, 1, 1, 8, 8, 2};
constexpr uint32_t kNoJpegModeBits = 0x00001000u | 0x00010000u;

// ---- Ability bit words ----

// One inquiry bit copied to one bit of a word.
struct BitCopy {
  uint8_t byte, bit, to;
};
// A presence bit that sets `high` when the selector bit is set, else `low`.
struct BitPair {
  uint8_t byte, presence, selector, high, low;
};

constexpr BitCopy kBits1[] = {{89, 0, 0}, {90, 4, 1}, {98, 5, 4}, {98, 4, 5}};
// Together with kBits1 these rows give each of the 32 bits exactly one source, so a new entry
// would collide with an existing one.
constexpr BitPair kPairs1[] = {
    {98, 6, 7, 3, 2},    {98, 3, 2, 7, 6},    {98, 1, 0, 9, 8},    {99, 7, 6, 11, 10},
    {99, 5, 4, 13, 12},  {99, 3, 2, 15, 14},  {99, 1, 0, 17, 16},  {100, 7, 6, 19, 18},
    {100, 5, 4, 21, 20}, {101, 7, 6, 23, 22}, {100, 3, 2, 25, 24}, {100, 1, 0, 27, 26},
    {101, 5, 4, 29, 28}, {101, 3, 2, 31, 30},
};
// Targets 15 and 16 are left out because AbilityBits2 chooses between them itself; target 14 has
// no source and stays 0.
constexpr BitCopy kBits2[] = {
    {88, 7, 0},  {88, 6, 1},  {88, 5, 2},  {88, 2, 3},  {88, 1, 4},  {89, 7, 5},  {89, 6, 6},
    {89, 3, 7},  {89, 4, 8},  {89, 2, 10}, {89, 1, 9},  {90, 5, 11}, {90, 3, 12}, {96, 4, 13},
    {96, 3, 17}, {96, 2, 18}, {91, 1, 19}, {91, 0, 20}, {92, 7, 21}, {92, 6, 22}, {92, 0, 23},
    {92, 1, 24}, {92, 2, 25}, {92, 3, 26}, {92, 4, 27}, {92, 5, 28}, {97, 7, 29}, {97, 6, 30},
    {97, 5, 31},
};
constexpr BitCopy kBits3[] = {
    {90, 0, 0},  {90, 1, 1},  {90, 2, 2},   {91, 2, 4},   {91, 3, 5},   {91, 4, 6},
    {102, 4, 8}, {102, 5, 9}, {102, 6, 10}, {102, 7, 11},
};

template <size_t N>
uint32_t Copied(const InquiryData& q, const BitCopy (&table)[N]) {
  uint32_t word = 0;
  for (const BitCopy& c : table) {
    if (q.Bit(c.byte, static_cast<uint8_t>(1u << c.bit))) word |= 1u << c.to;
  }
  return word;
}

uint32_t AbilityBits1(const InquiryData& q) {
  uint32_t word = Copied(q, kBits1);
  for (const BitPair& p : kPairs1) {
    if (!q.Bit(p.byte, static_cast<uint8_t>(1u << p.presence))) continue;
    word |= 1u << (q.Bit(p.byte, static_cast<uint8_t>(1u << p.selector)) ? p.high : p.low);
  }
  return word;
}

uint32_t AbilityBits2(const InquiryData& q) {
  uint32_t word = Copied(q, kBits2);
  // Bit 6 of byte 91 outranks bit 5.
  if (q.Bit(91, 0x40)) {
    word |= 1u << 15;
  } else if (q.Bit(91, 0x20)) {
    word |= 1u << 16;
  }
  return word;
}

uint32_t AbilityBits3(const InquiryData& q) { return Copied(q, kBits3); }

// The first mismatch ends the loop, so a text shorter than three characters fails at its
// terminator and is not read beyond it.
bool StartsWithUsb(const char* text) {
  static constexpr char kUsb[] = "usb";
  for (int i = 0; i < 3; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUsb[i]) return false;
  }
  return true;
}

void CopyText(char* to, uint32_t size, const char* from) {
  if (!to) return;
  size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// The caller clears the record and sets its five text pointers first; this fills only the plain
// fields and leaves those pointers alone.
void FillAbility(DeviceAbility* a, const CScanner& scanner) {
  const InquiryData& q = scanner.Inquiry();
  a->wVersion = QX_RECORD_VERSION;
  a->wSize = sizeof(DeviceAbility);
  a->wBaseRes = q.U16(kInqBaseResolution);
  for (uint32_t k = 0; k < 6; ++k) {
    // The 24-bit values lie 3 bytes apart and the 16-bit values 2 bytes apart, so index 2 reads at
    // offsets 6 and 4 from their starts.
    a->dwInquiryU24[k] = q.U24(kInqAbilityU24 + 3 * k);
    a->wInquiryU16[k] = q.U16(kInqAbilityU16 + 2 * k);
  }
  // Counts are of the items that lie inside the block, whatever the count byte claims.
  a->byList48Count = static_cast<uint8_t>(q.List(kInqListOffset48, 6).count);
  a->dwColorModes = q.U24(kInqModeMask);
  // The mask removes bits 12 and 16 from the reported modes for models with this capability,
  // whatever the inquiry says.
  if (scanner.HasCapability(kCapNoJpeg)) a->dwColorModes &= ~kNoJpegModeBits;
  a->dwScanMethods = q.U16(kInqScanMethods);
  a->dwExtModes = q.U16(kInqFurtherModes);
  a->wMaxXRes = q.U16(kInqMaxXRes);
  a->wMaxYRes = q.U16(kInqMaxYRes);
  a->wMaxYResMethod0 = q.U16(kInqMaxYResMethod0);
  a->byList64Count = static_cast<uint8_t>(q.List(kInqListOffset64, 4).count);
  const InquiryList list66 = q.List(kInqListOffset66, 1);
  // The count is capped to the room in the record and then also used as the copy length, so a list
  // of 12 items is reported and copied as 8.
  a->byList66Count = static_cast<uint8_t>(list66.count < kAbilityListItems ? list66.count : kAbilityListItems);
  if (a->byList66Count) std::memcpy(a->byList66Items, list66.items, a->byList66Count);
  const InquiryList list68 = q.List(kInqListOffset68, 1);
  a->byList68Count = static_cast<uint8_t>(list68.count < kAbilityListItems ? list68.count : kAbilityListItems);
  if (a->byList68Count) std::memcpy(a->byList68Items, list68.items, a->byList68Count);
  for (uint32_t k = 0; k < 6; ++k) {
    a->byPixelMultiple[k] = scanner.HasCapability(kCapFixedPixelMultiples)
                                ? kFixedPixelMultiples[k]
                                : q.U8(kInqPixelMultiple + k);
  }
  a->byInquiry76[0] = q.U8(kInqAbilityBytes76);
  a->byInquiry76[1] = q.U8(kInqAbilityBytes76 + 1);
  a->byInquiry93 = q.U8(kInqFlags93);
  a->wMinRes = q.U16(kInqMinResolution);
  for (uint32_t k = 0; k < 9; ++k) a->byPadColor[k] = q.U8(kInqPadColours + k);
  a->byInquiry97Bit4 = q.Bit(97, 0x10) ? 1 : 0;
  a->dwAbilityBits1 = AbilityBits1(q);
  a->dwAbilityBits2 = AbilityBits2(q);
  a->dwAbilityBits3 = AbilityBits3(q);
}

// ---- Open steps, under the device lock ----

bool Refuse(DeviceContext* ctx, int32_t code) {
  // A step can fail while the object's status still says success; storing that would make the
  // failed open look fine, so it becomes a system error.
  ctx->status.LastError = code != QX_SUCCESS ? code : QX_SYSTEM_ERROR;
  return false;
}

bool ResetGammaStore(DeviceContext* ctx, const InquiryData& q) {
  QxFree(ctx->setup.GammaStore);
  // The pointer is cleared before the new allocation so that a failure does not leave the context
  // pointing at freed memory, which the next open would free again.
  ctx->setup.GammaStore = nullptr;
  const uint16_t head = q.Has16BitGamma() ? kGammaHead16 : kGammaHead8;
  auto* store = static_cast<uint8_t*>(QxAlloc(static_cast<uint32_t>(head) * kGammaHeads));
  if (!store) {
    PrintLog(kLog, "memory allocation failed : %s", "gamma store");
    return Refuse(ctx, QX_ALLOCATE_MEMORY_FAILED);
  }
  // An 8-bit device has heads of 1024 bytes, so each of the four tables in a head takes 256 bytes
  // and is filled with 0 to 255, leaving values unchanged. The two heads lie one after the other,
  // 2048 bytes in all.
  const uint32_t table = head / kTablesPerHead;
  for (uint32_t t = 0; t < kGammaHeads * kTablesPerHead; ++t) {
    for (uint32_t i = 0; i < table; ++i) store[t * table + i] = static_cast<uint8_t>(i);
  }
  ctx->setup.GammaStore = store;
  ctx->setup.GammaHeadSize = head;
  // The tables the device and the background cache last saw are gone.
  ctx->setup.GammaChanged = 1;
  return true;
}

bool OpenSteps(DeviceContext* ctx, IoObject& io, CScanner& scanner) {
  uint8_t block[kInquiryBufferBytes] = {};
  if (!io.InquiryPage0(block, sizeof block)) {
    // Only models with the retry capability get a second attempt. The block is cleared before it
    // so that bytes from the failed read cannot mix with the new ones.
    if (!scanner.HasCapability(kCapRetryInquiry)) return Refuse(ctx, io.GetLastStatus());
    std::memset(block, 0, sizeof block);
    if (!io.InquiryPage0(block, sizeof block)) return Refuse(ctx, io.GetLastStatus());
  }
  // The inquiry read the length the block names, at most the buffer.
  uint32_t available = GetBE16(block + kInqTotalLength);
  // The length comes from the device, so it is limited to what the buffer holds: a claimed 600
  // bytes becomes 512.
  if (available > sizeof block) available = sizeof block;
  if (!scanner.SetInquiryData(block, available)) {
    // The I/O object's code is preferred, and the scanner object's own code is used when the
    // transfer itself reported no error.
    return Refuse(ctx, io.GetLastStatus() != QX_SUCCESS ? io.GetLastStatus() : scanner.GetLastStatus());
  }
  const InquiryData& q = scanner.Inquiry();
  ctx->setup.DeviceImageProcessing = q.DeviceProcessesImages() ? 1 : 0;
  if (ctx->setup.DeviceImageProcessing) PrintLog(kLog, "Support ASIC do image processing.");

  // This test needs the inquiry stored just above. Once the device offers the whole read, a
  // failure of that read fails the open too.
  if (q.Bit(kInqFlags89, kNvmWholeRead)) {
    NVMData record;
    std::memset(&record, 0, sizeof record);
    uint8_t version = 0;
    uint16_t size = 0;
    const StatusCode read = InternalReadNVMData_Full(io, &record, &version, &size);
    if (read != QX_SUCCESS) return Refuse(ctx, read);
    scanner.SetNvmData(record.Bytes, version, size);
  }
  // The reset comes last, so an open that fails in an earlier step leaves the previous gamma
  // tables in place.
  return ResetGammaStore(ctx, q);
}

}  // namespace

bool OpenDevice(DeviceContext* ctx) {
  if (!ctx) return false;
  if (!ctx->io || !ctx->scanner) return Refuse(ctx, QX_NOT_FIND_SCANNER);
  IoObject& io = *ctx->io;
  // A failed lock returns at once, without IoLockEnd, because there is nothing to release.
  if (!io.IoLockStart()) return Refuse(ctx, io.GetLastStatus());
  bool ok = false;
  // Exceptions are turned into error codes here so that every path after a successful lock reaches
  // IoLockEnd; one that escaped would leave the device locked.
  try {
    ok = OpenSteps(ctx, io, *ctx->scanner);
  } catch (const std::bad_alloc&) {
    ok = Refuse(ctx, QX_ALLOCATE_MEMORY_FAILED);
  } catch (...) {
    ok = Refuse(ctx, QX_SYSTEM_ERROR);
  }
  io.IoLockEnd();
  return ok;
}

// The lock is already released when OpenDevice returns. The inquiry data and gamma tables stay
// with the context until the next open replaces them.
bool CloseDevice(DeviceContext*) { return true; }

// A null *record asks for a new record with five text blocks; otherwise the caller's record is
// refilled using its own text blocks, which must be at least as large as kTextBytes says. *record
// is written only on success.
int32_t BuildDeviceAbility(DeviceContext* ctx, DeviceAbility** record) {
  if (!record || !ctx || !ctx->scanner || ctx->scanner->Inquiry().Length() == 0) {
    return QX_PARAMETER_CHECK_ERROR;
  }
  const CScanner& scanner = *ctx->scanner;
  const InquiryData& q = scanner.Inquiry();

  const char* link = ctx->io ? ctx->io->GetLinkText() : "";
  const char* name = ctx->io ? ctx->io->GetInterfaceName() : "";
  // For such models both texts are replaced together, so the record shows "USB" as link and as
  // interface name.
  if (StartsWithUsb(link) && scanner.HasCapability(kCapUsbInterfaceName)) link = name = "USB";

  static constexpr uint32_t kTextBytes[5] = {kAbilityInquiryTextBytes, kAbilityInquiryTextBytes,
                                             kAbilityInquiryTextBytes, kAbilityInterfaceTextBytes,
                                             kAbilityInterfaceTextBytes};
  DeviceAbility* out = *record;
  char* texts[5] = {};
  if (!out) {
    out = static_cast<DeviceAbility*>(DriverBlockAlloc(sizeof(DeviceAbility)));
    bool failed = out == nullptr;
    for (int i = 0; i < 5 && !failed; ++i) {
      texts[i] = static_cast<char*>(DriverBlockAlloc(kTextBytes[i]));
      failed = texts[i] == nullptr;
    }
    if (failed) {
      // The array starts out as nulls, so after a partial failure it holds only blocks that were
      // really allocated.
      for (char* t : texts) DriverBlockFree(t);
      DriverBlockFree(out);
      PrintLog(kLog, "memory allocation failed : %s", "DeviceAbility");
      return QX_ALLOCATE_MEMORY_FAILED;
    }
  } else {
    // The pointers are saved first because the clearing below wipes the whole record, and they are
    // put back after it. Their order must stay the same as in kTextBytes and the copies at the
    // end.
    texts[0] = out->pInquiryText1;
    texts[1] = out->pInquiryText2;
    texts[2] = out->pInquiryText3;
    texts[3] = out->pLinkText;
    texts[4] = out->pInterfaceName;
  }
  std::memset(out, 0, sizeof *out);
  out->pInquiryText1 = texts[0];
  out->pInquiryText2 = texts[1];
  out->pInquiryText3 = texts[2];
  out->pLinkText = texts[3];
  out->pInterfaceName = texts[4];
  FillAbility(out, scanner);
  // A null text pointer in the caller's record is left alone.
  q.CopyText(kInqTextOffset1, texts[0], kTextBytes[0]);
  q.CopyText(kInqTextOffset2, texts[1], kTextBytes[1]);
  q.CopyText(kInqTextOffset3, texts[2], kTextBytes[2]);
  CopyText(texts[3], kTextBytes[3], link);
  CopyText(texts[4], kTextBytes[4], name);
  *record = out;
  return QX_SUCCESS;
}

// This checks an address against the driver's own table without a manager or a context. It ends at
// the first end row or at the table's size, so a completely full table works too.
bool FindSupportedModel(const DeviceAddress& address) {
  for (uint32_t m = 0; m < kModelTableRows && ModelTable[m].interfaceType != kInterfaceNone; ++m) {
    if (MatchModel(ModelTable[m], address)) return true;
  }
  return false;
}

}  // namespace qx
