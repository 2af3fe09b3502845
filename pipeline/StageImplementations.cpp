// Stages 20 "Nearest Scale", 26 "Background Color Unpack" and 35 "Modify Width".
#include "pipeline/StageImplementations.h"

#include <cstring>

#include "platform/Alloc.h"
#include "qxdrv.h"

namespace qx {

namespace {

// Changes buffers of image lines in three ways: picking nearest pixels and lines for a new size,
// splitting three-byte pixels into per-line colour planes, and cutting or padding lines to another
// byte length. The init steps refuse zero sizes, and the process steps divide by them without
// testing again. Each process step counts whole input lines, makes room in the stage's output
// buffer, writes, and then sets the output size. Only scaling carries state between buffers: a
// column map built once, and line counters that must be reset for each page.
struct NearestScalePrivate {
  uint32_t inputLines;   // so far in this page
  uint32_t outputLines;
  uint32_t* columnMap;   // per output sample: source byte index, or source bit index for 1 bit
  uint32_t mapLength;
  uint32_t sourceLineBytes;
  uint32_t destLineBytes;
};

// Bytes of `width` pixels of `bits` each, 0 when it does not fit 32 bits.
uint32_t LineBytes(uint32_t width, uint32_t bits) {
  // Rounds down: 2550 one-bit pixels give 318 bytes and the last 6 pixels are dropped. A one-bit
  // width below 8 gives 0, which the init step refuses just like a size that is too large.
  const uint64_t bytes = static_cast<uint64_t>(width) * bits / 8;
  return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

// Output sizes past 32 bits cannot be allocated; they count as a memory failure.
bool EnsureOutput64(StageContext* context, uint64_t bytes) {
  if (bytes > UINT32_MAX) {
    context->status = QX_ALLOCATE_MEMORY_FAILED;
    return false;
  }
  return EnsureStageOutput(context, static_cast<uint32_t>(bytes));
}

}  // namespace

// Builds the column map once, as it depends on the parameters alone; each line of each page then
// reuses it.
void NearestScaleInit(StageContext* context) {
  const auto* p = static_cast<const NearestScaleParams*>(context->parameters);
  const uint32_t bits = p->dwBitsPerPixel;
  if (p->dwSrcWidth == 0 || p->dwDestWidth == 0 || p->dwSrcLength == 0 || p->dwDestLength == 0 ||
      (bits != 1 && bits != 8 && bits != 24)) {
    context->status = QX_PARAMETER_CHECK_ERROR;
    return;
  }
  const uint32_t sourceLineBytes = LineBytes(p->dwSrcWidth, bits);
  const uint32_t destLineBytes = LineBytes(p->dwDestWidth, bits);
  if (sourceLineBytes == 0 || destLineBytes == 0) {
    context->status = QX_PARAMETER_CHECK_ERROR;
    return;
  }

  auto* data = static_cast<NearestScalePrivate*>(QxAllocZero(sizeof(NearestScalePrivate)));
  if (!data) {
    context->status = QX_ALLOCATE_MEMORY_FAILED;
    return;
  }
  // Attached before the map is allocated, so that destroying the chain releases the record if a
  // later step here fails.
  context->privateData = data;
  const uint32_t channels = bits == 24 ? 3 : 1;
  // One entry per output byte for 8 and 24 bits, one per output pixel for 1 bit. The limit keeps
  // the map's size in bytes within 32 bits.
  const uint64_t mapLength = static_cast<uint64_t>(p->dwDestWidth) * channels;
  if (mapLength > UINT32_MAX / sizeof(uint32_t)) {
    context->status = QX_ALLOCATE_MEMORY_FAILED;
    return;
  }
  data->columnMap = static_cast<uint32_t*>(QxAlloc(mapLength * sizeof(uint32_t)));
  if (!data->columnMap) {
    context->status = QX_ALLOCATE_MEMORY_FAILED;
    return;
  }
  data->mapLength = static_cast<uint32_t>(mapLength);
  data->sourceLineBytes = sourceLineBytes;
  data->destLineBytes = destLineBytes;

  // A 1-bit line of a width that is no multiple of 8 holds only its whole bytes; no source
  // pixel may lie past them.
  uint32_t lastPixel = p->dwSrcWidth - 1;
  // For a width of 20 the line has 2 bytes, so the last usable pixel is 15, not 19.
  if (bits == 1 && lastPixel > sourceLineBytes * 8 - 1) lastPixel = sourceLineBytes * 8 - 1;
  const float ratio = static_cast<float>(static_cast<double>(p->dwSrcWidth) / p->dwDestWidth);
  for (uint32_t i = 0; i < p->dwDestWidth; ++i) {
    // Adding 0.5 and cutting off the fraction rounds to the nearest pixel. From 8 to 4 pixels the
    // picks are 0, 2, 4, 6; from 2 to 4 they are 0, 1, 1, 1, the last one held by the limit.
    const double position = static_cast<double>(static_cast<float>(i) * ratio) + 0.5;
    const uint32_t pixel = position >= lastPixel ? lastPixel : static_cast<uint32_t>(position);
    // The channels of a pixel stay together: pixel 2 of a 24-bit line maps to bytes 6, 7 and 8.
    for (uint32_t j = 0; j < channels; ++j) data->columnMap[i * channels + j] = j + channels * pixel;
  }
}

// Clears the counters only; the map stays valid from page to page.
void NearestScaleReset(StageContext* context) {
  auto* data = static_cast<NearestScalePrivate*>(context->privateData);
  if (!data) return;
  data->inputLines = 0;
  data->outputLines = 0;
}

// Works out how many lines are due from the page's running totals, then picks their sources from
// this buffer alone.
void NearestScaleProcess(StageContext* context) {
  const auto* p = static_cast<const NearestScaleParams*>(context->parameters);
  auto* data = static_cast<NearestScalePrivate*>(context->privateData);
  const uint32_t lines = context->inputSize / data->sourceLineBytes;

  data->inputLines += lines;
  // Using totals keeps rounding from piling up. Scaling 300 lines to 200 in buffers of 100 gives
  // totals of 66, 133 and 200, so 66, 67 and 67 lines come out, where rounding each buffer alone
  // would give 198.
  uint64_t total = static_cast<uint64_t>(data->inputLines) * p->dwDestLength / p->dwSrcLength;
  // A small first buffer still yields a line: one line at 3 to 1 would give 0. Later totals are
  // compared with that 1, so the line is not counted twice.
  if (total == 0 && lines > 0) total = 1;
  if (total > UINT32_MAX) total = UINT32_MAX;
  // Without input there is nothing to choose a line from.
  uint32_t outLines = 0;
  if (lines > 0 && total > data->outputLines) outLines = static_cast<uint32_t>(total - data->outputLines);
  // Only ever raised, so a total that has not passed the lines already given produces nothing and
  // takes nothing back.
  if (total > data->outputLines) data->outputLines = static_cast<uint32_t>(total);

  if (!EnsureOutput64(context, static_cast<uint64_t>(outLines) * data->destLineBytes)) return;

  const double lineRatio = static_cast<double>(p->dwSrcLength) / p->dwDestLength;
  const uint32_t* map = data->columnMap;
  for (uint32_t i = 0; i < outLines; ++i) {
    const double position = i * lineRatio + 0.5;
    const uint32_t sourceLine = position >= lines - 1 ? lines - 1 : static_cast<uint32_t>(position);
    const uint8_t* source = context->input + static_cast<size_t>(sourceLine) * data->sourceLineBytes;
    uint8_t* dest = context->output + static_cast<size_t>(i) * data->destLineBytes;
    if (p->dwBitsPerPixel == 1) {
      // The trailing partial byte of a line is the next line's first byte (cleared again there),
      // or falls in the output slack for the last line.
      for (uint32_t k = 0; k < data->mapLength; ++k) {
        // The output buffer is not zeroed when allocated or reused, so each byte is cleared at its
        // first bit before bits are merged in.
        if ((k & 7) == 0) dest[k >> 3] = 0;
        // The highest bit is the leftmost pixel: map entry 10 is byte 1, shifted right by 5.
        const uint32_t bit = (source[map[k] >> 3] >> (7 - (map[k] & 7))) & 1u;
        dest[k >> 3] = static_cast<uint8_t>(dest[k >> 3] | (bit << (7 - (k & 7))));
      }
    } else {
      for (uint32_t k = 0; k < data->mapLength; ++k) dest[k] = source[map[k]];
    }
  }
  context->outputSize = outLines * data->destLineBytes;
}

// Releases the map only; the private record itself is released by StageChainDestroy right after
// this step.
void NearestScaleFree(StageContext* context) {
  auto* data = static_cast<NearestScalePrivate*>(context->privateData);
  if (!data) return;
  QxFree(data->columnMap);
  data->columnMap = nullptr;
}

void BackgroundColorUnpackInit(StageContext* context) {
  const auto* p = static_cast<const BackgroundColorUnpackParams*>(context->parameters);
  // The upper limit keeps the line size, three bytes per pixel, from wrapping in 32 bits; 0 would
  // become a division by zero in the process step.
  if (p->Pixel == 0 || p->Pixel > UINT32_MAX / 3) context->status = QX_PARAMETER_CHECK_ERROR;
}

// Planes are per line, not per buffer, and the size does not change. With 2 pixels, the line R0 G0
// B0 R1 G1 B1 becomes R0 R1 G0 G1 B0 B1.
void BackgroundColorUnpackProcess(StageContext* context) {
  const uint32_t pixels = static_cast<const BackgroundColorUnpackParams*>(context->parameters)->Pixel;
  const uint32_t lineBytes = pixels * 3;
  const uint32_t size = context->inputSize;
  if (!EnsureStageOutput(context, size)) return;
  const uint32_t lines = size / lineBytes;
  for (uint32_t line = 0; line < lines; ++line) {
    const uint8_t* source = context->input + static_cast<size_t>(line) * lineBytes;
    uint8_t* red = context->output + static_cast<size_t>(line) * lineBytes;
    uint8_t* green = red + pixels;
    uint8_t* blue = green + pixels;
    for (uint32_t i = 0; i < pixels; ++i) {
      red[i] = source[3 * i];
      green[i] = source[3 * i + 1];
      blue[i] = source[3 * i + 2];
    }
  }
  // A trailing part line passes unchanged, so no output byte is left unwritten.
  const size_t whole = static_cast<size_t>(lines) * lineBytes;
  if (size > whole) std::memcpy(context->output + whole, context->input + whole, size - whole);
  context->outputSize = size;
}

void ModifyWidthInit(StageContext* context) {
  const auto* p = static_cast<const ModifyWidthParams*>(context->parameters);
  if (p->dwSrcBytesPerLine == 0 || p->dwDstBytesPerLine == 0) context->status = QX_PARAMETER_CHECK_ERROR;
}

// A part line at the end of the input produces no output. From 100 to 104 bytes per line, 250
// input bytes count as 2 lines and give 208.
void ModifyWidthProcess(StageContext* context) {
  const auto* p = static_cast<const ModifyWidthParams*>(context->parameters);
  const uint32_t src = p->dwSrcBytesPerLine;
  const uint32_t dst = p->dwDstBytesPerLine;
  const uint32_t lines = context->inputSize / src;
  const uint64_t outBytes = static_cast<uint64_t>(lines) * dst;
  if (!EnsureOutput64(context, outBytes)) return;
  // The shorter length bounds the copy: longer source lines lose their tail, shorter ones are
  // filled up with the padding value.
  const uint32_t copy = src < dst ? src : dst;
  for (uint32_t line = 0; line < lines; ++line) {
    const uint8_t* source = context->input + static_cast<size_t>(line) * src;
    uint8_t* dest = context->output + static_cast<size_t>(line) * dst;
    std::memcpy(dest, source, copy);
    if (dst > copy) std::memset(dest + copy, p->bPaddingValue, dst - copy);
  }
  context->outputSize = static_cast<uint32_t>(outBytes);
}

}  // namespace qx
