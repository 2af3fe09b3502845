// Shared tools of the page-assembly tests: JPEG strips cut from one page, the JpegCrop calls a
// caller makes, and what a stitched stream holds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CodecHelpers.h"
#include "imagelib/Interface.h"

namespace qxtest {

// Which writer makes the test strips: the kit (libjpeg underneath) or the own encoder.
enum class Writer { Kit, Own };

// A JPEG stream of lines [first, first + lines) of `page`, written at `quality` (the quality byte).
Bytes EncodeLines(const Image& page, int first, int lines, uint8_t quality, Writer writer, int dpi = 300);
// The page cut into strips of the given heights, from its first line on.
std::vector<Bytes> CutStrips(const Image& page, const std::vector<int>& heights, uint8_t quality, Writer writer);
// Lines [first, first + lines) of an image as an image of their own.
Image Lines(const Image& page, int first, int lines);
// Images one under the other.
Image Stack(const std::vector<Image>& parts);

// /usr/bin/djpeg -strict: every warning fails. Its stderr; `ok` when it exited with 0.
std::string RunDjpegStrict(const Bytes& stream, bool* ok);

// The markers after the scan header, in order (fill bytes and stuffed FF 00 skipped).
std::vector<int> EntropyMarkers(const Bytes& stream);
// Segments of a code before the scan, counted by walking the header.
int CountSegments(const Bytes& stream, int code);
// The frame height and the DRI interval (-1 without a DRI).
int FrameHeight(const Bytes& stream);
int RestartInterval(const Bytes& stream);

// An Ni as the driver's encode thread fills it for one side.
qx::Ni CropNi(int bpp, int width, int lines, bool jpegIn, bool compact, bool jpegOut, uint8_t quality,
              int dpi = 300, int scanType = 1);

// JpegCrop as a caller uses it: feed one piece (no output), drain one output.
struct Drained {
  int32_t msg = 0, status = 0, height = 0;
  Bytes data;
};
int32_t Feed(const Bytes& piece, qx::Ni* ni, int32_t* status = nullptr);
Drained Drain(qx::Ni* ni);
// Line lengths of the chunks of a side.
std::vector<int> ChunkLines(int side);

}  // namespace qxtest
