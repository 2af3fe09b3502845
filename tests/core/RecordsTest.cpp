/*
 * Checks the driver's records from layout to log output, along with the status texts and crop
 * margins. The expected layout comes from an included table that macros turn into rows, which are
 * then compared with what the C++ and C compilers produce. Copy and dump tests pass heap blocks of
 * exact length through the record functions, once for each copied type. Log tests point the
 * settings at a temporary directory through an environment variable, then close the log before
 * reading its text back.
 */
#include "core/Records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/HeaderCompilesAsC.h"
#include "core/Log.h"

namespace qx {
namespace {

// ---------------------------------------------------------------------------------------------
// Layouts: every record's size and every field's offset and size, as C and C++ compile them.

struct LayoutCase {
  std::string name;
  size_t expected;      // record size, or field offset
  size_t expectedSize;  // field size (0 for a record)
  size_t cpp;
  size_t cppSize;
};

// Each line of the included table becomes one row through the two macros, in the order of the
// table. The gap check relies on that order: a record's own row first, then its fields by rising
// offset.
std::vector<LayoutCase> CppLayout() {
  std::vector<LayoutCase> cases;
#define QX_RECORD_SIZE(type, size) cases.push_back({#type, size, 0, sizeof(type), 0});
// The null pointer is never followed, because sizeof does not evaluate its operand.
#define QX_RECORD_FIELD(type, field, offset, size)                                        \
  cases.push_back({#type "." #field, offset, size, offsetof(type, field),                  \
                   sizeof(static_cast<type*>(nullptr)->field)});
#include "core/RecordLayoutTable.inc"
#undef QX_RECORD_SIZE
#undef QX_RECORD_FIELD
  return cases;
}

TEST(RecordLayout, CAndCppGiveTheInterfaceLayout) {
  size_t count = 0;
  const QxCLayoutEntry* c = QxCLayout(&count);
  std::map<std::string, const QxCLayoutEntry*> fromC;
  for (size_t i = 0; i < count; ++i) fromC[c[i].name] = &c[i];

  const std::vector<LayoutCase> cases = CppLayout();
  // Equal counts are required first. The loop looks up only the C++ names, so an entry that only
  // the C side had would otherwise go unnoticed.
  ASSERT_EQ(cases.size(), count);
  for (const LayoutCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    EXPECT_EQ(lc.cpp, lc.expected);
    EXPECT_EQ(lc.cppSize, lc.expectedSize);
    auto it = fromC.find(lc.name);
    ASSERT_NE(it, fromC.end());
    EXPECT_EQ(it->second->value, lc.expected);
    EXPECT_EQ(it->second->fieldSize, lc.expectedSize);
  }
}

// Each record's fields cover it byte for byte, ending at its size: no field is missing from the
// table and none overlaps another, except the members of a union ("Record.Union.Member.field"),
// each of which starts again where the union starts.
TEST(RecordLayout, FieldsCoverEachRecordWithoutGaps) {
  const std::vector<LayoutCase> cases = CppLayout();
  std::string record, variant;
  // end is where the next field must start; furthest is the highest end seen so far. They differ
  // when the last union member is not the longest: members of 12 and 4 bytes at offset 8 end at 20
  // and 12, and the record must reach 20.
  size_t recordSize = 0, end = 0, furthest = 0, unionStart = 0;
  bool inUnion = false;
  // Runs when the next record's row arrives and once more after the loop, since no row follows the
  // last record. The empty name skips the call made before the first record.
  auto finish = [&] {
    if (!record.empty()) {
      EXPECT_EQ(furthest, recordSize) << record;
    }
  };
  for (const LayoutCase& lc : cases) {
    // A field size of 0 marks a record's own row, which starts the count again from offset 0.
    if (lc.expectedSize == 0) {
      finish();
      record = lc.name;
      recordSize = lc.expected;
      end = furthest = 0;
      inUnion = false;
      variant.clear();
      continue;
    }
    const std::string path = lc.name.substr(record.size() + 1);
    const size_t first = path.find('.');
    // npos is passed on as it is, because npos + 1 would wrap to 0 and search from the start. Only
    // a path with two dots, such as "Union.Member.field", counts as a union member.
    const size_t second = first == std::string::npos ? first : path.find('.', first + 1);
    if (second != std::string::npos) {
      const std::string member = path.substr(0, second);
      if (!inUnion) {
        inUnion = true;
        // The union starts where the field before it ended. The flag is cleared only by the next
        // record's row, so this start holds for the rest of the record.
        unionStart = end;
      } else if (member != variant) {
        end = unionStart;
      }
      variant = member;
    }
    EXPECT_EQ(lc.expected, end) << lc.name << " leaves a gap or overlaps";
    end = lc.expected + lc.expectedSize;
    if (end > furthest) furthest = end;
  }
  finish();
}

// Two codes with different answers show that the argument and the result both pass through the
// callback, which a fixed return value would not.
TEST(RecordLayout, CallbackWrittenInCIsCalledThroughTheType) {
  EXPECT_EQ(QxCCallThroughCallback(QX_END_OF_PAGE), 1);
  EXPECT_EQ(QxCCallThroughCallback(QX_SUCCESS), 0);
}

// ---------------------------------------------------------------------------------------------
// The version rule and the copies.

template <typename Record>
struct Copier;
// Lets a typed test reach the copy function that belongs to its record type. The general template
// has no body, so a type added to CopiedRecords without a specialization here does not compile.
template <>
struct Copier<ScanParameter> {
  static bool Copy(ScanParameter* d, const ScanParameter* s) { return CopyScanParameter(d, s); }
};
template <>
struct Copier<HWImageProcParam> {
  static bool Copy(HWImageProcParam* d, const HWImageProcParam* s) {
    return CopyHWImageProcParam(d, s);
  }
};
template <>
struct Copier<ImageInfo> {
  static bool Copy(ImageInfo* d, const ImageInfo* s) { return CopyImageInfo(d, s); }
};

// An application record in a heap block of exactly its real size, so that any read past the
// record is an out-of-bounds read under the address sanitizer.
template <typename Record>
struct ExactBlock {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[sizeof(Record)]};
  ExactBlock(uint16_t version, uint16_t sizeField) {
    // Neighbouring bytes differ (3, 10, 17, ...), so a shifted or partial copy shows up in the
    // comparison. The version and size then overwrite the first four bytes, so they must be
    // written after the pattern.
    for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(&bytes[0], &version, 2);
    std::memcpy(&bytes[2], &sizeField, 2);
  }
  const Record* record() const { return reinterpret_cast<const Record*>(bytes.get()); }
};

// Holds no state; it only carries the type, and each typed test below runs once for every record
// in CopiedRecords.
template <typename Record>
class RecordCopyTest : public ::testing::Test {};
using CopiedRecords = ::testing::Types<ScanParameter, HWImageProcParam, ImageInfo>;
TYPED_TEST_SUITE(RecordCopyTest, CopiedRecords);

// A Size of the whole record or more, or one below the head (left unset), copies the whole record.
TYPED_TEST(RecordCopyTest, OnlyVersion200IsCopiedWhateverTheSizeField) {
  struct Case {
    uint16_t version;
    uint16_t sizeField;
    bool copied;
  };
  // 199 and 201 show that the version must equal 200 exactly, not merely reach it. Sizes 0 and 3
  // are both below the four-byte head.
  const Case cases[] = {
      {200, sizeof(TypeParam), true}, {200, 0, true},      {200, 0xFFFF, true}, {200, 3, true},
      {100, sizeof(TypeParam), false}, {100, 0xFFFF, false}, {0, 0, false},
      {199, sizeof(TypeParam), false}, {201, sizeof(TypeParam), false},
      {0xFFFF, sizeof(TypeParam), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " size " << c.sizeField);
    ExactBlock<TypeParam> app(c.version, c.sizeField);
    TypeParam dest;
    // The fill makes any write visible: a refused copy must leave every byte at 0xAA.
    std::memset(&dest, 0xAA, sizeof dest);
    EXPECT_EQ(Copier<TypeParam>::Copy(&dest, app.record()), c.copied);
    if (c.copied) {
      EXPECT_EQ(std::memcmp(&dest, app.record(), sizeof dest), 0);
    } else {
      const std::vector<uint8_t> untouched(sizeof dest, 0xAA);
      EXPECT_EQ(std::memcmp(&dest, untouched.data(), sizeof dest), 0) << "refused copy wrote";
    }
  }
}

// An application built against a smaller record: its block ends where its Size says, and the
// copy reads no further (ASan sees the block's real end) and zeroes the rest of the driver's copy.
TYPED_TEST(RecordCopyTest, ASmallerSizeIsCopiedAndTheRestZeroed) {
  // For a record of 116 bytes these are 4, 5, 58 and 115: the head alone, one byte more, half the
  // record, and one byte short of the whole.
  for (uint16_t size : {uint16_t{4}, uint16_t{5}, uint16_t{sizeof(TypeParam) / 2}, uint16_t{sizeof(TypeParam) - 1}}) {
    SCOPED_TRACE(size);
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    for (uint16_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 5 + 1);
    const uint16_t version = 200;
    std::memcpy(&block[0], &version, 2);
    std::memcpy(&block[2], &size, 2);
    TypeParam dest;
    // Filled with a value other than zero, so that zeros in the tail prove the copy wrote them.
    std::memset(&dest, 0xAA, sizeof dest);
    ASSERT_TRUE(Copier<TypeParam>::Copy(&dest, reinterpret_cast<const TypeParam*>(block.get())));
    const auto* out = reinterpret_cast<const uint8_t*>(&dest);
    EXPECT_EQ(std::memcmp(out, block.get(), size), 0);
    for (size_t i = size; i < sizeof dest; ++i) ASSERT_EQ(out[i], 0) << i;
  }
}

TYPED_TEST(RecordCopyTest, NullRecordsAreRefused) {
  ExactBlock<TypeParam> app(200, sizeof(TypeParam));
  TypeParam dest{};
  EXPECT_FALSE(Copier<TypeParam>::Copy(&dest, nullptr));
  EXPECT_FALSE(Copier<TypeParam>::Copy(nullptr, app.record()));
}

// Source and destination are the same memory here, so a copy that cleared the destination before
// reading the source would lose the record.
TYPED_TEST(RecordCopyTest, CopyingARecordOntoItselfKeepsIt) {
  ExactBlock<TypeParam> app(200, sizeof(TypeParam));
  TypeParam self;
  std::memcpy(&self, app.record(), sizeof self);
  EXPECT_TRUE(Copier<TypeParam>::Copy(&self, &self));
  EXPECT_EQ(std::memcmp(&self, app.record(), sizeof self), 0);
}

// The dump of an application record follows its Size field but never reads past the record.
TYPED_TEST(RecordCopyTest, DumpSizeIsBoundedByTheRealSize) {
  const uint32_t real = sizeof(TypeParam);
  struct Case {
    uint32_t sizeField;
    uint32_t dumped;
  };
  // The result is the smaller of the Size field and the real size: for 116 bytes, 115 stays 115
  // and 117 becomes 116. Unlike the copy, a Size of 0 is taken literally and dumps nothing.
  const Case cases[] = {{0, 0},       {4, 4},       {real - 1, real - 1},
                        {real, real}, {real + 1, real}, {0xFFFF, real}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size field " << c.sizeField);
    ExactBlock<TypeParam> app(200, static_cast<uint16_t>(c.sizeField));
    EXPECT_EQ(RecordDumpSize(app.record(), real), c.dumped);
    LogRecordDump(0, app.record(), real);
  }
}

TEST(RecordDump, NothingToDumpWithoutARecordHead) {
  // Read as little-endian, this is version 200 with a Size of 65535. The limit passed in decides
  // the result: 3 bytes cannot hold the head, while 4 hold just that.
  const uint8_t head[4] = {200, 0, 0xFF, 0xFF};
  EXPECT_EQ(RecordDumpSize(nullptr, 116), 0u);
  EXPECT_EQ(RecordDumpSize(head, 3), 0u);
  EXPECT_EQ(RecordDumpSize(head, 4), 4u);
  LogRecordDump(0, nullptr, 116);
}

TEST(RecordVersion, RuleHoldsForAnyVersionedRecord) {
  RawDataControl rdc{};
  rdc.wVersion = 200;
  EXPECT_TRUE(CheckRecordVersion(&rdc));
  rdc.wVersion = 100;
  EXPECT_FALSE(CheckRecordVersion(&rdc));
  EXPECT_FALSE(CheckRecordVersion(nullptr));
}

// ---------------------------------------------------------------------------------------------
// The log lines, read back from the log file. Skipped while the log writes no file.

class RecordLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qxdrv-records-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::filesystem::path reg = dir_ / "registry.reg";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the settings are loaded from it.
    std::ofstream(reg) << "[HKEY_LOCAL_MACHINE\\Software\\Fennory\\TWAIN]\n"
                       << "\"SAVEPATH\"=\"" << dir_.string() << "/\"\n"
                       << "\"DEBUGLEVEL\"=dword:00000001\n"
                       << "\"BUFFERED_LOG\"=dword:00000000\n";
    const char* old = std::getenv("QXDRV_MACHINE_REGISTRY");
    // The value is copied because changing the environment may invalidate the pointer from getenv.
    // The flag tells a variable that was unset from one that was set but empty.
    if (old) oldRegistry_ = old;
    hadRegistry_ = old != nullptr;
    ::setenv("QXDRV_MACHINE_REGISTRY", reg.c_str(), 1);
    // The reset and load come after the variable is set, so that the settings are taken from the
    // temporary registry file.
    ResetLogForTest();
    LoadLogSettings();
    // A skip here leaves out the test body, but TearDown still runs and restores the environment.
    if (!LogSettingsLoaded() || DebugLevel() < 1) GTEST_SKIP() << "the log writes no file yet";
  }
  void TearDown() override {
    // The log is closed before its directory is removed. The error_code overload below does not
    // report a failed removal by throwing, so leftovers do not fail the test.
    CloseLog();
    ResetLogForTest();
    if (hadRegistry_) {
      ::setenv("QXDRV_MACHINE_REGISTRY", oldRegistry_.c_str(), 1);
    } else {
      ::unsetenv("QXDRV_MACHINE_REGISTRY");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Closes the log before opening the file, so that lines still held by the writer are there to
  // read. Log everything a test needs before calling this.
  std::string LogText() {
    CloseLog();
    std::ifstream in(dir_ / "QXDrv.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::string oldRegistry_;
  bool hadRegistry_ = false;
};

TEST_F(RecordLogTest, RefusedVersionIsLogged) {
  ExactBlock<ScanParameter> app(100, 0xFFFF);
  ScanParameter dest{};
  EXPECT_FALSE(CopyScanParameter(&dest, app.record()));
  EXPECT_NE(LogText().find("Not support version = 100"), std::string::npos);
}

TEST_F(RecordLogTest, OverlongSizeFieldDumpsOnlyTheRecord) {
  ExactBlock<ScanParameter> app(200, 0xFFFF);
  LogRecordDump(1, app.record(), sizeof(ScanParameter));
  const std::string text = LogText();
  // 116 bytes: rows at 0x00 to 0x70, the last of 4 bytes.
  EXPECT_NE(text.find("0070 : "), std::string::npos);
  EXPECT_EQ(text.find("0080 : "), std::string::npos);
}

TEST_F(RecordLogTest, ShortSizeFieldDumpsOnlyWhatItClaims) {
  ExactBlock<ScanParameter> app(200, 10);
  LogRecordDump(1, app.record(), sizeof(ScanParameter));
  const std::string text = LogText();
  EXPECT_NE(text.find("0000 : "), std::string::npos);
  // Ten bytes fit in the first row of sixteen, so a row at 0x10 would mean the dump went past the
  // claimed size.
  EXPECT_EQ(text.find("0010 : "), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Status texts and crop margins.

TEST(ErrorTextTable, TextsAreTheSystemsOwn) {
  struct Case {
    StatusCode code;
    const char* text;  // null: the table has no text for it
  };
  // Texts are compared character for character, so spelling and capitals are part of what is
  // expected. The last rows cover codes without a text, including the end marker, which a lookup
  // must not return as a match.
  const Case cases[] = {
      {QX_DRIVER_BUSY, "Driver Busy"},
      {QX_SCANNER_BUSY, "Scanner Busy"},
      {QX_HANDSHAKE_TIME_OUT, "HandShake Time Out"},
      {QX_PARAMETER_CHECK_ERROR, "Parameter Check Error"},
      {QX_ALLOCATE_MEMORY_FAILED, "Allocate Memory Failed"},
      {QX_SCANNER_LOCKED, "Scanner locked"},
      {QX_SCANNER_WARM_UP, "Scanner Warm up"},
      {QX_READ_ABORT, "Read Abort"},
      {QX_PAPER_JAM, "Paper Jam"},
      {QX_ADF_COVER_OPEN, "ADF Cover Open"},
      {QX_NO_PAPER_IN_ADF, "No paper in ADF"},
      {QX_NOT_FIND_SCANNER, "not find scanner"},
      {QX_BACK_TO_HOME_FAILED, "Back to Home Position Failed"},
      {QX_END_OF_PAGE, "end of page"},
      {QX_SYSTEM_ERROR, "System error"},
      {QX_WRITE_NVRAM_ERROR, "Write NVRAM error"},
      {QX_OCCUR_SKEW, "Occur skew"},
      {QX_UNKNOWN_ERROR, "unknow error"},
      {QX_FLATBED_DRAM_ERROR, "Flatbed DRAM Error"},
      {QX_ADF_DRAM_ERROR, "ADF DRAM Error"},
      {QX_FLATBED_LAMP_ERROR, "Flatbed Lamp Error"},
      {QX_ADF_LAMP_ERROR, "ADF Lamp Error"},
      {QX_FLATBED_COVER_OPEN, "Flatbed cover open"},
      {QX_MULTIPLE_FEED, "Multiple feed"},
      {QX_EOP_MULTIFEED, "EOP+Multifeed"},
      {QX_EOP_BLANK_PAPER, "EOP+Blank peper"},
      {QX_SUCCESS, nullptr},
      {QX_SENSE_1505, nullptr},
      {QX_END_OF_FILE, nullptr},
      {QX_SCANNER_ASLEEP, nullptr},
      {-1, nullptr},
      {kErrorTextTableEnd, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const char* text = FindStatusText(c.code);
    if (c.text) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
}

TEST(ErrorTextTable, RowsAreWellFormed) {
  std::map<int32_t, int> seen;
  // The walk has no other bound than the end marker, so the table must finish with that row.
  for (const ErrorTextRow* row = ErrorTextTable; row->lCode != kErrorTextTableEnd; ++row) {
    SCOPED_TRACE(row->lCode);
    EXPECT_LT(row->lCode, 0);
    // The counter is 1 on a code's first row and 2 on a repeat.
    EXPECT_EQ(++seen[row->lCode], 1) << "duplicate code";
    // The terminator must lie inside the array, or strlen on the next line would run on past the
    // row.
    EXPECT_NE(std::memchr(row->szText, '\0', sizeof row->szText), nullptr);
    EXPECT_GT(std::strlen(row->szText), 0u);
  }
}

TEST(CropMargin, FirstByteIsSignAndMagnitude) {
  struct Case {
    uint16_t field;
    int32_t value;
  };
  // Bit 7 of the low byte is the sign and the other seven bits are the magnitude, so 0x85 is -5,
  // where two's complement would give -123. 0x80 is a negative zero and yields 0. The high byte is
  // ignored: 0xAB05 gives 5.
  const Case cases[] = {{0x0000, 0},   {0x0005, 5},   {0x0085, -5}, {0x007F, 127},
                        {0x00FF, -127}, {0x0080, 0},  {0xAB05, 5},  {0xFF00, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CropMarginValue(c.field), c.value) << std::hex << c.field;
  }
}

}  // namespace
}  // namespace qx
