/*
 * qxdrv: the scanner driver's exported interface.
 *
 * Every record that crosses the interface is packed (no alignment gaps) with multi-byte numbers
 * in the host's little-endian order and 64-bit pointers; the assertions below pin each size and
 * field offset, so a layout change cannot slip through a build. The header compiles as C11 and
 * as C++.
 *
 * Versioned records begin with a 16-bit version and a 16-bit size. The driver reads and writes
 * only version QX_RECORD_VERSION; an input record of another version is refused with
 * QX_PARAMETER_CHECK_ERROR. The driver reads an input record no further than its size field says
 * (a record built for a smaller layout is taken as far as it goes, the rest as zero); a size
 * below the 4-byte head, such as 0, stands for the whole record. A record the driver hands out is
 * passed as a pointer to a record pointer: a null record pointer makes the driver allocate the record (and its texts) and store
 * its address; the application returns each such block with QXMemFree. Otherwise the driver fills
 * the application's record in place.
 */
#ifndef QXDRV_H
#define QXDRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QX_EXTERN_C extern "C"
#else
#define QX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QX_EXTERN_C
#endif

#define QXAPI __attribute__((visibility("default")))

/* Asserts one field's offset within a record. */
#define QX_ASSERT_OFFSET(type, field, off) \
  QX_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must lie at " #off)
#define QX_ASSERT_SIZE(type, size) \
  QX_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")

QX_STATIC_ASSERT(sizeof(void *) == 8, "the records carry 64-bit pointers");
QX_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian");

/* ---------------------------------------------------------------------------------------------
 * Status codes. 0 is success, every failure is negative.
 * ------------------------------------------------------------------------------------------- */
typedef int32_t StatusCode;

enum {
  QX_SUCCESS = 0,
  QX_DRIVER_BUSY = -2000,            /* the device lock was not obtained in time */
  QX_SCANNER_BUSY = -2001,           /* a job runs, or the scanner reports busy */
  QX_HANDSHAKE_TIME_OUT = -2003,
  QX_PARAMETER_CHECK_ERROR = -2005,  /* bad argument, version, record or value; unsupported */
  QX_ALLOCATE_MEMORY_FAILED = -2006, /* memory or a spool file could not be obtained */
  QX_SCANNER_LOCKED = -2008,
  QX_SCANNER_WARM_UP = -2009,
  QX_READ_ABORT = -2010,             /* also a cancelled job */
  QX_PAPER_JAM = -2013,
  QX_ADF_COVER_OPEN = -2014,
  QX_NO_PAPER_IN_ADF = -2015,
  QX_NOT_FIND_SCANNER = -2019,       /* unknown device handle or Target ID */
  QX_BACK_TO_HOME_FAILED = -2021,
  QX_END_OF_PAGE = -2022,
  QX_SYSTEM_ERROR = -2023,           /* transport or platform failure */
  QX_WRITE_NVRAM_ERROR = -2024,
  QX_OCCUR_SKEW = -2033,
  QX_SENSE_1505 = -2036,
  QX_END_OF_FILE = -2038,            /* end of a side */
  QX_BLANK_PAGE = -2039,
  QX_SENSE_8023 = -2040,
  QX_SCANNER_ASLEEP = -2041,         /* the scanner was asleep; a wake request was sent */
  QX_SENSE_8024 = -2042,
  QX_UNKNOWN_ERROR = -2999,          /* any other sense; bad image data */
  QX_SENSE_1502 = -3001,
  QX_FLATBED_DRAM_ERROR = -3003,
  QX_ADF_DRAM_ERROR = -3004,
  QX_FLATBED_LAMP_ERROR = -3005,
  QX_ADF_LAMP_ERROR = -3006,
  QX_FLATBED_COVER_OPEN = -3007,
  QX_SENSE_6003 = -3010,
  QX_MULTIPLE_FEED = -3101,
  QX_SENSE_801D = -3211,
  QX_EOP_MULTIFEED = -60000,         /* end of page together with a multiple feed */
  QX_EOP_BLANK_PAPER = -60001        /* end of page together with a blank page */
};

#define QX_RECORD_VERSION 200

/* The application's device handle: 1 to 127, passed back by pointer to every device export. */
typedef uint32_t DeviceHandle;

#pragma pack(push, 1)

/* ---------------------------------------------------------------------------------------------
 * Scan set-up records (input, version 200).
 * ------------------------------------------------------------------------------------------- */
typedef struct ScanParameter {
  uint16_t wVersion;
  uint16_t wSize;
  uint16_t wBaseRes; /* base resolution of the coordinates */
  uint16_t wReserved;
  uint32_t dwLeft;
  uint32_t dwTop;
  uint32_t dwWidth;
  uint32_t dwLength;
  uint16_t wXRes;
  uint16_t wYRes;
  uint32_t dwPixelNum;
  uint32_t dwLineNum; /* 0xFFFFFFFF: length unknown */
  uint32_t dwBytesPerLine;
  uint32_t dwScanMode; /* bits 24 to 31: the image type */
  uint16_t wScanMethod;
  uint16_t wCompression;
  uint8_t byBitsPerPixel;
  uint8_t bySpeedMode;
  int8_t chContrast;
  int8_t chBrightness;
  uint8_t byDitherIndex;
  uint8_t byHighlight;
  uint8_t byShadow;
  uint8_t byColorFilter;
  uint8_t byInvert;
  /* bit 0: 0 batch, 1 page; bit 1: 0 to end of page, 1 fixed length; bit 2: continuous;
     bit 4: batch or continuous scanning waits for the paper to be ejected after the scan */
  uint16_t wCtrlMode;
  uint8_t byCacheMode;
  uint32_t dwCacheSize;
  uint32_t dwJobPages;
  uint32_t dwDetectFeedLength;
  uint8_t byBackgroundLines;
  uint8_t byThreshold;
  uint16_t wTuneScanLengthBottom;
  uint16_t wTuneScanLengthTop;
  uint16_t wTuneScanLengthLeft;
  uint16_t wTuneScanLengthRight;
  uint8_t byReserved[14];
  uint32_t dwExtParam0;
  uint32_t dwExtParam1;
  uint32_t dwExtParam2;
  uint32_t dwExtParam3;
  uint32_t dwExtParam4;
} ScanParameter;

/* Crop margins hold their value in their first byte as sign (bit 7, set for negative) and
   magnitude (bits 0 to 6); the second byte is not used. */
typedef struct HWImageProcParam {
  uint16_t wVersion;
  uint16_t wSize;
  uint8_t byAutoColor;
  uint8_t byBlurLevel;
  uint8_t bySharpenLevel;
  uint8_t byRemoveBG;
  uint8_t byBlankDetect;
  uint8_t byHori_MagSwitch;
  uint8_t byVer_MagSwitch;
  uint8_t byWatermarkSwitch;
  uint8_t byImageMode;
  uint8_t byAutoOrientation;
  uint8_t byCropDeskew;
  uint16_t wCropDeskewMarginBottom;
  uint16_t wCropDeskewMarginRight;
  uint16_t wCropDeskewMarginTop;
  uint16_t wCropDeskewMarginLeft;
  uint8_t byRotate;
  uint32_t dwImageWidthResize;
  uint32_t dwImageHeightResize;
  uint8_t byCropBgPaddingR;
  uint8_t byCropBgPaddingG;
  uint8_t byCropBgPaddingB;
  uint8_t byReserved[97];
} HWImageProcParam;

/* ---------------------------------------------------------------------------------------------
 * Image records.
 * ------------------------------------------------------------------------------------------- */

/* Filled by QXRequestImageInfo. dwScanMode: 0 line art, 1 halftone, 2 gray, 4 colour,
   5 error diffusion, 6 infrared, 7 ultraviolet. */
typedef struct ImageInformation {
  uint16_t wVersion;
  uint16_t wSize;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwImageSize; /* bytes */
  uint32_t dwBytesPerLine;
  uint32_t dwScanMode;
  uint16_t wJPEGDRI; /* JPEG restart interval */
  uint8_t byReserved[38];
} ImageInformation;

/* Given to QXSendImageInfo: the image a later read-mode job sends to the device. */
typedef struct ImageInfo {
  uint16_t wVersion;
  uint16_t wSize;
  uint32_t dwImageMode;
  uint32_t dwImageWidth;
  uint32_t dwImageHeight;
  uint8_t byBitsPerPixel;
  uint8_t byReserved[23];
} ImageInfo;

/* ---------------------------------------------------------------------------------------------
 * Device description, handed out by QXGetDeviceAbility. Values come from the scanner's inquiry
 * block (noted "inquiry n": byte n of it), converted to host order.
 * ------------------------------------------------------------------------------------------- */
typedef struct DeviceAbility {
  uint16_t wVersion;
  uint16_t wSize;
  char *pInquiryText1;       /* the text at the inquiry offset given by inquiry 8..9 */
  char *pInquiryText2;       /* ... by inquiry 10..11 */
  char *pInquiryText3;       /* ... by inquiry 12..13 */
  char *pLinkText;           /* the link's interface text, or "USB" */
  char *pInterfaceName;      /* the second interface text, or "USB" */
  uint16_t wBaseRes;         /* inquiry 16..17 */
  uint32_t dwInquiryU24[6];  /* the 24-bit numbers at inquiry 18, 21, 24, 27, 30, 33 */
  uint16_t wInquiryU16[6];   /* inquiry 36, 38, 40, 42, 44, 46 */
  uint16_t wReserved82;
  uint8_t byList48Count;     /* count of the counted list at inquiry 48 */
  uint8_t byReserved85[3];
  uint32_t dwColorModes;     /* the 24-bit number at inquiry 51 */
  uint32_t dwScanMethods;    /* inquiry 54..55 */
  uint32_t dwExtModes;       /* inquiry 56..57 */
  uint16_t wMaxXRes;         /* inquiry 58..59 */
  uint16_t wMaxYRes;         /* inquiry 60..61 */
  uint16_t wMaxYResMethod0;  /* inquiry 62..63 */
  uint8_t byList64Count;     /* count of the counted list at inquiry 64 */
  uint8_t byList66Count;     /* at most 8 */
  uint8_t byList66Items[8];
  uint8_t byList68Count;     /* at most 8 */
  uint8_t byList68Items[8];
  uint8_t byPixelMultiple[6]; /* inquiry 70..75 */
  uint8_t byInquiry76[2];     /* inquiry 76, 77 */
  uint16_t wReserved133;
  uint8_t byInquiry93;
  uint16_t wMinRes;           /* inquiry 94..95 */
  uint8_t byPadColor[9];      /* inquiry 103..111 */
  uint8_t byInquiry97Bit4;
  uint8_t byReserved148[10];
  uint32_t dwAbilityBits1;
  uint32_t dwAbilityBits2;
  uint32_t dwAbilityBits3;
  uint8_t byReserved170[72];
} DeviceAbility;

/* ---------------------------------------------------------------------------------------------
 * Device utility records.
 * ------------------------------------------------------------------------------------------- */

/* Handed out by QXReadPushButton; all 20 bytes are zero during a job. */
typedef struct PushButtonInfo {
  uint16_t wVersion;
  uint16_t wSize;
  uint8_t byButtonStatus[8]; /* the scanner's button state as delivered */
  uint8_t byReserved[8];
} PushButtonInfo;

/* Kept by QXSendRawDataControl; bytes the driver does not use are kept and not read. */
typedef struct RawDataControl {
  uint16_t wVersion;
  uint16_t wSize;
  uint16_t wRequestCode;
  uint8_t byRequest6;
  uint8_t byRequest7;
  uint8_t byRequest8[4];
  uint8_t byReserved12[8];
  uint8_t byFlashSizeKind;   /* how the flash-RAM size is derived */
  uint8_t byCalibrationMode;
  uint8_t byReserved22[14];
} RawDataControl;

/* The control request given to QXSendControlRawData. */
typedef struct ControlRawData {
  uint16_t wVersion;  /* 200, or the driver keeps no copy of the request */
  uint16_t wSize;
  uint16_t wRequestCode;
  uint8_t byRequest[14];
} ControlRawData;

/* The answer of QXSendControlRawData; its size field carries 20. */
typedef struct ControlRawDataAnswer {
  uint16_t wVersion;
  uint16_t wSize;
  uint16_t wAnswer[5];
  uint8_t byReserved[22];
} ControlRawDataAnswer;

/* Filled by QXReadFlashRAMInfo. */
typedef struct FlashRAMInfo {
  uint16_t wVersion;
  uint16_t wSize;
  uint8_t byInfo0;     /* always 1 */
  uint8_t byInfo1;     /* always 4 */
  uint8_t byReserved6[4];
  uint32_t dwSignature; /* 0x00AABBCC */
  uint32_t dwFlashSize; /* bytes */
  uint8_t byReserved18[26];
} FlashRAMInfo;

/* ---------------------------------------------------------------------------------------------
 * Pass-through records (no version).
 * ------------------------------------------------------------------------------------------- */

/* IOtype values of a pass-through phase. */
enum {
  QX_IOTYPE_CONTROL_OUT = 2,
  QX_IOTYPE_BULK_IN = 3,
  QX_IOTYPE_BULK_OUT = 4,
  QX_IOTYPE_INTERRUPT_IN = 5
};

/* Three phases; a phase runs only when both its size and its buffer are not zero. */
typedef struct ScsiCommand {
  uint8_t *pCmdBuffer;
  uint8_t byCmdSize;
  uint32_t dwCmdIOtype;
  uint8_t *pDataBuffer;
  uint32_t dwDataSize;
  uint32_t dwDataIOtype;
  uint8_t *pStatusBuffer;
  uint32_t dwStatusSize;
  uint32_t dwStatusIOtype;
} ScsiCommand;

/* PipeType selects which member of Pipe the driver reads. A control transfer logs SetupPacket
   but does not send it: the data goes out with the transport's own vendor request (type 0x40,
   request 4, value 0, index 0), the one that carries command blocks. Any other PipeType
   transfers nothing and succeeds. */
enum { QX_PIPE_CONTROL = 0, QX_PIPE_BULK = 1, QX_PIPE_INTERRUPT = 2 };

typedef struct UsbBypassRequest {
  uint8_t PipeType;
  union {
    struct {
      uint8_t SetupPacket[8];
      uint32_t dwDataSize;
    } Control;
    struct {
      uint32_t Direct; /* not 0: device to host */
      uint32_t dwDataSize;
    } Bulk;
    struct {
      uint32_t Direct;
      uint32_t dwDataSize;
      uint32_t dwTimeOut;
    } Interrupt;
  } Pipe;
} UsbBypassRequest;

/* ---------------------------------------------------------------------------------------------
 * Device list (no version), handed out by QXGetDeviceList. The nodes of one list are one block,
 * in enumeration order.
 * ------------------------------------------------------------------------------------------- */
typedef struct DeviceNode {
  char *DeviceName;   /* 256 bytes: the Target ID */
  char *VendorName;   /* 64 bytes */
  char *ModelName;    /* 64 bytes */
  char *SerialNumber; /* 128 bytes */
  char *Interface;    /* 10 bytes: "usb", "scsi", "dualusb", "tcpip", "virtual" or "???" */
  uint32_t VID;
  uint32_t PID;
  void *Address;      /* always null */
  struct DeviceNode *pNext;
} DeviceNode;

typedef struct DeviceList {
  uint16_t wReserved; /* always 0 */
  DeviceNode *pDeviceNode;
} DeviceList;

/* ---------------------------------------------------------------------------------------------
 * Scan callback.
 * ------------------------------------------------------------------------------------------- */
typedef struct CallbackStatus {
  uint16_t wVersion;
  uint16_t wSize;
  uint32_t dwReserved;
  int32_t lStatusCodes[6]; /* filled from the first; the remaining entries 0 */
  uint8_t byReserved[16];
} CallbackStatus;

#pragma pack(pop)

/* ---------------------------------------------------------------------------------------------
 * Non-volatile record of the scanner, in host byte order. The device has one of two layouts;
 * Version tells them apart: 100 for layout 1, 200 for layout 2. Layout 2 holds the same fields
 * with Size widened to 16 bits, so every field from PadScanCount on lies one byte later, and adds
 * two roller counters. Reserved bytes are carried unchanged.
 * ------------------------------------------------------------------------------------------- */
#pragma pack(push, 1)

typedef struct NVMDataLayout1 {
  uint16_t CtrlID;
  uint8_t Version; /* 100 */
  uint8_t Size;    /* length of the record as the device reports it */
  uint32_t PadScanCount;
  uint32_t ADFSingleModeScanCount;
  uint32_t ADFDuplexModeScanCount;
  uint32_t FlatbedScanCount;
  int16_t LeadingEdgeFletbed;
  int16_t SideEdgeFletbed;
  int16_t LeadingEgdeADFFrontPage;
  int16_t SideEdgeADFFrontPage;
  int16_t LeadingEdgeADFRearPage;
  int16_t SideEdgeADFRearPage;
  uint16_t BornMonth;
  uint16_t BornDay;
  uint16_t BornYear;
  uint16_t FirstScanMonth;
  uint16_t FirstScanDay;
  uint16_t FirstScanYear;
  uint16_t VerticalMagnification;
  uint16_t HorizontalMagnification;
  uint8_t CCDType;
  uint8_t ScanSpeed;
  char SN[24];
  uint16_t PowerSavingTime;
  uint8_t Reserved76;
  uint32_t RollerCount;
  uint32_t MultifeedCount;
  uint32_t JamCount;
  uint8_t Reserved89;
  char IdentifyInfo[16];
  char FormalName[16];
  uint8_t byte122;
  uint8_t PreFeed;
  uint8_t PreFeedTime;
  uint8_t FunctionIndex;
  uint16_t PowerOffTime;
  uint32_t PowerOnTime;
} NVMDataLayout1;

typedef struct NVMDataLayout2 {
  uint16_t CtrlID;
  uint8_t Version; /* 200 */
  uint16_t Size;
  uint32_t PadScanCount;
  uint32_t ADFSingleModeScanCount;
  uint32_t ADFDuplexModeScanCount;
  uint32_t FlatbedScanCount;
  int16_t LeadingEdgeFletbed;
  int16_t SideEdgeFletbed;
  int16_t LeadingEgdeADFFrontPage;
  int16_t SideEdgeADFFrontPage;
  int16_t LeadingEdgeADFRearPage;
  int16_t SideEdgeADFRearPage;
  uint16_t BornMonth;
  uint16_t BornDay;
  uint16_t BornYear;
  uint16_t FirstScanMonth;
  uint16_t FirstScanDay;
  uint16_t FirstScanYear;
  uint16_t VerticalMagnification;
  uint16_t HorizontalMagnification;
  uint8_t CCDType;
  uint8_t ScanSpeed;
  char SN[24];
  uint16_t PowerSavingTime;
  uint8_t Reserved77;
  uint32_t RollerCount;
  uint32_t MultifeedCount;
  uint32_t JamCount;
  uint8_t Reserved90;
  char IdentifyInfo[16];
  char FormalName[16];
  uint8_t byte122;
  uint8_t PreFeed;
  uint8_t PreFeedTime;
  uint8_t FunctionIndex;
  uint16_t PowerOffTime;
  uint32_t PowerOnTime;
  uint32_t ReverseRollerCount;
  uint32_t PickupRollerCount;
  uint8_t Reserved141[121];
} NVMDataLayout2;

/* The whole record as QXReadNVMData hands it out and QXWriteNVMData takes it: read Head.Version,
   then the layout it names. A record the driver allocates is always sizeof(NVMData) bytes, zero
   past the length the device reported; a record passed in is read only up to its layout's size. */
typedef union NVMData {
  struct {
    uint16_t CtrlID;
    uint8_t Version;
  } Head;
  NVMDataLayout1 Layout1;
  NVMDataLayout2 Layout2;
  uint8_t Bytes[262];
} NVMData;

/* Input of QXInitializeNVM (version 200); only its first 55 bytes are read. */
typedef struct NVMInitInfo {
  uint16_t wVersion;
  uint16_t wSize;
  char SN[24];
  uint8_t byReserved28[19];
  uint8_t CCDType;
  uint8_t byReserved48[6];
  uint8_t FunctionIndex;
} NVMInitInfo;

#pragma pack(pop)

/* Called on the driver's delivery thread for each block of a page. pBuffer is valid until the
   call returns (null in calls without data); dwReceivedSize is 0 or 0xFFFFFFFF in such calls;
   lines and pixels are -1 for compressed data and in failure calls. Returns 0 to go on, 1 to
   stop the page, 2 to cancel the scan; any other value also stops the page. */
typedef int32_t (*ScanCallback)(uint32_t CallerId, DeviceHandle *pDevice, uint8_t *pBuffer,
                                uint32_t dwReceivedSize, int32_t lReceivedLines,
                                int32_t lReceivedPixels, CallbackStatus *pCallbackStatus);

/* ---------------------------------------------------------------------------------------------
 * Layout checks.
 * ------------------------------------------------------------------------------------------- */
QX_ASSERT_SIZE(ScanParameter, 116);
QX_ASSERT_OFFSET(ScanParameter, wVersion, 0);
QX_ASSERT_OFFSET(ScanParameter, wSize, 2);
QX_ASSERT_OFFSET(ScanParameter, wBaseRes, 4);
QX_ASSERT_OFFSET(ScanParameter, wReserved, 6);
QX_ASSERT_OFFSET(ScanParameter, dwLeft, 8);
QX_ASSERT_OFFSET(ScanParameter, dwTop, 12);
QX_ASSERT_OFFSET(ScanParameter, dwWidth, 16);
QX_ASSERT_OFFSET(ScanParameter, dwLength, 20);
QX_ASSERT_OFFSET(ScanParameter, wXRes, 24);
QX_ASSERT_OFFSET(ScanParameter, wYRes, 26);
QX_ASSERT_OFFSET(ScanParameter, dwPixelNum, 28);
QX_ASSERT_OFFSET(ScanParameter, dwLineNum, 32);
QX_ASSERT_OFFSET(ScanParameter, dwBytesPerLine, 36);
QX_ASSERT_OFFSET(ScanParameter, dwScanMode, 40);
QX_ASSERT_OFFSET(ScanParameter, wScanMethod, 44);
QX_ASSERT_OFFSET(ScanParameter, wCompression, 46);
QX_ASSERT_OFFSET(ScanParameter, byBitsPerPixel, 48);
QX_ASSERT_OFFSET(ScanParameter, bySpeedMode, 49);
QX_ASSERT_OFFSET(ScanParameter, chContrast, 50);
QX_ASSERT_OFFSET(ScanParameter, chBrightness, 51);
QX_ASSERT_OFFSET(ScanParameter, byDitherIndex, 52);
QX_ASSERT_OFFSET(ScanParameter, byHighlight, 53);
QX_ASSERT_OFFSET(ScanParameter, byShadow, 54);
QX_ASSERT_OFFSET(ScanParameter, byColorFilter, 55);
QX_ASSERT_OFFSET(ScanParameter, byInvert, 56);
QX_ASSERT_OFFSET(ScanParameter, wCtrlMode, 57);
QX_ASSERT_OFFSET(ScanParameter, byCacheMode, 59);
QX_ASSERT_OFFSET(ScanParameter, dwCacheSize, 60);
QX_ASSERT_OFFSET(ScanParameter, dwJobPages, 64);
QX_ASSERT_OFFSET(ScanParameter, dwDetectFeedLength, 68);
QX_ASSERT_OFFSET(ScanParameter, byBackgroundLines, 72);
QX_ASSERT_OFFSET(ScanParameter, byThreshold, 73);
QX_ASSERT_OFFSET(ScanParameter, wTuneScanLengthBottom, 74);
QX_ASSERT_OFFSET(ScanParameter, wTuneScanLengthTop, 76);
QX_ASSERT_OFFSET(ScanParameter, wTuneScanLengthLeft, 78);
QX_ASSERT_OFFSET(ScanParameter, wTuneScanLengthRight, 80);
QX_ASSERT_OFFSET(ScanParameter, byReserved, 82);
QX_ASSERT_OFFSET(ScanParameter, dwExtParam0, 96);
QX_ASSERT_OFFSET(ScanParameter, dwExtParam1, 100);
QX_ASSERT_OFFSET(ScanParameter, dwExtParam2, 104);
QX_ASSERT_OFFSET(ScanParameter, dwExtParam3, 108);
QX_ASSERT_OFFSET(ScanParameter, dwExtParam4, 112);

QX_ASSERT_SIZE(HWImageProcParam, 132);
QX_ASSERT_OFFSET(HWImageProcParam, wVersion, 0);
QX_ASSERT_OFFSET(HWImageProcParam, wSize, 2);
QX_ASSERT_OFFSET(HWImageProcParam, byAutoColor, 4);
QX_ASSERT_OFFSET(HWImageProcParam, byBlurLevel, 5);
QX_ASSERT_OFFSET(HWImageProcParam, bySharpenLevel, 6);
QX_ASSERT_OFFSET(HWImageProcParam, byRemoveBG, 7);
QX_ASSERT_OFFSET(HWImageProcParam, byBlankDetect, 8);
QX_ASSERT_OFFSET(HWImageProcParam, byHori_MagSwitch, 9);
QX_ASSERT_OFFSET(HWImageProcParam, byVer_MagSwitch, 10);
QX_ASSERT_OFFSET(HWImageProcParam, byWatermarkSwitch, 11);
QX_ASSERT_OFFSET(HWImageProcParam, byImageMode, 12);
QX_ASSERT_OFFSET(HWImageProcParam, byAutoOrientation, 13);
QX_ASSERT_OFFSET(HWImageProcParam, byCropDeskew, 14);
QX_ASSERT_OFFSET(HWImageProcParam, wCropDeskewMarginBottom, 15);
QX_ASSERT_OFFSET(HWImageProcParam, wCropDeskewMarginRight, 17);
QX_ASSERT_OFFSET(HWImageProcParam, wCropDeskewMarginTop, 19);
QX_ASSERT_OFFSET(HWImageProcParam, wCropDeskewMarginLeft, 21);
QX_ASSERT_OFFSET(HWImageProcParam, byRotate, 23);
QX_ASSERT_OFFSET(HWImageProcParam, dwImageWidthResize, 24);
QX_ASSERT_OFFSET(HWImageProcParam, dwImageHeightResize, 28);
QX_ASSERT_OFFSET(HWImageProcParam, byCropBgPaddingR, 32);
QX_ASSERT_OFFSET(HWImageProcParam, byCropBgPaddingG, 33);
QX_ASSERT_OFFSET(HWImageProcParam, byCropBgPaddingB, 34);
QX_ASSERT_OFFSET(HWImageProcParam, byReserved, 35);

QX_ASSERT_SIZE(ImageInformation, 64);
QX_ASSERT_OFFSET(ImageInformation, wVersion, 0);
QX_ASSERT_OFFSET(ImageInformation, wSize, 2);
QX_ASSERT_OFFSET(ImageInformation, dwWidth, 4);
QX_ASSERT_OFFSET(ImageInformation, dwHeight, 8);
QX_ASSERT_OFFSET(ImageInformation, dwImageSize, 12);
QX_ASSERT_OFFSET(ImageInformation, dwBytesPerLine, 16);
QX_ASSERT_OFFSET(ImageInformation, dwScanMode, 20);
QX_ASSERT_OFFSET(ImageInformation, wJPEGDRI, 24);
QX_ASSERT_OFFSET(ImageInformation, byReserved, 26);

QX_ASSERT_SIZE(ImageInfo, 40);
QX_ASSERT_OFFSET(ImageInfo, wVersion, 0);
QX_ASSERT_OFFSET(ImageInfo, wSize, 2);
QX_ASSERT_OFFSET(ImageInfo, dwImageMode, 4);
QX_ASSERT_OFFSET(ImageInfo, dwImageWidth, 8);
QX_ASSERT_OFFSET(ImageInfo, dwImageHeight, 12);
QX_ASSERT_OFFSET(ImageInfo, byBitsPerPixel, 16);
QX_ASSERT_OFFSET(ImageInfo, byReserved, 17);

QX_ASSERT_SIZE(DeviceAbility, 242);
QX_ASSERT_OFFSET(DeviceAbility, wVersion, 0);
QX_ASSERT_OFFSET(DeviceAbility, wSize, 2);
QX_ASSERT_OFFSET(DeviceAbility, pInquiryText1, 4);
QX_ASSERT_OFFSET(DeviceAbility, pInquiryText2, 12);
QX_ASSERT_OFFSET(DeviceAbility, pInquiryText3, 20);
QX_ASSERT_OFFSET(DeviceAbility, pLinkText, 28);
QX_ASSERT_OFFSET(DeviceAbility, pInterfaceName, 36);
QX_ASSERT_OFFSET(DeviceAbility, wBaseRes, 44);
QX_ASSERT_OFFSET(DeviceAbility, dwInquiryU24, 46);
QX_ASSERT_OFFSET(DeviceAbility, wInquiryU16, 70);
QX_ASSERT_OFFSET(DeviceAbility, wReserved82, 82);
QX_ASSERT_OFFSET(DeviceAbility, byList48Count, 84);
QX_ASSERT_OFFSET(DeviceAbility, byReserved85, 85);
QX_ASSERT_OFFSET(DeviceAbility, dwColorModes, 88);
QX_ASSERT_OFFSET(DeviceAbility, dwScanMethods, 92);
QX_ASSERT_OFFSET(DeviceAbility, dwExtModes, 96);
QX_ASSERT_OFFSET(DeviceAbility, wMaxXRes, 100);
QX_ASSERT_OFFSET(DeviceAbility, wMaxYRes, 102);
QX_ASSERT_OFFSET(DeviceAbility, wMaxYResMethod0, 104);
QX_ASSERT_OFFSET(DeviceAbility, byList64Count, 106);
QX_ASSERT_OFFSET(DeviceAbility, byList66Count, 107);
QX_ASSERT_OFFSET(DeviceAbility, byList66Items, 108);
QX_ASSERT_OFFSET(DeviceAbility, byList68Count, 116);
QX_ASSERT_OFFSET(DeviceAbility, byList68Items, 117);
QX_ASSERT_OFFSET(DeviceAbility, byPixelMultiple, 125);
QX_ASSERT_OFFSET(DeviceAbility, byInquiry76, 131);
QX_ASSERT_OFFSET(DeviceAbility, wReserved133, 133);
QX_ASSERT_OFFSET(DeviceAbility, byInquiry93, 135);
QX_ASSERT_OFFSET(DeviceAbility, wMinRes, 136);
QX_ASSERT_OFFSET(DeviceAbility, byPadColor, 138);
QX_ASSERT_OFFSET(DeviceAbility, byInquiry97Bit4, 147);
QX_ASSERT_OFFSET(DeviceAbility, byReserved148, 148);
QX_ASSERT_OFFSET(DeviceAbility, dwAbilityBits1, 158);
QX_ASSERT_OFFSET(DeviceAbility, dwAbilityBits2, 162);
QX_ASSERT_OFFSET(DeviceAbility, dwAbilityBits3, 166);
QX_ASSERT_OFFSET(DeviceAbility, byReserved170, 170);

QX_ASSERT_SIZE(PushButtonInfo, 20);
QX_ASSERT_OFFSET(PushButtonInfo, wVersion, 0);
QX_ASSERT_OFFSET(PushButtonInfo, wSize, 2);
QX_ASSERT_OFFSET(PushButtonInfo, byButtonStatus, 4);
QX_ASSERT_OFFSET(PushButtonInfo, byReserved, 12);

QX_ASSERT_SIZE(RawDataControl, 36);
QX_ASSERT_OFFSET(RawDataControl, wVersion, 0);
QX_ASSERT_OFFSET(RawDataControl, wSize, 2);
QX_ASSERT_OFFSET(RawDataControl, wRequestCode, 4);
QX_ASSERT_OFFSET(RawDataControl, byRequest6, 6);
QX_ASSERT_OFFSET(RawDataControl, byRequest7, 7);
QX_ASSERT_OFFSET(RawDataControl, byRequest8, 8);
QX_ASSERT_OFFSET(RawDataControl, byReserved12, 12);
QX_ASSERT_OFFSET(RawDataControl, byFlashSizeKind, 20);
QX_ASSERT_OFFSET(RawDataControl, byCalibrationMode, 21);
QX_ASSERT_OFFSET(RawDataControl, byReserved22, 22);

QX_ASSERT_SIZE(ControlRawData, 20);
QX_ASSERT_OFFSET(ControlRawData, wVersion, 0);
QX_ASSERT_OFFSET(ControlRawData, wSize, 2);
QX_ASSERT_OFFSET(ControlRawData, wRequestCode, 4);
QX_ASSERT_OFFSET(ControlRawData, byRequest, 6);

QX_ASSERT_SIZE(ControlRawDataAnswer, 36);
QX_ASSERT_OFFSET(ControlRawDataAnswer, wVersion, 0);
QX_ASSERT_OFFSET(ControlRawDataAnswer, wSize, 2);
QX_ASSERT_OFFSET(ControlRawDataAnswer, wAnswer, 4);
QX_ASSERT_OFFSET(ControlRawDataAnswer, byReserved, 14);

QX_ASSERT_SIZE(FlashRAMInfo, 44);
QX_ASSERT_OFFSET(FlashRAMInfo, wVersion, 0);
QX_ASSERT_OFFSET(FlashRAMInfo, wSize, 2);
QX_ASSERT_OFFSET(FlashRAMInfo, byInfo0, 4);
QX_ASSERT_OFFSET(FlashRAMInfo, byInfo1, 5);
QX_ASSERT_OFFSET(FlashRAMInfo, byReserved6, 6);
QX_ASSERT_OFFSET(FlashRAMInfo, dwSignature, 10);
QX_ASSERT_OFFSET(FlashRAMInfo, dwFlashSize, 14);
QX_ASSERT_OFFSET(FlashRAMInfo, byReserved18, 18);

QX_ASSERT_SIZE(ScsiCommand, 45);
QX_ASSERT_OFFSET(ScsiCommand, pCmdBuffer, 0);
QX_ASSERT_OFFSET(ScsiCommand, byCmdSize, 8);
QX_ASSERT_OFFSET(ScsiCommand, dwCmdIOtype, 9);
QX_ASSERT_OFFSET(ScsiCommand, pDataBuffer, 13);
QX_ASSERT_OFFSET(ScsiCommand, dwDataSize, 21);
QX_ASSERT_OFFSET(ScsiCommand, dwDataIOtype, 25);
QX_ASSERT_OFFSET(ScsiCommand, pStatusBuffer, 29);
QX_ASSERT_OFFSET(ScsiCommand, dwStatusSize, 37);
QX_ASSERT_OFFSET(ScsiCommand, dwStatusIOtype, 41);

QX_ASSERT_SIZE(UsbBypassRequest, 13);
QX_ASSERT_OFFSET(UsbBypassRequest, PipeType, 0);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Control.SetupPacket, 1);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Control.dwDataSize, 9);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Bulk.Direct, 1);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Bulk.dwDataSize, 5);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Interrupt.Direct, 1);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Interrupt.dwDataSize, 5);
QX_ASSERT_OFFSET(UsbBypassRequest, Pipe.Interrupt.dwTimeOut, 9);

QX_ASSERT_SIZE(DeviceNode, 64);
QX_ASSERT_OFFSET(DeviceNode, DeviceName, 0);
QX_ASSERT_OFFSET(DeviceNode, VendorName, 8);
QX_ASSERT_OFFSET(DeviceNode, ModelName, 16);
QX_ASSERT_OFFSET(DeviceNode, SerialNumber, 24);
QX_ASSERT_OFFSET(DeviceNode, Interface, 32);
QX_ASSERT_OFFSET(DeviceNode, VID, 40);
QX_ASSERT_OFFSET(DeviceNode, PID, 44);
QX_ASSERT_OFFSET(DeviceNode, Address, 48);
QX_ASSERT_OFFSET(DeviceNode, pNext, 56);

QX_ASSERT_SIZE(DeviceList, 10);
QX_ASSERT_OFFSET(DeviceList, wReserved, 0);
QX_ASSERT_OFFSET(DeviceList, pDeviceNode, 2);

QX_ASSERT_SIZE(CallbackStatus, 48);
QX_ASSERT_OFFSET(CallbackStatus, wVersion, 0);
QX_ASSERT_OFFSET(CallbackStatus, wSize, 2);
QX_ASSERT_OFFSET(CallbackStatus, dwReserved, 4);
QX_ASSERT_OFFSET(CallbackStatus, lStatusCodes, 8);
QX_ASSERT_OFFSET(CallbackStatus, byReserved, 32);

QX_ASSERT_SIZE(NVMDataLayout1, 132);
QX_ASSERT_OFFSET(NVMDataLayout1, Version, 2);
QX_ASSERT_OFFSET(NVMDataLayout1, Size, 3);
QX_ASSERT_OFFSET(NVMDataLayout1, PadScanCount, 4);
QX_ASSERT_OFFSET(NVMDataLayout1, FlatbedScanCount, 16);
QX_ASSERT_OFFSET(NVMDataLayout1, LeadingEdgeFletbed, 20);
QX_ASSERT_OFFSET(NVMDataLayout1, SideEdgeADFRearPage, 30);
QX_ASSERT_OFFSET(NVMDataLayout1, BornMonth, 32);
QX_ASSERT_OFFSET(NVMDataLayout1, FirstScanMonth, 38);
QX_ASSERT_OFFSET(NVMDataLayout1, VerticalMagnification, 44);
QX_ASSERT_OFFSET(NVMDataLayout1, HorizontalMagnification, 46);
QX_ASSERT_OFFSET(NVMDataLayout1, CCDType, 48);
QX_ASSERT_OFFSET(NVMDataLayout1, ScanSpeed, 49);
QX_ASSERT_OFFSET(NVMDataLayout1, SN, 50);
QX_ASSERT_OFFSET(NVMDataLayout1, PowerSavingTime, 74);
QX_ASSERT_OFFSET(NVMDataLayout1, Reserved76, 76);
QX_ASSERT_OFFSET(NVMDataLayout1, RollerCount, 77);
QX_ASSERT_OFFSET(NVMDataLayout1, MultifeedCount, 81);
QX_ASSERT_OFFSET(NVMDataLayout1, JamCount, 85);
QX_ASSERT_OFFSET(NVMDataLayout1, Reserved89, 89);
QX_ASSERT_OFFSET(NVMDataLayout1, IdentifyInfo, 90);
QX_ASSERT_OFFSET(NVMDataLayout1, FormalName, 106);
QX_ASSERT_OFFSET(NVMDataLayout1, byte122, 122);
QX_ASSERT_OFFSET(NVMDataLayout1, FunctionIndex, 125);
QX_ASSERT_OFFSET(NVMDataLayout1, PowerOffTime, 126);
QX_ASSERT_OFFSET(NVMDataLayout1, PowerOnTime, 128);

QX_ASSERT_SIZE(NVMDataLayout2, 262);
QX_ASSERT_OFFSET(NVMDataLayout2, Size, 3);
QX_ASSERT_OFFSET(NVMDataLayout2, PadScanCount, 5);
QX_ASSERT_OFFSET(NVMDataLayout2, LeadingEdgeFletbed, 21);
QX_ASSERT_OFFSET(NVMDataLayout2, SideEdgeADFRearPage, 31);
QX_ASSERT_OFFSET(NVMDataLayout2, BornMonth, 33);
QX_ASSERT_OFFSET(NVMDataLayout2, FirstScanYear, 43);
QX_ASSERT_OFFSET(NVMDataLayout2, CCDType, 49);
QX_ASSERT_OFFSET(NVMDataLayout2, ScanSpeed, 50);
QX_ASSERT_OFFSET(NVMDataLayout2, SN, 51);
QX_ASSERT_OFFSET(NVMDataLayout2, PowerSavingTime, 75);
QX_ASSERT_OFFSET(NVMDataLayout2, Reserved77, 77);
QX_ASSERT_OFFSET(NVMDataLayout2, RollerCount, 78);
QX_ASSERT_OFFSET(NVMDataLayout2, MultifeedCount, 82);
QX_ASSERT_OFFSET(NVMDataLayout2, JamCount, 86);
QX_ASSERT_OFFSET(NVMDataLayout2, Reserved90, 90);
QX_ASSERT_OFFSET(NVMDataLayout2, IdentifyInfo, 91);
QX_ASSERT_OFFSET(NVMDataLayout2, FormalName, 107);
QX_ASSERT_OFFSET(NVMDataLayout2, byte122, 123);
QX_ASSERT_OFFSET(NVMDataLayout2, PreFeed, 124);
QX_ASSERT_OFFSET(NVMDataLayout2, PreFeedTime, 125);
QX_ASSERT_OFFSET(NVMDataLayout2, FunctionIndex, 126);
QX_ASSERT_OFFSET(NVMDataLayout2, PowerOffTime, 127);
QX_ASSERT_OFFSET(NVMDataLayout2, PowerOnTime, 129);
QX_ASSERT_OFFSET(NVMDataLayout2, ReverseRollerCount, 133);
QX_ASSERT_OFFSET(NVMDataLayout2, PickupRollerCount, 137);
QX_ASSERT_OFFSET(NVMDataLayout2, Reserved141, 141);

QX_ASSERT_SIZE(NVMData, 262);
QX_ASSERT_OFFSET(NVMData, Head.Version, 2);

QX_ASSERT_SIZE(NVMInitInfo, 55);
QX_ASSERT_OFFSET(NVMInitInfo, SN, 4);
QX_ASSERT_OFFSET(NVMInitInfo, CCDType, 47);
QX_ASSERT_OFFSET(NVMInitInfo, FunctionIndex, 54);

/* ---------------------------------------------------------------------------------------------
 * The 41 exports. CallerId is the application's own value, handed back to its ScanCallback.
 *
 * Calling from several threads. Any export may be called from any thread; the driver keeps
 * them apart as follows.
 * - QXInitializeDriver and QXTerminateDriver run alone: they wait for the exports under way,
 *   and exports called meanwhile wait for them (and then find what they left: after
 *   QXTerminateDriver every handle is unknown, -2019).
 * - On one device the exports run one at a time, in the order they were called, each to its end.
 * - These run at any time, beside the device's other exports: QXStopScan with control 1 (the
 *   cancel), the cancel that QXStopJob sends first (its job end then waits its turn),
 *   QXReadPushButton, and while a job runs QXDeviceStatus (-2001 at once) and QXSensorStatus.
 *   So a cancel from the user interface reaches a job whose scan thread waits in a page start,
 *   a page stop or the callback.
 * - Inside the ScanCallback, call only QXStopScan with control 1 to cancel (or return 2);
 *   another export that finds the device in use by another thread answers -2001 there, since
 *   that thread may be waiting for the very page the callback is delivering.
 * A cancel that reaches a running job is reported once: in the page's last callback (-2010),
 * by the QXStopScan with control 0 that ends the job (-2010), or, when neither could (the page
 * had already come whole, or another thread stopped the job), by the next QXStartScan, which
 * answers -2010 and feeds nothing. QXStartJob begins a new job and forgets an unreported cancel.
 * A page cut short by QXStopJob, QXTerminateDevice or QXTerminateDriver from another thread gets
 * a last callback without data that carries -2010.
 * ------------------------------------------------------------------------------------------- */

/* Driver and device lifecycle. */
QX_EXTERN_C QXAPI StatusCode QXInitializeDriver(uint32_t dwValue);
QX_EXTERN_C QXAPI StatusCode QXTerminateDriver(void);
QX_EXTERN_C QXAPI StatusCode QXGetDeviceList(uint32_t CallerId, DeviceList **ppDeviceList,
                                             int32_t *plCount);
/* pTargetID may be null or empty: the first enumerated device. */
QX_EXTERN_C QXAPI StatusCode QXInitializeDevice(uint32_t CallerId, const char *pTargetID,
                                                DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXTerminateDevice(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXResetDevice(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXMemFree(uint32_t CallerId, void *pBlock);

/* Device information. */
QX_EXTERN_C QXAPI StatusCode QXGetDeviceAbility(uint32_t CallerId, DeviceHandle *pDevice,
                                                DeviceAbility **ppDeviceAbility);
QX_EXTERN_C QXAPI StatusCode QXDeviceStatus(uint32_t CallerId, DeviceHandle *pDevice);
/* Sensor 0: the feeder status byte; sensor 1: a sense request (no status byte written). */
QX_EXTERN_C QXAPI StatusCode QXSensorStatus(uint32_t CallerId, DeviceHandle *pDevice,
                                            const uint32_t *pdwSensor, uint8_t *pbyStatus);
QX_EXTERN_C QXAPI StatusCode QXReadPushButton(uint32_t CallerId, DeviceHandle *pDevice,
                                              PushButtonInfo **ppPushButtonInfo);
QX_EXTERN_C QXAPI StatusCode QXRequestImageInfo(uint32_t CallerId, DeviceHandle *pDevice,
                                                ImageInformation **ppImageInformation);

/* Scan set-up. */
QX_EXTERN_C QXAPI StatusCode QXSetParameter(uint32_t CallerId, DeviceHandle *pDevice,
                                            const ScanParameter *pScanParameter);
/* dwSide: 0 both, 1 front, 2 rear. */
QX_EXTERN_C QXAPI StatusCode QXSetHWProcess(uint32_t CallerId, DeviceHandle *pDevice,
                                            const HWImageProcParam *pHWImageProcParam,
                                            uint32_t dwSide);
QX_EXTERN_C QXAPI StatusCode QXSetGamma(uint32_t CallerId, DeviceHandle *pDevice,
                                        const uint8_t *pTable, uint32_t dwSize, uint32_t dwBits,
                                        int32_t lFilter, int32_t lHead);

/* Job and scan control. */
QX_EXTERN_C QXAPI StatusCode QXStartJob(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXStopJob(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXStartScan(uint32_t CallerId, DeviceHandle *pDevice,
                                         ScanCallback pfnCallback, uint32_t dwBlockSize);
/* dwControl: 0 end the page, 1 cancel. */
QX_EXTERN_C QXAPI StatusCode QXStopScan(uint32_t CallerId, DeviceHandle *pDevice,
                                        uint32_t dwControl);
/* pfnCallback may be null. */
QX_EXTERN_C QXAPI StatusCode QXStartRead(uint32_t CallerId, DeviceHandle *pDevice,
                                         ScanCallback pfnCallback, uint32_t dwBlockSize);
QX_EXTERN_C QXAPI StatusCode QXStopRead(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXReleasePaper(uint32_t CallerId, DeviceHandle *pDevice,
                                            uint32_t dwDirection, uint32_t dwPages,
                                            uint32_t dwExtraSetting);

/* Sending an image to the device. */
QX_EXTERN_C QXAPI StatusCode QXSendImageInfo(uint32_t CallerId, DeviceHandle *pDevice,
                                             const ImageInfo *pImageInfo);
QX_EXTERN_C QXAPI StatusCode QXStartSend(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXSendImageData(uint32_t CallerId, DeviceHandle *pDevice,
                                             const uint8_t *pData, uint32_t dwSize);
QX_EXTERN_C QXAPI StatusCode QXStopSend(uint32_t CallerId, DeviceHandle *pDevice);

/* Non-volatile memory. dwTag 0: the whole record (NVMData), 1 to 12: one tagged value in host
   order (tags 1 and 2: 16 bytes; 3: three 16-bit numbers; 4, 5, 10, 11, 12: 32 bits; 6, 7: 16
   bits; 8, 9: 8 bits; 11 and 12 only on layout 2). A tag write's dwType gives the value's length
   (1: 1 byte, 2: 2, 3: 4, 4: 16, 5: 24, 6: 6), which must be the tag's; tags 1, 2, 8 and 9 are
   read-only. dwWriteToDevice is only logged.
   A whole read into the application's own record (*ppData not null) fills no more than the record's
   head says it holds: Version 200 with Size (16 bits) the bytes it holds, Version 100 with Size
   (8 bits); any other head, a zeroed record included, is taken for a layout-1 record
   (sizeof(NVMDataLayout1), 132 bytes). Bytes the device did not report are zeroed up to that size;
   the copy's own Size field then tells the device's length, so a record that was too small shows. */
QX_EXTERN_C QXAPI StatusCode QXReadNVMData(uint32_t CallerId, DeviceHandle *pDevice,
                                           void **ppData, uint32_t dwTag);
QX_EXTERN_C QXAPI StatusCode QXWriteNVMData(uint32_t CallerId, DeviceHandle *pDevice,
                                            uint32_t dwTag, uint32_t dwType, const void *pData,
                                            uint32_t dwWriteToDevice);
QX_EXTERN_C QXAPI StatusCode QXTestNVM(uint32_t CallerId, DeviceHandle *pDevice);
QX_EXTERN_C QXAPI StatusCode QXInitializeNVM(uint32_t CallerId, DeviceHandle *pDevice,
                                             const NVMInitInfo *pNVMInitInfo);

/* Calibration and raw data. */
QX_EXTERN_C QXAPI StatusCode QXShadingCalibration(uint32_t CallerId, DeviceHandle *pDevice,
                                                  int32_t lValue);
QX_EXTERN_C QXAPI StatusCode QXSendRawDataControl(uint32_t CallerId, DeviceHandle *pDevice,
                                                  const RawDataControl *pRawDataControl);
QX_EXTERN_C QXAPI StatusCode QXSendControlRawData(uint32_t CallerId, DeviceHandle *pDevice,
                                                  const ControlRawData *pRequest,
                                                  ControlRawDataAnswer *pAnswer);
QX_EXTERN_C QXAPI StatusCode QXReadRawData(uint32_t CallerId, DeviceHandle *pDevice,
                                           uint8_t *pBuffer, uint32_t dwSize);
QX_EXTERN_C QXAPI StatusCode QXReadFlashRAMInfo(uint32_t CallerId, DeviceHandle *pDevice,
                                                FlashRAMInfo *pFlashRAMInfo);
QX_EXTERN_C QXAPI StatusCode QXReadFlashRAMData(uint32_t CallerId, DeviceHandle *pDevice,
                                                uint8_t *pBuffer, uint32_t dwSize);

/* Pass-through and tagged values. */
QX_EXTERN_C QXAPI StatusCode QXSCSICommand(uint32_t CallerId, DeviceHandle *pDevice,
                                           const ScsiCommand *pScsiCommand);
QX_EXTERN_C QXAPI StatusCode QXUSBBypass(uint32_t CallerId, DeviceHandle *pDevice,
                                         const UsbBypassRequest *pRequest, uint8_t *pData);
/* dwOperation: 1 read, 2 write (only the low byte counts). */
QX_EXTERN_C QXAPI StatusCode QXGeneralOperation(uint32_t CallerId, DeviceHandle *pDevice,
                                                uint32_t dwOperation, uint32_t dwTag,
                                                uint32_t dwDataType, uint32_t dwCount,
                                                uint8_t *pData);
QX_EXTERN_C QXAPI StatusCode QXReadNetworkValue(uint32_t CallerId, DeviceHandle *pDevice,
                                                uint32_t dwWhich, uint8_t **ppValue);
QX_EXTERN_C QXAPI StatusCode QXWriteNetworkValue(uint32_t CallerId, DeviceHandle *pDevice,
                                                 uint32_t dwTag, uint32_t dwSize,
                                                 const uint8_t *pData);

#endif /* QXDRV_H */
