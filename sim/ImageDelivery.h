// The virtual scanner's image reads: READ with data type 0 delivers the sheets of the feeder as
// the window describes them, side by side in the order the duplex transfer mode gives, and the
// JPEG table block (data type 0x8B) is kept and read back.
//
// The firmware's model, where the driver's side leaves it open:
// - A sheet is picked by the first image read after the unit was reserved (a read with no unit
//   reserved and no sheet under way is a sequence error, 5/0x2C02). Picking takes a sheet from
//   the feeder (no paper: 0x8003) and numbers it: sheet 0 is the first sheet this scanner fed.
// - A side has the window's LineNum lines (its Length at its resolution when LineNum is
//   unknown), or the lines the test gave the sheet, at most LineNum. JPEG sides are the encoded
//   stream of those lines.
// - A read delivers the next bytes of the current side. Where the side ends inside the read,
//   the rest of the read is zeros and the status is an end of page (0x8004, or an end of file
//   0x8022 for the front side in duplex mode 6) whose sense carries the bytes delivered and the
//   side's size. A raw side exactly as long as the window asked for ends with its last full
//   read and no end of page, as the host counts the bytes itself - except in modes 6 and 7,
//   where the end is what switches sides. A read after a side's end goes on with the next side
//   or, when the sheet is done, picks the next sheet (continuous feeding).
// - Sides by the window's scan method and the profile's duplex transfer mode: method 1 the
//   front only, 5 (and 12) the rear only; method 4: mode 0 front and rear reads in turn (the
//   host reads both halves of a block), modes 4 and 5 the front side and then the rear side,
//   mode 6 likewise in one stream, the front ended by an end of file (the rest of its last read
//   is zeros), the rear by an end of page, with no release between them, mode 7 one read of each side in turn until
//   one has ended, then the other alone. Modes 1 to 3 send one stream in which the sides take
//   turns one interleave unit (the 0xB2 answer's lines) at a time (SimInterleave); JPEG is not
//   offered in these modes. In mode 3 a sheet whose sides end in a short pair always reports
//   its end of page, since the gap before the last rear part is not the host's to count.
// - Infrared: a window whose mode word carries 0x1000000 (the host's capability 63 adds it for
//   the infrared image types) gets lines of the infrared plane, then the image's planes; the
//   infrared plane is the page source's side 2 (front) or 3 (rear).
// - Ultraviolet (offered by inquiry 56-57 bit 0x2000): a window whose mode word carries
//   0x2000000 starts keeping the ultraviolet image of each sheet scanned; later windows of the
//   same page format with no image-type bits keep it up, any other window stops it. The kept
//   image of the last sheet is read as a sheet of its own under a window whose mode word is
//   0x800 (ultraviolet alone): no paper is fed, one byte a pixel, the sheet's sides and lines,
//   from the page source's side 4 (front) or 5 (rear); while it waits the media check reports
//   paper. A 0x800 window with nothing kept feeds a sheet and sends its ultraviolet image.
// - Infrared alone (a profile offering infrared, a window whose colour mode bits are 0x400 with
//   no infrared plane asked for): one byte a pixel, the infrared plane of the sheet's sides, the
//   page source's side 2 (front) or 3 (rear); with 0x2000000 the ultraviolet image is kept too.
// - Mode 2 marks the end of a sheet inside the stream: when a sheet ends inside a read and
//   paper is left, the rest of the read is the next sheet's stream (it is fed at once, and the
//   release that follows ejects the sheet that ended); the end of page's sense says where the
//   mark is.
// - Release ends the sheet (it is ejected), except a release with control link 0 or 3 in mode
//   4 after the front side, while the rear side is still to come.
//
//   auto images = scanner->Images();
//   images->SetLinkRate(kUsb2LinkRate);                    // or 0: as fast as the host reads
//   images->AddSheetFault({SimSheetEvent::Multifeed, 2});  // on the third sheet's front
//   images->SetJpegForm(SimJpegForm::Strips, 128);
//   std::vector<uint8_t> want = SimRawSide(PatternPageSource(), format, sheet, side);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/JpegPages.h"
#include "sim/SimProtocol.h"

namespace qx {

class VirtualScanner;

// USB 2.0 high speed moves about 40 MB of bulk data a second.
constexpr uint64_t kUsb2LinkRate = 40000000;

enum class SimSheetEvent : uint8_t {
  Multifeed,  // 0x8005 on the read; 0x8016 when that read also ends the side with an end of page
  Skew,       // 0x801C on the read; its data is delivered
  Jam,        // 0x8001 on the read and on every later read of the sheet, no data, until release
  BlankPage,  // 0x8021 on the read, no data; the side ends there
  NoPaper,    // the pick of the sheet fails with 0x8003 and empties the feeder
};

constexpr uint64_t kSimSideEnd = UINT64_MAX;

// The page source's side of a sheet's front ultraviolet image (the rear's is one more), and the
// mode word of a window that asks for the kept ultraviolet image alone.
constexpr uint32_t kSimUltravioletSide = 4;
constexpr uint32_t kSimUltravioletOnly = 0x800;
// The page source's side of a sheet's front infrared plane (the rear's is one more), and the
// colour mode bits of a window that asks for the infrared image alone.
constexpr uint32_t kSimInfraredSide = 2;
constexpr uint32_t kSimInfraredOnly = 0x400;

// A page event on one side of one sheet, at the read that delivers byte `atByte` of the side
// (kSimSideEnd: the read that ends the side). The defaults: a multifeed and a skew at the first
// read, a jam in the middle of the side, a blank page at the first read.
struct SimSheetFault {
  SimSheetEvent event = SimSheetEvent::Multifeed;
  uint32_t sheet = 0;
  uint32_t side = 0;
  uint64_t atByte = UINT64_MAX - 1;  // the event's default place
};

// The length of a sheet's sides: whole lines, and bytes of a cut last line.
struct SimSheetLength {
  uint32_t lines = 0;  // 0: as the window asks
  uint32_t extraBytes = 0;
};

// The page format of a window descriptor (bytes 23-46).
SimPageFormat SimPageFormatOfWindow(const std::vector<uint8_t>& window);

// The raw lines of one side, byte for byte as the scanner sends them: `format.lines` lines of
// `format.bytesPerLine` bytes from the page source.
std::vector<uint8_t> SimRawSide(const PageSource& pages, const SimPageFormat& format, uint32_t sheet, uint32_t side);

// The stream of a sheet in duplex transfer modes 1 to 3: `unit` bytes of the front, then of the
// rear, in turn. A last pair shorter than the unit (h bytes a side) follows at once in modes 1
// and 2; in mode 3 the rear part starts at the next unit boundary, the gap being zeros that are
// not image bytes (an end of page counts only the image bytes).
struct SimInterleave {
  uint64_t sideBytes = 0;
  uint64_t unit = 1;
  uint32_t mode = 1;

  uint64_t WholePairs() const { return sideBytes / unit; }
  uint64_t Tail() const { return sideBytes % unit; }
  uint64_t StreamBytes() const;
  // Where stream byte `at` comes from: the side (0 front, 1 rear, -1 the gap), the offset in
  // that side, and how many stream bytes from `at` on come from the same run.
  struct Run {
    int side;
    uint64_t offset;
    uint64_t length;
  };
  Run At(uint64_t at) const;
  // Image bytes among stream bytes [from, to).
  uint64_t ImageBytes(uint64_t from, uint64_t to) const;
};

class ImageDelivery : public std::enable_shared_from_this<ImageDelivery> {
 public:
  // Installs the image read, the JPEG table block and the release on `scanner`.
  static std::shared_ptr<ImageDelivery> Install(VirtualScanner& scanner);

  // Sheet lengths: one for every sheet, or for one sheet (counted from the first sheet fed).
  void SetPageLength(const SimSheetLength& length);
  void SetSheetLength(uint32_t sheet, const SimSheetLength& length);
  void AddSheetFault(const SimSheetFault& fault);
  void ClearSheetFaults();
  // The form of JPEG pages, and the strip height of the strips form (whole rows of MCUs).
  void SetJpegForm(SimJpegForm form, uint32_t stripLines = 128);
  SimJpegForm JpegForm() const;
  uint32_t StripLines() const;
  // The table block's tables (the host may send others with data type 0x8B).
  SimJpegTables JpegTables() const;
  // Bytes a second of image data on the bulk pipe; 0 is unthrottled.
  void SetLinkRate(uint64_t bytesPerSecond);

  // Power-on: a sheet under way is gone (its feeding ended with the power); the next image read
  // picks a new one.
  void PowerOn();

  // Sheets picked so far, image bytes delivered so far (without the zeros after an end).
  uint32_t SheetsFed() const;
  uint64_t ImageBytesSent() const;
  // The format of the sheet under way, or of the last one (lines: its side's lines).
  SimPageFormat LastFormat() const;

  // The bytes one side sends in the current settings: raw lines or the JPEG stream.
  std::vector<uint8_t> SideBytes(const PageSource& pages, const SimPageFormat& format, uint32_t sheet,
                                 uint32_t side) const;

 private:
  struct Side {
    uint64_t total = 0;
    uint64_t sent = 0;
    bool started = false;
    bool ended = false;       // its end was reported (or it ended as long as asked)
    bool endPending = false;  // every byte went, the end still to report
    uint32_t lines = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    uint16_t restartInterval = 0;
  };
  struct Sheet {
    bool active = false;
    uint32_t index = 0;
    SimPageFormat format;
    uint32_t method = 0;
    uint32_t mode = 0;
    bool exact = false;      // raw and as long as the window asked
    bool signalEnds = false; // every side end is reported, also after a full read
    bool jammed = false;
    uint32_t sides[2] = {0, 0};
    uint32_t sideCount = 0;
    uint32_t turn = 0;       // modes 0 and 7: the side of the next read
    Side side[2];
    // Modes 1 to 3: both sides travel as one stream in `side[0]`, a unit of each in turn.
    bool interleaved = false;
    SimInterleave layout;
    // Infrared scans (the window's mode word asks for it): each line is the infrared plane,
    // then the image's planes (one for gray, red, green and blue for colour).
    uint32_t imagePlanes = 0;  // 0: no infrared plane
    // The page source's sides are those of `sides` plus this: kSimUltravioletSide for the
    // ultraviolet image.
    uint32_t sideBase = 0;
    // Fed inside the last read of the sheet before it, whose release is still to come.
    bool carriedIn = false;
  };

  void Read(SimContext& ctx, const SimCommand& cmd, SimReply* reply);
  void Release(SimContext& ctx, const SimCommand& cmd, SimReply* reply);
  bool Pick(SimContext& ctx, SimReply* reply);
  bool PaperFor(SimContext& ctx, bool feeder, SimReply* reply);
  void KeepUltraviolet(const SimPageFormat& window, const ScannerProfile& profile);
  bool CarryOn(SimContext& ctx);
  void StartSide(SimContext& ctx, uint32_t which);
  int NextSide();
  const SimSheetFault* FaultAt(uint32_t side, uint64_t from, uint64_t to, bool endsSide, SimSheetEvent* event);
  void Pace(uint64_t bytes);

  mutable std::mutex mutex_;
  SimSheetLength pageLength_;
  std::map<uint32_t, SimSheetLength> sheetLengths_;
  std::vector<SimSheetFault> faults_;
  SimJpegForm jpegForm_ = SimJpegForm::WholeStream;
  uint32_t stripLines_ = 128;
  SimJpegTables tables_ = DefaultSimJpegTables();
  uint64_t linkRate_ = 0;
  uint64_t linkFreeAt_ = 0;  // nanoseconds of the steady clock
  uint32_t fed_ = 0;
  uint64_t sentBytes_ = 0;
  Sheet sheet_;
  // Ultraviolet: whether sheets keep their image, for windows of which page format, and the
  // last sheet's image not read yet.
  bool uvSession_ = false;
  SimPageFormat uvSessionWindow_;
  bool uvKept_ = false;
  Sheet uvKeptSheet_;
};

}  // namespace qx
