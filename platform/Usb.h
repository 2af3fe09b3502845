// The USB service: what the transport needs from the bus, as one table of operations.
//
// Two implementations, one file each: UsbLibusb.cpp (real devices, over libusb-1.0) and
// UsbVirtual.cpp (a bus that virtual devices attach to, for tests, benchmarks and the host
// tool's --virtual mode). The process selects one with SelectUsbBus; a device keeps using the
// table that opened it (each UsbDevice carries it).
//
// Every operation returns a UsbStatus: kUsbOk or a negative code. Operations that move data
// report the bytes moved in *transferred also when they fail. A transfer timeout of 0 means no
// limit (the interrupt wait alone reads 0 as "only look" and takes kUsbWaitForever for none).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

enum UsbStatus : int32_t {
  kUsbOk = 0,
  kUsbIoError = -1,       // the transfer failed on the wire
  kUsbInvalid = -2,       // bad argument: null pointer, length out of range, foreign device
  kUsbAccess = -3,        // no permission to open the device (see the udev rule in the README)
  kUsbNoDevice = -4,      // the device is gone; it may come back, then open it again by path
  kUsbNotFound = -5,      // no device at this path
  kUsbBusy = -6,          // the interface is claimed elsewhere; an interrupt read is pending
  kUsbTimeout = -7,       // no answer in time; an interrupt read then stays pending
  kUsbStall = -8,         // the device refused the request (endpoint halted)
  kUsbOverflow = -9,      // the device sent more than asked
  kUsbCancelled = -10,    // the interrupt read was cancelled
  kUsbNotClaimed = -11,   // bulk and interrupt transfers need the interface claimed
  kUsbNoMemory = -12,
  kUsbNotSupported = -13, // the device lacks the endpoint, or the system the function
};

// A short English name of a status, for log lines.
const char* UsbStatusText(int32_t status);

struct UsbId {
  uint16_t vendorId;
  uint16_t productId;
};

// One enumerated device.
struct UsbDeviceInfo {
  std::string path;  // UsbFormatPath of its bus and port chain
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
};

// The standard 18-byte device descriptor, multi-byte fields in host order.
struct UsbDeviceDescriptor {
  uint8_t bLength = 18;
  uint8_t bDescriptorType = 1;
  uint16_t bcdUSB = 0x0200;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 64;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 1;
};

// The setup packet of a control request (without its length, which the call carries).
struct UsbSetup {
  uint8_t requestType;
  uint8_t request;
  uint16_t value;
  uint16_t index;
};

constexpr uint32_t kUsbWaitForever = 0xFFFFFFFFu;
// Largest interrupt read the service carries (the button report is 8 bytes).
constexpr uint32_t kUsbMaxInterruptLength = 4096;
// Largest text a string descriptor can hold, as UTF-8 with its terminator.
constexpr size_t kUsbMaxStringUtf8 = 127 * 3 + 1;

struct UsbBackend;

// An open device. Each implementation derives its own record from it.
struct UsbDevice {
  const UsbBackend* backend = nullptr;
};

// The table of operations. Unless a line says otherwise an operation may run on any thread, also
// at the same time as another operation on the same device (the command thread and the button
// wait share one open device); the implementation locks what it shares.
struct UsbBackend {
  const char* name;

  // Lists the attached devices whose vendor and product ids are among `ids` (an empty list finds
  // none), in bus order. A system without USB, or without such devices, gives kUsbOk and an
  // empty list. Devices are not opened.
  int32_t (*enumerate)(const UsbId* ids, size_t idCount, std::vector<UsbDeviceInfo>* out);

  // Opens the device at `path`. kUsbNotFound when none is there, kUsbAccess without
  // permission. The interface is not claimed. The handle stays valid until close, also after the
  // device vanished (every operation then gives kUsbNoDevice).
  int32_t (*open)(const char* path, UsbDevice** device);

  // Cancels a pending interrupt read and waits for it to end, releases a claim that is still
  // held and frees the handle. Must not race other operations on the same device.
  void (*close)(UsbDevice* device);

  // kUsbOk while the device still answers on its port, kUsbNoDevice once it is gone.
  int32_t (*check)(UsbDevice* device);

  // Claims are counted per handle: the first claim takes the interface, the last release gives
  // it back, so the device lock and the button wait can each hold one. kUsbBusy while another
  // handle (another process) holds the interface. Releasing the last claim cancels a pending
  // interrupt read. Release without a claim does nothing.
  int32_t (*claimInterface)(UsbDevice* device);
  int32_t (*releaseInterface)(UsbDevice* device);

  // Control requests on endpoint 0; no claim needed. Control-in may deliver fewer bytes than
  // asked (*transferred says how many).
  int32_t (*controlOut)(UsbDevice* device, const UsbSetup& setup, const void* data, uint16_t length,
                        uint32_t timeoutMs);
  int32_t (*controlIn)(UsbDevice* device, const UsbSetup& setup, void* data, uint16_t length,
                       uint32_t* transferred, uint32_t timeoutMs);

  // Bulk transfers on the interface's bulk endpoints; need a claim. A read ends early when the
  // device ends its data with a short packet; that is not a failure. The timeout bounds each wait
  // for the device. A stalled endpoint is cleared before kUsbStall returns, so that the next
  // command can use the pipe again.
  int32_t (*bulkWrite)(UsbDevice* device, const void* data, uint32_t length, uint32_t* transferred,
                       uint32_t timeoutMs);
  int32_t (*bulkRead)(UsbDevice* device, void* data, uint32_t length, uint32_t* transferred,
                      uint32_t timeoutMs);

  // The interrupt-in read, in three steps so that it can stay pending between calls and be
  // cancelled from another thread. Needs a claim.
  // interruptStart: begins a read of at most `length` bytes (1 to kUsbMaxInterruptLength).
  //   kUsbBusy while an earlier read is pending; a finished read whose result nobody collected,
  //   or a cancelled one, is discarded first. The read may complete at once.
  // interruptWait: waits at most `timeoutMs` (0: only looks; kUsbWaitForever: until it ends) for the read to finish. kUsbOk with
  //   the bytes copied (at most `size`); kUsbTimeout while it is still pending (it stays so);
  //   kUsbCancelled, kUsbNoDevice or another failure when it ended so (the read is over then).
  //   kUsbInvalid when no read was started.
  // interruptCancel: asks a pending read to end and returns at once; a wait in another thread
  //   then returns kUsbCancelled. Does nothing when no read is pending.
  int32_t (*interruptStart)(UsbDevice* device, uint32_t length);
  int32_t (*interruptWait)(UsbDevice* device, void* data, uint32_t size, uint32_t* transferred,
                           uint32_t timeoutMs);
  void (*interruptCancel)(UsbDevice* device);

  // The device descriptor.
  int32_t (*deviceDescriptor)(UsbDevice* device, UsbDeviceDescriptor* out);
  // The string descriptor `index` (1 to 255) in language `langId`, as zero-terminated UTF-8 cut
  // to `size` bytes at a character boundary (see UsbStringDescriptorToUtf8). kUsbStall when the
  // device has no such string.
  int32_t (*stringDescriptor)(UsbDevice* device, uint8_t index, uint16_t langId, char* utf8,
                              size_t size);
  // The link speed in Mbit/s: 1, 12, 480, 5000 or 10000; 0 when unknown.
  uint32_t (*speedMbps)(UsbDevice* device);
};

enum class UsbBus : uint8_t { System, Virtual };

// The table of the selected bus (System unless a test or the host tool chose Virtual).
const UsbBackend& UsbService();
void SelectUsbBus(UsbBus bus);
UsbBus SelectedUsbBus();
const UsbBackend& UsbLibusbBackend();
const UsbBackend& UsbVirtualBackend();

// Device path "usb:BBB:PPP.PPP...", the bus and every port of the chain as three digits. The
// lock name keeps only the path's letters and digits, so fixed widths keep two ports apart
// ("1.14" and "11.4" would otherwise both become "114").
std::string UsbFormatPath(uint8_t bus, const uint8_t* ports, size_t portCount);

// True for the path of a virtual device attached in this process: no other process can reach it,
// so its lock needs no file that outlives it.
bool UsbPathIsProcessLocal(const char* path);

// Reads an 18-byte device descriptor; false when it is shorter or not one.
bool UsbParseDeviceDescriptor(const uint8_t* bytes, size_t length, UsbDeviceDescriptor* out);
void UsbBuildDeviceDescriptor(const UsbDeviceDescriptor& descriptor, uint8_t out[18]);

// Converts a string descriptor (bLength, type 3, UTF-16LE) into zero-terminated UTF-8 of at
// most size - 1 bytes, never cutting a character; unpaired surrogates become U+FFFD and a code
// unit 0 ends the text. Bounded by both `length` and bLength. False for a malformed head (the
// output is then an empty text). `size` must be at least 1.
bool UsbStringDescriptorToUtf8(const uint8_t* descriptor, size_t length, char* out, size_t size);
// Builds a string descriptor from UTF-8 (invalid bytes become U+FFFD), cut to 126 code units
// without splitting a surrogate pair.
std::vector<uint8_t> UsbStringDescriptorFromUtf8(const std::string& text);

}  // namespace qx
