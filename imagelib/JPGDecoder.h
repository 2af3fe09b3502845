// The own codec's JPEG header reader: parses a stream held in memory into a decoder context and
// copies its entropy-coded data, one chunk per restart interval, with the byte stuffing removed.
//
// Accepted: baseline sequential DCT (SOF0), 8-bit samples, one or three components, sampling
// factors 1 or 2, 8-bit quantisation tables, Huffman coding, one interleaved full-spectrum scan.
// Anything else is refused with -4; a damaged header with -302.
#pragma once
#include <cstdint>

#include "imagelib/JPGJpegLib.h"

namespace qx {

// Reads `stream` (`size` bytes) into a freshly reset context. Header-only still scans the
// whole stream and copies the entropy data (the chunk count is part of the answer) but builds
// no decoding tables. MSGOut; what was allocated stays in the context either way.
int32_t jpgReadJFIFInfo(JPGCodecContext* context, const uint8_t* stream, uint32_t size, int32_t headerOnly);

// The code byte of the next marker (0xC0..0xFE), 0 for a stuffed byte (FF 00), or -1 when the
// data end first. APP2..APP15 and COM segments are skipped by their length; when such a segment
// reaches the end of the data, its marker is returned with the position at the end. The
// position never passes `size`.
int32_t jpgNextMarker(const uint8_t* stream, uint32_t* pos, uint32_t size);

// Byte-order readers: read at *pos and advance it, never past `limit`. False (nothing read,
// *pos unchanged) when fewer bytes than the value's width remain before `limit`.
bool jpgRead16BE(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead32BE(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead16(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);
bool jpgRead32(const uint8_t* stream, uint32_t limit, uint32_t* pos, uint32_t* value);

}  // namespace qx
