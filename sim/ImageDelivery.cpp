/*
 * Answers the virtual scanner's image reads: it turns the host's window into a sheet with one or
 * two sides, hands out each side's byte stream across reads, and raises the sense that ends a side
 * or reports an injected event. Read drives it all: Pick sets up a sheet, NextSide chooses the
 * side, StartSide encodes JPEG, FaultAt looks for events and CarryOn may join the next sheet to
 * the same read. These helpers use the shared sheet state without locking, so they count on Read
 * holding the mutex. The bytes are drawn later, by the reply's produce callback, from runs copied
 * out of that state.
 */
#include "sim/ImageDelivery.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/ByteOrder.h"
#include "sim/PageSource.h"
#include "sim/VirtualScanner.h"

namespace qx {

namespace {

// The last window byte read is w[46], so a shorter window cannot be parsed.
constexpr size_t kWindowNeeded = 47;
// Pick treats the two limits differently: it cuts the line count down to the first and refuses a
// window whose lines are wider than the second.
constexpr uint32_t kMaxLines = 1000000, kMaxBytesPerLine = 1u << 20;
constexpr uint16_t kTableBlock = 0x008B;

SimSense SequenceError() { return SimSense::Of(5, 0x2C02); }

// Pick accepts types 3 and 4 alone of this range. For a compressed side the line count does not
// give the byte count; StartSide learns it by encoding.
bool Compressed(uint8_t imageType) { return imageType >= 3 && imageType <= 6; }

// Pace turns this count back into a steady_clock time point, so both must stay on the same clock.
// A steady clock also keeps pacing unaffected by changes to the system time.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Bytes of an infrared scan's stream from `at` on, up to the end of the plane they lie in: the
// infrared plane of a line, or one of its image planes taken from the page's pixels.
uint32_t FillInfraredLine(const PageSource* pages, const SimPageFormat& f, uint32_t planes, uint32_t sheet,
                          uint32_t side, uint64_t at, uint8_t* out, uint32_t count) {
  const uint64_t width = f.pixels, lineBytes = (planes + 1) * width;
  const uint32_t line = static_cast<uint32_t>(at / lineBytes);
  const uint32_t plane = static_cast<uint32_t>(at % lineBytes / width);
  const uint32_t x = static_cast<uint32_t>(at % width);
  const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, width - x));
  if (pages == nullptr) {
    std::fill_n(out, take, 0);
  } else if (plane == 0) {
    pages->Fill(sheet, side + kSimInfraredSide, line, x, out, take);
  } else {
    // The page source gives pixels with their samples side by side, so the whole line is drawn and
    // every `planes`-th byte picked out, starting at plane - 1.
    std::vector<uint8_t> image(static_cast<size_t>(width) * planes);
    pages->FillLine(f, sheet, side, line, 0, image.data(), static_cast<uint32_t>(image.size()));
    for (uint32_t j = 0; j < take; ++j) out[j] = image[static_cast<size_t>(x + j) * planes + plane - 1];
  }
  return take;
}

// A run of one sheet's stream inside a read, with what drawing it needs.
struct SimRun {
  uint32_t sheet;
  uint32_t side;  // the page source's side (interleaved: of the front)
  // `start` counts within the sheet's own stream, not within the read: a side read in pieces has a
  // run starting where the last piece stopped.
  uint64_t start, count;
  // Shared ownership keeps the encoded side alive for produce after the current sheet has been
  // replaced.
  std::shared_ptr<const std::vector<uint8_t>> jpeg;  // null: raw lines
  SimPageFormat format;
  bool interleaved;
  SimInterleave layout;
  uint32_t planes;
};

// Draws `count` bytes of the run's stream from its offset `at`; returns how many it drew (up to
// the end of a line, a plane or an interleave part; at least one).
uint32_t FillRun(const PageSource* pages, const SimRun& run, uint64_t at, uint8_t* out, uint32_t count) {
  // The interleave is resolved first, because it changes both the side and the offset that the
  // branches below work with.
  uint32_t take = count;
  uint32_t side = run.side;
  if (run.interleaved) {
    const SimInterleave::Run part = run.layout.At(at);
    take = static_cast<uint32_t>(std::min<uint64_t>(take, part.length));
    // A negative side marks the padding that mode 3 puts after the front's last part; it is sent
    // as zeros.
    if (part.side < 0) {
      std::fill_n(out, take, 0);
      return take;
    }
    side += static_cast<uint32_t>(part.side);
    at = part.offset;
  }
  if (run.jpeg) {
    std::copy_n(run.jpeg->begin() + static_cast<std::ptrdiff_t>(at), take, out);
    return take;
  }
  if (run.planes != 0) return FillInfraredLine(pages, run.format, run.planes, run.sheet, side, at, out, take);
  const SimPageFormat& f = run.format;
  const uint32_t line = static_cast<uint32_t>(at / f.bytesPerLine);
  const uint32_t col = static_cast<uint32_t>(at % f.bytesPerLine);
  // Stopping at the line's end lets one FillLine call serve the piece; the caller loops for the
  // rest.
  take = std::min(take, f.bytesPerLine - col);
  // A cut last line (index `lines`) is drawn like any other: its first bytes go.
  if (pages != nullptr) {
    pages->FillLine(f, run.sheet, side, line, col, out, take);
  } else {
    std::fill_n(out, take, 0);
  }
  return take;
}

}  // namespace

// A window that is too short gives a default format. The line count is taken as sent, so it may
// still be one of the values that Pick treats as unknown.
SimPageFormat SimPageFormatOfWindow(const std::vector<uint8_t>& w) {
  SimPageFormat f;
  if (w.size() < kWindowNeeded) return f;
  f.xRes = GetBE16(&w[23]);
  f.yRes = GetBE16(&w[25]);
  f.pixels = GetBE32(&w[27]);
  f.lines = GetBE32(&w[31]);
  f.bytesPerLine = GetBE32(&w[35]);
  f.modeWord = GetBE32(&w[39]);
  f.imageType = w[45];
  f.subKind = w[46];
  // The division drops the padding of a line: 213 bytes for 1700 pixels give 1704 / 1700 = 1 bit,
  // and 5100 bytes give 24. The product is formed in 64 bits so that a large line size cannot
  // overflow.
  f.bitsPerPixel = f.pixels == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(f.bytesPerLine) * 8 / f.pixels);
  return f;
}

// Holds the whole side in memory, so `f.lines` must be a real count by now, not the window's
// marker for an unknown length.
std::vector<uint8_t> SimRawSide(const PageSource& pages, const SimPageFormat& f, uint32_t sheet, uint32_t side) {
  std::vector<uint8_t> out(static_cast<size_t>(f.lines) * f.bytesPerLine);
  for (uint32_t y = 0; y < f.lines; ++y) {
    pages.FillLine(f, sheet, side, y, 0, &out[static_cast<size_t>(y) * f.bytesPerLine], f.bytesPerLine);
  }
  return out;
}

// Whole units of the two sides alternate, then the tails follow. With two whole pairs, unit 1000
// and a tail of 500, mode 3 gives 4000 + 1500 = 5500 bytes, as it pads the front's tail to a full
// unit; the other modes give 5000.
uint64_t SimInterleave::StreamBytes() const {
  const uint64_t h = Tail();
  return 2 * WholePairs() * unit + (h == 0 ? 0 : mode == 3 ? unit + h : 2 * h);
}

// Maps a stream offset to a side, the offset within that side and the bytes left in that part.
// With unit 1000, offset 2300 lies in unit 2, which is the front's second: side 0, offset 1300,
// 700 bytes left.
SimInterleave::Run SimInterleave::At(uint64_t at) const {
  const uint64_t pairs = WholePairs() * unit * 2;
  if (at < pairs) {
    const uint64_t u = at / unit, within = at % unit;
    return {static_cast<int>(u % 2), (u / 2) * unit + within, unit - within};
  }
  const uint64_t h = Tail(), base = WholePairs() * unit, t = at - pairs;
  if (t < h) return {0, base + t, h - t};
  // With two whole pairs and a tail of 500, the front's tail ends at 4500, zeros run to 5000, and
  // the rear's tail starts there at its own offset 2000.
  if (mode == 3) {
    if (t < unit) return {-1, 0, unit - t};
    return {1, base + (t - unit), unit + h - t};
  }
  return {1, base + (t - h), 2 * h - t};
}

// Counts the bytes of a stream range without mode 3's padding. If the padding is 4500 to 5000, the
// range 4400 to 5100 holds 700 - 500 = 200 image bytes.
uint64_t SimInterleave::ImageBytes(uint64_t from, uint64_t to) const {
  if (mode != 3 || Tail() == 0) return to - from;
  const uint64_t gapFrom = 2 * WholePairs() * unit + Tail(), gapTo = 2 * WholePairs() * unit + unit;
  const uint64_t a = std::max(from, gapFrom), b = std::min(to, gapTo);
  return (to - from) - (b > a ? b - a : 0);
}

// The handlers share ownership of the object, which keeps it alive as long as they are installed.
// It must be owned by a shared_ptr in any case, since Read calls shared_from_this.
std::shared_ptr<ImageDelivery> ImageDelivery::Install(VirtualScanner& scanner) {
  auto d = std::make_shared<ImageDelivery>();
  scanner.SetReadHandler(0x0000, [d](SimContext& ctx, const SimCommand& cmd, SimReply* r) { d->Read(ctx, cmd, r); });
  scanner.SetCommandHandler(sim_op::kReleaseUnit,
                            [d](SimContext& ctx, const SimCommand& cmd, SimReply* r) { d->Release(ctx, cmd, r); });
  scanner.SetReadHandler(kTableBlock, [d](SimContext&, const SimCommand& cmd, SimReply* r) {
    std::array<uint8_t, 132> block = SimJpegTableBlock(d->JpegTables());
    r->DataIn(std::vector<uint8_t>(block.begin(), block.end()), cmd.Length32());
  });
  scanner.SetSendHandler(kTableBlock, [d](SimContext&, const SimCommand& cmd, SimReply* r) {
    r->DataOut(cmd.Length32(), [d](SimContext&, const std::vector<uint8_t>& data, SimSense* sense) {
      // The block is a four-byte head and two tables of 64 bytes, 132 in all. Bytes past these are
      // ignored.
      if (data.size() < 132 || data[2] != 1 || data[3] != 132) {
        *sense = SimSense::InvalidField();
        return false;
      }
      // New tables take effect with the next side to be encoded; a side already started keeps its
      // bytes.
      std::lock_guard<std::mutex> lock(d->mutex_);
      std::copy(data.begin() + 4, data.begin() + 68, d->tables_.luma.begin());
      std::copy(data.begin() + 68, data.begin() + 132, d->tables_.chroma.begin());
      return true;
    });
  });
  return d;
}

// Used for sheets without a length of their own. Pick reads it when a sheet is fed, so the current
// sheet does not change.
void ImageDelivery::SetPageLength(const SimSheetLength& length) {
  std::lock_guard<std::mutex> lock(mutex_);
  pageLength_ = length;
}

void ImageDelivery::SetSheetLength(uint32_t sheet, const SimSheetLength& length) {
  std::lock_guard<std::mutex> lock(mutex_);
  sheetLengths_[sheet] = length;
}

// A NoPaper fault is removed when PaperFor reports it. The other kinds stay in the list and match
// by sheet, side and byte.
void ImageDelivery::AddSheetFault(const SimSheetFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

// A sheet that has already jammed stays jammed, because that flag lives in the sheet.
void ImageDelivery::ClearSheetFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void ImageDelivery::SetJpegForm(SimJpegForm form, uint32_t stripLines) {
  std::lock_guard<std::mutex> lock(mutex_);
  jpegForm_ = form;
  stripLines_ = stripLines;
}

SimJpegForm ImageDelivery::JpegForm() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jpegForm_;
}

uint32_t ImageDelivery::StripLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stripLines_;
}

SimJpegTables ImageDelivery::JpegTables() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_;
}

// Clearing the booked time drops any backlog from the old rate; a transfer already sleeping in
// Pace still waits for its own due time.
void ImageDelivery::SetLinkRate(uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  linkRate_ = bytesPerSecond;
  linkFreeAt_ = 0;
}

uint32_t ImageDelivery::SheetsFed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fed_;
}

// Bytes are counted when Read answers, before they are produced, and mode 3's padding is included.
uint64_t ImageDelivery::ImageBytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sentBytes_;
}

// The sheet's data stay in place after it becomes inactive, so this still answers between sheets.
// Sizes are those Pick worked out, not the window's.
SimPageFormat ImageDelivery::LastFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sheet_.format;
}

std::vector<uint8_t> ImageDelivery::SideBytes(const PageSource& pages, const SimPageFormat& format, uint32_t sheet,
                                              uint32_t side) const {
  if (!Compressed(format.imageType)) return SimRawSide(pages, format, sheet, side);
  SimJpegPage page;
  // The settings are copied under the lock and the lock dropped before encoding, so a long encode
  // does not hold up reads.
  std::unique_lock<std::mutex> lock(mutex_);
  SimJpegForm form = jpegForm_;
  uint32_t strip = stripLines_;
  SimJpegTables tables = tables_;
  lock.unlock();
  if (!EncodeSimJpegSide(pages, format, sheet, side, form, strip, tables, &page)) return {};
  return page.bytes;
}

// Books the link for this transfer after those booked before it. At 40,000,000 bytes a second,
// 1,000,000 bytes take 25 ms, and a second such transfer begun at the same moment is due after 50
// ms. The sleep is outside the lock so that others can book meanwhile.
void ImageDelivery::Pace(uint64_t bytes) {
  uint64_t due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (linkRate_ == 0) return;
    uint64_t start = std::max(NowNs(), linkFreeAt_);
    due = start + bytes * 1000000000ull / linkRate_;
    linkFreeAt_ = due;
  }
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
}

// Takes a sheet from the feeder (a scan outside it needs none); false (the reply says why) when
// there is none.
bool ImageDelivery::PaperFor(SimContext& ctx, bool feeder, SimReply* reply) {
  // Checked before the feeder test, so the fault also stops a scan that needs no feeder paper. It
  // empties the feeder as well, so later feeder scans find no paper until sheets are added.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->event == SimSheetEvent::NoPaper && it->sheet == fed_) {
      faults_.erase(it);
      ctx.state.sheets = 0;
      reply->Check(SimSense::NoPaper());
      return false;
    }
  }
  if (!feeder) return true;
  if (ctx.state.sheets == 0) {
    reply->Check(SimSense::NoPaper());
    return false;
  }
  --ctx.state.sheets;
  return true;
}

// After a sheet scanned under `window`: keeps its ultraviolet image while the windows ask for it.
void ImageDelivery::KeepUltraviolet(const SimPageFormat& window, const ScannerProfile& profile) {
  // A window that asks for ultraviolet opens a session. A later plain window continues it if the
  // lower 24 bits of the mode word, the size and the resolution are the same: 0x02000080 is
  // continued by 0x00000080 but ended by 0x00000010.
  const bool offered = (GetBE16(&profile.inquiry[inquiry::kIrUvModes]) & 0x2000) != 0;
  const uint32_t top = window.modeWord >> 24;
  if ((top & 2) != 0) {
    uvSession_ = offered;
    uvSessionWindow_ = window;
  } else if (!(top == 0 && uvSession_ && window.modeWord == (uvSessionWindow_.modeWord & 0xFFFFFFu) &&
               window.pixels == uvSessionWindow_.pixels && window.lines == uvSessionWindow_.lines &&
               window.xRes == uvSessionWindow_.xRes && window.yRes == uvSessionWindow_.yRes)) {
    uvSession_ = false;
  }
  uvKept_ = uvSession_;
  // This copies the current sheet, so Pick must have stored the new one before the call.
  if (uvKept_) uvKeptSheet_ = sheet_;
}

// Sets up the next sheet from the window in the device state. On false the reply carries the
// reason and the current sheet has not been replaced.
bool ImageDelivery::Pick(SimContext& ctx, SimReply* reply) {
  const std::vector<uint8_t>& w = ctx.state.window;
  if (w.size() < kWindowNeeded || !ctx.state.reserved) {
    reply->Check(SequenceError());
    return false;
  }
  SimPageFormat f = SimPageFormatOfWindow(w);
  // Kept as the host sent it: the session comparison needs the requested values, while `f` is
  // adjusted below.
  const SimPageFormat window = f;
  const uint32_t method = GetBE16(&w[43]);
  const uint32_t top = f.modeWord >> 24;
  const bool uvOnly = f.modeWord == kSimUltravioletOnly;
  const bool uvOffered = (GetBE16(&ctx.profile.inquiry[inquiry::kIrUvModes]) & 0x2000) != 0;
  const bool irOffered = (GetBE16(&ctx.profile.inquiry[inquiry::kIrUvModes]) & 0x1000) != 0;
  // Raw lines and the JPEG types; the default device offers no YCC and no JBIG. The infrared
  // plane and the ultraviolet image go with raw gray or colour lines only.
  if (f.pixels == 0 || f.bytesPerLine == 0 || f.bytesPerLine > kMaxBytesPerLine ||
      (f.imageType != 0 && !(f.imageType == 3 || f.imageType == 4)) || top > 3 ||
      ((top & 2) != 0 && !uvOffered) || (uvOnly && !uvOffered) ||
      (top != 0 && (Compressed(f.imageType) || (f.bitsPerPixel != 8 && f.bitsPerPixel != 24)))) {
    reply->Check(SimSense::InvalidField());
    return false;
  }
  const bool feeder = method == 1 || method == 4 || method == 5 || method == 12;
  // A kept ultraviolet image needs no paper and takes the index of the sheet it came from, so the
  // count of fed sheets does not rise.
  const bool fromKept = uvOnly && uvKept_;
  if (!fromKept && !PaperFor(ctx, feeder, reply)) return false;

  Sheet s;
  s.active = true;
  s.index = fromKept ? uvKeptSheet_.index : fed_++;
  s.method = method;
  s.mode = method == 4 ? ctx.profile.duplexTransferMode : 0;
  if (method == 4) {
    s.sides[0] = 0;
    s.sides[1] = 1;
    s.sideCount = 2;
  } else {
    // Methods 5 and 12 deliver the rear alone, so their single side slot holds side 1.
    s.sides[0] = method == 5 || method == 12 ? 1 : 0;
    s.sideCount = 1;
  }
  const uint32_t lineNum = f.lines;
  // Zero and all ones both mean that the host does not know the length and must be told where the
  // sheet ends.
  const bool known = lineNum != 0xFFFFFFFFu && lineNum != 0;
  auto it = sheetLengths_.find(s.index);
  // A sheet's own entry wins over the general length; zero lines in the one chosen means that the
  // window decides.
  SimSheetLength length = it != sheetLengths_.end() ? it->second : pageLength_;
  uint32_t lines = length.lines;
  if (fromKept) {
    // The image of the sheet as it was scanned: its lines, one byte a pixel.
    lines = uvKeptSheet_.format.lines;
    length.extraBytes = 0;
  } else if (lines == 0) {
    if (known) {
      lines = lineNum;
    } else {
      // The window's length, in units of its base resolution (bytes 5-6), at the scan's.
      uint32_t base = GetBE16(&w[5]);
      // A length of 13200 units at base 1200, scanned at 200, gives 13200 * 200 / 1200 = 2200
      // lines.
      uint64_t fromLength = base == 0 ? 0 : static_cast<uint64_t>(GetBE32(&w[19])) * f.yRes / base;
      // The limit is applied in 64 bits, before narrowing could wrap the value. Without a usable
      // length the A4 height is taken, 3507 lines at 300 dpi.
      lines = fromLength != 0 ? static_cast<uint32_t>(std::min<uint64_t>(fromLength, kMaxLines))
                              : static_cast<uint32_t>(11693ull * f.yRes / 1000);  // A4
    }
  }
  if (uvOnly) {
    f.bytesPerLine = f.pixels;
    f.bitsPerPixel = 8;
    s.sideBase = kSimUltravioletSide;
    length.extraBytes = 0;
  } else if ((f.modeWord & 0xFFFFFFu) == kSimInfraredOnly && (top & 1) == 0 && irOffered) {
    f.bytesPerLine = f.pixels;
    f.bitsPerPixel = 8;
    s.sideBase = kSimInfraredSide;
  }
  // Kept below one full line, so the extra bytes form a cut last line and `lines` stays the number
  // of whole ones.
  uint32_t extra = std::min(length.extraBytes, f.bytesPerLine - 1);
  if (known && lines >= lineNum) {
    lines = lineNum;  // the window crops a longer sheet
    extra = 0;
  }
  lines = std::min(lines, kMaxLines);
  if (Compressed(f.imageType)) extra = 0;
  f.lines = lines;
  s.format = f;
  // Exact means that the host can work out the size from its own window. Otherwise the end is
  // signalled even when the last read is filled to its last byte, as it also is in duplex modes 6
  // and 7.
  s.exact = known && !Compressed(f.imageType) && lines == lineNum && extra == 0;
  s.signalEnds = !s.exact || (method == 4 && (s.mode == 6 || s.mode == 7));
  for (uint32_t k = 0; k < s.sideCount; ++k) {
    s.side[k].lines = lines;
    // For a compressed side this is a placeholder that StartSide replaces with the encoded size.
    s.side[k].total = static_cast<uint64_t>(lines) * f.bytesPerLine + extra;
  }
  if ((top & 1) != 0) {
    // Each line: the infrared plane, then the image's planes.
    s.imagePlanes = f.bitsPerPixel / 8;
    for (uint32_t k = 0; k < s.sideCount; ++k) {
      s.side[k].total = static_cast<uint64_t>(lines) * (s.imagePlanes + 1) * f.pixels;
    }
    s.exact = known && lines == lineNum;
    s.signalEnds = !s.exact || (method == 4 && (s.mode == 6 || s.mode == 7));
  }
  if (method == 4 && s.mode >= 1 && s.mode <= 3) {
    if (Compressed(f.imageType)) {
      reply->Check(SimSense::InvalidField());
      return false;
    }
    // Both sides travel in one stream, so from here on the sheet counts as having a single side
    // whose total covers front and rear.
    s.interleaved = true;
    s.layout.sideBytes = s.side[0].total;
    // An interleave of 0 lines counts as 1, which keeps the unit from being zero and dividing by
    // it in the layout.
    s.layout.unit = static_cast<uint64_t>(std::max<uint16_t>(ctx.profile.duplexInterleave, 1)) * f.bytesPerLine;
    s.layout.mode = s.mode;
    s.sideCount = 1;
    s.side[0].total = s.layout.StreamBytes();
    // The padding makes the stream longer than the two sides together, so the host is told where
    // it ends.
    if (s.mode == 3 && s.layout.Tail() != 0) s.signalEnds = true;
  }
  sheet_ = s;
  // A kept image can be fetched once. An ultraviolet-only scan without one leaves the session as
  // it was.
  if (fromKept) {
    uvKept_ = false;
  } else if (!uvOnly) {
    KeepUltraviolet(window, ctx.profile);
  }
  return true;
}

// Mode 2: a sheet that ended inside a read while paper is left goes on with the next sheet's
// stream in the same read. While the windows ask for ultraviolet images the pages go in turn: a
// sheet's kept ultraviolet image follows its normal image (no paper needed), and after it the
// next sheet follows as the session's windows ask. True when the next page began.
bool ImageDelivery::CarryOn(SimContext& ctx) {
  if (!(sheet_.method == 4 && sheet_.mode == 2)) return false;
  const bool intoKept = uvKept_;
  const bool afterUltraviolet = !uvKept_ && uvSession_ && sheet_.sideBase == kSimUltravioletSide;
  // Paper and a pending NoPaper fault are checked here without using the fault up, so the next
  // read is the one to report it.
  if (!intoKept) {
    if (ctx.state.sheets == 0) return false;
    for (const SimSheetFault& f : faults_) {
      if (f.event == SimSheetEvent::NoPaper && f.sheet == fed_) return false;
    }
  }
  std::vector<uint8_t> window;
  // Pick reads its window from the device state, so the mode word is swapped there for the one
  // call and the host's window put back whether or not it succeeds.
  if ((intoKept || afterUltraviolet) && ctx.state.window.size() >= kWindowNeeded) {
    window = ctx.state.window;
    PutBE32(&ctx.state.window[39], intoKept ? kSimUltravioletOnly : uvSessionWindow_.modeWord);
  }
  // A refusal goes to a throwaway reply, because the real one already holds the end of the
  // finished sheet.
  SimReply scratch;
  const bool picked = Pick(ctx, &scratch);
  if (!window.empty()) ctx.state.window = window;
  if (!picked) return false;
  // Tells Release that the eject meant for the finished sheet must not drop this one.
  sheet_.carriedIn = true;
  ctx.state.sheetInside = true;
  return true;
}

// Runs once a side, at its first read. A compressed side is encoded in full here because its total
// must be known before Read can tell where it ends.
void ImageDelivery::StartSide(SimContext& ctx, uint32_t k) {
  Side& sd = sheet_.side[k];
  sd.started = true;
  if (!Compressed(sheet_.format.imageType) || ctx.pages == nullptr) return;
  SimJpegPage page;
  if (!EncodeSimJpegSide(*ctx.pages, sheet_.format, sheet_.index, sheet_.sides[k], jpegForm_, stripLines_, tables_,
                         &page)) {
    // A side that cannot be encoded becomes empty, so the read ends it without data.
    sd.total = 0;
    return;
  }
  // The size must be taken before the bytes are moved out below.
  sd.total = page.bytes.size();
  sd.restartInterval = page.restartInterval;
  sd.jpeg = std::make_shared<const std::vector<uint8_t>>(std::move(page.bytes));
}

// Gives the slot of the side to read next, or -1 when the sheet is done.
int ImageDelivery::NextSide() {
  const Sheet& s = sheet_;
  if (s.sideCount == 1) return s.side[0].ended ? -1 : 0;
  bool open0 = !s.side[0].ended, open1 = !s.side[1].ended;
  if (!open0 && !open1) return -1;
  // In modes 0 and 7 the sides take turns read by read; once one has ended, the other gets the
  // remaining reads. The other modes finish the front before the rear.
  if (s.method == 4 && (s.mode == 0 || s.mode == 7)) {
    int want = static_cast<int>(s.turn);
    if (want == 0 ? open0 : open1) return want;
    return want == 0 ? 1 : 0;
  }
  return open0 ? 0 : 1;
}

// Looks for an event in the bytes a read is about to deliver; the first match in the list wins.
// The result points into the fault list, so it is valid while the lock is held and the list
// unchanged.
const SimSheetFault* ImageDelivery::FaultAt(uint32_t k, uint64_t from, uint64_t to, bool endsSide,
                                            SimSheetEvent* event) {
  const Side& sd = sheet_.side[k];
  for (const SimSheetFault& f : faults_) {
    if (f.event == SimSheetEvent::NoPaper || f.sheet != sheet_.index || f.side != sheet_.sides[k]) continue;
    uint64_t at = f.atByte;
    // This value stands for a position left open: a jam then comes halfway through the side, other
    // events at its first byte.
    if (at == UINT64_MAX - 1) at = f.event == SimSheetEvent::Jam ? sd.total / 2 : 0;
    // The range is half open, so an event at byte 5000 belongs to the read that starts there, not
    // to the one that ends there. An empty read matches its own position.
    bool hit = at == kSimSideEnd ? endsSide : (at >= from && (at < to || (to == from && at == from)));
    if (hit) {
      *event = f.event;
      return &f;
    }
  }
  return nullptr;
}

void ImageDelivery::Read(SimContext& ctx, const SimCommand& cmd, SimReply* reply) {
  const uint32_t asked = cmd.Length32();
  reply->DataIn({}, asked);  // zeros unless the side's bytes are streamed below
  // A read of nothing returns before it can feed a sheet.
  if (asked == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A finished sheet is retired by the read after it, not by its own last one, so Release can
  // still see which sides have ended.
  if (sheet_.active && NextSide() < 0) sheet_.active = false;  // the sheet is done: feed on
  if (!sheet_.active && !Pick(ctx, reply)) return;
  // The jam is repeated for each further read of this sheet, until a release or power-on drops it.
  if (sheet_.jammed) {
    reply->Check(SimSense::Jam());
    return;
  }
  const int next = NextSide();
  if (next < 0) return;
  const uint32_t k = static_cast<uint32_t>(next);
  Side& sd = sheet_.side[k];
  if (!sd.started) StartSide(ctx, k);
  const SimPageFormat& f = sheet_.format;
  // Mode 6 ends the front with a sense of its own, 0x8022, where the other ends use 0x8004.
  const bool eofSide = sheet_.method == 4 && sheet_.mode == 6 && k == 0;

  auto endSense = [&](uint16_t ascq, uint8_t key, uint32_t info) {
    SimSense s = SimSense::Of(key, ascq);
    s.info = info;
    s.imageWidth = f.pixels;
    s.imageHeight = sd.lines;
    // For interleaved data the size reported is that of one side, not of the shared stream.
    const uint64_t sideBytes = sheet_.interleaved ? sheet_.layout.sideBytes : sd.total;
    s.imageSize = static_cast<uint32_t>(std::min<uint64_t>(sideBytes, UINT32_MAX));
    s.jpegDri = sd.restartInterval;
    s.bytesPerLine = f.bytesPerLine;
    s.scanMode = f.modeWord;
    return s;
  };
  auto advance = [&] {
    if (sheet_.sideCount == 2) sheet_.turn = k == 0 ? 1 : 0;
  };

  // An earlier read gave the last bytes along with a fault's sense. This one carries no image
  // data, just the end that was held back.
  if (sd.endPending) {
    sd.endPending = false;
    sd.ended = true;
    reply->Check(endSense(eofSide ? 0x8022 : 0x8004, 0, 0));
    advance();
    return;
  }

  const uint64_t n = std::min<uint64_t>(asked, sd.total - sd.sent);
  const bool endsHere = sd.sent + n == sd.total;
  // With 10000 bytes left, a read of 16384 always gets the end sense. A read of exactly 10000 gets
  // it when the sheet signals its ends; otherwise the side closes silently.
  const bool signal = endsHere && (n < asked || sheet_.signalEnds);
  SimSheetEvent event{};
  const SimSheetFault* fault = FaultAt(k, sd.sent, sd.sent + n, endsHere, &event);

  // Nothing of this read is delivered and the position does not move.
  if (fault != nullptr && event == SimSheetEvent::Jam) {
    sheet_.jammed = true;
    reply->Check(endSense(0x8001, 3, 0));
    return;
  }
  if (fault != nullptr && event == SimSheetEvent::BlankPage) {
    // The firmware drops the side: nothing of it is delivered.
    sd.sent = sd.total;
    sd.ended = true;
    reply->Check(endSense(0x8021, 3, 0));
    if (!(sheet_.method == 4 && sheet_.mode == 0)) advance();
    return;
  }

  // Each run of the read comes from one sheet as it was when the run was read.
  auto runOf = [](const Sheet& sh, uint32_t side, uint64_t start, uint64_t count) {
    return SimRun{sh.index,       sh.sides[side] + sh.sideBase, start,     count, sh.side[side].jpeg,
                  sh.format,      sh.interleaved,               sh.layout, sh.imagePlanes};
  };
  std::vector<SimRun> runs;
  // Taken before the position advances, as the run starts at the old one.
  if (n > 0) runs.push_back(runOf(sheet_, k, sd.sent, n));
  sd.sent += n;
  sentBytes_ += n;

  // A reply has room for one sense. When the fault's sense takes the place of the end, the end
  // waits for the next read.
  const bool deferEnd = signal && fault != nullptr && (event == SimSheetEvent::Skew || eofSide);
  const uint32_t delivered = static_cast<uint32_t>(
      sheet_.interleaved ? sheet_.layout.ImageBytes(sd.sent - n, sd.sent) : n);
  // A multifeed found in the closing read uses 0x8016, which also serves as the side's end, so no
  // second sense follows. Earlier in the side it is reported with 0x8005.
  if (fault != nullptr && event == SimSheetEvent::Multifeed && signal && !eofSide) {
    reply->Check(endSense(0x8016, 0, delivered));
  } else if (fault != nullptr) {
    reply->Check(endSense(event == SimSheetEvent::Skew ? 0x801C : 0x8005, 3, delivered));
  } else if (signal) {
    reply->Check(endSense(eofSide ? 0x8022 : 0x8004, 0, delivered));
  }
  if (deferEnd) {
    sd.endPending = true;
  } else if (endsHere) {
    sd.ended = true;
  }
  advance();
  // From a successful CarryOn on, `sd` and `f` refer to the new sheet, as they point into the
  // state it replaced. The sense and the first run must therefore be made before it.
  if (signal && fault == nullptr && n < asked && CarryOn(ctx)) {
    Side& next = sheet_.side[0];
    StartSide(ctx, 0);
    // A read of 16384 that ended a sheet after 10000 bytes has 6384 left for the next. If that
    // covers the whole new sheet, its end is not raised here but by the next read, which finds no
    // bytes left.
    const uint64_t carried = std::min<uint64_t>(asked - n, next.total);
    if (carried > 0) runs.push_back(runOf(sheet_, 0, 0, carried));
    next.sent = carried;
    sentBytes_ += carried;
  }
  if (runs.empty()) return;
  // The callback runs after Read has returned, so it holds the object alive. It must not run under
  // Read's lock, since Pace takes the same mutex.
  auto self = shared_from_this();
  reply->produce = [self, runs](SimContext& c, uint64_t offset, uint8_t* out, uint32_t count) {
    uint32_t i = 0;
    uint64_t runFrom = 0;  // the read offset of the run's first byte
    for (const SimRun& run : runs) {
      // With runs of 10000 and 6384 bytes, a request for 4000 at offset 9000 takes 1000 from the
      // first run and 3000 from the second. FillRun may draw less than asked, hence the loop.
      while (i < count && offset + i >= runFrom && offset + i < runFrom + run.count) {
        const uint64_t at = run.start + (offset + i - runFrom);
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count - i, runFrom + run.count - offset - i));
        i += FillRun(c.pages, run, at, out + i, take);
      }
      runFrom += run.count;
    }
    // What the host asked for beyond the last run is sent as zeros, and it costs link time like
    // image data.
    std::fill(out + i, out + count, 0);
    self->Pace(count);
  };
}

// Drops the current sheet; counters, faults, lengths and tables stay as they were set.
void ImageDelivery::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  sheet_.active = false;
}

void ImageDelivery::Release(SimContext& ctx, const SimCommand& cmd, SimReply*) {
  // Pick refuses to feed a sheet from now on until the unit is reserved again.
  ctx.state.reserved = false;
  ctx.state.releaseLink = cmd.cdb[11];
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sheet_.active) return;
  const uint8_t link = cmd.cdb[11];
  // In mode 4 the host may release between the sides. With link 0 or 3, a front that has ended and
  // a rear not yet started, the sheet stays so that the next reads can fetch the rear.
  const bool rearToCome = sheet_.method == 4 && sheet_.mode == 4 && (link == 0 || link == 3) && !sheet_.jammed &&
                          sheet_.side[0].ended && !sheet_.side[1].started;
  if (sheet_.carriedIn) {
    // The release ejects the sheet that ended; the one fed in its last read goes on.
    sheet_.carriedIn = false;
    return;
  }
  if (!rearToCome) {
    sheet_.active = false;
    // A kept ultraviolet image is the next sheet the scanner has for the host.
    ctx.state.sheetInside = uvKept_;
  }
}

}  // namespace qx
