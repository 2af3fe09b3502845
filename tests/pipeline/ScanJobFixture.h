// A scan job without a bus: a fake scanner device that serves sheets of patterned bytes (or a
// script of read answers), a test scanner model, and a context wired the simplest way (the IO
// pipes are the read pipes), as the job start would leave it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/IoObject.h"
#include "core/DeviceContext.h"
#include "pipeline/JobBuffers.h"
#include "pipeline/JobDeviceSteps.h"
#include "pipeline/Packet.h"
#include "pipeline/Pipe.h"
#include "pipeline/QxJfifWriter.h"
#include "platform/Alloc.h"
#include "platform/Thread.h"
#include "support/TestScanner.h"

namespace qxtest {

// The byte a sheet's side holds at an offset; no short period, so a shifted or repeated block
// never matches.
inline uint8_t PatternByte(uint32_t sheet, uint32_t side, uint64_t offset) {
  return static_cast<uint8_t>(offset * 7 + (offset >> 8) * 13 + sheet * 97 + side * 53 + 1);
}

inline std::vector<uint8_t> Pattern(uint32_t sheet, uint32_t side, uint64_t from, uint64_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = PatternByte(sheet, side, from + i);
  return bytes;
}

struct FakeSheet {
  uint64_t bytes = 0;     // bytes of each side
  bool endsWithEop = true;  // the device reports an end of page after the last byte
  int32_t readFault = 0;    // the first read of the sheet fails with this status
  uint32_t faultAtBlock = 0;
};

// One scripted answer of ReadImage.
struct ReadAnswer {
  int32_t status = 0;      // 0: a good block of the asked size
  uint32_t delivered = 0;  // bytes for an end of page or file
  uint8_t fill = 0;        // the byte every delivered position holds
};

class FakeReaderIo : public qx::IoObject {
 public:
  FakeReaderIo() : IoObject(0x1234) {}

  std::vector<FakeSheet> sheets;
  std::deque<ReadAnswer> script;  // used while not empty
  std::deque<int32_t> releaseResults;  // next ReleaseUnit results (0 good)
  std::deque<int32_t> mediaResults;    // next MediaCheck results (0 good)
  std::function<void()> onRead;        // runs before every image read
  std::function<bool(uint32_t)> mediaPaper;  // overrides the paper bit of a media check

  // What happened, for assertions.
  std::vector<std::string> events;
  std::vector<uint32_t> readSizes;
  std::atomic<int> reserves{0};
  std::atomic<int> releases{0};
  std::atomic<int> reads{0};
  uint8_t lastRelease = 0xFF;

  std::atomic<uint32_t> sheet{0};  // the sheet under the reader (tests look from other threads)
  uint64_t offset = 0;

  bool ReserveUnit(uint8_t argument) override {
    Note("reserve " + std::to_string(argument));
    ++reserves;
    lastStatus = 0;
    return true;
  }
  bool ReleaseUnit(uint8_t link) override {
    Note("release " + std::to_string(link));
    ++releases;
    lastRelease = link;
    if (link != 2) NextSheet();
    int32_t r = Pop(releaseResults);
    lastStatus = r;
    return r == 0;
  }
  bool MediaCheck(uint8_t* buffer, uint32_t length, uint8_t) override {
    Note("media");
    int32_t r = Pop(mediaResults);
    lastStatus = r;
    if (r != 0) return false;
    if (length >= 5) {
      bool paper = mediaPaper ? mediaPaper(sheet) : sheet < sheets.size();
      buffer[4] = paper ? 1 : 0;
    }
    return true;
  }
  bool SetWindow(uint8_t*, uint32_t) override {
    Note("window");
    lastStatus = 0;
    return true;
  }
  bool SendData(uint8_t*, uint32_t, qx::DataTypeCode code) override {
    Note("send " + std::to_string(code));
    lastStatus = 0;
    return true;
  }
  bool ReadData(uint8_t* buffer, uint32_t length, qx::DataTypeCode code) override {
    Note("read " + std::to_string(code));
    std::memset(buffer, 0, length);
    lastStatus = 0;
    return true;
  }
  bool ReadImage(qx::DeviceContext*, uint8_t* front, uint8_t* rear, uint32_t size,
                 qx::DataTypeCode, uint32_t* delivered) override {
    if (onRead) onRead();
    ++reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readSizes.push_back(size);
    }
    *delivered = 0;
    if (!script.empty()) {
      ReadAnswer a = script.front();
      script.pop_front();
      uint32_t n = a.status == 0 ? size : std::min(a.delivered, size);
      if (front) std::memset(front, a.fill, size);
      if (rear) std::memset(rear, a.fill ^ 0xFF, size);
      *delivered = n;
      lastStatus = a.status;
      if (a.status != 0) SetSense(n);
      return a.status == 0;
    }
    if (sheet >= sheets.size()) {
      lastStatus = QX_NO_PAPER_IN_ADF;
      return false;
    }
    FakeSheet& s = sheets[sheet];
    if (s.readFault != 0 && blockInSheet_ == s.faultAtBlock) {
      ++blockInSheet_;
      lastStatus = s.readFault;
      return false;
    }
    ++blockInSheet_;
    const uint64_t left = s.bytes - std::min(s.bytes, offset);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, size));
    auto fill = [&](uint8_t* buffer, uint32_t side) {
      if (buffer == nullptr) return;
      for (uint32_t i = 0; i < n; ++i) buffer[i] = PatternByte(sheet, side, offset + i);
      std::memset(buffer + n, 0xEE, size - n);
    };
    fill(front, 0);
    fill(rear, 1);
    offset += n;
    *delivered = n;
    if (continuousStream && offset == s.bytes && s.endsWithEop) {
      // Continuous feeding: the next sheet follows in the same block, after the end of page.
      NextSheet();
      if (sheet < sheets.size()) {
        const uint32_t more = static_cast<uint32_t>(std::min<uint64_t>(sheets[sheet].bytes, size - n));
        for (uint32_t i = 0; i < more; ++i) {
          if (front) front[n + i] = PatternByte(sheet, 0, i);
          if (rear) rear[n + i] = PatternByte(sheet, 1, i);
        }
        offset = more;
      }
      lastStatus = QX_END_OF_PAGE;
      SetSense(n);
      return false;
    }
    if (n == size && !(offset == s.bytes && s.endsWithEop && eopWithLastBlock)) {
      lastStatus = 0;
      return true;
    }
    if (!s.endsWithEop) {
      lastStatus = 0;
      return true;
    }
    lastStatus = QX_END_OF_PAGE;
    SetSense(n);
    return false;
  }

  bool DoIo(const qx::CommandBlock&, uint8_t*, uint32_t, uint32_t) override { return true; }
  bool GetButtonStatus(uint8_t* status) override {
    std::memset(status, 0, 8);
    return true;
  }

  // The end of page comes with the block that holds the last byte (else with the next read).
  bool eopWithLastBlock = true;
  // Sheets follow one another in one stream (continuous feeding, no release between them).
  bool continuousStream = false;
  uint32_t pixels = 0, lines = 0;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }

 private:
  static int32_t Pop(std::deque<int32_t>& results) {
    if (results.empty()) return 0;
    int32_t r = results.front();
    results.pop_front();
    return r;
  }
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(e);
  }
  void NextSheet() {
    if (sheet < sheets.size()) ++sheet;
    offset = 0;
    blockInSheet_ = 0;
  }
  void SetSense(uint32_t n) {
    senseImageInfo = {};
    senseImageInfo.dwSenseInfo = n;
    senseImageInfo.dwImageWidth = pixels;
    senseImageInfo.dwImageHeight = lines;
    senseImageInfo.dwImageSize = static_cast<uint32_t>(offset);
  }

  std::mutex mutex_;
  uint32_t blockInSheet_ = 0;
};

// A packet as read back from a pipe.
struct ReadPacket {
  qx::PacketHeader header;
  std::vector<uint8_t> payload;
};

// Reads every packet a finished writer left in `pipe` (the pipe's end flag keeps the read from
// waiting once it is empty).
inline std::vector<ReadPacket> TakePackets(qx::Pipe& pipe) {
  std::vector<ReadPacket> packets;
  pipe.SetEndFlag(true);
  for (;;) {
    ReadPacket p{};
    if (!pipe.Read(qx::kPacketHeaderSize, &p.header)) break;
    p.payload.resize(p.header.dwSize);
    if (p.header.dwSize != 0 && !pipe.Read(p.header.dwSize, p.payload.data())) break;
    packets.push_back(std::move(p));
  }
  pipe.SetEndFlag(false);
  return packets;
}

// Type letters of a packet list: D data, S status (data of size 0), F end of side, E end of
// page, X end packet, I page information.
inline std::string Kinds(const std::vector<ReadPacket>& packets) {
  std::string s;
  for (const auto& p : packets) {
    switch (p.header.type) {
      case qx::kPacketData: s += p.header.dwSize == 0 ? 'S' : 'D'; break;
      case qx::kPacketEndOfSide: s += 'F'; break;
      case qx::kPacketEndOfPage: s += 'E'; break;
      case qx::kPacketEnd: s += 'X'; break;
      case qx::kPacketPageInfo: s += 'I'; break;
      default: s += '?'; break;
    }
  }
  return s;
}

inline bool NoDeviceStep(qx::DeviceContext*) { return true; }
// The device steps have their own tests; the fake device does not answer them.
inline constexpr qx::JobDeviceSteps kNoDeviceSteps{
    .scanBackground = NoDeviceStep,
    .doCalibration = NoDeviceStep,
    .sendColorMatrix = NoDeviceStep,
    .sendGamma = NoDeviceStep,
    .readBackground = NoDeviceStep,
    .countPaddingValues = NoDeviceStep,
};

// A context with a fake device and a test model, its IO pipes doubling as its read pipes.
class ScanJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_unique<qx::DeviceContext>();
    ASSERT_TRUE(qx::InitDeviceContext(ctx.get()));
    io = new FakeReaderIo();
    scanner = new TestScanner();
    ctx->io = io;
    ctx->scanner = scanner;
    std::strcpy(ctx->address.SerialNumber, "SN1");
    ctx->jobSteps = &kNoDeviceSteps;
  }
  void TearDown() override {
    FreeJob();
    // The page's thread makes the JFIF writer of a wrapped page; the job end, which these tests
    // do not always run, frees it.
    qx::JfifDestroy(&ctx->ap.jfifWriter);
    qx::FreeDeviceContext(ctx.get());
    delete io;
    delete scanner;
  }

  // A gray (or colour) page of `pixels` x `lines`, from the feeder.
  static ScanParameter Gray(uint32_t pixels, uint32_t lines, uint16_t method = 1) {
    ScanParameter p{};
    p.wVersion = 200;
    p.wSize = sizeof p;
    p.wXRes = p.wYRes = 300;
    p.dwPixelNum = pixels;
    p.dwLineNum = lines;
    p.dwBytesPerLine = pixels;
    p.dwScanMode = 2;
    p.byBitsPerPixel = 8;
    p.wScanMethod = method;
    p.dwExtParam0 = 0;  // multifeed and skew go on as messages
    return p;
  }
  static ScanParameter Colour(uint32_t pixels, uint32_t lines, uint16_t method = 1) {
    ScanParameter p = Gray(pixels, lines, method);
    p.dwBytesPerLine = pixels * 3;
    p.dwScanMode = 4;
    p.byBitsPerPixel = 24;
    return p;
  }

  // Stores the parameters as the application's and the working ones, with the flags the job
  // start derives for them.
  void UseParameters(const ScanParameter& p) {
    scanner->SetScanParameter(p);
    scanner->SetWorking(p);
    ctx->job.ReadApParameter = p;
    ctx->job.ReadWorkingScanMethod = p.wScanMethod;
    ctx->flags.ContinuousScan = (p.wCtrlMode & 0x4) != 0 && (p.wCtrlMode & 0x1) == 0;
    ctx->flags.GoOnMultiFeed = (p.dwExtParam0 & 0x30) == 0;
    ctx->flags.GoOnSkew = (p.dwExtParam0 & 0x1C0) == 0x40;
    ctx->job.PageBytes = static_cast<int64_t>(p.dwBytesPerLine) * p.dwLineNum;
  }

  // The job's buffers and pipes as the job start makes them for a wiring without middle threads.
  void MakeJob(uint32_t readBlock, uint64_t blockBuffer, bool rearPipe = false,
               uint64_t rearMax = 64 << 20, uint64_t frontMax = 64 << 20) {
    ctx->job.BlockSize = readBlock;
    ctx->job.ReadBlockSize = readBlock;
    uint8_t* transfer = static_cast<uint8_t*>(qx::QxAllocZero(16ull * readBlock));
    ctx->job.JobBuffers[qx::kBufTransfer] = transfer;
    ctx->job.JobBuffers[qx::kBufFrontIoPart] = transfer;
    ctx->job.JobBuffers[qx::kBufRearIoPart] = transfer + 4ull * readBlock;
    ctx->job.JobBuffers[qx::kBufImagePart] = transfer + 8ull * readBlock;
    ctx->job.JobBuffers[qx::kBufBlock] = static_cast<uint8_t*>(qx::QxAllocZero(blockBuffer));
    ctx->job.BlockBufferCapacity = blockBuffer;
    auto* front = new qx::Pipe();
    ASSERT_TRUE(front->InitPipe(1, 1ll << 30, 0, frontMax));
    ctx->job.PipeSlots[qx::kOwnedPipeFirst] = front;
    ctx->job.PipeSlots[qx::kSlotIoFront] = ctx->job.PipeSlots[qx::kSlotReadFront] = front;
    if (rearPipe) {
      auto* rear = new qx::Pipe();
      ASSERT_TRUE(rear->InitPipe(1, 1ll << 30, 0, rearMax));
      ctx->job.PipeSlots[qx::kOwnedPipeFirst + 1] = rear;
      ctx->job.PipeSlots[qx::kSlotIoRear] = ctx->job.PipeSlots[qx::kSlotReadRear] = rear;
    }
    ctx->read.CurrentFrontPipe = ctx->job.PipeSlots[qx::kSlotReadFront];
    ctx->read.CurrentRearPipe = ctx->job.PipeSlots[qx::kSlotReadRear];
    ctx->page.SavedPaperStatus = 1;
    ctx->read.ReadState = ctx->flags.ContinuousScan != 0 ? 3 : 0;
    ctx->read.CurrentType = qx::kPacketEndOfPage;
    ctx->read.LastPaperStatus = 1;
  }
  void FreeJob() {
    qx::ReleaseJobPipeline(ctx.get());
    qx::JfifDestroy(&ctx->ap.jfifWriter);  // the job end's, which these tests do not run
  }

  qx::Pipe& FrontPipe() { return *ctx->job.PipeSlots[qx::kSlotIoFront]; }
  qx::Pipe& RearPipe() { return *ctx->job.PipeSlots[qx::kSlotIoRear]; }

  std::unique_ptr<qx::DeviceContext> ctx;
  FakeReaderIo* io = nullptr;
  TestScanner* scanner = nullptr;
};

}  // namespace qxtest
