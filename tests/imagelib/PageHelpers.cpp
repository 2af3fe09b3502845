// Shared tools of the page-assembly tests.
#include "PageHelpers.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "imagelib/JPGIJL.h"
#include "imagelib/JPGJpeg.h"
#include "imagelib/JPGZYCrop.h"
#include "support/ScratchFolder.h"

namespace qxtest {

// The copy takes one contiguous run from the first row, so it relies on rows lying without gaps;
// the range is not checked against the page height.
Image Lines(const Image& page, int first, int lines) {
  Image part{page.width, lines, page.components, {}};
  part.pixels.assign(page.Row(first), page.Row(first) + static_cast<size_t>(lines) * page.width * page.components);
  return part;
}

// Width and component count come from the first part and are not compared with the others. An
// empty list gives a 0 by 0 image of one component.
Image Stack(const std::vector<Image>& parts) {
  Image all{parts.empty() ? 0 : parts[0].width, 0, parts.empty() ? 1 : parts[0].components, {}};
  for (const Image& p : parts) {
    all.height += p.height;
    all.pixels.insert(all.pixels.end(), p.pixels.begin(), p.pixels.end());
  }
  return all;
}

Bytes EncodeLines(const Image& page, int first, int lines, uint8_t quality, Writer writer, int dpi) {
  const int bpp = page.components * 8;
  const int line = page.width * page.components;
  // Starts null so that the encoder supplies the buffer; it is copied into the result and then
  // released with FreeMemory.
  uint8_t* out = nullptr;
  uint32_t size = 0;
  int32_t status = 0;
  const int32_t msg =
      writer == Writer::Kit
          ? qx::jpgEncoderIJL(1, page.Row(first), &out, quality, bpp, page.width, lines, line, dpi, dpi, &size, &status)
          : qx::jpgEncoder(page.Row(first), &out, 1, quality, bpp, page.width, lines, line, dpi, dpi, &size, &status);
  if (msg != qx::kMsgSuccess) throw std::runtime_error("encoding a test strip failed");
  Bytes stream(out, out + size);
  qx::FreeMemory(out);
  return stream;
}

std::vector<Bytes> CutStrips(const Image& page, const std::vector<int>& heights, uint8_t quality, Writer writer) {
  std::vector<Bytes> strips;
  int y = 0;
  for (int h : heights) {
    strips.push_back(EncodeLines(page, y, h, quality, writer));
    y += h;
  }
  return strips;
}

std::string RunDjpegStrict(const Bytes& stream, bool* ok) {
  ScratchFolder folder;
  const std::string in = folder.File("in.jpg");
  WriteWholeFile(in, std::string(stream.begin(), stream.end()));
  // The decoded image is discarded and stderr is sent into the pipe, so the text read holds only
  // messages.
  FILE* pipe = popen(("/usr/bin/djpeg -strict -outfile /dev/null " + in + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run djpeg");
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  // Called after the pipe is read to its end, so djpeg cannot block on a full pipe. The result is
  // a wait status, which has to be unpacked to get the exit code.
  const int rc = pclose(pipe);
  *ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  return text;
}

std::vector<int> EntropyMarkers(const Bytes& s) {
  std::vector<int> markers;
  for (size_t i = static_cast<size_t>(EntropyStart(s)); i + 1 < s.size(); ++i) {
    if (s[i] != 0xFF) continue;
    const uint8_t next = s[i + 1];
    // After a fill byte only one position is passed, since the second FF may itself begin a
    // marker: FF FF D0 still yields D0.
    if (next == 0x00 || next == 0xFF) continue;
    markers.push_back(next);
    ++i;
  }
  return markers;
}

int CountSegments(const Bytes& s, int code) {
  int count = 0;
  // Starts behind the two bytes of SOI.
  for (size_t i = 2; i + 3 < s.size();) {
    if (s[i] != 0xFF) break;
    const int c = s[i + 1];
    if (c == code) ++count;
    // Tested after the count, so asking for 0xDA gives 1.
    if (c == 0xDA) break;
    // The stored length includes its own two bytes but not the marker: a length of 67 moves on by
    // 69.
    i += 2 + ((static_cast<size_t>(s[i + 2]) << 8) | s[i + 3]);
  }
  return count;
}

int FrameHeight(const Bytes& s) {
  const long at = FindMarker(s, 0xC0);
  // Marker, length and precision take five bytes before the height; 00 C8 reads as 200.
  return at < 0 ? -1 : (s[at + 5] << 8) | s[at + 6];
}

int RestartInterval(const Bytes& s) {
  const long at = FindMarker(s, 0xDD);
  return at < 0 ? -1 : (s[at + 4] << 8) | s[at + 5];
}

qx::Ni CropNi(int bpp, int width, int lines, bool jpegIn, bool compact, bool jpegOut, uint8_t quality, int dpi,
              int scanType) {
  qx::Ni ni;
  std::memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = static_cast<uint8_t>(scanType);
  // A compact colour JPEG gives 4 + 0x40 + 0x80 = 0xC4.
  ni.InImage.ScanMode = static_cast<uint8_t>((bpp == 8 ? 2 : 4) | (compact ? 0x40 : 0) | (jpegIn ? 0x80 : 0));
  ni.InImage.BitsPerPixel = static_cast<uint8_t>(bpp);
  ni.InImage.SamplePerPixel = static_cast<uint8_t>(bpp / 8);
  ni.InImage.Pixel = width;
  ni.InImage.Line = static_cast<uint32_t>(lines);
  ni.InImage.BytesPerLine = width * bpp / 8;
  ni.InImage.XRes = ni.InImage.YRes = static_cast<uint16_t>(dpi);
  if (jpegOut) {
    // Gray and colour are both set, so the same request works at either depth.
    ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
  }
  return ni;
}

int32_t Feed(const Bytes& piece, qx::Ni* ni, int32_t* status) {
  int32_t st = 0;
  const int32_t msg =
      qx::JpegCrop(piece.data(), nullptr, ni, nullptr, &st, static_cast<uint32_t>(piece.size()), nullptr);
  if (status) *status = st;
  return msg;
}

Drained Drain(qx::Ni* ni) {
  Drained d;
  uint8_t* out = nullptr;
  uint32_t size = 0;
  d.msg = qx::JpegCrop(nullptr, &out, ni, &size, &d.status, 0, &d.height);
  if (out) {
    const bool jpeg = (ni->OutImage.ScanMode & 0x80) != 0;
    // Raw output comes in tight lines in these tests.
    const size_t bytes =
        jpeg ? size : static_cast<size_t>(d.height) * ni->OutImage.ImageWidth * (ni->InImage.BitsPerPixel / 8);
    d.data.assign(out, out + bytes);
  }
  qx::FreeMemory(out);
  return d;
}

std::vector<int> ChunkLines(int side) {
  std::vector<int> lines;
  // One chunk may hold several fed pieces, so there can be fewer entries than Feed calls.
  for (const qx::ImageChunk* c = qx::pJPGCrop[side].pFirst; c; c = c->pNext) lines.push_back(c->nLines);
  return lines;
}

}  // namespace qxtest
