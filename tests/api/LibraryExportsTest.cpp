// The shared library as an application sees it: exactly the 41 exports, callable through dlsym.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The directory is a string literal defined by the build and joined to the file name at compile
// time. Both tests use this path.
const char* const kLibrary = QXDRV_BINARY_DIR "/libqxdrv.so";

// A set keeps the names sorted, as the comparison below requires. A name listed twice would
// collapse into one, which the final count of 41 would show.
const std::set<std::string> kExports = {
    "QXInitializeDriver", "QXTerminateDriver",   "QXGetDeviceList",      "QXInitializeDevice",
    "QXTerminateDevice",  "QXResetDevice",       "QXMemFree",            "QXGetDeviceAbility",
    "QXDeviceStatus",     "QXSensorStatus",      "QXReadPushButton",     "QXRequestImageInfo",
    "QXSetParameter",     "QXSetHWProcess",      "QXSetGamma",           "QXStartJob",
    "QXStopJob",          "QXStartScan",         "QXStopScan",           "QXStartRead",
    "QXStopRead",         "QXReleasePaper",      "QXSendImageInfo",      "QXStartSend",
    "QXSendImageData",    "QXStopSend",          "QXReadNVMData",        "QXWriteNVMData",
    "QXTestNVM",          "QXInitializeNVM",     "QXShadingCalibration", "QXSendRawDataControl",
    "QXSendControlRawData", "QXReadRawData",     "QXReadFlashRAMInfo",   "QXReadFlashRAMData",
    "QXSCSICommand",      "QXUSBBypass",         "QXGeneralOperation",   "QXReadNetworkValue",
    "QXWriteNetworkValue",
};

// The defined global and weak symbols of the library's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, fails the size check below and yields an empty
  // set.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof(eh));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  // A header that would run past the end of the file comes back zeroed. Its type is then 0, not
  // SHT_DYNSYM, so the loop skips it.
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    const size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof(sh) <= file.size()) std::memcpy(&sh, file.data() + at, sizeof(sh));
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    // The dynamic table is what the loader resolves against; the full symbol table also lists
    // local names and may be stripped.
    if (sym.sh_type != SHT_DYNSYM || sym.sh_entsize != sizeof(Elf64_Sym)) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    const Elf64_Shdr str = section(sym.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
      if (sym.sh_offset + off + sizeof(Elf64_Sym) > file.size()) break;
      Elf64_Sym s;
      // Copied out because the byte buffer gives no alignment guarantee for the structure.
      std::memcpy(&s, file.data() + sym.sh_offset + off, sizeof(s));
      const int bind = ELF64_ST_BIND(s.st_info);
      // Undefined entries are the library's imports. Weak ones count because C++ inline functions
      // and templates would become visible that way.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (str.sh_offset + s.st_name >= file.size()) continue;
      const char* name = file.data() + str.sh_offset + s.st_name;
      // The length is bounded by the rest of the file, in case a name has no terminator.
      names.insert(std::string(name, strnlen(name, file.size() - str.sh_offset - s.st_name)));
    }
  }
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheDriverInterface) {
  const std::set<std::string> found = DefinedDynamicSymbols(kLibrary);
  // An unreadable library stops here rather than being reported as 41 missing exports.
  ASSERT_FALSE(found.empty()) << "no dynamic symbols read from " << kLibrary;
  std::vector<std::string> missing, extra;
  std::set_difference(kExports.begin(), kExports.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), kExports.begin(), kExports.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "also visible: " << ::testing::PrintToString(extra);
  EXPECT_EQ(kExports.size(), 41u);
}

TEST(SharedLibrary, StartsAndStopsThroughDlsym) {
  // RTLD_NOW makes an unresolved symbol fail the load itself, not a later call. RTLD_LOCAL keeps
  // the library's names out of the global scope.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Start = int32_t (*)(uint32_t);
  using Stop = int32_t (*)();
  using Status = int32_t (*)(uint32_t, uint32_t*);
  // The lookup carries no type, so these signatures must be kept in step with the exports by hand.
  auto start = reinterpret_cast<Start>(dlsym(lib, "QXInitializeDriver"));
  auto stop = reinterpret_cast<Stop>(dlsym(lib, "QXTerminateDriver"));
  auto status = reinterpret_cast<Status>(dlsym(lib, "QXDeviceStatus"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(status, nullptr);
  // An internal function must not be reachable by name.
  EXPECT_EQ(dlsym(lib, "GetDriverControlID"), nullptr);
  EXPECT_EQ(start(0x10000), 0);
  uint32_t handle = 1;
  EXPECT_EQ(status(0, &handle), -2019);  // no scanner in this process
  EXPECT_EQ(stop(), 0);
  // Stopping a driver that is already stopped also succeeds.
  EXPECT_EQ(stop(), 0);
  dlclose(lib);
}

}  // namespace
