// The block engine of the strip converters.
#include "imagelib/JPGStripConvert.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGIJL.h"
#include "imagelib/JPGInfoSettings.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGJpegLib.h"
#include "imagelib/JpegKit.h"

namespace qx {

namespace {
constexpr char kJpgUnit[] = ".\\JPGStripConvert";

// The three sizes below bound the kit's joined output: KitJpegSink starts between the minimum and
// the maximum, and Grow later enlarges it by at least one step, beyond that maximum if the page
// needs it.
constexpr uint32_t kMiB = 1048576u;
constexpr uint32_t kKitOutputMin = 4 * kMiB;
constexpr uint32_t kKitOutputMax = 8 * kMiB;
constexpr uint32_t kKitOutputStep = 4 * kMiB;
// Decoded lines held at once: the lines of a piece not yet complete plus one block.
constexpr int32_t kDecodeBufferLines = 2 * kStripBlockLines;

// Stores the status and hands the message back, so an error path can set both in one return
// statement. A null pStatus is tolerated because the argument checks report a missing pStatus
// through this same path.
int32_t Fail(int32_t msg, int32_t status, int32_t* pStatus) {
  if (pStatus) *pStatus = status;
  return msg;
}

// ---- Where the pieces go.
class Sink {
 public:
  // Run holds the sink through this base class, so the virtual destructor is what releases an
  // unfinished output when a conversion stops halfway.
  virtual ~Sink() = default;
  // Lines [pos, pos + n) of the output, `stride` bytes apart.
  virtual int32_t Put(const uint8_t* lines, int32_t stride, int32_t pos, int32_t n, int32_t* pStatus) = 0;
  // Runs once, after the last Put succeeded. It fills in data, size and line step, and from then
  // on the sink no longer frees that data.
  virtual int32_t Finish(StripOutput* out, int32_t* pStatus) = 0;
};

// Writes the pieces as plain lines into one block of fixed size, which is either allocated by Run
// (owned) or supplied by Run's caller (not owned).
class RawSink : public Sink {
 public:
  // The copied length is the smaller of the line's pixel bytes and the output step, so a line
  // never runs into the next one. With 300 pixel bytes and a step of 304, 300 bytes are copied and
  // the 4 padding bytes stay as they were.
  RawSink(uint8_t* out, bool owned, int32_t bytesPerLine, int32_t lineBytes, uint32_t size)
      : out_(out), owned_(owned), bpl_(bytesPerLine), lineBytes_(std::min(lineBytes, bytesPerLine)), size_(size) {}
  ~RawSink() override {
    // Covers a conversion that failed before Finish. A block that came from the caller is left for
    // the caller to free.
    if (owned_) FreeMemory(out_);
  }
  int32_t Put(const uint8_t* lines, int32_t stride, int32_t pos, int32_t n, int32_t*) override {
    // Lines are copied one at a time because source and output may have different steps. The
    // offset is computed in size_t, since line number times step can exceed 32 bits.
    for (int32_t i = 0; i < n; ++i)
      std::memcpy(out_ + (static_cast<size_t>(pos) + i) * static_cast<size_t>(bpl_),
                  lines + static_cast<size_t>(i) * static_cast<size_t>(stride), static_cast<size_t>(lineBytes_));
    return kMsgSuccess;
  }
  int32_t Finish(StripOutput* out, int32_t*) override {
    out->data = out_;
    out->size = size_;
    out->bytesPerLine = bpl_;
    // Ownership passes to the StripOutput here; without this the destructor would free the block
    // just handed out.
    owned_ = false;
    return kMsgSuccess;
  }

 private:
  uint8_t* out_;
  bool owned_;
  int32_t bpl_, lineBytes_;
  uint32_t size_;
};

// The own encoder: one context for the whole output, a strip per piece.
class OwnJpegSink : public Sink {
 public:
  // The encoder context is released here on success and failure alike. Finish has by then copied
  // the stream into a block of its own, so the result does not depend on the context.
  ~OwnJpegSink() override { ZYJPGResetJpeg(&id_); }
  // Must come before the first Put, because it creates the context id_ that Put and Finish use.
  // The full line count is given up front although the lines arrive in pieces.
  int32_t Begin(const StripQuality& q, int32_t bpp, int32_t width, int32_t lines, int32_t xRes, int32_t yRes,
                int32_t* pStatus) {
    const int32_t msg = jpgMapCodecMessage(
        ZYJPGJpegEncoder(&id_, 0, q.ownSampling, q.quality, bpp, width, lines, xRes, yRes), pStatus);
    if (msg != kMsgSuccess)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", id_, msg, *pStatus);
    return msg;
  }
  int32_t Put(const uint8_t* lines, int32_t stride, int32_t pos, int32_t n, int32_t* pStatus) override {
    // The encoder keeps the compressed data inside its context and reports the size through size_,
    // which Finish needs to allocate the result.
    const int32_t msg = jpgMapCodecMessage(ZYJPGWriteStrip(&id_, lines, pos, n, stride, &size_), pStatus);
    if (msg != kMsgSuccess)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", id_, msg, *pStatus);
    return msg;
  }
  int32_t Finish(StripOutput* out, int32_t* pStatus) override {
    // A size still at zero means no strip produced any data, so there is no JPEG to hand out.
    if (size_ == 0) return Fail(kMsgFailure, kStatusBadValue, pStatus);
    auto* data = static_cast<uint8_t*>(jpgAllocateRetry(size_));
    if (!data) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", size_);
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
    // Copies the stream out of the context into a block of exactly size_ bytes. The block belongs
    // to this function until the copy succeeds, hence the free on failure.
    const int32_t msg = jpgMapCodecMessage(ZYJPGReadJFIF(&id_, data, size_), pStatus);
    if (msg != kMsgSuccess) {
      FreeMemory(data);
      return msg;
    }
    out->data = data;
    out->size = size_;
    out->bytesPerLine = 0;
    return kMsgSuccess;
  }

 private:
  int32_t id_ = 0;
  uint32_t size_ = 0;
};

// The kit: every piece a JPEG of its own, joined by the strip merger into an output that grows.
class KitJpegSink : public Sink {
 public:
  // Frees both work buffers. After a successful Finish output_ is null, so the delivered stream
  // survives and the piece buffer is what goes.
  ~KitJpegSink() override {
    FreeMemory(piece_);
    FreeMemory(output_);
  }
  int32_t Begin(const StripQuality& q, int32_t bpp, int32_t width, int32_t lines, int32_t xRes, int32_t yRes,
                int32_t* pStatus) {
    q_ = q;
    channels_ = bpp / 8;
    width_ = width;
    xRes_ = xRes;
    yRes_ = yRes;
    // A rough guess at the compressed size plus 1 MiB. Quality 75 gives 75 / 30 + 6 = 8, which is
    // one byte per sample: a gray page of 1000 x 2000 comes to 2,000,000 + 1,048,576 = 3,048,576
    // bytes and is raised to the 4 MiB minimum. A wrong guess is harmless to correctness since
    // Grow enlarges the buffer on demand.
    const uint64_t estimate =
        static_cast<uint64_t>(lines) * ((static_cast<uint64_t>(width) * (q.quality / 30 + 6) * channels_) / 8) + kMiB;
    capacity_ = static_cast<uint32_t>(std::clamp<uint64_t>(estimate, kKitOutputMin, kKitOutputMax));
    // Room for one piece at its uncompressed size plus 32 bytes a line, and at least 1 MiB, so
    // narrow pages still leave space for headers and tables.
    pieceSize_ = static_cast<uint32_t>(
        std::max<uint64_t>((static_cast<uint64_t>(width) * channels_ + 32) * kStripBlockLines, kMiB));
    output_ = static_cast<uint8_t*>(jpgAllocateRetry(capacity_));
    // The piece buffer is requested only once the output buffer exists, which lets the log below
    // tell from output_ which of the two sizes failed.
    piece_ = output_ ? static_cast<uint8_t*>(jpgAllocateRetry(pieceSize_)) : nullptr;
    if (!output_ || !piece_) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", kMsgNoMemory,
              output_ ? pieceSize_ : capacity_);
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
    // The merge record carries the merger's state from one Put to the next. It describes the whole
    // page, while stripHeight is the height of a full piece; the last piece may be shorter.
    std::memset(&merge_, 0, sizeof merge_);
    merge_.output = output_;
    merge_.capacity = static_cast<int32_t>(capacity_);
    merge_.bitsPerPixel = bpp;
    merge_.width = width;
    merge_.height = lines;
    merge_.stripHeight = std::min(lines, kStripBlockLines);
    merge_.xDensity = xRes;
    merge_.yDensity = yRes;
    // Translates the kit's subsampling into the merger's own code: 422 becomes 16, 2x2 becomes 48
    // and no subsampling 0. It has to agree with what EncodePiece writes into the pieces.
    merge_.samplingCode = q.kitSubsampling == kIjlSubsampling422 ? 16 : q.kitSubsampling == kIjlSubsampling2x2 ? 48 : 0;
    // Restart handling is requested only if the page is split into more than one piece; a page
    // that fits one block gets 0.
    merge_.restartInterval = lines > kStripBlockLines ? -1 : 0;
    return kMsgSuccess;
  }
  // The position is ignored: pieces are appended in the order they arrive, so they must come from
  // top to bottom without gaps. Each is compressed into piece_, then joined to output_ by the
  // merger.
  int32_t Put(const uint8_t* lines, int32_t stride, int32_t, int32_t n, int32_t* pStatus) override {
    uint32_t size = 0;
    int32_t msg = EncodePiece(lines, stride, n, &size, pStatus);
    if (msg != kMsgSuccess) return msg;
    // Room for this piece first: the merger refuses what does not fit, and a caller's page may
    // be wider than the usual step covers.
    msg = Grow(static_cast<uint64_t>(size) + 2, pStatus);
    if (msg != kMsgSuccess) return msg;
    // A result below 1 is the merger's failure. The last argument is 0 for a piece and 1 for the
    // closing call in Finish.
    if (jpgJFIFWrite(&merge_, piece_, static_cast<int32_t>(size), 0) < 1) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Failed: nMsg=%d\n", -1);
      return Fail(kMsgDamaged, kStatusDamaged, pStatus);
    }
    // Restores a full step of free space after the piece, so the next piece usually finds room at
    // once and the closing call in Finish, which does not grow the buffer, has space to write.
    return Grow(kKitOutputStep, pStatus);
  }
  int32_t Finish(StripOutput* out, int32_t* pStatus) override {
    // The closing call passes no piece, just the end flag, and completes the joined stream.
    // merge_.used is the final size afterwards.
    const int32_t r = jpgJFIFWrite(&merge_, nullptr, 0, 1);
    if (r < 1) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Failed: nMsg=%d\n", r);
      return Fail(kMsgDamaged, kStatusDamaged, pStatus);
    }
    out->data = output_;
    out->size = static_cast<uint32_t>(merge_.used);
    out->bytesPerLine = 0;
    // The caller owns the stream now. The pointer is cleared so that the destructor leaves it
    // alone, and used was read above before the merger's record is released.
    output_ = nullptr;
    jpgJFIFFree(&merge_);
    return kMsgSuccess;
  }

 private:
  // Compresses n lines into a complete JPEG in piece_ and returns its length in size. Errors of
  // the library are turned into the message and status pair used everywhere here.
  int32_t EncodePiece(const uint8_t* lines, int32_t stride, int32_t n, uint32_t* size, int32_t* pStatus) {
    JPEG_PROPERTIES props;
    std::memset(&props, 0, sizeof props);
    int32_t code = ijlInit(&props);
    int32_t msg = kMsgSuccess;
    if (code == kIjlOk) {
      props.imageBytes = const_cast<uint8_t*>(lines);  // only read while writing
      props.imageWidth = props.jpegWidth = width_;
      props.imageHeight = props.jpegHeight = n;
      // The gap between the pixel bytes of a line and its stride. A 1000 pixel colour line with a
      // stride of 3008 has 3008 - 3000 = 8 padding bytes; a wrong value would slant the picture.
      props.imagePadBytes = stride - width_ * channels_;
      props.imageChannels = props.JPGChannels = channels_;
      // One channel stays gray with no subsampling, whatever the quality byte asked for. Three
      // channels go in as RGB and are stored as YCbCr, the usual colour space of a JFIF file.
      props.imageColor = channels_ == 1 ? kIjlColorGray : kIjlColorRgb;
      props.jpegColor = channels_ == 1 ? kIjlColorGray : kIjlColorYCbCr;
      props.jpegSubsampling = channels_ == 1 ? kIjlSubsamplingNone : q_.kitSubsampling;
      props.quality = q_.quality;
      props.jpegBytes = piece_;
      // This field works both ways: going in it is the capacity of piece_, and after ijlWrite it
      // is the length of the JPEG.
      props.jpegSizeBytes = pieceSize_;
      props.jfifPresent = 1;
      props.jfifVersion = 0x0101;
      props.jfifUnits = kIjlUnitsDpi;
      props.jfifXDensity = xRes_;
      props.jfifYDensity = yRes_;
      code = ijlWrite(&props, kIjlWriteImage);
      *size = props.jpegSizeBytes;
      // The buffers belong to the sink and the source, so the library's record lets go of them
      // before it is freed.
      props.imageBytes = props.jpegBytes = nullptr;
      if (code != kIjlOk) {
        msg = jpgMapIJLMessage(code, pStatus);
        // A library code other than OK must never end as success, even if the mapping has no error
        // for it; otherwise Put would join a piece that was not written properly.
        if (msg == kMsgSuccess) msg = kMsgFailure, *pStatus = kStatusBadValue;
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, *pStatus, code);
      }
      // Runs after a failed write too, as ijlInit succeeded. Its own error is reported only if the
      // write went well, so the first error is the one the caller sees.
      const int32_t freed = ijlFree(&props);
      if (msg == kMsgSuccess && freed != kIjlOk) {
        msg = jpgMapIJLMessage(freed, pStatus);
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, *pStatus,
                freed);
      }
    } else {
      msg = jpgMapIJLMessage(code, pStatus);
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", msg, *pStatus, code);
    }
    return msg;
  }

  // Keeps at least `need` bytes free behind what the merger used.
  int32_t Grow(uint64_t need, int32_t* pStatus) {
    // Before the first piece used is 0, yet the header will take space, so kJfifHeadRoom is
    // counted as occupied instead.
    const uint64_t used = merge_.used > 0 ? static_cast<uint64_t>(merge_.used) : kJfifHeadRoom;
    if (static_cast<uint64_t>(capacity_) - used >= need) return kMsgSuccess;
    // Grows by a whole step or by the need, whichever is larger. With 8 MiB of capacity, 5 MiB
    // used and 4 MiB needed, the free 3 MiB fall short and the buffer becomes 12 MiB.
    const uint64_t larger = static_cast<uint64_t>(capacity_) + std::max<uint64_t>(kKitOutputStep, need);
    // The merger's capacity field is a signed 32-bit number, so a larger buffer could not be
    // described to it.
    if (larger > INT32_MAX) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", kMsgNoMemory, UINT32_MAX);
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
    auto* moved = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(larger)));
    if (!moved) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", kMsgNoMemory,
              static_cast<uint32_t>(larger));
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
    // Only the bytes the merger has written are carried over. The new block is obtained before the
    // old one is freed, so if the allocation fails output_ is still valid and the destructor
    // releases it.
    if (merge_.used > 0) std::memcpy(moved, output_, static_cast<size_t>(merge_.used));
    FreeMemory(output_);
    output_ = moved;
    capacity_ = static_cast<uint32_t>(larger);
    // The merger writes through its own copy of pointer and capacity; left unchanged, they would
    // refer to the freed block.
    merge_.output = output_;
    merge_.capacity = static_cast<int32_t>(capacity_);
    return kMsgSuccess;
  }

  StripQuality q_;
  int32_t channels_ = 1, width_ = 0, xRes_ = 0, yRes_ = 0;
  uint8_t* output_ = nullptr;
  uint8_t* piece_ = nullptr;
  uint32_t capacity_ = 0, pieceSize_ = 0;
  JfifMergeRecord merge_{};
};

}  // namespace

// Splits the quality byte into a quality figure and a subsampling choice for the given codec. Only
// that codec's sampling field is set, the other keeps its former value.
int32_t jpgStripQuality(StripCodec codec, int32_t qualityByte, StripQuality* out, int32_t* pStatus) {
  const uint8_t byte = static_cast<uint8_t>(qualityByte);
  const uint32_t selector = JpegSamplingSelector(byte);
  // The index steps in fives from 25, so an index of 10 gives quality 75.
  out->quality = static_cast<int32_t>(25 + 5 * JpegQualityIndex(byte));
  if (codec == StripCodec::Own) {
    // Indexed by the selector: 0 gives 32, 1 gives 0, 2 gives 16 and 3 gives 48. Larger selectors
    // have no entry and are refused before the table is read.
    static const int32_t kSampling[4] = {32, 0, 16, 48};
    if (selector > 3) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg failed: Out=%d, Status=%d\n", kMsgBadValue,
              kStatusBadValue);
      return Fail(kMsgBadValue, kStatusBadValue, pStatus);
    }
    out->ownSampling = kSampling[selector];
  } else {
    // The kit has no separate setting for selector 0 and treats it like 2. Selector 1 and those
    // above 3 mean no subsampling, so this branch refuses nothing.
    out->kitSubsampling = selector == 0 || selector == 2 ? kIjlSubsampling422
                          : selector == 3                ? kIjlSubsampling2x2
                                                         : kIjlSubsamplingNone;
  }
  return kMsgSuccess;
}

// Closes whichever decoder was opened. An id of 0 means none was, as for raw sources, so the reset
// is skipped.
StripConversion::~StripConversion() {
  FreeMemory(buffer_);
  if (ownId_ != 0) ZYJPGResetJpeg(&ownId_);
  if (kitId_ != 0) jpgReset(&kitId_, 0);
}

// Must succeed before Run. A raw source is just checked; for a JPEG the decoder is started and the
// size, depth and resolution found in the stream replace what the caller put into source.
int32_t StripConversion::Open(StripSource* source, int32_t* pStatus) {
  src_ = *source;
  if (!src_.isJpeg) {
    if (src_.bitsPerPixel != 8 && src_.bitsPerPixel != 24) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg unsupported: Out=%d, Status=%d\n", kMsgUnsupported,
              kStatusBppConversion);
      return Fail(kMsgUnsupported, kStatusBppConversion, pStatus);
    }
    // The product is formed in 64 bits so that a huge width cannot overflow and slip through. A
    // 24-bit line of 2480 pixels needs a step of at least 7440 bytes.
    if (!src_.data || src_.width < 1 || src_.height < 1 ||
        src_.bytesPerLine < static_cast<int64_t>(src_.width) * src_.bitsPerPixel / 8) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg failed: Out=%d, Status=%d\n", kMsgBadValue,
              kStatusBadValue);
      return Fail(kMsgBadValue, kStatusBadValue, pStatus);
    }
    opened_ = true;
    return kMsgSuccess;
  }
  if (!src_.data || src_.jpegSize == 0) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg failed: Out=%d, Status=%d\n", kMsgBadValue,
            kStatusBadValue);
    return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  }
  int32_t bpp = 0, width = 0, height = 0, xRes = 0, yRes = 0, msg = kMsgSuccess;
  if (codec_ == StripCodec::Own) {
    // This call hands the stream to the decoder and returns its properties; the lines follow
    // later, block by block, through the same ownId_.
    msg = jpgMapCodecMessage(ZYJPGWriteJFIF(&ownId_, src_.data, src_.jpegSize, 0, &bpp, &width, &height, &xRes,
                                            &yRes, nullptr, nullptr, nullptr, nullptr, nullptr),
                             pStatus);
    if (msg != kMsgSuccess)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", ownId_, msg,
              *pStatus);
  } else {
    int32_t bpl = 0;
    // With a source and no output buffer the kit reads the properties. DecodeUpTo later makes the
    // opposite call, with no source but a target, on the same kitId_, so the source must stay in
    // memory until the conversion ends.
    msg = jpgDecoderIJL(&kitId_, 1, src_.data, nullptr, src_.jpegSize, 0, 0, 0, &bpp, &width, &height, &bpl, &xRes,
                        &yRes, pStatus);
    if (msg != kMsgSuccess)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d\n", msg, *pStatus);
  }
  if (msg != kMsgSuccess) return msg;
  // The values come from the stream itself, so they are checked before any size is computed from
  // them. Other depths than 8 and 24 bits have no path through the sinks.
  if ((bpp != 8 && bpp != 24) || width < 1 || width > kJpgMaxDimension || height < 1 || height > kJpgMaxDimension) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Not supported mode: nBitsPerPixel=%d\n", bpp);
    return Fail(kMsgUnsupported, kStatusUnsupported, pStatus);
  }
  src_.bitsPerPixel = bpp;
  src_.width = width;
  src_.height = height;
  src_.bytesPerLine = width * bpp / 8;
  src_.xRes = xRes;
  src_.yRes = yRes;
  // Decoded lines are packed without padding, so the stride equals the pixel bytes of a line.
  stride_ = src_.bytesPerLine;
  const uint64_t bytes = static_cast<uint64_t>(stride_) * kDecodeBufferLines;
  // The allocator takes a 32-bit size; a larger product counts as out of memory instead of being
  // cut to a small block.
  buffer_ = bytes <= UINT32_MAX ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(bytes))) : nullptr;
  if (!buffer_) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
            static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
    return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
  }
  *source = src_;
  opened_ = true;
  return kMsgSuccess;
}

// Decodes blocks until line `line` (exclusive) is in the buffer; lines before `keepFrom` may go.
int32_t StripConversion::DecodeUpTo(int32_t line, int32_t* pStatus) {
  // Run asks for at most one block at a time, so the lines it still needs begin no earlier than
  // one block before `line`. Requests must rise: lines dropped here cannot be decoded again by
  // this object.
  const int32_t keepFrom = line - kStripBlockLines < 0 ? 0 : line - kStripBlockLines;
  while (decodedTo_ < line) {
    // Makes room by moving the lines still wanted to the front. Take blocks of B lines and a
    // request for 1.5B to 2.5B: block one is decoded and dropped, block two starts at the front,
    // then its second half is moved down and block three goes behind it. Never more than 2B lines
    // are held.
    if (keepFrom > bufferFirst_) {
      // If decoding has not reached the wanted lines yet, everything held is dropped, and
      // bufferFirst_ moves to the next line to be decoded, not beyond it.
      const int32_t from = std::min(keepFrom, decodedTo_);
      const int32_t keep = decodedTo_ - from;
      if (keep > 0)
        std::memmove(buffer_, buffer_ + static_cast<size_t>(from - bufferFirst_) * stride_,
                     static_cast<size_t>(keep) * stride_);
      bufferFirst_ = from;
    }
    const int32_t n = std::min(kStripBlockLines, src_.height - decodedTo_);
    uint8_t* at = buffer_ + static_cast<size_t>(decodedTo_ - bufferFirst_) * stride_;
    int32_t msg = kMsgSuccess;
    if (codec_ == StripCodec::Own) {
      msg = jpgMapCodecMessage(ZYJPGJpegDecoderStrip(&ownId_, at, decodedTo_, n, stride_), pStatus);
      if (msg != kMsgSuccess)
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", ownId_, msg,
                *pStatus);
    } else {
      int32_t bpp = 0, w = 0, h = 0, bpl = 0, xr = 0, yr = 0;
      msg = jpgDecoderIJL(&kitId_, 1, nullptr, &at, 0, stride_, decodedTo_, n, &bpp, &w, &h, &bpl, &xr, &yr, pStatus);
      if (msg != kMsgSuccess) JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d\n", msg, *pStatus);
    }
    if (msg != kMsgSuccess) return msg;
    decodedTo_ += n;
  }
  return kMsgSuccess;
}

// Converts lines [first, end) to the requested form: it chooses a sink, then feeds it blocks taken
// straight from the raw source or from the decode buffer. A rawOut given by the caller must hold
// every output line and stays the caller's if this fails.
int32_t StripConversion::Run(int32_t first, int32_t end, int32_t outJpeg, int32_t qualityByte, uint8_t* rawOut,
                             int32_t rawBytesPerLine, StripOutput* out, int32_t* pStatus) {
  *out = StripOutput{};
  if (!opened_ || first < 0 || end <= first || end > src_.height) return Fail(kMsgBadValue, kStatusBadValue, pStatus);
  const int32_t lines = end - first;
  const int32_t lineBytes = src_.width * (src_.bitsPerPixel / 8);
  std::unique_ptr<Sink> sink;
  int32_t msg = kMsgSuccess;
  if (outJpeg) {
    StripQuality q;
    msg = jpgStripQuality(codec_, qualityByte, &q, pStatus);
    if (msg != kMsgSuccess) return msg;
    // The codec that decodes also encodes. If Begin fails, the message keeps the loop and Finish
    // from running, and the sink still cleans up after itself.
    if (codec_ == StripCodec::Own) {
      auto own = std::make_unique<OwnJpegSink>();
      msg = own->Begin(q, src_.bitsPerPixel, src_.width, lines, src_.xRes, src_.yRes, pStatus);
      sink = std::move(own);
    } else {
      auto kit = std::make_unique<KitJpegSink>();
      msg = kit->Begin(q, src_.bitsPerPixel, src_.width, lines, src_.xRes, src_.yRes, pStatus);
      sink = std::move(kit);
    }
  } else {
    // A step of zero or less asks for packed lines.
    const int32_t bpl = rawBytesPerLine > 0 ? rawBytesPerLine : lineBytes;
    const uint64_t bytes = static_cast<uint64_t>(bpl) * static_cast<uint64_t>(lines);
    uint8_t* target = rawOut;
    if (!target) {
      target = bytes <= UINT32_MAX ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(bytes))) : nullptr;
      if (!target) {
        JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
        return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
      }
    }
    // The sink owns the block only when it was allocated just above.
    sink = std::make_unique<RawSink>(target, rawOut == nullptr, bpl, lineBytes, static_cast<uint32_t>(bytes));
  }
  // The step is at most one block, which is what DecodeUpTo and the kit's piece buffer are sized
  // for. The first error ends the loop.
  for (int32_t pos = first; msg == kMsgSuccess && pos < end;) {
    const int32_t n = std::min(kStripBlockLines, end - pos);
    const uint8_t* lines_at = nullptr;
    int32_t stride = 0;
    if (src_.isJpeg) {
      msg = DecodeUpTo(pos + n, pStatus);
      // Computed after decoding, because DecodeUpTo may have shifted the buffer and changed
      // bufferFirst_.
      lines_at = buffer_ + static_cast<size_t>(pos - bufferFirst_) * stride_;
      stride = stride_;
    } else {
      lines_at = src_.data + static_cast<size_t>(pos) * static_cast<size_t>(src_.bytesPerLine);
      stride = src_.bytesPerLine;
    }
    // Source lines count from the top of the image, output lines from `first`, hence the
    // difference.
    if (msg == kMsgSuccess) msg = sink->Put(lines_at, stride, pos - first, n, pStatus);
    pos += n;
  }
  if (msg == kMsgSuccess) msg = sink->Finish(out, pStatus);
  if (msg == kMsgSuccess && pStatus) *pStatus = kStatusNone;
  return msg;
}

// ---- Front ends.

namespace {

// Logs under the name of the codec in use; the returned message and status are the same for both.
int32_t ArgFail(StripCodec codec, int32_t msg, int32_t status, int32_t* pStatus) {
  if (codec == StripCodec::Own)
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg failed: Out=%d, Status=%d\n", msg, status);
  else
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Intel IJL failed: Out=%d, Status=%d\n", msg, status);
  return Fail(msg, status, pStatus);
}

// An output buffer whose size nobody told us cannot be written.
int32_t UnsizedOutput(int32_t* pStatus) {
  JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Output buffer of unknown size.\n");
  return Fail(kMsgNoMemory, kStatusKitBufferSmall, pStatus);
}

}  // namespace

int32_t jpgStripCropImage(StripCodec codec, int32_t inJpeg, const uint8_t* pSrc, uint32_t ulJpegSizeSrc,
                          int32_t bitsPerPixel, int32_t width, int32_t height, int32_t bytesPerLine, int32_t xRes,
                          int32_t yRes, int32_t outJpeg, int32_t qualityByte, uint8_t** pDes,
                          uint32_t* pulJpegSizeDes, int32_t* plDesWidth, int32_t* plDesHeight,
                          int32_t* plDesBytesPerLine, int32_t* pStatus) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lDoInputJpeg=%d, pSrc=%p, ulJpegSizeSrc=%u, lDoOutputJpeg=%d\n", inJpeg,
          static_cast<const void*>(pSrc), ulJpegSizeSrc, outJpeg);
  // Own insists on both the size and the line step pointers, whatever the output form. The other
  // codec needs just the one that fits the form, which is checked further down.
  if (!pStatus || !pSrc || !pDes || !plDesWidth || !plDesHeight ||
      (codec == StripCodec::Own && (!pulJpegSizeDes || !plDesBytesPerLine)))
    return ArgFail(codec, kMsgBadValue, kStatusNullPointer, pStatus);
  *plDesWidth = *plDesHeight = 0;
  if (pulJpegSizeDes) *pulJpegSizeDes = 0;
  if (plDesBytesPerLine) *plDesBytesPerLine = 0;
  if ((outJpeg && !pulJpegSizeDes) || (!outJpeg && !plDesBytesPerLine))
    return ArgFail(codec, kMsgBadValue, kStatusNullPointer, pStatus);
  uint8_t* const target = *pDes;
  const bool inPlace = target == pSrc;
  if (target && !inPlace) return UnsizedOutput(pStatus);
  // Capacity of the source buffer, used when the output is to replace the source. Negative sizes
  // count as 0 here and are refused by Open. It is taken before Open, which overwrites the
  // dimensions of a JPEG source.
  const uint64_t sourceBytes = inJpeg ? ulJpegSizeSrc
                                      : static_cast<uint64_t>(height > 0 ? height : 0) *
                                            static_cast<uint64_t>(bytesPerLine > 0 ? bytesPerLine : 0);

  StripSource source;
  source.isJpeg = inJpeg;
  source.data = pSrc;
  source.jpegSize = ulJpegSizeSrc;
  source.bitsPerPixel = bitsPerPixel;
  source.width = width;
  source.height = height;
  source.bytesPerLine = bytesPerLine;
  source.xRes = xRes;
  source.yRes = yRes;
  int32_t msg = kMsgSuccess;
  StripOutput out;
  {
    // The output is made apart from the source, so an output that replaces its source never
    // overwrites lines still to be read.
    StripConversion conversion(codec);
    // Open updates source, so Run below gets the real height of a JPEG and its packed line step. A
    // raw source keeps its own step, padding included.
    msg = conversion.Open(&source, pStatus);
    if (msg == kMsgSuccess)
      msg = conversion.Run(0, source.height, outJpeg, qualityByte, nullptr, source.bytesPerLine, &out, pStatus);
  }
  if (msg == kMsgSuccess && inPlace) {
    // A raw source of 100 lines by 300 bytes offers 30,000 bytes, and an output of up to that size
    // is copied over it. On refusal the source is still untouched, as the result was built
    // elsewhere.
    if (out.size > sourceBytes) {
      FreeMemory(out.data);
      return UnsizedOutput(pStatus);
    }
    // The temporary result is freed after the copy, and the caller's own buffer is reported as the
    // output.
    std::memcpy(target, out.data, out.size);
    FreeMemory(out.data);
    out.data = target;
  }
  if (msg != kMsgSuccess) return msg;
  *pDes = out.data;
  *plDesWidth = source.width;
  *plDesHeight = source.height;
  if (outJpeg)
    *pulJpegSizeDes = out.size;
  else
    *plDesBytesPerLine = out.bytesPerLine;
  *pStatus = kStatusNone;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: plDesWidth[0]=%d, plDesHeight[0]=%d, size=%u\n", *plDesWidth,
          *plDesHeight, out.size);
  return kMsgSuccess;
}

namespace {

// The chunk that holds line `line` of the page, and the page line it starts at.
ImageChunk* ChunkAt(const JPGCropRecord* crop, int32_t line, int32_t* chunkFirst) {
  int32_t start = 0;
  for (ImageChunk* c = crop->pFirst; c; c = c->pNext) {
    if (line >= start && line < start + c->nLines) {
      *chunkFirst = start;
      return c;
    }
    start += c->nLines;
  }
  return nullptr;
}

// Raw output of a strip: shortened in steps of 4096 lines while memory is short.
uint8_t* AllocateRawStrip(int32_t bytesPerLine, int32_t offset, int32_t* end) {
  for (;;) {
    // Only as many lines as the strip holds are allocated. The final end goes back through the
    // pointer, and the caller must use it, since the block may be shorter than was asked for.
    const uint64_t bytes = static_cast<uint64_t>(bytesPerLine) * static_cast<uint64_t>(*end - offset);
    if (bytes > UINT32_MAX) return nullptr;
    if (void* block = AllocateMemory(static_cast<uint32_t>(bytes))) return static_cast<uint8_t*>(block);
    // The new end is rounded down to a multiple of 16. From offset 0 and end 10000 the next try is
    // 5904; after that 1808 would be left, which is not above 2048, so shortening stops at 5904.
    const int32_t shorter = ((*end - 4096) / 16) * 16;
    if (shorter - offset <= 2048) break;
    *end = shorter;
  }
  const uint64_t bytes = static_cast<uint64_t>(bytesPerLine) * static_cast<uint64_t>(*end - offset);
  // At the smallest acceptable height the retrying allocator makes the last attempt.
  return static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(bytes)));
}

}  // namespace

namespace {

// The argument checks of a strip call, once the page has its delivered area.
int32_t CheckPage(StripCodec codec, int32_t inJpeg, const JPGCropRecord* crop, int32_t outJpeg, int32_t qualityByte,
                  uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t* plDesStripHeight, int32_t* plDesWidth,
                  int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus) {
  // The caller has already checked crop itself. From here on pStatus is known to be present, which
  // the later steps rely on.
  if (!pStatus || !crop->pFirst || !pDes || !plDesStripHeight || !plDesWidth || !plDesHeight ||
      !crop->pFirst->pMemory)
    return ArgFail(codec, kMsgBadValue, kStatusNullPointer, pStatus);
  const int32_t bpp = crop->nChannels * crop->nDepth;
  // Raw pages are judged by the record. For a JPEG the stream has the final say, so ConvertStrip
  // compares the two once the chunk is open.
  if (!inJpeg) {
    if (bpp != 8 && bpp != 24) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Telquin Jpeg unsupported: Out=%d, Status=%d\n", kMsgUnsupported,
              kStatusBppConversion);
      return Fail(kMsgUnsupported, kStatusBppConversion, pStatus);
    }
    if (crop->nImageWidth < 1 || crop->nImageHeight < 1 ||
        crop->nImageWidthStep < static_cast<int64_t>(bpp) * crop->nImageWidth / 8)
      return ArgFail(codec, kMsgBadValue, kStatusBadValue, pStatus);
  }
  if ((outJpeg && !pulJpegSizeDes) || (!outJpeg && !plDesBytesPerLine))
    return ArgFail(codec, kMsgBadValue, kStatusNullPointer, pStatus);
  // The result is discarded; the call just refuses a bad quality byte before a chunk is opened.
  if (outJpeg) {
    StripQuality q;
    const int32_t msg = jpgStripQuality(codec, qualityByte, &q, pStatus);
    if (msg != kMsgSuccess) return msg;
  }
  // Strips are always delivered in new blocks, so the caller has to take the previous one and
  // clear the pointer before asking for the next.
  if (*pDes) return UnsizedOutput(pStatus);
  return kMsgSuccess;
}

// One strip of a chunk: lines [offset, end) of the chunk, converted.
int32_t ConvertStrip(StripCodec codec, int32_t inJpeg, const JPGCropRecord* crop, const ImageChunk* chunk,
                     int32_t offset, int32_t* end, int32_t outJpeg, int32_t qualityByte, StripOutput* out,
                     int32_t* pStatus) {
  const int32_t bpp = crop->nChannels * crop->nDepth;
  StripSource source;
  source.isJpeg = inJpeg;
  source.data = chunk->pMemory;
  // A negative size becomes 0, which Open refuses for a JPEG.
  source.jpegSize = static_cast<uint32_t>(chunk->nImageSize > 0 ? chunk->nImageSize : 0);
  source.bitsPerPixel = bpp;
  source.width = crop->nImageWidth;
  source.height = chunk->nLines;
  source.bytesPerLine = crop->nImageWidthStep;
  // A raw chunk must really contain all its lines, or the conversion would read past its end. The
  // product is 64-bit to avoid overflow.
  if (!inJpeg && static_cast<int64_t>(chunk->nLines) * crop->nImageWidthStep > chunk->nImageSize)
    return ArgFail(codec, kMsgBadValue, kStatusBadValue, pStatus);
  // A fresh conversion for each strip: a JPEG chunk is decoded from its first line again, and the
  // lines above offset are dropped on the way.
  StripConversion conversion(codec);
  int32_t msg = conversion.Open(&source, pStatus);
  // Every chunk must be the page the record describes, or its lines do not fit the strip.
  if (msg == kMsgSuccess && inJpeg &&
      (source.width != crop->nImageWidth || source.bitsPerPixel != bpp || source.height < chunk->nLines)) {
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Chunk differs from its page: width=%d, bits=%d, lines=%d\n",
            source.width, source.bitsPerPixel, source.height);
    msg = Fail(kMsgDamaged, kStatusAssemblyUnusable, pStatus);
  }
  if (msg != kMsgSuccess) return msg;
  source.xRes = crop->nResolutionX;
  source.yRes = crop->nResolutionY;
  uint8_t* rawOut = nullptr;
  if (!outJpeg) {
    // May lower *end when memory is short, so it has to run before the range is given to Run.
    rawOut = AllocateRawStrip(crop->nOutWidthStep, offset, end);
    if (!rawOut) {
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
              static_cast<uint32_t>(std::min<uint64_t>(
                  static_cast<uint64_t>(crop->nOutWidthStep) * static_cast<uint64_t>(*end - offset), UINT32_MAX)));
      return Fail(kMsgNoMemory, kStatusNoMemory, pStatus);
    }
  }
  msg = conversion.Run(offset, *end, outJpeg, qualityByte, rawOut, crop->nOutWidthStep, out, pStatus);
  if (msg != kMsgSuccess) {
    // Run does not free a buffer it was given, so the raw strip is released here.
    FreeMemory(rawOut);
    JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", 0, msg, *pStatus);
  }
  return msg;
}

}  // namespace

// Delivers a page one strip per call. nOutLines in the record counts the lines delivered so far
// and is the only progress kept between calls; the caller repeats the call while the status is
// kStatusMoreStrips.
int32_t jpgStripCropPage(StripCodec codec, int32_t inJpeg, JPGCropRecord* crop, int32_t outJpeg,
                         int32_t maxStripLines, int32_t qualityByte, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                         int32_t* plDesStripHeight, int32_t* plDesWidth, int32_t* plDesHeight,
                         int32_t* plDesBytesPerLine, int32_t* pStatus) {
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s In: lDoInputJpeg=%d, pJPGCrop=%p, lDoOutputJpeg=%d, lMaxStripLines=%d\n",
          inJpeg, static_cast<void*>(crop), outJpeg, maxStripLines);
  // For JPEG output a limit below 1 means the maximum. For raw output such a limit is kept and
  // later means the rest of the chunk.
  if (outJpeg)
    maxStripLines = maxStripLines < 1 || maxStripLines > kStripMaxLines ? kStripMaxLines : maxStripLines;
  else if (maxStripLines > kStripMaxLines)
    maxStripLines = kStripMaxLines;
  if (!crop) return ArgFail(codec, kMsgBadValue, kStatusNullPointer, pStatus);
  // First call for a page: the delivered area is set to the whole image, replacing any crop values
  // already in the record.
  if (crop->nOutLines < 1) {
    crop->nCropTop = crop->nCropLeft = 0;
    crop->nCropRight = crop->nOutWidth = crop->nImageWidth;
    crop->nCropBottom = crop->nOutHeight = crop->nImageHeight;
    crop->nOutWidthStep = crop->nImageWidthStep;
  }
  // Tolerates null pointers because it is also used before CheckPage has looked at them.
  auto results = [&](int32_t stripHeight, int32_t w, int32_t h, uint32_t size, int32_t bpl) {
    if (plDesStripHeight) *plDesStripHeight = stripHeight;
    if (plDesWidth) *plDesWidth = w;
    if (plDesHeight) *plDesHeight = h;
    if (pulJpegSizeDes) *pulJpegSizeDes = size;
    if (plDesBytesPerLine) *plDesBytesPerLine = bpl;
  };
  if (crop->nOutLines >= crop->nCropBottom && crop->nOutLines > 0) {
    // Everything was delivered: nothing more, and nothing stale.
    crop->nOutLines = crop->nImageHeight;
    results(0, 0, 0, 0, 0);
    if (pStatus) *pStatus = kStatusNone;
    return kMsgSuccess;
  }
  int32_t msg = CheckPage(codec, inJpeg, crop, outJpeg, qualityByte, pDes, pulJpegSizeDes, plDesStripHeight,
                          plDesWidth, plDesHeight, plDesBytesPerLine, pStatus);
  if (msg != kMsgSuccess) return msg;
  results(0, 0, 0, 0, 0);
  int32_t chunkFirst = 0;
  // Null if the record counts no chunks or the next line lies beyond the last one; both are
  // refused below.
  ImageChunk* chunk = crop->nImageStripNum > 0 ? ChunkAt(crop, crop->nOutLines, &chunkFirst) : nullptr;
  if (!chunk || !chunk->pMemory) return ArgFail(codec, kMsgBadValue, kStatusBadValue, pStatus);
  const int32_t offset = crop->nOutLines - chunkFirst;
  int32_t a = maxStripLines;
  // A strip never crosses from one chunk into the next.
  if (a < 1 || a > chunk->nLines - offset) a = chunk->nLines - offset;
  // Converted to lines of the chunk. With chunks of 4000 lines, 5000 delivered, a limit of 2000
  // and a crop bottom of 6500, offset is 1000 and end is min(3000, 2500) = 2500, so 1500 lines
  // follow.
  int32_t end = std::min(offset + a, crop->nCropBottom - chunkFirst);
  if (end - offset < 1) {
    // Nothing is left within the crop area, so the page is marked as delivered and the results
    // stay at zero.
    crop->nOutLines = crop->nImageHeight;
    *pStatus = kStatusNone;
    return kMsgSuccess;
  }
  StripOutput out;
  msg = ConvertStrip(codec, inJpeg, crop, chunk, offset, &end, outJpeg, qualityByte, &out, pStatus);
  // The record has not been advanced yet, so after a failure the same strip can be requested
  // again.
  if (msg != kMsgSuccess) return msg;
  // Taken from end after the conversion, since a shortage of memory may have shortened the strip.
  const int32_t stripHeight = end - offset;
  crop->nOutLines += stripHeight;
  int32_t status = kStatusMoreStrips;
  // The last strip is returned with kStatusNone, and the counter jumps to the image height so that
  // a further call takes the early exit above.
  if (crop->nOutLines >= crop->nCropBottom) {
    status = kStatusNone;
    crop->nOutLines = crop->nImageHeight;
  }
  *pDes = out.data;
  // Width and height are those of the whole output page; only the strip height describes this
  // piece. Of size and line step, the one that does not apply to the output form is 0.
  results(stripHeight, crop->nOutWidth, crop->nOutHeight, outJpeg ? out.size : 0, outJpeg ? 0 : crop->nOutWidthStep);
  *pStatus = status;
  JPG_LOG(kJpgLogSteps, "[%s:%d] %s Out: plDesStripHeight[0]=%d, *pStatus=%d\n", stripHeight, status);
  return kMsgSuccess;
}

}  // namespace qx
