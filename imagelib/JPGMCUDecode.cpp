// MCU decoding and the strip loop of the own strip decoder.
#include "imagelib/JPGMCUDecode.h"

#include <algorithm>
#include <cstring>

#include "imagelib/Interface.h"
#include "imagelib/JPGCommon.h"
#include "imagelib/JPGDecoderSIMD.h"

namespace qx {

namespace {
// The decoder's stages log under the decoder's name.
constexpr char kJpgUnit[] = ".\\JPGDecoder";

using jpgdec::BitReader;
using jpgdec::DecodeAC;
using jpgdec::DecodeDC;

// Writes one block's 64 samples into the MCU with replication.
inline void PutBlock(const uint8_t* samples, uint8_t* dest, int32_t bytesPerLine, int components, int hRep,
                     int vRep) {
  if (components == 1 && hRep == 1 && vRep == 1) {
    for (int row = 0; row < 8; ++row)
      std::memcpy(dest + static_cast<ptrdiff_t>(row) * bytesPerLine, samples + 8 * row, 8);
    return;
  }
  for (int row = 0; row < 8; ++row) {
    uint8_t* line = dest + static_cast<ptrdiff_t>(row * vRep) * bytesPerLine;
    const uint8_t* in = samples + 8 * row;
    if (hRep == 1) {
      for (int u = 0; u < 8; ++u) line[u * components] = in[u];
    } else {
      for (int u = 0; u < 8; ++u) {
        uint8_t* p = line + u * hRep * components;
        for (int h = 0; h < hRep; ++h) p[h * components] = in[u];
      }
    }
    for (int j = 1; j < vRep; ++j) {
      uint8_t* copy = line + static_cast<ptrdiff_t>(j) * bytesPerLine;
      for (int x = 0; x < 8 * hRep; ++x) copy[x * components] = line[x * components];
    }
  }
}

// The strip decoder: one call's lines, chunk by chunk and MCU row by MCU row. Colour MCUs are
// decoded into component planes covering one MCU row, and each line goes from the planes to
// R, G, B in one pass (upsampling with the conversion). Gray MCUs go straight into the caller's
// buffer. The right-edge MCU and the bottom partial row are written only as far as the image.
class StripDecoder {
 public:
  StripDecoder(JPGCodecContext* c, int32_t id, uint8_t* buffer, int32_t posY, int32_t stripEnd, int32_t bytesPerLine)
      : c_(c), id_(id), buffer_(buffer), posY_(posY), stripEnd_(stripEnd), stride_(static_cast<size_t>(bytesPerLine)),
        comps_(c->components), mw_(c->mcuWidth), mh_(c->mcuHeight), width_(c->width), height_(c->height),
        perRow_((static_cast<int64_t>(c->width) + c->mcuWidth - 1) / c->mcuWidth),
        fullWidth_(c->width / c->mcuWidth * static_cast<int64_t>(c->mcuWidth)),
        fullHeight_(c->height / c->mcuHeight * static_cast<int64_t>(c->mcuHeight)) {
    jpgPrepareDecode(c, &prepared_);
  }
  ~StripDecoder() { FreeMemory(rowPlanes_); }

  int32_t Run() {
    SetUpPlanes();
    int32_t result = JPGMsg_Ok;
    const int64_t restart = c_->restartInterval > 0 ? c_->restartInterval : 0;
    EcsChunk* chunk = c_->chunkCurrent;
    int64_t n = c_->currentChunkIndex;
    for (; chunk && result >= 1; chunk = chunk->next, ++n) {
      int64_t y0 = 0, x0 = 0, y1 = height_;
      if (restart > 0) {
        const int64_t first = n * restart;
        y0 = first / perRow_ * mh_;
        x0 = first % perRow_ * mw_;
        y1 = std::min<int64_t>(height_, (first + restart + perRow_ - 1) / perRow_ * mh_);
      }
      if (y0 >= stripEnd_) break;  // later chunks start later still
      if (posY_ < y1) result = DecodeChunk(chunk, restart, y0, x0, y1);
      if (y1 <= stripEnd_ && result >= 1) {
        c_->chunkCurrent = chunk->next;
        c_->currentChunkIndex = static_cast<int32_t>(std::min<int64_t>(n + 1, INT32_MAX));
      }
    }
    const int32_t converted = ConvertTheRest();
    return result < 1 ? result : converted;
  }

 private:
  // Planes for one MCU row when they can be had; else for one MCU, on the stack.
  void SetUpPlanes() {
    size_t total = 0;
    for (int comp = 0; comp < comps_ && comp < 3; ++comp) {
      const int64_t across = perRow_ * 8 * c_->hSampling[comp];
      total += static_cast<size_t>(across) * 8 * c_->vSampling[comp];
    }
    rowPlanes_ = total <= UINT32_MAX ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(total))) : nullptr;
    if (!rowPlanes_)
      JPG_LOG(kJpgLogInterface, "[%s:%d] %s Error!!ID=%d, Continue!!MSGOut: %d, Allocate size: %d\n", id_, JPGMsg_Ok,
              static_cast<int>(total > INT32_MAX ? INT32_MAX : total));
    batch_ = rowPlanes_ ? perRow_ : 1;
    uint8_t* at = rowPlanes_ ? rowPlanes_ : mcuPlanes_;
    for (int comp = 0; comp < 3; ++comp) {
      const int h = comp < comps_ ? c_->hSampling[comp] : 1, v = comp < comps_ ? c_->vSampling[comp] : 1;
      planeStride_[comp] = static_cast<int32_t>(batch_ * 8 * h);
      planes_[comp] = at;
      if (comp < comps_) at += static_cast<size_t>(planeStride_[comp]) * 8 * v;
      vShift_[comp] = comp < comps_ && c_->vReplication[comp] == 2 ? 1 : 0;
      hRep_[comp] = comp < comps_ ? c_->hReplication[comp] : 1;
    }
  }

  int32_t DecodeChunk(EcsChunk* chunk, int64_t restart, int64_t y0, int64_t x0, int64_t y1) {
    auto left = [&]() -> int64_t { return restart == 0 ? INT64_MAX : restart - chunk->mcuCounter; };
    int32_t result = JPGMsg_Ok;
    const int64_t rowsEnd = std::min(y1, fullHeight_);
    for (int64_t y = y0; y < rowsEnd && result >= 1; y += mh_) {
      if (y < posY_ || y >= stripEnd_) continue;
      const int64_t x = y == y0 ? x0 : 0;
      const int64_t mcus = std::min<int64_t>((width_ - x + mw_ - 1) / mw_, left());
      if (mcus > 0) result = DecodeRow(chunk, y, x, mcus, mh_);
    }
    // The bottom partial MCU row.
    if (result >= 1 && left() > 0 && posY_ <= fullHeight_ && fullHeight_ < stripEnd_ && fullHeight_ < height_ &&
        y1 > fullHeight_) {
      const int64_t x = y0 == fullHeight_ ? x0 : 0;
      const int64_t mcus = std::min<int64_t>((width_ - x + mw_ - 1) / mw_, left());
      const int64_t lines = std::min<int64_t>(height_, stripEnd_) - fullHeight_;
      if (mcus > 0) result = DecodeRow(chunk, fullHeight_, x, mcus, lines);
    }
    return result;
  }

  // `mcus` MCUs of the row at line y from column x; `lines` of them reach the caller.
  int32_t DecodeRow(EcsChunk* chunk, int64_t y, int64_t x, int64_t mcus, int64_t lines) {
    uint8_t* line = buffer_ + static_cast<size_t>(y - posY_) * stride_;
    const bool fullRow = lines == mh_;
    int32_t result = JPGMsg_Ok;
    int64_t xEnd = x;  // past the last pixel written
    for (int64_t done = 0; done < mcus && result >= 1;) {
      const int64_t at = x + done * mw_;
      int32_t decoded = 0, partial[3] = {0, 0, 0};
      if (comps_ == 1 && fullRow && at < fullWidth_) {
        // Gray into the caller's buffer: the whole MCUs of the row in one run.
        const int64_t count = std::min<int64_t>(mcus - done, (fullWidth_ - at) / mw_);
        uint8_t* direct[3] = {line + at, nullptr, nullptr};
        const int32_t directStride[3] = {static_cast<int32_t>(stride_), 0, 0};
        result = jpgDecodeMCUs(chunk, c_, &prepared_, static_cast<int32_t>(count), direct, directStride, &decoded,
                               partial);
        xEnd = at + decoded * mw_;
      } else {
        const int64_t count = std::min<int64_t>(mcus - done, batch_);
        result = jpgDecodeMCUs(chunk, c_, &prepared_, static_cast<int32_t>(count), planes_, planeStride_, &decoded,
                               partial);
        xEnd = std::min<int64_t>(width_, at + decoded * mw_);
        WriteOut(line, at, xEnd - at, lines);
        if (result < 1 && fullRow && at + (decoded + 1) * mw_ <= fullWidth_) {
          // A failed whole MCU leaves its decoded blocks, as Y, Cb, Cr, where it stands.
          const uint8_t* from[3];
          for (int comp = 0; comp < 3; ++comp)
            from[comp] =
                planes_[comp] + static_cast<ptrdiff_t>(decoded) * 8 * (comp < comps_ ? c_->hSampling[comp] : 1);
          jpgPutPartialMCU(c_, from, planeStride_, partial, line + (at + decoded * mw_) * comps_,
                           static_cast<int32_t>(stride_));
        }
      }
      chunk->mcuCounter += decoded + (result < 1 ? 1 : 0);
      done += decoded;
    }
    doneTop_ = y;
    doneX_ = xEnd;
    return result;
  }

  // Pixels [at, at + pixels) of `lines` lines from the planes (their start is column `at`).
  void WriteOut(uint8_t* line, int64_t at, int64_t pixels, int64_t lines) {
    if (pixels <= 0) return;
    // Two lines that share their chroma rows (chroma 2 lines high, luma 1) are converted
    // together.
    const bool pairs = comps_ == 3 && vShift_[0] == 0 && vShift_[1] == 1 && vShift_[2] == 1;
    for (int64_t j = 0; j < lines;) {
      uint8_t* out = line + static_cast<size_t>(j) * stride_ + static_cast<size_t>(at) * comps_;
      if (comps_ == 1) {
        std::memcpy(out, planes_[0] + static_cast<size_t>(j) * planeStride_[0], static_cast<size_t>(pixels));
        ++j;
        continue;
      }
      const uint8_t* rows[3];
      for (int comp = 0; comp < 3; ++comp)
        rows[comp] = planes_[comp] + static_cast<size_t>(j >> vShift_[comp]) * planeStride_[comp];
      if (pairs && (j & 1) == 0 && j + 1 < lines) {
        prepared_.kernels->mcuRowPairToRGB(rows, rows[0] + planeStride_[0], hRep_, static_cast<int32_t>(pixels), out,
                                           out + stride_);
        j += 2;
      } else {
        prepared_.kernels->mcuRowToRGB(rows, hRep_, static_cast<int32_t>(pixels), out);
        ++j;
      }
    }
  }

  // Colour: what is not RGB yet (a failed MCU's blocks, lines no MCU reached) is converted as
  // it stands. MCUs run in raster order from the left of each row, so one point marks it: rows
  // above doneTop are whole, row doneTop is RGB up to doneX, later rows not at all.
  int32_t ConvertTheRest() {
    int32_t result = JPGMsg_Ok;
    for (int64_t y = posY_; y < stripEnd_;) {
      const int64_t top = y / mh_ * mh_;
      const int64_t from = comps_ != 3 || top < posY_ || top > doneTop_ ? 0 : (top < doneTop_ ? width_ : doneX_);
      const int64_t end = std::min<int64_t>(stripEnd_, top + mh_);
      if (from < width_) {
        uint8_t* at = buffer_ + static_cast<size_t>(y - posY_) * stride_ + static_cast<size_t>(from) * comps_;
        const int32_t w = static_cast<int32_t>(width_ - from), lines = static_cast<int32_t>(end - y);
        const int32_t bpl = static_cast<int32_t>(stride_);
        result = std::min(result, jpgConvertYCbCrToRGBSIMD(at, at, 8, comps_, w, lines, bpl, w, lines, bpl));
      }
      y = end;
    }
    return result;
  }

  JPGCodecContext* c_;
  const int32_t id_;
  uint8_t* const buffer_;
  const int64_t posY_, stripEnd_;
  const size_t stride_;
  const int32_t comps_, mw_, mh_, width_, height_;
  const int64_t perRow_, fullWidth_, fullHeight_;
  JPGDecodePrepared prepared_;
  uint8_t* rowPlanes_ = nullptr;
  alignas(16) uint8_t mcuPlanes_[3 * 16 * 16];
  int64_t batch_ = 1;  // MCUs the planes hold
  uint8_t* planes_[3] = {};
  int32_t planeStride_[3] = {};
  int vShift_[3] = {}, hRep_[3] = {1, 1, 1};
  int64_t doneTop_ = -1, doneX_ = 0;
};

}  // namespace

bool jpgDecoderContextUsable(const JPGCodecContext* c) {
  if (!c || (c->components != 1 && c->components != 3) || !c->zeroPosition) return false;
  if (c->mcuWidth != 8 && c->mcuWidth != 16) return false;
  if (c->mcuHeight != 8 && c->mcuHeight != 16) return false;
  for (int i = 0; i < c->components; ++i) {
    const int q = c->quantSelector[i], dc = c->dcSelector[i], ac = c->acSelector[i];
    if (q > 3 || dc > 3 || ac > 3 || !c->quant[q] || !c->dc[dc] || !c->ac[ac]) return false;
    const int h = c->hSampling[i], v = c->vSampling[i];
    if (h < 1 || h > 2 || v < 1 || v > 2) return false;
    if (8 * h * c->hReplication[i] != c->mcuWidth || 8 * v * c->vReplication[i] != c->mcuHeight) return false;
  }
  return true;
}

int32_t jpgDecodeMCUs(EcsChunk* chunk, const JPGCodecContext* c, const JPGDecodePrepared* prepared, int32_t count,
                      uint8_t* const planes[3], const int32_t planeStride[3], int32_t* decoded,
                      int32_t partialBlocks[3]) {
  BitReader r(chunk);
  const int components = c->components < 3 ? c->components : 3;
  alignas(16) int16_t coef[64];
  int32_t result = JPGMsg_Ok;
  int32_t m = 0;
  for (int comp = 0; comp < 3; ++comp) partialBlocks[comp] = 0;
  for (; m < count && result >= 1; ++m) {
    for (int comp = 0; comp < components && result >= 1; ++comp) {
      const int dcSel = c->dcSelector[comp], acSel = c->acSelector[comp];
      const JPGHuffTable* dc = c->dc[dcSel];
      const JPGHuffTable* ac = c->ac[acSel];
      const int16_t* dq = prepared->dequant[c->quantSelector[comp]];
      const int h = c->hSampling[comp], blocks = h * c->vSampling[comp];
      const int32_t stride = planeStride[comp];
      // The MCU's first block of this component: h blocks of 8 samples per MCU along the plane.
      uint8_t* mcuOrigin = planes[comp] + static_cast<ptrdiff_t>(m) * 8 * h;
      for (int b = 0; b < blocks; ++b) {
        jpgClearBlock(coef);
        if ((result = DecodeDC(r, dc, prepared->dcFast[dcSel], &prepared->dcLong[dcSel], &chunk->dcPred[comp])) < 1)
          break;
        coef[0] = static_cast<int16_t>(static_cast<uint16_t>(chunk->dcPred[comp]));
        bool nonZero = false;
        if ((result = DecodeAC(r, ac, prepared->acFast[acSel], &prepared->acLong[acSel], c->zeroPosition, coef,
                               &nonZero)) < 1)
          break;
        uint8_t* origin = mcuOrigin + static_cast<ptrdiff_t>(b / h) * 8 * stride + (b % h) * 8;
        if (nonZero) {
          prepared->kernels->idctSamples(coef, dq, origin, stride);
        } else {
          // A block of only its DC passes both butterflies unchanged: one value fills it.
          const int16_t value =
              static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(coef[0] * dq[0])) >> 5);
          const int sample = value + 128;
          const uint64_t fill =
              0x0101010101010101ull * static_cast<uint8_t>(sample < 0 ? 0 : (sample > 255 ? 255 : sample));
          for (int row = 0; row < 8; ++row) std::memcpy(origin + static_cast<ptrdiff_t>(row) * stride, &fill, 8);
        }
        partialBlocks[comp] = b + 1;
      }
    }
    if (result < 1) break;
  }
  r.Store(chunk);
  *decoded = m;
  return result;
}

void jpgPutPartialMCU(const JPGCodecContext* c, const uint8_t* const planes[3], const int32_t planeStride[3],
                      const int32_t partialBlocks[3], uint8_t* dest, int32_t bytesPerLine) {
  const int components = c->components < 3 ? c->components : 3;
  for (int comp = 0; comp < components; ++comp) {
    const int h = c->hSampling[comp];
    for (int b = 0; b < partialBlocks[comp]; ++b) {
      uint8_t block[64];
      const uint8_t* origin = planes[comp] + static_cast<ptrdiff_t>(b / h) * 8 * planeStride[comp] + (b % h) * 8;
      for (int row = 0; row < 8; ++row)
        std::memcpy(block + 8 * row, origin + static_cast<ptrdiff_t>(row) * planeStride[comp], 8);
      uint8_t* at = dest + static_cast<ptrdiff_t>((b / h) * 8 * c->vReplication[comp]) * bytesPerLine +
                    static_cast<ptrdiff_t>((b % h) * 8 * c->hReplication[comp]) * components + comp;
      PutBlock(block, at, bytesPerLine, components, c->hReplication[comp], c->vReplication[comp]);
    }
  }
}

int32_t jpgDecodeStrip(JPGCodecContext* c, int32_t id, uint8_t* buffer, int32_t posY, int32_t stripEnd,
                       int32_t bytesPerLine) {
  StripDecoder decoder(c, id, buffer, posY, stripEnd, bytesPerLine);
  return decoder.Run();
}

}  // namespace qx
