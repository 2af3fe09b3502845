// The device manager: enumeration, model matching, handles, Target IDs and the device list.
#include "device/DeviceManager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "device/CUsbIO.h"
#include "device/DeviceCalls.h"
#include "core/DriverState.h"
#include "core/Log.h"
#include "platform/Alloc.h"
#include "platform/Sync.h"

namespace qx {

// Turns the buses' device lists into a linked list of contexts, each owning an I/O object and a
// scanner object, plus a parallel list of small numeric handles that point at those contexts.
// EnumerateDevices drives it: it clears both lists, asks each back end for addresses, matches them
// against the model rows and appends a context and then a handle. The lookups and BuildDeviceList
// only walk these lists, so a new enumeration invalidates every context pointer and handle given
// out before. The model rows must be filled before a manager is created, because Create enumerates
// at once.
ModelEntry ModelTable[kModelTableRows] = {};
// The USB transport is the only back end; the rows after it are end rows.
const IoBackend IoBackendTable[kIoBackendRows] = {{.enumerate = &UsbGetDeviceList, .create = &UsbCreateIo}};

// The spans view the global tables and copy nothing, so rows written to ModelTable later are seen
// by the next enumeration of a manager that holds these tables.
DeviceManagerTables DefaultManagerTables() {
  return DeviceManagerTables{.backends = IoBackendTable, .models = ModelTable, .calls = &kDeviceObjectCalls};
}

namespace {

// Not owned here: SetDeviceManager only swaps the pointer, so whoever replaces or clears it still
// has to call Destroy on the old manager.
DeviceManager* g_manager = nullptr;
uint16_t g_controlId = 0;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most `limit` characters of two texts that need not be terminated within it.
bool EqualNoCase(const char* a, const char* b, size_t limit) {
  // Both texts are read in step, and the terminator check comes after the comparison, so equal
  // texts end the loop before either is read past its end. With a limit of 8, "ABCDEFGHIJ" equals
  // an unterminated field holding "abcdefgh".
  for (size_t i = 0; i < limit; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

bool EqualExact(const char* a, const char* b, size_t limit) { return std::strncmp(a, b, limit) == 0; }

// Copies a text of a fixed-size field, cutting it to the destination and always terminating.
void CopyText(char* dst, size_t dstSize, const char* src, size_t srcSize) {
  // The source length is bounded by its field size because a fixed-size field may be full and
  // carry no terminator. The destination needs at least one byte, or the subtraction below would
  // wrap around.
  size_t n = strnlen(src, srcSize);
  if (n >= dstSize) n = dstSize - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

int BoundedLength(const char* text, size_t size) { return static_cast<int>(strnlen(text, size)); }

}  // namespace

void InitModelEntry(ModelEntry* row, uint32_t interfaceType, const char* name,
                    CScanner* (*factory)(), uint16_t vendorId, uint16_t productId) {
  std::memset(row, 0, sizeof(*row));
  // The name is read as if it were a field of the row's own size, so at most 63 characters are
  // kept and the last byte stays the terminator.
  CopyText(row->name, sizeof(row->name), name ? name : "?", sizeof(row->name));
  // The ids share storage with the row's identity text, so a row describes either a numeric or a
  // text identity. Only two ids are set here; the other two, the second text and the serial filter
  // stay zero, and an empty filter accepts any serial number.
  row->identity.ids[0] = vendorId;
  row->identity.ids[1] = productId;
  row->interfaceType = interfaceType;
  row->factory = factory;
}

void InitEmptyModelEntry(ModelEntry* row) {
  std::memset(row, 0, sizeof(*row));
  row->name[0] = '?';
}

// The text is built in a local buffer from the identity that the interface type selects, and the
// serial number is added when there is one. Ids 0x1234 and 0x00AB with serial "S7" give
// "usb:0x1234:0x00AB:S7"; without a serial the text ends after the second id. FindDeviceHandle
// compares against this text, so changing a format changes the names callers must pass.
void FormatDeviceAddress(DeviceAddress* a) {
  char text[kTargetIdSize];
  const DeviceIdentity& id = a->Identity;
  const char* first = id.texts.first;
  const char* second = id.texts.second;
  // The lengths feed the "%.*s" precisions below, which keep the formatting from reading past an
  // identity text that fills its field.
  const int firstLen = BoundedLength(first, sizeof(id.texts.first));
  const int secondLen = BoundedLength(second, sizeof(id.texts.second));
  bool known = true;
  switch (a->InterfaceType) {
    case kInterfaceUsb:
      std::snprintf(text, sizeof(text), "usb:0x%04X:0x%04X", id.ids[0], id.ids[1]);
      break;
    case kInterfaceScsi:
    case kInterfaceScsi2:
      std::snprintf(text, sizeof(text), "scsi:%.*s:%.*s", firstLen, first, secondLen, second);
      break;
    case kInterfaceDualUsb:
      std::snprintf(text, sizeof(text), "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", id.ids[0],
                    id.ids[1], id.ids[2], id.ids[3]);
      break;
    case kInterfaceTcpip:
      std::snprintf(text, sizeof(text), "tcpip:%d.%d.%d.%d:%d:%.*s:%.*s", id.tcpip.address[0],
                    id.tcpip.address[1], id.tcpip.address[2], id.tcpip.address[3], id.tcpip.port,
                    BoundedLength(a->VendorName, sizeof(a->VendorName)), a->VendorName,
                    BoundedLength(a->ModelName, sizeof(a->ModelName)), a->ModelName);
      break;
    case kInterfaceVirtual:
      std::snprintf(text, sizeof(text), "virtual::%.*s:%.*s", firstLen, first, secondLen, second);
      break;
    default:
      std::snprintf(text, sizeof(text), "???");
      known = false;
      break;
  }
  if (known && a->SerialNumber[0] != '\0') {
    // The earlier formatting always terminates within the buffer, so at least one byte is left
    // here and an overlong serial number is cut instead of overflowing.
    const size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof(text) - used, ":%.*s",
                  BoundedLength(a->SerialNumber, sizeof(a->SerialNumber)), a->SerialNumber);
  }
  std::memcpy(a->TargetId, text, sizeof(text));
}

const char* InterfaceText(uint32_t interfaceType) {
  switch (interfaceType) {
    case kInterfaceUsb: return "usb";
    case kInterfaceScsi:
    case kInterfaceScsi2: return "scsi";
    case kInterfaceDualUsb: return "dualusb";
    case kInterfaceTcpip: return "tcpip";
    case kInterfaceVirtual: return "virtual";
    default: return "???";
  }
}

// The serial filter is tested first and can only reject; after it the device's interface type
// decides which identity fields are compared. The order of the rows matters to the callers, which
// stop at the first match.
bool MatchModel(const ModelEntry& row, const DeviceAddress& a) {
  // The filter counts only when both sides have a serial number, so a device that reports none
  // still matches a filtered row. Unlike the identity texts, serial numbers are compared with
  // case.
  if (row.serialFilter[0] != '\0' && a.SerialNumber[0] != '\0' &&
      !EqualExact(row.serialFilter, a.SerialNumber,
                  sizeof(row.serialFilter) < sizeof(a.SerialNumber) ? sizeof(row.serialFilter)
                                                                     : sizeof(a.SerialNumber))) {
    return false;
  }
  const DeviceIdentity& id = a.Identity;
  switch (a.InterfaceType) {
    case kInterfaceUsb:
      return row.interfaceType == kInterfaceUsb && row.identity.ids[0] == id.ids[0] &&
             row.identity.ids[1] == id.ids[1];
    case kInterfaceScsi:
    case kInterfaceScsi2:
      if (row.interfaceType != kInterfaceScsi && row.interfaceType != kInterfaceScsi2) return false;
      // One matching text is enough. The row's first text has room for 8 characters, so only the
      // first 8 of the device's text take part in that comparison.
      return EqualNoCase(id.texts.first, row.identity.text, sizeof(row.identity.text)) ||
             EqualNoCase(id.texts.second, row.secondText, sizeof(row.secondText));
    case kInterfaceDualUsb:
      // All the ids must agree, so a dual device whose first pair matches but whose second pair
      // differs is not accepted.
      return row.interfaceType == kInterfaceDualUsb &&
             std::memcmp(row.identity.ids, id.ids, sizeof(id.ids)) == 0;
    case kInterfaceTcpip:
      // A network device may also be served by a virtual row, but a virtual device below is served
      // by virtual rows only. A row without an identity text accepts every vendor.
      if (row.interfaceType != kInterfaceTcpip && row.interfaceType != kInterfaceVirtual) {
        return false;
      }
      return row.identity.text[0] == '\0' ||
             EqualNoCase(a.VendorName, row.identity.text, sizeof(row.identity.text));
    case kInterfaceVirtual:
      return row.interfaceType == kInterfaceVirtual &&
             EqualNoCase(id.texts.first, row.identity.text, sizeof(row.identity.text));
    default:
      return false;
  }
}

// The object is built by placement new in QxAlloc memory, so it must be ended through Destroy,
// which runs the destructor and QxFree; a plain delete would use the wrong allocator.
DeviceManager* DeviceManager::Create(const DeviceManagerTables& tables) {
  void* memory = QxAlloc(sizeof(DeviceManager));
  if (memory == nullptr) return nullptr;
  DeviceManager* manager = new (memory) DeviceManager();
  manager->tables_ = tables;
  // The destructor closes the mutex only when its handle is valid, so the handle is put into its
  // cleared state before the creation that may fail.
  HandleClear(&manager->mutex_);
  if (!MutexCreate(&manager->mutex_)) {
    manager->~DeviceManager();
    QxFree(memory);
    return nullptr;
  }
  manager->EnumerateDevices();
  return manager;
}

void DeviceManager::Destroy(DeviceManager* manager) {
  if (manager == nullptr) return;
  manager->~DeviceManager();
  QxFree(manager);
}

DeviceManager::~DeviceManager() {
  DestroyDeviceContexts();
  if (HandleIsValid(&mutex_)) HandleClose(&mutex_);
}

// The manager's other methods do not take this mutex themselves. A caller that shares the manager
// between threads holds it around its calls and for as long as it uses a context pointer that a
// new enumeration could free.
void DeviceManager::LockDeviceManager() { MutexLock(&mutex_); }
void DeviceManager::UnlockDeviceManager() { MutexUnlock(&mutex_); }

void DeviceManager::DestroyDeviceContexts() {
  DeviceContext* ctx = firstContext_;
  while (ctx != nullptr) {
    // The link is read first because the context's memory is gone by the end of this pass.
    DeviceContext* next = ctx->next;
    FreeDeviceContext(ctx);
    // The calls come from the context and not from tables_, because SetTables may have replaced
    // the table since this context's objects were made.
    const DeviceObjectCalls& calls = DeviceCallsOf(ctx);
    IoCallDestroy(calls, ctx->io);
    ScannerCallDestroy(calls, ctx->scanner);
    ctx->~DeviceContext();
    QxFree(ctx);
    ctx = next;
  }
  firstContext_ = lastContext_ = nullptr;
  deviceCount_ = 0;
  // Handle entries point at contexts without owning them, so they go together with the contexts;
  // otherwise FindDeviceByHandle would return freed memory.
  FreeDeviceHandles();
}

// The new context takes over the I/O and scanner objects only on success. When this returns null
// they still belong to the caller, which has to destroy them.
DeviceContext* DeviceManager::AddDeviceContext(IoObject* io, CScanner* scanner,
                                               const DeviceAddress& address) {
  void* memory = QxAllocZero(sizeof(DeviceContext));
  if (memory == nullptr) return nullptr;
  DeviceContext* ctx = new (memory) DeviceContext();
  if (!InitDeviceContext(ctx)) {
    FreeDeviceContext(ctx);
    ctx->~DeviceContext();
    QxFree(memory);
    return nullptr;
  }
  std::memcpy(&ctx->address, &address, sizeof(address));
  ctx->io = io;
  ctx->scanner = scanner;
  ctx->deviceCalls = tables_.calls;
  // Appending at the tail keeps the contexts in the order in which the buses reported them, and
  // BuildDeviceList numbers its nodes in that order.
  if (lastContext_ == nullptr) {
    firstContext_ = ctx;
  } else {
    lastContext_->next = ctx;
  }
  lastContext_ = ctx;
  ++deviceCount_;
  return ctx;
}

bool DeviceManager::AddDeviceHandle(const DeviceHandleEntry& entry) {
  uint32_t handle = 0;
  // The lowest free number from 1 to 127 is taken, so three devices found by a fresh enumeration
  // get 1, 2 and 3. Zero is never given out and serves here to mean that no number is free.
  for (uint32_t i = 1; i <= kMaxDeviceHandles; ++i) {
    if (inUse_[i] == 0) {
      handle = i;
      break;
    }
  }
  if (handle == 0) return false;
  auto* added = static_cast<DeviceHandleEntry*>(QxAllocZero(sizeof(DeviceHandleEntry)));
  if (added == nullptr) return false;
  CopyText(added->name, sizeof(added->name), entry.name, sizeof(entry.name));
  CopyText(added->alternateName, sizeof(added->alternateName), entry.alternateName,
           sizeof(entry.alternateName));
  added->context = entry.context;
  added->handle = handle;
  // The number is marked only after the allocation has succeeded, so a failed call uses up no
  // handle.
  inUse_[handle] = 1;
  // The walk goes over the link fields themselves, so an empty list needs no special case. Adding
  // at the end keeps the earliest device first, which is the one FindDeviceHandle picks when no
  // Target ID is given.
  DeviceHandleEntry** tail = &firstHandle_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = added;
  return true;
}

void DeviceManager::FreeDeviceHandles() {
  DeviceHandleEntry* entry = firstHandle_;
  while (entry != nullptr) {
    DeviceHandleEntry* next = entry->next;
    QxFree(entry);
    entry = next;
  }
  firstHandle_ = nullptr;
  // All numbers become free at once, so the next enumeration starts again at 1 and an old handle
  // may then name a different device.
  std::memset(inUse_, 0, sizeof(inUse_));
}

void DeviceManager::EnumerateDevices() {
  DestroyDeviceContexts();
  // The table is resolved here as well because an I/O or scanner object may have to be destroyed
  // before any context exists to supply it.
  const DeviceObjectCalls& calls = tables_.calls != nullptr ? *tables_.calls : kDeviceObjectCalls;
  for (const IoBackend& backend : tables_.backends) {
    if (backend.enumerate == nullptr) break;
    DeviceAddress* devices = nullptr;
    uint32_t count = 0;
    // A bus that cannot be listed is skipped and the others are still tried; it has returned
    // nothing to free.
    if (!backend.enumerate(&devices, &count)) continue;
    for (uint32_t d = 0; d < count && devices != nullptr; ++d) {
      const DeviceAddress& address = devices[d];
      for (const ModelEntry& row : tables_.models) {
        if (row.interfaceType == 0) break;
        if (!MatchModel(row, address)) continue;
        // Both objects are made before the context. If either is missing or the context fails,
        // what was made is destroyed and the device is dropped; later rows are not tried for it.
        IoObject* io = backend.create != nullptr ? backend.create(address) : nullptr;
        CScanner* scanner = row.factory != nullptr ? row.factory() : nullptr;
        DeviceContext* ctx = nullptr;
        if (io != nullptr && scanner != nullptr) ctx = AddDeviceContext(io, scanner, address);
        if (ctx == nullptr) {
          IoCallDestroy(calls, io);
          ScannerCallDestroy(calls, scanner);
          break;
        }
        DeviceHandleEntry entry{};
        // This must follow AddDeviceContext, since the text is found by searching the context list
        // for this pair of objects.
        GetDeviceAddressText(io, scanner, entry.name);
        entry.context = ctx;
        AddDeviceHandle(entry);
        break;
      }
    }
    if (count != 0) QxFree(devices);
  }
}

// The buffer must hold kTargetIdSize bytes. It becomes an empty text when no context owns exactly
// this pair, and a hit also rewrites the Target ID stored in the context.
void DeviceManager::GetDeviceAddressText(const IoObject* io, const CScanner* scanner,
                                         char* text) const {
  text[0] = '\0';
  for (DeviceContext* ctx = firstContext_; ctx != nullptr; ctx = ctx->next) {
    if (ctx->io == io && ctx->scanner == scanner) {
      FormatDeviceAddress(&ctx->address);
      CopyText(text, kTargetIdSize, ctx->address.TargetId, sizeof(ctx->address.TargetId));
      return;
    }
  }
}

DeviceContext* DeviceManager::FindDeviceByHandle(uint32_t handle) const {
  for (const DeviceHandleEntry* e = firstHandle_; e != nullptr; e = e->next) {
    if (e->handle == handle) return e->context;
  }
  return nullptr;
}

bool DeviceManager::FindDeviceHandle(const char* targetId, uint32_t* handle) const {
  bool found = false;
  if (firstHandle_ != nullptr) {
    if (targetId == nullptr) {
      *handle = firstHandle_->handle;
      found = true;
    } else {
      for (const DeviceHandleEntry* e = firstHandle_; e != nullptr; e = e->next) {
        if (EqualNoCase(e->name, targetId, sizeof(e->name)) ||
            EqualNoCase(e->alternateName, targetId, sizeof(e->alternateName))) {
          *handle = e->handle;
          found = true;
          break;
        }
      }
    }
  }
  PrintLog(1, "FindDeviceHandle ret=%d", found ? 1 : 0);
  return found;
}

namespace {

constexpr uint32_t kHeadBlock = 10;
// The node array is allocated as this size times the device count but indexed as DeviceNode, so
// the number must match the size of that structure.
constexpr uint32_t kNodeSize = 64;
constexpr uint32_t kNameBlock = 256;
constexpr uint32_t kVendorBlock = 64;
constexpr uint32_t kModelBlock = 64;
constexpr uint32_t kSerialBlock = 128;
// Ten bytes hold the longest results of InterfaceText, "dualusb" and "virtual", which take eight
// with the terminator.
constexpr uint32_t kInterfaceBlock = 10;

// Returns every block of a partly built new list.
void ReturnNewList(DeviceList* head, DeviceNode* nodes, uint32_t nodeCount) {
  if (nodes != nullptr) {
    // The loop may cover nodes that were never reached: BuildDeviceList clears the whole array
    // before filling it, so their text pointers are null and not garbage.
    for (uint32_t i = 0; i < nodeCount; ++i) {
      DriverBlockFree(nodes[i].DeviceName);
      DriverBlockFree(nodes[i].VendorName);
      DriverBlockFree(nodes[i].ModelName);
      DriverBlockFree(nodes[i].SerialNumber);
      DriverBlockFree(nodes[i].Interface);
    }
    DriverBlockFree(nodes);
  }
  DriverBlockFree(head);
}

// A text block of the list: a null pointer in a list handed back in is left alone.
void PutText(char* block, uint32_t blockSize, const char* text, size_t textSize) {
  if (block != nullptr) CopyText(block, blockSize, text, textSize);
}

}  // namespace

void DeviceManager::FillNode(DeviceNode* node, DeviceContext* ctx, uint32_t number) {
  DeviceAddress& a = ctx->address;
  FormatDeviceAddress(&a);
  PutText(node->DeviceName, kNameBlock, a.TargetId, sizeof(a.TargetId));
  PutText(node->VendorName, kVendorBlock, a.VendorName, sizeof(a.VendorName));
  PutText(node->ModelName, kModelBlock, a.ModelName, sizeof(a.ModelName));
  PutText(node->SerialNumber, kSerialBlock, a.SerialNumber, sizeof(a.SerialNumber));
  const char* iface = InterfaceText(a.InterfaceType);
  PutText(node->Interface, kInterfaceBlock, iface, std::strlen(iface) + 1);
  node->VID = a.Identity.ids[0];
  node->PID = a.Identity.ids[1];
  PrintLog(1, "******* Node %d", number);
  PrintLog(1, " DeviceName = %s", node->DeviceName);
  PrintLog(1, " VendorName = %s", node->VendorName);
  PrintLog(1, " ModelName = %s", node->ModelName);
  PrintLog(1, " SerialNumber = %s", node->SerialNumber);
  PrintLog(1, " Interface = %s", node->Interface);
  PrintLog(1, " VID = 0x%04X", node->VID);
  PrintLog(1, " PID = 0x%04X", node->PID);
  PrintLog(1, " Address = %s", static_cast<const char*>(node->Address));
}

// With no devices this succeeds with a count of 0 and leaves a null *list null. Otherwise it
// refills the caller's nodes or builds a new list, and a failed build leaves *list null and the
// count 0.
int32_t DeviceManager::BuildDeviceList(DeviceList** list, int32_t* count) {
  *count = 0;
  if (deviceCount_ == 0) {
    if (*list != nullptr) (*list)->wReserved = 0;
    return QX_SUCCESS;
  }

  if (*list != nullptr) {
    // A list handed back in: its nodes are refilled in order, never walked past its last node.
    DeviceList* head = *list;
    head->wReserved = 0;
    uint32_t filled = 0;
    DeviceNode* node = head->pDeviceNode;
    // The shorter of the two lists ends the loop and the count reports the nodes filled: three
    // devices and two nodes give 2. Surplus nodes keep their old contents, so a reader must go by
    // the count.
    for (DeviceContext* ctx = firstContext_; ctx != nullptr && node != nullptr;
         ctx = ctx->next) {
      FillNode(node, ctx, ++filled);
      node = node->pNext;
    }
    *count = static_cast<int32_t>(filled);
    return QX_SUCCESS;
  }

  auto* head = static_cast<DeviceList*>(DriverBlockAlloc(kHeadBlock));
  DeviceNode* nodes = nullptr;
  bool failed = head == nullptr;
  if (!failed) {
    std::memset(head, 0, kHeadBlock);
    // The nodes are one block, not one block each, although they are linked by pNext. Freeing the
    // list therefore frees this block once, after the texts of each node.
    nodes = static_cast<DeviceNode*>(DriverBlockAlloc(kNodeSize * deviceCount_));
    failed = nodes == nullptr;
  }
  if (!failed) {
    std::memset(nodes, 0, kNodeSize * deviceCount_);
    uint32_t n = 0;
    for (DeviceContext* ctx = firstContext_; ctx != nullptr && !failed; ctx = ctx->next, ++n) {
      DeviceNode* node = &nodes[n];
      node->DeviceName = static_cast<char*>(DriverBlockAlloc(kNameBlock));
      node->VendorName = static_cast<char*>(DriverBlockAlloc(kVendorBlock));
      node->ModelName = static_cast<char*>(DriverBlockAlloc(kModelBlock));
      node->SerialNumber = static_cast<char*>(DriverBlockAlloc(kSerialBlock));
      node->Interface = static_cast<char*>(DriverBlockAlloc(kInterfaceBlock));
      if (node->DeviceName == nullptr || node->VendorName == nullptr ||
          node->ModelName == nullptr || node->SerialNumber == nullptr ||
          node->Interface == nullptr) {
        failed = true;
        break;
      }
      FillNode(node, ctx, n + 1);
      node->Address = nullptr;
      // The last node must end with a null link, because a later call with this list stops
      // refilling there.
      node->pNext = (n + 1 < deviceCount_) ? &nodes[n + 1] : nullptr;
    }
  }
  if (failed) {
    PrintLog(1, "memory allocation failed : %s", "device list");
    ReturnNewList(head, nodes, nodes != nullptr ? deviceCount_ : 0);
    return QX_ALLOCATE_MEMORY_FAILED;
  }
  head->wReserved = 0;
  head->pDeviceNode = nodes;
  *list = head;
  *count = static_cast<int32_t>(deviceCount_);
  return QX_SUCCESS;
}

DeviceManager* GetDeviceManager() { return g_manager; }
void SetDeviceManager(DeviceManager* manager) { g_manager = manager; }

uint16_t GetDriverControlID() { return g_controlId; }
void SetDriverControlID(uint16_t controlId) { g_controlId = controlId; }

// For example 0x00120034 gives 0x0034, while 0x00120000 gives 0x0012. The result is 0 only when
// the whole value is 0.
uint16_t ControlIdFromValue(uint32_t value) {
  const uint16_t low = static_cast<uint16_t>(value & 0xFFFF);
  return low != 0 ? low : static_cast<uint16_t>(value >> 16);
}

}  // namespace qx
