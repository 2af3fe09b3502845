// The scanner model object: what the model can do (its capabilities), what the device said
// about itself (the inquiry block), the application's and the working scan parameters, the
// hardware image-processing settings, the transfer block and the line and pixel alignments, the
// duplex transfer mode and the software image-processing stage lists.
//
// CScanner is the base; CMW374 refines it for a family; CKVR4200 is the registered model. Device
// methods return a truth value and leave a StatusCode in the last status (QXObj).
#pragma once
#include <cstdint>

#include "device/CapabilitySet.h"
#include "device/ImageProcessList.h"
#include "device/InquiryData.h"
#include "device/QXObj.h"
#include "qxdrv.h"

namespace qx {

struct DeviceContext;
struct StageEntry;

inline constexpr uint32_t kDefaultTransferBlock = 0x10000;  // 64 KiB
inline constexpr uint32_t kCompressedReadUnit = 16;
inline constexpr uint32_t kNvmLayout1Bytes = 132;
inline constexpr uint32_t kNvmLayout2Bytes = 262;
inline constexpr uint32_t kMaxBackgroundLines = 100;
inline constexpr uint32_t kUnknownLineNum = 0xFFFFFFFFu;

// Sides of SetHWImageProcParam and GetHWImageProcParam.
inline constexpr uint32_t kHwSideBoth = 0;   // Set: both sides
inline constexpr uint32_t kHwSetFront = 1;
inline constexpr uint32_t kHwSetRear = 2;
inline constexpr uint32_t kHwGetFront = 0;
inline constexpr uint32_t kHwGetRear = 1;

// Which lists GetImageProcessList gives.
inline constexpr uint32_t kImageListFront = 0;
inline constexpr uint32_t kImageListRear = 1;
inline constexpr uint32_t kBackgroundListFront = 2;
inline constexpr uint32_t kBackgroundListRear = 3;

// ScanMode: the top byte is the image type, the low 24 bits the colour mode.
constexpr uint32_t ImageType(uint32_t scanMode) { return scanMode >> 24; }
constexpr uint32_t ColourMode(uint32_t scanMode) { return scanMode & 0xFFFFFFu; }
constexpr bool IsCompressedType(uint32_t scanMode) {
  return ImageType(scanMode) >= 3 && ImageType(scanMode) <= 7;
}

class CScanner : public QXObj {
 public:
  // `capabilities`: the model's capability numbers ended by 0, or null for none.
  explicit CScanner(const uint32_t* capabilities = nullptr);
  virtual ~CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // ---- Virtual operations (derived models keep this order) ----

  // which 0 and 1: the image list (the same for both sides); 2 and 3: the background list;
  // any other value: count 0 and no list.
  virtual void GetImageProcessList(uint32_t which, uint32_t* count, const StageEntry** list) const;
  // Count 0 and no list in every model.
  virtual void GetIrUvImageProcessList(uint32_t* count, const StageEntry** list) const;
  // The job's read unit for compressed data.
  virtual uint32_t GetCompressedReadUnit() const;
  // Bytes per device read for the working parameters; never 0.
  virtual uint32_t GetTransferBlockSize() const;
  virtual bool HasCapability(uint32_t number) const;
  // The device marks the end of page inside the data.
  virtual bool UseEopMark() const;
  // Line multiple for the working parameters; never 0.
  virtual uint32_t GetLineAlignment() const;
  virtual void SetDuplexInterleave(uint32_t lines);
  // Returns whether `*value` counts lines (the job multiplies it by the line size); the base
  // has no interleave and reports (false, 0).
  virtual bool GetDuplexInterleave(uint32_t* value) const;
  virtual void SetDuplexTransferMode(uint32_t mode);
  virtual uint32_t GetDuplexTransferMode() const;
  // Model hook on each gamma table before it is sent; no model changes it.
  virtual void AdjustGammaTable(uint8_t* table, uint32_t tableBytes, uint32_t tableIndex,
                                const ScanParameter& working);
  // Builds the working parameters from the application's.
  virtual void PrepareParameters(DeviceContext* context);
  // Rebuild the stage lists from the two parameter copies (empty until the lists are built).
  virtual void BuildImageProcessList(DeviceContext* context);
  virtual void BuildBackgroundProcessList(DeviceContext* context);

  // ---- Not virtual ----

  // Clears every store and list, sets the 64 KiB transfer block and rebuilds the capability set.
  void ResetScannerState(const uint32_t* capabilities);
  // PrepareParameters, BuildImageProcessList, BuildBackgroundProcessList; called by the job start.
  void PrepareImageProcess(DeviceContext* context);

  // `available`: bytes of `block` that hold device data. Version 2 only; another version logs
  // and fails with -2023 in the last status (the I/O object reports success for it).
  bool SetInquiryData(const uint8_t* block, uint32_t available);
  // Copies out the 265 kept bytes.
  void GetInquiryData(uint8_t* out) const;
  const InquiryData& Inquiry() const { return inquiry; }

  // The layout is version / 100: 1 keeps up to 132 bytes, 2 up to 262; any other layout fails
  // (the layout byte is stored in every case).
  bool SetNvmData(const uint8_t* record, uint8_t version, uint16_t size);
  uint8_t GetNvmLayout() const { return nvmLayout; }

  void SetScanParameter(const ScanParameter& parameter) { application = parameter; }
  const ScanParameter& GetScanParameter() const { return application; }
  const ScanParameter& GetWorkingParameter() const { return working; }

  // 1 while the application's hardware image-processing settings are in force.
  void SetHwImageProcessing(uint8_t on) { hwImageProcessing = on ? 1 : 0; }
  uint8_t GetHwImageProcessing() const { return hwImageProcessing; }
  // Set: side 0 both, 1 front, 2 rear. Get: side 0 front, 1 rear. Other sides fail (-2005).
  bool SetHWImageProcParam(const HWImageProcParam& block, uint32_t side);
  bool GetHWImageProcParam(HWImageProcParam* block, uint32_t side) const;

  // The 96-byte window descriptor of `parameter`, carrying the driver's `controlId`.
  void GetWindowDescriptor(uint8_t* block, const ScanParameter& parameter,
                           uint16_t controlId) const;

  // Pixel multiple of `parameter`'s ScanMode from the inquiry; never 0.
  uint32_t GetPixelAlignment(const ScanParameter& parameter) const;

  // Results of PrepareParameters.
  uint32_t GetAlignedLineNum() const { return alignedLineNum; }
  uint32_t GetSavedLength() const { return savedLength; }
  uint32_t GetLinesAdded() const { return linesAdded; }

 protected:
  // Replaces the capability set only (a test model changes its list this way).
  void SetCapabilityList(const uint32_t* capabilities) { capabilitySet.Rebuild(capabilities); }
  // Empties the stage lists before they are rebuilt.
  void ResetProcessLists();

  InquiryData inquiry;
  uint8_t nvmLayout = 0;
  uint8_t nvmData[kNvmLayout2Bytes] = {};
  uint32_t nvmSize = 0;
  ScanParameter application = {};
  ScanParameter working = {};
  uint8_t hwImageProcessing = 0;
  HWImageProcParam hwParam[2] = {};  // front, rear
  uint32_t transferBlock = kDefaultTransferBlock;
  uint32_t alignedLineNum = 0;
  uint32_t savedLength = 0;
  uint32_t linesAdded = 0;
  uint32_t DuplexTransferMode = 0;
  uint32_t duplexInterleave = 0;
  ImageProcessLists processLists = {};  // the entries point into it: the object is never copied
  CapabilitySet capabilitySet;
};

// The context's operation: the scanner object's pixel multiple for `parameter`; 1 without one.
uint32_t GetPixelAlignment(const DeviceContext* context, const ScanParameter& parameter);

}  // namespace qx
