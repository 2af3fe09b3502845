// The model classes: capability lists, construction defaults, the stores and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "device/CKVR4200.h"
#include "device/CMW374.h"
#include "device/CScanner.h"
#include "platform/Alloc.h"
#include "support/InquiryBlock.h"
#include "support/TestScanner.h"

namespace {

using qx::CScanner;
using qxtest::InquiryBlock;
using qxtest::TestScanner;

// Checks what a scanner object holds between calls: its capability set, its transfer block, and
// the stored inquiry, NVM and image-processing records. The tests build the base class and both
// models, feed them good and bad input, and read the results back through the getters. A refusal
// has to leave the earlier contents in place, and a reset has to bring back the base defaults.
// Output variables often start with a wrong value, which shows that a getter writes them even when
// it has nothing to give.
const std::set<uint32_t> kKvrList = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62};

TEST(ScannerCapabilities, Kvr4200HasExactlyItsList) {
  qx::CKVR4200 scanner;
  // Runs well past the 72 numbers a nine-byte set can hold, so that numbers above the set are seen
  // to answer false and not to read beyond it.
  for (uint32_t n = 0; n < 200; ++n) {
    EXPECT_EQ(scanner.HasCapability(n), kKvrList.count(n) == 1) << "capability " << n;
  }
  EXPECT_TRUE(scanner.HasCapability(9));
  EXPECT_FALSE(scanner.HasCapability(11));
  EXPECT_FALSE(scanner.HasCapability(UINT32_MAX));
}

TEST(ScannerCapabilities, NoListMeansNoCapability) {
  CScanner base;
  qx::CMW374 family(nullptr);
  for (uint32_t n = 0; n < 80; ++n) {
    EXPECT_FALSE(base.HasCapability(n)) << n;
    EXPECT_FALSE(family.HasCapability(n)) << n;
  }
}

TEST(ScannerCapabilities, NumbersOutsideTheSetAreIgnored) {
  // 72 would be a tenth byte of the nine-byte set.
  TestScanner scanner({1, 71, 72, 80, 1000, 0xFFFFFFFFu});
  // Nine bytes hold the numbers 0 to 71, so 71 is the last one accepted and 72 the first one
  // ignored.
  EXPECT_TRUE(scanner.HasCapability(1));
  EXPECT_TRUE(scanner.HasCapability(71));
  EXPECT_FALSE(scanner.HasCapability(72));
  EXPECT_FALSE(scanner.HasCapability(80));
  EXPECT_FALSE(scanner.HasCapability(1000));
  EXPECT_FALSE(scanner.HasCapability(0));
}

TEST(ScannerCapabilities, SettableListReplacesTheOldOne) {
  TestScanner scanner({8, 22});
  EXPECT_TRUE(scanner.UseEopMark());
  // The new list replaces the set and does not add to it. UseEopMark turns false along with this
  // because 22 is gone.
  scanner.SetCapabilities({31});
  EXPECT_FALSE(scanner.HasCapability(8));
  EXPECT_FALSE(scanner.UseEopMark());
  EXPECT_TRUE(scanner.HasCapability(31));
  scanner.RemoveCapabilitySet();
  EXPECT_FALSE(scanner.HasCapability(31));
}

TEST(ScannerCapabilities, AllocationFailureLeavesNoCapabilities) {
  // The failure is switched on just around the constructor. The object itself is on the stack, so
  // what fails is the allocation of its capability set, and HasCapability has to cope without one.
  qx::FailAllocationsAfter(0);
  qx::CKVR4200 scanner;
  qx::FailAllocationsClear();
  EXPECT_FALSE(scanner.HasCapability(8));
  EXPECT_FALSE(scanner.HasCapability(9));
}

TEST(ScannerModels, ConstructionDefaults) {
  struct Case {
    const char* name;
    std::unique_ptr<CScanner> scanner;
    uint32_t block;  // transfer block, seen through a compressed working mode
    // Whether the interleave set below is given back as a line count. The base class answers false
    // and 0 even after 40 was set.
    bool interleaveCountsLines;
  };
  Case cases[] = {
      {"CScanner", std::make_unique<CScanner>(), 0x10000, false},
      {"CMW374", std::make_unique<qx::CMW374>(nullptr), 0x40000, true},
      {"CKVR4200", std::make_unique<qx::CKVR4200>(), 0x40000, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CScanner& s = *c.scanner;
    EXPECT_EQ(s.GetDuplexTransferMode(), 0u);
    EXPECT_EQ(s.GetCompressedReadUnit(), 16u);
    EXPECT_EQ(s.GetHwImageProcessing(), 0);
    EXPECT_EQ(s.GetNvmLayout(), 0);
    EXPECT_EQ(s.GetLastStatus(), 0);
    uint8_t inquiry[qx::kInquiryKeptLength];
    // The pattern shows that the getter writes zeros over the whole kept length, even though no
    // inquiry was stored.
    std::memset(inquiry, 0xAA, sizeof inquiry);
    s.GetInquiryData(inquiry);
    for (uint8_t b : inquiry) ASSERT_EQ(b, 0);
    HWImageProcParam hw;
    ASSERT_TRUE(s.GetHWImageProcParam(&hw, 0));
    EXPECT_EQ(hw.wVersion, 0);
    ASSERT_TRUE(s.GetHWImageProcParam(&hw, 1));
    EXPECT_EQ(hw.wVersion, 0);

    ScanParameter p{};
    // A compressed mode returns the stored block without scaling it by depth or by lines per inch,
    // so the constructor's value becomes visible.
    p.dwScanMode = 0x3000004;
    s.SetScanParameter(p);
    s.PrepareParameters(nullptr);
    EXPECT_EQ(s.GetTransferBlockSize(), c.block);

    s.SetDuplexInterleave(40);
    uint32_t lines = 99;
    EXPECT_EQ(s.GetDuplexInterleave(&lines), c.interleaveCountsLines);
    EXPECT_EQ(lines, c.interleaveCountsLines ? 40u : 0u);
    s.SetDuplexTransferMode(6);
    EXPECT_EQ(s.GetDuplexTransferMode(), 6u);
  }
}

TEST(ScannerModels, FactoryMakesTheRegisteredModel) {
  // The factory returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<CScanner> scanner(qx::CreateKVR4200());
  ASSERT_NE(scanner, nullptr);
  EXPECT_NE(dynamic_cast<qx::CKVR4200*>(scanner.get()), nullptr);
  EXPECT_TRUE(scanner->HasCapability(60));
}

TEST(ScannerModels, ResetClearsEveryStore) {
  TestScanner s({8});
  // Byte 112 is the multiple for mode 0, so preparing 1001 lines gives 1004 with 3 added. That
  // leaves nonzero values for the reset to clear.
  ASSERT_TRUE(s.LoadInquiry(InquiryBlock().Set8(112, 4)));
  uint8_t nvm[132] = {1, 2, 3};
  ASSERT_TRUE(s.SetNvmData(nvm, 100, sizeof nvm));
  ScanParameter p{};
  p.dwLineNum = 1001;
  p.dwScanMode = 0;
  s.SetScanParameter(p);
  s.PrepareParameters(nullptr);
  ASSERT_EQ(s.GetLinesAdded(), 3u);
  HWImageProcParam hw{};
  hw.wVersion = 2;
  s.SetHWImageProcParam(hw, 0);
  s.SetHwImageProcessing(1);
  s.SetDuplexTransferMode(3);
  // Differs from the base default, so the 0x10000 expected after the reset can't be a leftover.
  s.SetTransferBlock(0x40000);

  // A null list means no capabilities, which also drops the 8 given at construction.
  s.ResetScannerState(nullptr);
  EXPECT_EQ(s.Inquiry().Length(), 0u);
  EXPECT_EQ(s.Inquiry().LineMultiple(qx::kLineLineart), 0);
  EXPECT_EQ(s.GetNvmLayout(), 0);
  EXPECT_EQ(s.GetScanParameter().dwLineNum, 0u);
  EXPECT_EQ(s.GetWorkingParameter().dwLineNum, 0u);
  EXPECT_EQ(s.GetLinesAdded(), 0u);
  EXPECT_EQ(s.GetAlignedLineNum(), 0u);
  EXPECT_EQ(s.GetHwImageProcessing(), 0);
  // Index 1 reads the rear side. The earlier set with 0 wrote both sides, so this shows that the
  // reset reaches the rear too.
  ASSERT_TRUE(s.GetHWImageProcParam(&hw, 1));
  EXPECT_EQ(hw.wVersion, 0);
  EXPECT_EQ(s.GetDuplexTransferMode(), 0u);
  EXPECT_EQ(s.TransferBlock(), 0x10000u);
  EXPECT_FALSE(s.HasCapability(8));
}

// The lists of the sides are built from the parameters (see ImageProcessListTest); any other
// value, and the infrared and ultraviolet list, give none.
TEST(ScannerModels, ProcessListsOutsideTheSidesAreEmpty) {
  qx::CKVR4200 s;
  ScanParameter p{};
  p.dwScanMode = 4;
  p.byBitsPerPixel = 24;
  p.dwPixelNum = 248;
  p.dwBytesPerLine = 748;
  s.SetScanParameter(p);
  s.PrepareImageProcess(nullptr);
  for (uint32_t which : {4u, 5u, 0xFFFFFFFFu}) {
    uint32_t count = 7;
    // A non-null start value that is not dereferenced; it shows that the call writes null itself.
    const qx::StageEntry* list = reinterpret_cast<const qx::StageEntry*>(&count);
    s.GetImageProcessList(which, &count, &list);
    EXPECT_EQ(count, 0u) << which;
    EXPECT_EQ(list, nullptr) << which;
  }
  uint32_t count = 7;
  const qx::StageEntry* list = reinterpret_cast<const qx::StageEntry*>(&count);
  s.GetIrUvImageProcessList(&count, &list);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
}

TEST(ScannerStores, InquiryVersionAndLength) {
  struct Case {
    const char* name;
    uint8_t version;
    uint16_t total;
    uint32_t available;
    bool accepted;
    uint32_t kept;
  };
  // The bytes kept are the smallest of the stated length, the bytes available and 265: stated 300
  // with 512 available keeps 265, and stated 265 with 100 available keeps 100.
  const Case cases[] = {
      {"length 300 keeps 265", 2, 300, 512, true, 265},
      {"length 265", 2, 265, 512, true, 265},
      {"short block", 2, 121, 512, true, 121},
      {"fewer bytes read than the length says", 2, 265, 100, true, 100},
      {"version 3 refused", 3, 265, 512, false, 0},
      {"version 0 refused", 0, 265, 512, false, 0},
      {"shorter than its header", 2, 265, 4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InquiryBlock block(512);
    block.Set8(2, c.version).SetTotalLength(c.total);
    // Starts at 5 so that the version and length set just before are not overwritten.
    for (uint32_t i = 5; i < 512; ++i) block.Set8(i, static_cast<uint8_t>(i));
    CScanner s;
    EXPECT_EQ(s.SetInquiryData(block.data(), c.available), c.accepted);
    EXPECT_EQ(s.Inquiry().Length(), c.kept);
    if (!c.accepted) {
      EXPECT_EQ(s.GetLastStatus(), QX_SYSTEM_ERROR);
    }
    uint8_t out[qx::kInquiryKeptLength];
    s.GetInquiryData(out);
    for (uint32_t i = 0; i < qx::kInquiryKeptLength; ++i) {
      // Bytes past the kept length have to read as zero, so a short block shows no stale or
      // uninitialised data.
      ASSERT_EQ(out[i], i < c.kept ? block.data()[i] : 0) << "byte " << i;
    }
  }
}

TEST(ScannerStores, RefusedInquiryKeepsThePreviousBlock) {
  CScanner s;
  ASSERT_TRUE(s.SetInquiryData(InquiryBlock().Set16(16, 300).data(), 265));
  // The refused block carries 600 where the accepted one has 300. Had the copy been made before
  // the version check, the resolution would now read 600.
  EXPECT_FALSE(s.SetInquiryData(InquiryBlock().Set8(2, 3).Set16(16, 600).data(), 265));
  EXPECT_EQ(s.Inquiry().BaseResolution(), 300);
  EXPECT_FALSE(s.SetInquiryData(nullptr, 265));
}

TEST(ScannerStores, NvmLayoutByVersion) {
  struct Case {
    uint8_t version;
    bool accepted;
    uint8_t layout;
  };
  // Only the quotient version / 100 matters; a u8 version gives layouts 0, 1 and 2.
  const Case cases[] = {{100, true, 1}, {199, true, 1}, {200, true, 2}, {255, true, 2},
                        {0, false, 0},  {99, false, 0}};
  uint8_t record[300];
  for (uint32_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    CScanner s;
    EXPECT_EQ(s.SetNvmData(record, c.version, 300), c.accepted);
    EXPECT_EQ(s.GetNvmLayout(), c.layout);
    if (!c.accepted) {
      EXPECT_EQ(s.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
    }
  }
}

TEST(ScannerStores, NvmRecordLongerThanTheLayoutIsCut) {
  // A hostile size must not copy past the kept record (ASan watches the copy).
  std::vector<uint8_t> record(0xFFFF, 0x5A);
  // Placed on the heap, so a copy that runs past the end of the object hits memory ASan guards.
  auto s = std::make_unique<CScanner>();
  EXPECT_TRUE(s->SetNvmData(record.data(), 100, 0xFFFF));
  EXPECT_TRUE(s->SetNvmData(record.data(), 200, 0xFFFF));
  // A null record is accepted as well, and the layout stays at 2.
  EXPECT_TRUE(s->SetNvmData(nullptr, 200, 0xFFFF));
  EXPECT_EQ(s->GetNvmLayout(), 2);
}

TEST(ScannerStores, HardwareImageProcessingSides) {
  HWImageProcParam a{}, b{}, out{};
  a.byAutoColor = 1;
  b.byAutoColor = 2;
  CScanner s;
  // Setter and getter number the sides differently. The setter takes 0 for both, 1 for front and 2
  // for rear; the getter takes 0 for front and 1 for rear. That is why 2 is valid when setting but
  // refused when reading.
  ASSERT_TRUE(s.SetHWImageProcParam(a, 0));  // both
  ASSERT_TRUE(s.GetHWImageProcParam(&out, 0));
  EXPECT_EQ(out.byAutoColor, 1);
  ASSERT_TRUE(s.GetHWImageProcParam(&out, 1));
  EXPECT_EQ(out.byAutoColor, 1);
  ASSERT_TRUE(s.SetHWImageProcParam(b, 2));  // rear
  ASSERT_TRUE(s.GetHWImageProcParam(&out, 0));
  EXPECT_EQ(out.byAutoColor, 1);
  ASSERT_TRUE(s.GetHWImageProcParam(&out, 1));
  EXPECT_EQ(out.byAutoColor, 2);
  ASSERT_TRUE(s.SetHWImageProcParam(b, 1));  // front
  ASSERT_TRUE(s.GetHWImageProcParam(&out, 0));
  EXPECT_EQ(out.byAutoColor, 2);

  EXPECT_FALSE(s.SetHWImageProcParam(a, 3));
  EXPECT_EQ(s.GetLastStatus(), QX_PARAMETER_CHECK_ERROR);
  EXPECT_FALSE(s.GetHWImageProcParam(&out, 2));
  EXPECT_FALSE(s.GetHWImageProcParam(nullptr, 0));
}

}  // namespace
