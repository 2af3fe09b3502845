// Scan-parameter check and ready check.
#include "pipeline/ScanParameterCheck.h"

#include <cstdint>

#include "device/CScanner.h"
#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "core/Log.h"
#include "core/ScanMethod.h"

namespace qx {

namespace {

// Judges the stored scan parameters against the scanner's inquiry data and, separately, asks the
// device whether it is awake. The parameter side runs a fixed sequence of tests through one
// short-lived object; the first text a test hands back ends the run and is logged. Zero values are
// looked for last, because some earlier tests let them through. The readiness side sends commands,
// decides from one byte of the device's answer, and leaves its reason in the context's last error.
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;

// Holds references, not copies, so an instance must not outlive the scanner it was made from. The
// texts it returns are string literals and stay valid after it is gone.
class ParameterCheck {
 public:
  ParameterCheck(const CScanner& scanner)
      : scanner_(scanner), inq_(scanner.Inquiry()), p_(scanner.GetScanParameter()) {}

  // The text of the first failed check, or null when every check passes.
  const char* Run() {
    // The mode goes first: the pixel multiple worked out further down falls back to 1 for modes it
    // does not list, so unknown modes have to be gone by then.
    if (const char* e = CheckMode()) return e;
    if (const char* e = CheckMethod()) return e;
    if (const char* e = CheckResolution()) return e;
    // With fixed multiples a mode 0 job needs a multiple of 8: 2552 pixels pass, 2550 leave 6 over
    // and fail. A width of 0 passes here, as 0 leaves no remainder, and is refused in
    // CheckDivisors.
    if (p_.dwPixelNum % PixelMultiple() != 0) return "Pixel boundary is error";
    // 0x80000000 is the first count whose double no longer fits 32 bits. The all-ones value means
    // the length is unknown and is exempt; other scan methods have no upper limit here.
    if (p_.wScanMethod == kScanDuplex && p_.dwLineNum != kUnknownLength && p_.dwLineNum >= 0x80000000u) {
      return "Line count is too large";
    }
    // The low three bits are a number, not flags: 0 asks for nothing, and n needs bit n - 1 of the
    // device's byte. So 3 tests 0x04 and 7 tests 0x40.
    const uint32_t direction = p_.dwExtParam0 & 7;
    if (direction != 0 && !inq_.Bit(kInqFlags92, static_cast<uint8_t>(1u << (direction - 1)))) {
      return "FW not support this direction of paper eject";
    }
    return CheckDivisors();
  }

 private:
  bool Mask(uint32_t bit) const { return (inq_.ModeMask() >> bit & 1) != 0; }
  // One of the three bits is enough; which of them is set is not compared with the bits per pixel
  // asked for.
  bool Gray() const { return Mask(3) || Mask(4) || Mask(5); }
  bool Colour() const { return Mask(7) || Mask(8) || Mask(9); }
  bool Infrared() const { return (inq_.U16(kInqFurtherModes) & 0x1000) != 0; }
  bool Ultraviolet() const { return (inq_.U16(kInqFurtherModes) & 0x2000) != 0; }

  // Any single sign of support is enough. The 0x80 flag is also the variant bit for mode
  // 0x2000004, so that mode passes both tests on it alone, while mode 0x1000004 still needs 0x40.
  bool YccAllowed() const {
    for (uint32_t cap : {7u, 1u, 2u, 3u, 4u}) {
      if (scanner_.HasCapability(cap)) return true;
    }
    return Mask(10) || inq_.Bit(kInqFlags93, 0x80);
  }

  const char* Ycc(uint8_t variantBit, const char* variantText) const {
    if (!YccAllowed()) return "Not support YCC";
    if (!inq_.Bit(kInqFlags93, variantBit)) return variantText;
    if (p_.wCompression != 0) return "Not support YCC compression argument";
    return nullptr;
  }

  // Tests run from the general to the particular, so the text names the broadest thing lacking. A
  // set mask bit waives the depth test; without it, only the exact depth given by the caller
  // passes.
  const char* Jpeg(bool maskBit, uint8_t bits, const char* modeText) const {
    if (scanner_.HasCapability(kCapNoJpeg)) return "Not supported JPEG";
    if (!inq_.Bit(kInqFlags93, 0x08)) return "Not support set 0 JPEG";
    if (!maskBit && p_.byBitsPerPixel != bits) return modeText;
    const uint16_t c = p_.wCompression;
    // Both ranges include their ends: 4 and 129 pass, 5 and 128 do not.
    if (!(c <= 4 || (c >= 129 && c <= 132))) return "Not support Jpeg compression argument";
    return nullptr;
  }

  // The whole 32-bit value is matched, so a combination not listed ends as unknown even when its
  // parts are supported one by one.
  const char* CheckMode() const {
    switch (p_.dwScanMode) {
      case 0: return Mask(0) ? nullptr : "Not support Lineart (threshold control)";
      case 1: return Mask(1) ? nullptr : "Not support Halftone";
      case 2: return Gray() ? nullptr : "Not support Gray";
      case 3: return Mask(11) ? nullptr : "Not support Lineart (Dynamic threshold)";
      case 4: return Colour() ? nullptr : "Not support color";
      case 5: return Mask(2) ? nullptr : "Not support Error Diffusion";
      case 6: return Infrared() ? nullptr : "Not support IR";
      case 7: return Ultraviolet() ? nullptr : "Not support UV";
      case 0x1000004: return Ycc(0x40, "Not support YCC422");
      case 0x2000004: return Ycc(0x80, "Not support YCC420");
      case 0x3000004:
      case 0x4000004:
      case 0x5000004: return Jpeg(Mask(12), 24, "Not supported JPEG(Color mode)");
      case 0x6000002: return Jpeg(Mask(16), 8, "Not supported JPEG(Gray mode)");
      case 0x7000000:
      case 0x7000003: return Mask(13) ? nullptr : "Not support JBIG Lineart";
      case 0x7000001: return Mask(14) ? nullptr : "Not support JBIG Halftone";
      case 0x7000005: return Mask(15) ? nullptr : "Not support JBIG ErrorDiffusion";
      case 0x8000002:
        if (!Infrared()) return "Not support with IR";
        return Gray() ? nullptr : "Not support Gray";
      case 0x8000004:
        if (!Infrared()) return "Not support with IR";
        return Colour() ? nullptr : "Not support color";
      case 0x9000002:
        if (!Ultraviolet()) return "Not support with UV";
        return Gray() ? nullptr : "Not support Gray";
      case 0x9000004:
        if (!Ultraviolet()) return "Not support with UV";
        return Colour() ? nullptr : "Not support color";
      case 0x8000007:
      case 0x9000006: return Infrared() && Ultraviolet() ? nullptr : "Not support with IR+UV";
      case 0xA000002:
        if (!Infrared() || !Ultraviolet()) return "Not support with IR+UV";
        return Gray() ? nullptr : "Not support Gray";
      case 0xA000004:
        if (!Infrared() || !Ultraviolet()) return "Not support with IR+UV";
        return Colour() ? nullptr : "Not support color";
      default: return "Unknown scan mode";
    }
  }

  const char* CheckMethod() const {
    // Indexed by scan method. One matching bit is enough, so methods 2 and 3 pass or fail
    // together, as do 4 and 5.
    static constexpr uint8_t kMethodBits[6] = {0xA0, 0x70, 0x08, 0x08, 0x04, 0x04};
    const uint8_t methods = inq_.U8(kInqScanMethods + 1);
    // The range test must stay first: it keeps a method above 5 from reading past the six masks.
    if (p_.wScanMethod > 5 || (methods & kMethodBits[p_.wScanMethod]) == 0) {
      return "Device does not support this scan method";
    }
    return nullptr;
  }

  const char* CheckResolution() const {
    // Only the Y limit depends on the method; X has one limit for all. A value equal to a limit
    // passes, here and at the minimum.
    const uint16_t maxY = inq_.U16(p_.wScanMethod == kScanFlatbed ? kInqMaxYResMethod0 : kInqMaxYRes);
    if (p_.wXRes > inq_.U16(kInqMaxXRes) || p_.wYRes > maxY) {
      return "Resolution exceed device's Maxmum resolution";
    }
    const uint16_t minimum = inq_.U16(kInqMinResolution);
    if (p_.wXRes < minimum || p_.wYRes < minimum) {
      return "Resolution exceed device's Minimum resolution";
    }
    if (p_.wXRes != p_.wYRes && !inq_.Bit(kInqFlags88, 0x04)) {
      return "Device does not support X/Y resolution different";
    }
    return nullptr;
  }

  // The pixel multiple; a multiple of 0 from the device counts as 1.
  uint32_t PixelMultiple() const {
    // The device's own multiples are read only without the fixed-multiples capability. With it,
    // the packed modes need whole bytes: eight 1-bit pixels or two 4-bit ones.
    const uint32_t mode = p_.dwScanMode;
    const bool gray4 = p_.byBitsPerPixel == 4;
    if (scanner_.HasCapability(kCapFixedPixelMultiples)) {
      if (mode == 0 || mode == 1 || mode == 3 || mode == 5) return 8;
      if (mode == 2) return gray4 ? 2 : 1;
      return 1;
    }
    switch (mode) {
      case 0:
      case 3: return inq_.PixelMultipleDivisor(kPixLineart);
      case 1: return inq_.PixelMultipleDivisor(kPixHalftone);
      case 2:
      case 6:
      case 7: return inq_.PixelMultipleDivisor(gray4 ? kPixGray4 : kPixGray);
      case 4:
      case 0x3000004:
      case 0x4000004:
      case 0x5000004: return inq_.PixelMultipleDivisor(kPixColour);
      case 5: return inq_.PixelMultipleDivisor(kPixErrorDiffusion);
      case 0x6000002: return inq_.PixelMultipleDivisor(kPixGray);
      default: return 1;
    }
  }

  // The job sizes divide by these and the colour filter selects one of four gamma tables.
  const char* CheckDivisors() const {
    // An unknown line count is all ones, not 0, so it passes. Resolution is tested again here
    // because a device minimum of 0 would have let 0 through.
    if (p_.dwPixelNum == 0) return "Pixel number is zero";
    if (p_.byBitsPerPixel == 0) return "Bits per pixel is zero";
    if (p_.dwLineNum == 0) return "Line count is zero";
    if (p_.wXRes == 0 || p_.wYRes == 0) return "Resolution is zero";
    if (p_.byColorFilter > 3) return "Color filter is out of range";
    return nullptr;
  }

  const CScanner& scanner_;
  const InquiryData& inq_;
  const ScanParameter& p_;
};

}  // namespace

// A missing scanner object gives false without a log line. The last error is left alone in every
// case.
bool CheckScanParameter(DeviceContext* ctx) {
  if (ctx->scanner == nullptr) return false;
  const char* error = ParameterCheck(*ctx->scanner).Run();
  if (error == nullptr) return true;
  PrintLog(1, "Check Scan Parameter error = %s", error);
  return false;
}

// Needs both the I/O object and the scanner object in the context. Each false return sets the last
// error; a true return leaves the old value there.
bool CheckDeviceReady(DeviceContext* ctx) {
  uint8_t state[5] = {};
  if (!ctx->io->ReadData(state, sizeof state, kDataDeviceState)) {
    ctx->status.LastError = ctx->io->GetLastStatus();
    return false;
  }
  // Only the fifth byte decides: 1 is ready, 0 goes on to the wake step, and anything else is
  // reported as warming up.
  if (state[4] == 1) return true;
  if (state[4] != 0) {
    ctx->status.LastError = QX_SCANNER_WARM_UP;
    return false;
  }
  // Without this flag no wake command is sent and the result is still "asleep". If the command
  // fails, its own status is reported instead.
  if (ctx->scanner->Inquiry().Bit(kInqFlags88, 0x20)) {
    uint8_t wake[5] = {0, 0, 1, 5, 1};
    if (!ctx->io->SendData(wake, sizeof wake, kDataDeviceState)) {
      ctx->status.LastError = ctx->io->GetLastStatus();
      return false;
    }
  }
  // The application tries again once the scanner is awake.
  ctx->status.LastError = QX_SCANNER_ASLEEP;
  // False even after a successful wake command, since the state is not read a second time.
  return false;
}

}  // namespace qx
