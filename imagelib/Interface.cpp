// The image library's entry points: lifecycle, debug settings, memory and the image operations.
#include "imagelib/Interface.h"

#include <cstring>
#include <string>

#include "imagelib/JPGCommon.h"
#include "imagelib/JPGJpegLib.h"
#include "platform/Alloc.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\Interface";

// Room for a SAVEPATH longer than the log folder holds, so that such a value is recognised as
// too long instead of being followed cut short.
constexpr uint32_t kSavePathRead = 4096;

// The folder the Windows default "C:\temp" stands for.
std::string DefaultLogFolder() { return TempFolder(); }

// The first start and the last stop reset every table of the library.
void ResetAlgorithms() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Reset the algorithms (JPG) state. nZYInitializeCount = %d\n",
          nZYInitializeCount);
  // The page assemblies and the kit's records and stream copies join this reset with their
  // units; the image ids are shared with the kit decoder, so -1 frees those too.
  int32_t all = -1;
  ZYJPGResetJpeg(&all);
}
}  // namespace

int32_t nZYInitializeCount = 0;
int32_t nJpegCropCalls[2] = {0, 0};

void ReadDriverLogSettings(uint32_t* machineLevel) {
  *machineLevel = 0;
  jpgSetLogFolder("\\");  // stays when the machine key can be neither opened nor created
  if (RegKey key = RegCreateKey(Hive::LocalMachine, kDriverMachineKey)) {
    jpgSetLogFolder("");
    std::string value(kSavePathRead, '\0');
    if (RegQueryString(key, "SAVEPATH", value.data(), kSavePathRead)) {
      value.resize(std::strlen(value.c_str()));
      // A value that does not fit is not followed: the temporary folder takes its place.
      jpgSetLogFolder(value.size() > kLogFolderChars ? DefaultLogFolder().c_str() : NormaliseFolder(value).c_str());
    }
    RegCloseKey(key);
  }
  if (RegKey key = RegCreateKey(Hive::LocalMachine, kDriverMachineKey)) {
    uint32_t level = 0;
    if (RegQueryDword(key, "DEBUGLEVEL", &level)) *machineLevel = level;
    RegCloseKey(key);
  }
}

bool ReadLibDebugLevel(uint32_t* userLevel) {
  *userLevel = 0;
  RegKey key = RegCreateKey(Hive::CurrentUser, kLibUserKey);
  if (!key) return false;
  const bool read = RegQueryDword(key, "DEBUGLEVEL", userLevel);
  if (!read) *userLevel = 0;
  RegCloseKey(key);
  return read;
}

int32_t InitializeLib(void* unused) {
  (void)unused;
  nZYInitializeCount += 1;
  LogLevel.store(0);
  const std::string folder = DefaultLogFolder();
  if (!FileExists(folder.c_str())) CreateFolder(folder.c_str());
  jpgSetLogFolder(folder.c_str());
  uint32_t machineLevel = 0, userLevel = 0;
  ReadDriverLogSettings(&machineLevel);
  if (!ReadLibDebugLevel(&userLevel)) userLevel = 0;
  LogLevel.store(userLevel | machineLevel);
  {
    JpgLockGuard lock;
    if (std::strcmp(LogFolder, "\\") == 0) jpgSetLogFolder(folder.c_str());
  }
  if (nZYInitializeCount <= 1) ResetAlgorithms();
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Success, ZYInitializeCount = %d\n", nZYInitializeCount);
  return 0;
}

int32_t SetDebugInfo(uint32_t level, const char* path) {
  LogLevel.store(level);
  std::string text = path ? path : "";
  if (!text.empty()) {
    // A file path (its name has a dot) logs into the file's folder.
    if (text.find('.') != std::string::npos) {
      const size_t cut = text.find_last_of("\\/");
      if (cut != std::string::npos) text.resize(cut + 1);
    }
    jpgSetLogFolder(text.size() > kLogFolderChars ? DefaultLogFolder().c_str() : NormaliseFolder(text).c_str());
  } else {
    std::string module = LibraryFilePath();
    const size_t cut = module.find_last_of('/');
    module.resize(cut == std::string::npos ? 0 : cut + 1);
    jpgSetLogFolder(module.c_str());
  }
  std::string folder;
  {
    JpgLockGuard lock;
    folder = LogFolder;
  }
  if (!folder.empty() && !FileExists(folder.c_str())) CreateFolder(folder.c_str());
  return 0;
}

int32_t TerminateLib() {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: TerminateLib\n");
  if (nZYInitializeCount > 0) nZYInitializeCount -= 1;
  if (nZYInitializeCount < 1) ResetAlgorithms();
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: TerminateLib, nZYInitializeCount = %d\n", nZYInitializeCount);
  return 0;
}

void* AllocateMemory(uint32_t size) {
  void* block = QxAllocZero(size);
  JPG_LOG(kJpgLogAlloc, "[%s:%d] %s AllocateMemory: block=%p, size=%u\n", block, size);
  return block;
}

int32_t FreeMemory(void* block) {
  if (block) QxFree(block);
  return 0;
}

// ---- Image operations. The codec back ends plug in here; until they do, every operation is
// refused as unsupported after its argument checks.
int32_t JpegEncoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJFIFSize, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJFIFSize=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulJFIFSize));
  int32_t msg = kMsgUnsupported, status = kStatusUnsupported;
  if (!pNi || !pulJFIFSize) {
    msg = kMsgBadValue;
    status = kStatusNullPointer;
  }
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
  return msg;
}

int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJpegSize=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulJpegSize));
  int32_t msg = kMsgUnsupported, status = kStatusUnsupported;
  if (!pNi || !pulJpegSize) {
    msg = kMsgBadValue;
    status = kStatusNullPointer;
  }
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
  return msg;
}

int32_t JpegCrop(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                 uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight) {
  (void)ulSrcJFIFSize;
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulDesJFIFSize=%p, plDesStripHeight=%p\n",
          static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
          static_cast<void*>(pulDesJFIFSize), static_cast<void*>(plDesStripHeight));
  const int32_t msg = kMsgUnsupported, status = kStatusUnsupported;
  if (pStatus) *pStatus = status;
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Out: Msg=%d, Status=%d\n", msg, status);
  return msg;
}

}  // namespace qx
