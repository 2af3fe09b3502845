// The numbered optional behaviours of a scanner model.
//
// A model lists the numbers of its capabilities (a list ended by 0); the set keeps one bit per
// number in nine bytes (bit n is byte n / 8, bit n mod 8), so only 1 to 71 can be listed. A
// number outside that range is ignored when the set is built and never reported as present.
#pragma once
#include <cstdint>

namespace qx {

// The capability numbers a model may list, with the place the number changes behaviour.
enum Capability : uint32_t {
  kCapYcc1 = 1,  // 1, 2, 3, 4, 7: YCC modes pass the parameter check without the inquiry bits
  kCapYcc2 = 2,
  kCapYcc3 = 3,
  kCapYcc4 = 4,
  kCapYccGammaTable4 = 6,            // YCC modes send gamma table 4 for all three channels
  kCapYcc7 = 7,
  kCapAdjustBackgroundLines = 8,     // PrepareParameters sets the background line count
  kCapNotTested9 = 9,
  kCapRecalibrateEveryPage = 10,
  kCapReleaseBetweenPages = 11,      // continuous scanning releases the unit between pages;
                                     // also keeps the full transfer block
  kCapPageStatusKind3 = 12,          // the read path reports page status kind 3, not 2
  kCapBackgroundScanStep = 13,
  kCapResendAfterRelease = 15,       // window, calibration, colour matrix again after a release
  kCapColourMatrixAlways = 16,
  kCapBackgroundWidthIsPixelNum = 19,
  kCapReleaseBetweenPages20 = 20,
  kCapMediaCheckAfterRelease = 21,
  kCapEopMarkInData = 22,            // the device marks the end of page inside the data
  kCapCalibrationVariant25 = 25,
  kCapCalibrationVariant26 = 26,
  kCapThreeGammaChannelsForGray = 27,
  kCapFixedPixelMultiples = 28,
  kCapReadNvmAtJobStart = 29,
  kCapFullTransferBlockForFeeder = 31,
  kCapInvertedGamma = 33,
  kCapMultifeedToPaperRelease = 34,
  kCapUsbInterfaceName = 35,         // the ability record names the interface "USB"
  kCapNotTested36 = 36,
  kCapNoCarryOverAfterEop = 37,
  kCapRetryInquiry = 41,
  kCapNoCalibration = 42,
  kCapGammaFromTable4 = 43,
  kCapNoOnePassDuplex = 44,
  kCapDuplexMode3TwoUnits = 48,      // duplex transfer mode 3 reads two interleave units
  kCapInvertPadColour = 59,
  kCapPageMode = 60,                 // the IOThread waits for each QXStartScan
  kCapReleaseLink1AfterCancel = 61,
  kCapGrayInvertWorkaround = 62,
  kCapInfraredUltraviolet = 63,
  kCapReencodeJpeg = 64,
  kCapNoJpeg = 65,
};

inline constexpr uint32_t kCapabilitySetBytes = 9;
inline constexpr uint32_t kCapabilityLimit = kCapabilitySetBytes * 8;  // numbers below this fit

class CapabilitySet {
 public:
  CapabilitySet() = default;
  ~CapabilitySet();
  CapabilitySet(const CapabilitySet&) = delete;
  CapabilitySet& operator=(const CapabilitySet&) = delete;

  // Replaces the set with the numbers of `list` (ended by 0). No list: no set. When the bytes
  // cannot be allocated the object is left without a set, so it has no capability.
  void Rebuild(const uint32_t* list);
  void Clear();

  // True when the set exists and holds `number`.
  bool Has(uint32_t number) const;
  bool Exists() const { return bits != nullptr; }

 private:
  uint8_t* bits = nullptr;
};

}  // namespace qx
