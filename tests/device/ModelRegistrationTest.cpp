// The registered model's table row, the factory behind it, and the context operations that
// reach the scanner object.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "device/CKVR4200.h"
#include "device/ModelIds.h"
#include "device/RegisterModels.h"
#include "device/ScriptedIo.h"
#include "device/WindowDescriptor.h"
#include "core/DeviceContext.h"
#include "device/DeviceManager.h"
#include "platform/Alloc.h"
#include "support/InquiryBlock.h"

namespace {

// Checks how a scanner model is registered and then reached. RegisterModels fills ModelTable, a
// row's factory makes the scanner object, MatchModel compares a row with a device address, and
// BuildWindowDescriptor and GetPixelAlignment reach the scanner through a DeviceContext.
// ModelTable is shared by the tests, so this one saves the rows, overwrites them and copies them
// back as its last step; the next test reads the restored table.
TEST(ModelRegistration, RowsOfTheTable) {
  qx::ModelEntry saved[qx::kModelTableRows];
  std::memcpy(saved, qx::ModelTable, sizeof saved);
  // Fills the rows with 0xEE so that a checked field RegisterModels leaves unwritten, in the row
  // or in the end marker, fails its comparison.
  for (auto& row : qx::ModelTable) std::memset(&row, 0xEE, sizeof row);
  qx::RegisterModels();

  const qx::ModelEntry& row = qx::ModelTable[0];
  EXPECT_STREQ(row.name, "CKVR4200");
  EXPECT_EQ(row.interfaceType, qx::kInterfaceUsb);
  EXPECT_EQ(row.identity.ids[0], qx::kBrandVendorId);
  EXPECT_EQ(row.identity.ids[1], qx::kKVR4200ProductId);
  EXPECT_STREQ(row.serialFilter, "");
  ASSERT_NE(row.factory, nullptr);
  std::unique_ptr<qx::CScanner> scanner(row.factory());
  ASSERT_NE(scanner, nullptr);
  EXPECT_NE(dynamic_cast<qx::CKVR4200*>(scanner.get()), nullptr);

  // The end marker must be written too: interface 0, a null factory and zero ids stand after the
  // one registered model.
  const qx::ModelEntry& end = qx::ModelTable[1];
  EXPECT_EQ(end.interfaceType, 0u);
  EXPECT_STREQ(end.name, "?");
  EXPECT_EQ(end.factory, nullptr);
  EXPECT_EQ(end.identity.ids[0], 0);
  EXPECT_EQ(end.identity.ids[1], 0);

  qx::DeviceAddress address{};
  address.InterfaceType = qx::kInterfaceUsb;
  address.Identity.ids[0] = qx::kBrandVendorId;
  address.Identity.ids[1] = qx::kKVR4200ProductId;
  std::strcpy(address.SerialNumber, "SN0001");
  EXPECT_TRUE(qx::MatchModel(row, address));
  // Vendor, interface and serial number still match, so the product id alone decides the refusal.
  address.Identity.ids[1] = static_cast<uint16_t>(qx::kKVR4200ProductId + 1);
  EXPECT_FALSE(qx::MatchModel(row, address));

  std::memcpy(qx::ModelTable, saved, sizeof saved);
}

TEST(ModelRegistration, LoadedLibraryHasTheRowAlready) {
  // The start-up initializer ran before any test.
  EXPECT_STREQ(qx::ModelTable[0].name, "CKVR4200");
  EXPECT_EQ(qx::ModelTable[1].interfaceType, 0u);
}

struct ContextFixture : testing::Test {
  void SetUp() override {
    // The context is built by placement new in zeroed memory from QxAllocZero. TearDown therefore
    // calls the destructor itself and returns the memory with QxFree; a plain delete would not
    // match the allocation.
    memory = qx::QxAllocZero(sizeof(qx::DeviceContext));
    ctx = new (memory) qx::DeviceContext();
  }
  void TearDown() override {
    // The fixture deletes whatever the test hung on the context. A test may leave either pointer
    // null, as delete does nothing then.
    delete ctx->io;
    delete ctx->scanner;
    ctx->~DeviceContext();
    qx::QxFree(memory);
  }
  void* memory = nullptr;
  qx::DeviceContext* ctx = nullptr;
};

TEST_F(ContextFixture, WindowDescriptorFromTheWorkingParameters) {
  auto* scanner = new qx::CKVR4200();
  ctx->scanner = scanner;
  ctx->io = new qxtest::ScriptedIo(0x4242);
  ASSERT_TRUE(scanner->SetInquiryData(qxtest::InquiryBlock().Set8(114, 4).data(), 265));
  ScanParameter p{};
  p.dwScanMode = 4;
  p.byBitsPerPixel = 24;
  // 1001 is not a multiple of 4, so the prepared count, 1004, differs from the count given here
  // and shows which of the two the block carries.
  p.dwLineNum = 1001;
  p.dwPixelNum = 100;
  scanner->SetScanParameter(p);
  scanner->PrepareImageProcess(ctx);

  uint8_t block[qx::kWindowDescriptorLength];
  ASSERT_TRUE(qx::BuildWindowDescriptor(ctx, block));
  EXPECT_EQ(block[0], 0x42);
  EXPECT_EQ(block[1], 0x42);
  // The working line count (aligned to 4) is sent, and capability 8 gave one background line.
  EXPECT_EQ((block[31] << 24) | (block[32] << 16) | (block[33] << 8) | block[34], 1004);
  EXPECT_EQ(block[59], 1);

  ctx->scanner = nullptr;
  EXPECT_FALSE(qx::BuildWindowDescriptor(ctx, block));
  // Puts the pointer back so that TearDown deletes the scanner.
  ctx->scanner = scanner;
}

TEST_F(ContextFixture, PixelAlignmentThroughTheContext) {
  EXPECT_EQ(qx::GetPixelAlignment(ctx, ScanParameter{}), 1u);  // no scanner object
  EXPECT_EQ(qx::GetPixelAlignment(nullptr, ScanParameter{}), 1u);
  auto* scanner = new qx::CKVR4200();
  ctx->scanner = scanner;
  // The 8 set here differs from the fallback of 1 above, so the result must have come from the
  // scanner object.
  ASSERT_TRUE(scanner->SetInquiryData(qxtest::InquiryBlock().Set8(72, 8).data(), 265));
  ScanParameter p{};
  p.dwScanMode = 4;
  EXPECT_EQ(qx::GetPixelAlignment(ctx, p), 8u);
}

}  // namespace
