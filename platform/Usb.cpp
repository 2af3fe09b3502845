// What both USB implementations share: the bus selection, device paths and descriptor forms.
#include "platform/Usb.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace qx {

namespace {

// Chooses which table of USB operations the process uses and converts between wire forms and host
// forms. The selection is one atomic value read on each UsbService call, so it can change while
// devices are open. The remaining functions keep no state: they format port paths, pack and unpack
// device descriptors, and translate string descriptors between UTF-16LE and UTF-8. Both text
// directions work on whole code points, which lets them cut long text without splitting a
// character.
std::atomic<UsbBus> gSelectedBus{UsbBus::System};

// Appends without a bounds check; the caller must first make sure that Utf8Length(cp) bytes fit.
void PutUtf8(uint32_t cp, char* buffer, size_t* used) {
  auto* b = reinterpret_cast<unsigned char*>(buffer);
  if (cp < 0x80) {
    b[(*used)++] = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    b[(*used)++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[(*used)++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b[(*used)++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[(*used)++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[(*used)++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    b[(*used)++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[(*used)++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[(*used)++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[(*used)++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
}

// Must use the same limits as PutUtf8, since the room check relies on it.
size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Decodes one UTF-8 character at text[*pos]; an invalid or overlong sequence gives U+FFFD and
// consumes one byte.
uint32_t NextUtf8(const std::string& text, size_t* pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = *pos;
  unsigned char c = s[i];
  uint32_t cp;
  size_t extra;
  uint32_t minimum;
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte gives the top bits, the number of continuation bytes and the smallest value
    // that needs this length.
    cp = c & 0x1F, extra = 1, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F, extra = 2, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07, extra = 3, minimum = 0x10000;
  } else {
    *pos = i + 1;
    return 0xFFFD;
  }
  // i + extra is the index of the last byte needed, so it must be below n. A sequence cut off by
  // the end of the text fails here.
  if (i + extra >= n) {
    *pos = i + 1;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= extra; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) {
      *pos = i + 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Rejects overlong forms such as C0 80 (value 0, below 0x80), values past the Unicode range, and
  // surrogates, which would otherwise enter the UTF-16 output unpaired.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return 0xFFFD;
  }
  *pos = i + 1 + extra;
  return cp;
}

}  // namespace

const char* UsbStatusText(int32_t status) {
  switch (status) {
    case kUsbOk: return "ok";
    case kUsbIoError: return "i/o error";
    case kUsbInvalid: return "invalid argument";
    case kUsbAccess: return "access denied";
    case kUsbNoDevice: return "no device";
    case kUsbNotFound: return "not found";
    case kUsbBusy: return "busy";
    case kUsbTimeout: return "timeout";
    case kUsbStall: return "stall";
    case kUsbOverflow: return "overflow";
    case kUsbCancelled: return "cancelled";
    case kUsbNotClaimed: return "interface not claimed";
    case kUsbNoMemory: return "no memory";
    case kUsbNotSupported: return "not supported";
    default: return "unknown";
  }
}

const UsbBackend& UsbService() {
  // Selecting another bus affects only later calls; a reference already returned still names the
  // old table.
  return gSelectedBus.load() == UsbBus::Virtual ? UsbVirtualBackend() : UsbLibusbBackend();
}

void SelectUsbBus(UsbBus bus) { gSelectedBus.store(bus); }

UsbBus SelectedUsbBus() { return gSelectedBus.load(); }

// Bus 1 with ports 1 and 14 gives "usb:001:001.014". Without ports the path ends after the bus
// number.
std::string UsbFormatPath(uint8_t bus, const uint8_t* ports, size_t portCount) {
  char part[8];
  std::snprintf(part, sizeof part, "%03u", static_cast<unsigned>(bus));
  std::string path = "usb:";
  path += part;
  for (size_t i = 0; i < portCount; ++i) {
    path += i == 0 ? ':' : '.';
    std::snprintf(part, sizeof part, "%03u", static_cast<unsigned>(ports[i]));
    path += part;
  }
  return path;
}

// Both the buffer and the descriptor's own length must cover 18 bytes; a longer descriptor is
// accepted and its extra bytes ignored. Two-byte fields are assembled low byte first, so the
// result does not depend on the host's byte order.
bool UsbParseDeviceDescriptor(const uint8_t* b, size_t length, UsbDeviceDescriptor* out) {
  if (b == nullptr || out == nullptr || length < 18 || b[0] < 18 || b[1] != 1) return false;
  out->bLength = b[0];
  out->bDescriptorType = b[1];
  out->bcdUSB = static_cast<uint16_t>(b[2] | (b[3] << 8));
  out->bDeviceClass = b[4];
  out->bDeviceSubClass = b[5];
  out->bDeviceProtocol = b[6];
  out->bMaxPacketSize0 = b[7];
  out->idVendor = static_cast<uint16_t>(b[8] | (b[9] << 8));
  out->idProduct = static_cast<uint16_t>(b[10] | (b[11] << 8));
  out->bcdDevice = static_cast<uint16_t>(b[12] | (b[13] << 8));
  out->iManufacturer = b[14];
  out->iProduct = b[15];
  out->iSerialNumber = b[16];
  out->bNumConfigurations = b[17];
  return true;
}

// Writes length 18 and type 1 whatever the record holds in those two fields, so the result passes
// UsbParseDeviceDescriptor again.
void UsbBuildDeviceDescriptor(const UsbDeviceDescriptor& d, uint8_t b[18]) {
  b[0] = 18;
  b[1] = 1;
  b[2] = static_cast<uint8_t>(d.bcdUSB);
  b[3] = static_cast<uint8_t>(d.bcdUSB >> 8);
  b[4] = d.bDeviceClass;
  b[5] = d.bDeviceSubClass;
  b[6] = d.bDeviceProtocol;
  b[7] = d.bMaxPacketSize0;
  b[8] = static_cast<uint8_t>(d.idVendor);
  b[9] = static_cast<uint8_t>(d.idVendor >> 8);
  b[10] = static_cast<uint8_t>(d.idProduct);
  b[11] = static_cast<uint8_t>(d.idProduct >> 8);
  b[12] = static_cast<uint8_t>(d.bcdDevice);
  b[13] = static_cast<uint8_t>(d.bcdDevice >> 8);
  b[14] = d.iManufacturer;
  b[15] = d.iProduct;
  b[16] = d.iSerialNumber;
  b[17] = d.bNumConfigurations;
}

bool UsbStringDescriptorToUtf8(const uint8_t* d, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  // The output is terminated before the head is checked, so a refused descriptor still leaves an
  // empty text.
  out[0] = '\0';
  if (d == nullptr || length < 2 || d[1] != 3 || d[0] < 2) return false;
  // The smaller of the two lengths wins, and both are at least 2, so the subtraction below cannot
  // wrap. An odd last byte is dropped by the division.
  size_t end = d[0] < length ? d[0] : length;
  size_t units = (end - 2) / 2;
  size_t used = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cu = static_cast<uint32_t>(d[2 + 2 * i] | (d[3 + 2 * i] << 8));
    uint32_t cp = cu;
    if (cu == 0) break;
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      // A high surrogate in the last place sees 0 as its partner and so becomes U+FFFD.
      uint32_t next = i + 1 < units ? static_cast<uint32_t>(d[4 + 2 * i] | (d[5 + 2 * i] << 8)) : 0;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The index then skips the low
        // half.
        cp = 0x10000 + ((cu - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // Keeps one byte for the terminator. Stopping here, not skipping the character, makes the
    // output a true beginning of the text.
    if (used + Utf8Length(cp) > size - 1) break;
    PutUtf8(cp, out, &used);
  }
  out[used] = '\0';
  return true;
}

std::vector<uint8_t> UsbStringDescriptorFromUtf8(const std::string& text) {
  std::vector<uint16_t> units;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = NextUtf8(text, &pos);
    if (cp >= 0x10000) {
      // The limit comes from the one-byte length field: 2 + 2 * 126 = 254 fits, one more unit
      // would make 256. A pair needs both places free, or it is left out whole.
      if (units.size() + 2 > 126) break;
      cp -= 0x10000;
      // The reverse of the decoding above: 0x1F600 less 0x10000 is 0xF600, which splits into D83D
      // and DE00.
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      if (units.size() + 1 > 126) break;
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  // Empty text gives a descriptor of just the two head bytes, which UsbStringDescriptorToUtf8
  // reads back as empty.
  std::vector<uint8_t> d(2 + 2 * units.size());
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 3;
  for (size_t i = 0; i < units.size(); ++i) {
    d[2 + 2 * i] = static_cast<uint8_t>(units[i]);
    d[3 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
  }
  return d;
}

}  // namespace qx
