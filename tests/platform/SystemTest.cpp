/*
 * Holds the system and processor queries against what uname and getcwd report, or against
 * relations true on any machine, such as available memory not exceeding the total. Host names and
 * folders can be overridden for the whole process, so that test ends by restoring the real ones.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Cpu.h"
#include "platform/System.h"

using namespace qx;

TEST(System, OsVersionIsTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  OsVersion v = GetOsVersion();
  char text[64];
  std::snprintf(text, sizeof(text), "%u.%u.%u", v.major, v.minor, v.build);
  // A search from position 0 is a starts-with test: release 6.1.0-13 passes for 6.1.0, and the
  // suffix is ignored.
  EXPECT_EQ(std::string(u.release).rfind(text, 0), 0u) << u.release;
  EXPECT_EQ(v.servicePack, u.version);
}

TEST(System, MemoryStatusIsConsistent) {
  MemoryStatus m{};
  ASSERT_TRUE(GetMemoryStatus(&m));
  EXPECT_GT(m.totalPhys, 0u);
  EXPECT_LE(m.availPhys, m.totalPhys);
  EXPECT_LE(m.memoryLoad, 100u);
  EXPECT_GE(m.totalPageFile, m.totalPhys);
  EXPECT_LE(m.availVirtual, m.totalVirtual);
}

TEST(System, HostFactsAndTheirTestSeam) {
  // Depends on the test binary's file name.
  EXPECT_EQ(HostExecutableName(), "test_platform");
  EXPECT_EQ(LibraryFilePath(), HostExecutablePath());  // the layer is linked into the test
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(CurrentFolder(), cwd);
  SetHostFactsForTest("/opt/app/bin/Scan Front.exe", "/srv/work");
  EXPECT_EQ(HostExecutableName(), "Scan Front.exe");
  EXPECT_EQ(CurrentFolder(), "/srv/work");
  // Empty strings drop the overrides.
  SetHostFactsForTest("", "");
  EXPECT_EQ(HostExecutableName(), "test_platform");
  EXPECT_EQ(CurrentFolder(), cwd);
}

TEST(Cpu, CountersAndIdentification) {
  uint64_t a = ReadTimeStamp();
  uint64_t b = ReadTimeStamp();
  EXPECT_GE(b, a);
  EXPECT_GE(ProcessorCount(), 1u);
  EXPECT_NE(ProcessAffinityMask(), 0u);
#if defined(__x86_64__)
  uint32_t regs[4];
  CpuId(0, regs);
  EXPECT_GE(regs[0], 1u);  // every x86-64 processor has leaf 1
  std::string brand = CpuBrandString();
  // The brand comes from three CPUID leaves of 16 bytes each, 48 at most.
  EXPECT_LT(brand.size(), 49u);
#endif
  {
    TimingScope scope;  // pins and restores
  }
  EXPECT_NE(ProcessAffinityMask(), 0u);
}
