// The JPEG codec kit over libjpeg.
//
// libjpeg reports a fatal error through error_exit, which here jumps back to the kit call that
// is running (each call sets its own jump point before it enters libjpeg) and turns the message
// code into a kit code. Frames between the jump point and libjpeg hold nothing that needs a
// destructor. Warnings about damaged data are counted, never printed.
#include "imagelib/JpegKit.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <atomic>
#include <climits>

#include "imagelib/JPGIJL.h"
#include "platform/Alloc.h"

#ifndef QXDRV_VERSION_MAJOR
// Reads and writes JPEG streams in memory for callers that hold a JPEG_PROPERTIES. ijlInit
// attaches a zeroed JpegKitState, the first read or write that enters libjpeg makes it a decoder
// or an encoder for good, and ijlFree destroys it. ijlRead and ijlWrite check that state and then
// run their libjpeg work inside Guarded, where a fatal error ends up as a kit code and marks the
// state broken. With interrupt set, one call handles about one MCU row, and the next call resumes
// from the position kept in the state.
#define QXDRV_VERSION_MAJOR 1
// Only the major macro is tested above, so a build that defines it has to define the other two as
// well.
#define QXDRV_VERSION_MINOR 0
#define QXDRV_VERSION_PATCH 0
#endif

namespace qx {

namespace {

// Two levels are needed: an operand of # is not macro-expanded, so QX_STR2 alone would give the
// macro's name instead of its number. With the defaults above the comment ends in "1.0.0".
#define QX_STR2(x) #x
#define QX_STR(x) QX_STR2(x)
constexpr char kComment[] = "qxdrv JPEG codec kit " QX_STR(QXDRV_VERSION_MAJOR) "." QX_STR(
    QXDRV_VERSION_MINOR) "." QX_STR(QXDRV_VERSION_PATCH);

// Sets the size of the row pointer arrays on the stack, so both scanline loops cap their requests
// at it.
constexpr int kMaxRowsPerCall = 16;
// A write in steps leaves the trailer for a step that finds at least this much room, so that
// the final flush never meets a full buffer.
constexpr uint32_t kFinishRoom = 1024;

// One countdown per JpegKitCall value, used as the index. Static storage starts at zero, which
// means not armed.
std::atomic<int32_t> raiseCountdown[5];

// True when the hook is armed for `call` and this is the call it names.
bool Raise(JpegKitCall call) {
  std::atomic<int32_t>& n = raiseCountdown[static_cast<int>(call)];
  int32_t current = n.load();
  while (current > 0) {
    // A failed exchange reloads current, so concurrent calls each take their own count. Armed with
    // 3, two calls return false, the third takes the count from 1 to 0 and returns true, and later
    // ones find it disarmed.
    if (n.compare_exchange_weak(current, current - 1)) return current == 1;
  }
  return false;
}

// pub must stay the first member: the callbacks get a pointer to it from libjpeg and cast it back
// to KitError.
struct KitError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int32_t dataErrors;
};

// Picks the warnings that mean damaged compressed data. Others add to num_warnings but do not make
// a read fail.
bool IsDataWarning(int code) {
  switch (code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_ARITH_BAD_CODE:
      return true;
    default:
      return false;
  }
}

// libjpeg requires that error_exit does not return. The message code stays in pub, where Guarded
// reads it after the jump.
void KitErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<KitError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void KitOutputMessage(j_common_ptr) {}

void KitEmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<KitError*>(cinfo->err);
  // Negative levels are warnings; trace messages have levels from 0 up and are dropped.
  if (level < 0) {
    err->pub.num_warnings++;
    if (IsDataWarning(err->pub.msg_code)) err->dataErrors++;
  }
}

// libjpeg's fatal errors as kit codes.
int32_t MapError(int code, bool decoding) {
  switch (code) {
    case JERR_OUT_OF_MEMORY:
      return kIjlMemoryError;
    case JERR_NO_SOI:
      return kIjlNotJpeg;
    case JERR_INPUT_EMPTY:
      return kIjlErrEof;
    case JERR_NO_IMAGE:
      return kIjlNoImage;
    // Raised when a marker or the final flush meets a full destination, places where libjpeg
    // cannot suspend as it does between MCUs.
    case JERR_CANT_SUSPEND:
      return kIjlBufferTooSmall;
    case JERR_SOF_UNSUPPORTED:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_BAD_PRECISION:
      return kIjlUnsupportedFrame;
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_IN_COLORSPACE:
    case JERR_BAD_J_COLORSPACE:
    case JERR_IMAGE_TOO_BIG:
      return kIjlNotSupported;
    case JERR_BAD_SAMPLING:
      return kIjlUnsupportedSubsampling;
    case JERR_BAD_HUFF_TABLE:
    case JERR_NO_HUFF_TABLE:
      return kIjlBadHuffmanTable;
    case JERR_NO_QUANT_TABLE:
    case JERR_DQT_INDEX:
      return kIjlBadQuantTable;
    case JERR_COMPONENT_COUNT:
      return kIjlErrorComp;
    default:
      // The same unlisted code is blamed on the stream when reading and on the caller's settings
      // when writing.
      return decoding ? kIjlDataError : kIjlInvalidJpegProperties;
  }
}

enum class Role { None, Decoder, Encoder };

}  // namespace

// The kit's private side of a JPEG_PROPERTIES. The decoder and the encoder each have their own
// libjpeg object here, and role tells which one is in use.
struct JpegKitState {
  KitError err;
  Role role;
  // Set after libjpeg's create call has returned. Until then the object must be neither aborted
  // nor destroyed.
  bool created;
  bool broken;  // a fatal error left libjpeg's object unusable
  // Decoder.
  jpeg_decompress_struct d;
  bool headerRead;
  bool started;
  bool finished;
  uint8_t* scratch;  // one line, for lines outside the caller's buffer
  // Encoder.
  jpeg_compress_struct c;
  // Lives in the state because the encoder keeps a pointer to it between steps.
  jpeg_destination_mgr dest;
  // Output bytes produced so far, counted from the start of the buffer. An offset outlives a moved
  // buffer where a pointer would not.
  uint32_t written;
};

namespace {

// ---- The encoder's destination: the caller's buffer, which may move between steps. A full
// buffer suspends the encoder (libjpeg backs up to the start of the MCU).
void DestInit(j_compress_ptr) {}
boolean DestEmpty(j_compress_ptr) { return FALSE; }
void DestTerm(j_compress_ptr) {}

// Runs `work` with the error jump set; a fatal libjpeg error ends here with its kit code.
template <typename Work>
int32_t Guarded(JpegKitState* state, Work&& work) {
  // The first pass returns 0 and runs the work. After a longjmp it returns 1 and the error branch
  // runs. The abort releases the image's working memory but keeps the object, which ijlFree still
  // has to destroy.
  if (setjmp(state->err.jump)) {
    state->broken = true;
    const bool decoding = state->role == Role::Decoder;
    const int32_t code = MapError(state->err.pub.msg_code, decoding);
    if (state->created) {
      if (decoding)
        jpeg_abort_decompress(&state->d);
      else
        jpeg_abort_compress(&state->c);
    }
    return code;
  }
  return work();
}

int32_t UsableState(JPEG_PROPERTIES* props, Role role) {
  if (!props || !props->state) return kIjlInvalidJpegProperties;
  JpegKitState* s = props->state;
  if (s->broken) return kIjlInvalidJpegProperties;
  // Role::None passes, so a fresh state accepts either direction; after that the other direction
  // is refused.
  if (s->role != Role::None && s->role != role) return kIjlInvalidJpegProperties;
  return kIjlOk;
}

// Four zeros stand for the whole image, the one region that reading and writing accept.
bool RoiIsWholeImage(const JPEG_PROPERTIES* p) {
  return p->roiLeft == 0 && p->roiTop == 0 && p->roiRight == 0 && p->roiBottom == 0;
}

// ---- Reading.

void ReportParameters(JPEG_PROPERTIES* p, const jpeg_decompress_struct& d) {
  p->jpegWidth = static_cast<int32_t>(d.image_width);
  p->jpegHeight = static_cast<int32_t>(d.image_height);
  p->JPGChannels = d.num_components;
  p->jpegColor = kIjlColorOther;
  if (d.num_components == 1) p->jpegColor = kIjlColorGray;
  if (d.num_components == 3 && d.jpeg_color_space == JCS_YCbCr) p->jpegColor = kIjlColorYCbCr;
  if (d.num_components == 3 && d.jpeg_color_space == JCS_RGB) p->jpegColor = kIjlColorRgb;
  p->jfifPresent = d.saw_JFIF_marker ? 1 : 0;
  // Packs the version with the major number in the high byte: 1.02 becomes 0x0102. StartEncoder
  // unpacks it the same way.
  p->jfifVersion = d.saw_JFIF_marker ? (d.JFIF_major_version << 8) | d.JFIF_minor_version : 0;
  p->jfifUnits = d.saw_JFIF_marker ? d.density_unit : 0;
  p->jfifXDensity = d.saw_JFIF_marker ? d.X_density : 0;
  p->jfifYDensity = d.saw_JFIF_marker ? d.Y_density : 0;
  // Without vertical subsampling this is 8 lines, with a factor of 2 it is 16.
  p->mcuHeight = d.max_v_samp_factor * DCTSIZE;
  p->stepsPerMcuRow = 1;
}

int32_t ReadHeader(JPEG_PROPERTIES* p, JpegKitState* s) {
  // The header is parsed once; later calls report the same values again from the decoder.
  if (s->headerRead) {
    ReportParameters(p, s->d);
    return kIjlOk;
  }
  if (!p->jpegBytes) return kIjlInvalidJpegProperties;
  return Guarded(s, [&]() -> int32_t {
    if (!s->created) {
      // Set before creation, so that an error raised during creation is already mapped as a
      // decoding error.
      s->role = Role::Decoder;
      s->d.err = &s->err.pub;  // before creation, which keeps only this member
      jpeg_create_decompress(&s->d);
      s->created = true;
    }
    // libjpeg reads straight from this memory without copying it, so the caller's stream must stay
    // in place until the image is finished.
    jpeg_mem_src(&s->d, p->jpegBytes, p->jpegSizeBytes);
    jpeg_read_header(&s->d, TRUE);
    // Sequential Huffman-coded 8-bit streams only.
    if (s->d.progressive_mode || s->d.arith_code) {
      // This refusal does not come through the error jump, so it has to do the jump's work itself:
      // mark the state broken and abort.
      s->broken = true;
      jpeg_abort_decompress(&s->d);
      return kIjlUnsupportedFrame;
    }
    s->headerRead = true;
    ReportParameters(p, s->d);
    return kIjlOk;
  });
}

int32_t CheckImageSide(const JPEG_PROPERTIES* p) {
  if (!p->imageBytes || !RoiIsWholeImage(p)) return kIjlInvalidJpegProperties;
  // No scaling: the image must have exactly the size that the header reported.
  if (p->imageWidth != p->jpegWidth || p->imageHeight != p->jpegHeight) return kIjlInvalidJpegProperties;
  const bool gray = p->imageChannels == 1 && p->imageColor == kIjlColorGray;
  const bool rgb = p->imageChannels == 3 && p->imageColor == kIjlColorRgb;
  if (!gray && !rgb) return kIjlNotSupported;
  if (p->imagePadBytes < 0 || p->imageFirstLine < 0 || p->imageBufferLines < 0) return kIjlInvalidJpegProperties;
  return kIjlOk;
}

// Decodes up to `lines` lines from the decoder's position, writing those inside the caller's
// window [first, end) and dropping the rest into the scratch line.
void DecodeLines(JPEG_PROPERTIES* p, JpegKitState* s, uint32_t lines, int64_t first, int64_t end, size_t stride) {
  JSAMPROW rows[kMaxRowsPerCall];
  while (lines > 0 && s->d.output_scanline < s->d.output_height) {
    const uint32_t want = lines < kMaxRowsPerCall ? lines : kMaxRowsPerCall;
    for (uint32_t i = 0; i < want; ++i) {
      const int64_t line = static_cast<int64_t>(s->d.output_scanline) + i;
      rows[i] = (line >= first && line < end) ? p->imageBytes + static_cast<size_t>(line - first) * stride
                                              : s->scratch;
    }
    // May return fewer lines than asked, so the loop counts what it got and rebuilds the row
    // pointers from the new position.
    const JDIMENSION got = jpeg_read_scanlines(&s->d, rows, want);
    if (got == 0) break;  // cannot happen with a memory source; never spin
    lines -= got;
  }
}

int32_t ReadImage(JPEG_PROPERTIES* p, JpegKitState* s) {
  if (!s->headerRead) {
    const int32_t header = ReadHeader(p, s);
    if (header != kIjlOk) return header;
  }
  // A finished image answers success without looking at the buffer again.
  if (s->finished) return kIjlOk;
  const int32_t side = CheckImageSide(p);
  if (side != kIjlOk) return side;
  const size_t stride = static_cast<size_t>(p->imageWidth) * static_cast<size_t>(p->imageChannels) +
                        static_cast<size_t>(p->imagePadBytes);
  const int64_t first = p->imageFirstLine;
  // Zero buffer lines mean a window up to the end of the image. A first line of 32 with 16 buffer
  // lines gives [32, 48).
  int64_t end = p->imageBufferLines > 0 ? first + p->imageBufferLines : p->imageHeight;
  if (end > p->imageHeight) end = p->imageHeight;
  const J_COLOR_SPACE wanted = p->imageChannels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The output format is fixed when decoding starts, so a later step cannot switch between gray
  // and RGB.
  if (s->started && (s->d.out_color_space != wanted || s->d.output_components != p->imageChannels))
    return kIjlInvalidJpegProperties;
  // The window lies wholly behind the decoder: those lines are gone.
  if (s->started && static_cast<int64_t>(s->d.output_scanline) >= end) return kIjlInvalidJpegProperties;

  // Counted per call, so damage found in one step is not reported again by the next.
  s->err.dataErrors = 0;
  const int32_t result = Guarded(s, [&]() -> int32_t {
    if (!s->started) {
      // Must precede jpeg_start_decompress, which fixes the output format and the line size used
      // for scratch.
      s->d.out_color_space = wanted;
      jpeg_start_decompress(&s->d);
      s->started = true;
      s->scratch = static_cast<uint8_t*>(
          QxAlloc(static_cast<size_t>(s->d.output_width) * static_cast<size_t>(s->d.output_components)));
      if (!s->scratch) {
        s->broken = true;
        jpeg_abort_decompress(&s->d);
        return kIjlMemoryError;
      }
    }
    const uint32_t height = s->d.output_height;
    if (!p->interrupt) {
      // Decodes to the end even when the window ends earlier, because jpeg_finish_decompress fails
      // while lines remain unread.
      DecodeLines(p, s, height - s->d.output_scanline, first, end, stride);
    } else {
      // Skip to the window, then one MCU row.
      if (static_cast<int64_t>(s->d.output_scanline) < first)
        DecodeLines(p, s, static_cast<uint32_t>(first - s->d.output_scanline), first, end, stride);
      const uint32_t mcu = static_cast<uint32_t>(s->d.max_v_samp_factor * DCTSIZE);
      uint32_t rowEnd = (s->d.output_scanline / mcu + 1) * mcu;
      if (rowEnd > height) rowEnd = height;
      if (rowEnd > s->d.output_scanline) DecodeLines(p, s, rowEnd - s->d.output_scanline, first, end, stride);
    }
    if (s->d.output_scanline >= height) {
      jpeg_finish_decompress(&s->d);
      s->finished = true;
      return kIjlOk;
    }
    return kIjlInterruptOk;
  });
  // The lines are written and the position has moved on even though damage is reported. The state
  // is not marked broken, so further steps are possible.
  if (result >= kIjlOk && s->err.dataErrors > 0) return kIjlDataError;
  return result;
}

// ---- Writing.

int32_t CheckWriteSetup(const JPEG_PROPERTIES* p) {
  if (!p->imageBytes || !p->jpegBytes || p->jpegSizeBytes == 0 || !RoiIsWholeImage(p))
    return kIjlInvalidJpegProperties;
  if (p->imageWidth < 1 || p->imageHeight < 1 || p->imagePadBytes < 0) return kIjlInvalidJpegProperties;
  // The encoder does not scale either, so both sizes must agree.
  if (p->jpegWidth != p->imageWidth || p->jpegHeight != p->imageHeight) return kIjlInvalidJpegProperties;
  // Two pairings are supported: gray stored as gray, and RGB stored as YCbCr.
  const bool gray = p->imageChannels == 1 && p->imageColor == kIjlColorGray && p->JPGChannels == 1 &&
                    p->jpegColor == kIjlColorGray;
  const bool colour = p->imageChannels == 3 && p->imageColor == kIjlColorRgb && p->JPGChannels == 3 &&
                      p->jpegColor == kIjlColorYCbCr;
  if (!gray && !colour) return kIjlNotSupported;
  if (colour && (p->jpegSubsampling < kIjlSubsamplingNone || p->jpegSubsampling > kIjlSubsampling422))
    return kIjlUnsupportedSubsampling;
  if (p->quality < 1 || p->quality > 100) return kIjlInvalidJpegProperties;
  if (p->jfifPresent) {
    if (p->jfifUnits < kIjlUnitsNone || p->jfifUnits > kIjlUnitsDpcm) return kIjlInvalidJpegProperties;
    if (p->jfifXDensity < 0 || p->jfifXDensity > 65535 || p->jfifYDensity < 0 || p->jfifYDensity > 65535)
      return kIjlInvalidJpegProperties;
    if (p->jfifVersion < 0 || p->jfifVersion > 0xFFFF) return kIjlInvalidJpegProperties;
  }
  // A marker's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for the
  // text.
  if (p->comment && std::strlen(p->comment) > 65533) return kIjlInvalidJpegProperties;
  return kIjlOk;
}

void StartEncoder(JPEG_PROPERTIES* p, JpegKitState* s) {
  jpeg_compress_struct& c = s->c;
  s->dest.init_destination = DestInit;
  s->dest.empty_output_buffer = DestEmpty;
  s->dest.term_destination = DestTerm;
  s->dest.next_output_byte = p->jpegBytes;
  s->dest.free_in_buffer = p->jpegSizeBytes;
  c.dest = &s->dest;
  c.image_width = static_cast<JDIMENSION>(p->imageWidth);
  c.image_height = static_cast<JDIMENSION>(p->imageHeight);
  const bool gray = p->imageChannels == 1;
  c.input_components = gray ? 1 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // The order matters from here. The defaults depend on in_color_space, and they and
  // jpeg_set_colorspace overwrite the sampling factors, the quality tables and the JFIF fields, so
  // the caller's values have to come afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, gray ? JCS_GRAYSCALE : JCS_YCbCr);
  if (!gray) {
    // The chroma components stay at 1x1, so luma factors of 2x2 give MCUs of 16 by 16 pixels, and
    // h = 2 alone gives 16 by 8.
    int h = 1, v = 1;
    if (p->jpegSubsampling == kIjlSubsampling2x2) h = v = 2;
    if (p->jpegSubsampling == kIjlSubsampling422) h = 2;
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = v;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_set_quality(&c, p->quality, TRUE);
  // Optimised tables would need an extra pass that holds output back until the end, which would
  // defeat writing in steps.
  c.optimize_coding = FALSE;
  c.write_JFIF_header = p->jfifPresent ? TRUE : FALSE;
  if (p->jfifPresent) {
    c.JFIF_major_version = static_cast<UINT8>(p->jfifVersion >> 8);
    c.JFIF_minor_version = static_cast<UINT8>(p->jfifVersion & 0xFF);
    c.density_unit = static_cast<UINT8>(p->jfifUnits);
    c.X_density = static_cast<UINT16>(p->jfifXDensity);
    c.Y_density = static_cast<UINT16>(p->jfifYDensity);
  }
  jpeg_start_compress(&c, TRUE);
  const char* text = p->comment ? p->comment : kComment;
  // Comes after the start, which writes the file header, and before the first scanline, which
  // brings out the frame header; libjpeg takes extra markers just in between.
  jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(text), static_cast<unsigned>(std::strlen(text)));
}

int32_t WriteImage(JPEG_PROPERTIES* p, JpegKitState* s) {
  if (s->finished) return kIjlInvalidJpegProperties;
  if (!s->started) {
    const int32_t setup = CheckWriteSetup(p);
    if (setup != kIjlOk) return setup;
  } else if (!p->jpegBytes || p->jpegSizeBytes < s->written) {
    return kIjlInvalidJpegProperties;
  }
  return Guarded(s, [&]() -> int32_t {
    if (!s->created) {
      s->role = Role::Encoder;
      s->c.err = &s->err.pub;  // before creation, which keeps only this member
      jpeg_create_compress(&s->c);
      s->created = true;
    }
    if (!s->started) {
      s->written = 0;
      StartEncoder(p, s);
      s->started = true;
    } else {
      // The caller may have moved the written bytes to a larger buffer.
      s->dest.next_output_byte = p->jpegBytes + s->written;
      s->dest.free_in_buffer = p->jpegSizeBytes - s->written;
    }
    jpeg_compress_struct& c = s->c;
    const size_t stride = static_cast<size_t>(p->imageWidth) * static_cast<size_t>(p->imageChannels) +
                          static_cast<size_t>(p->imagePadBytes);
    // Remembered so that the end of the step can tell whether lines or bytes moved at all.
    const uint32_t before = s->written;
    const JDIMENSION startLine = c.next_scanline;
    JDIMENSION stepEnd = c.image_height;
    if (p->interrupt) {
      const JDIMENSION mcu = static_cast<JDIMENSION>(c.max_v_samp_factor * DCTSIZE);
      // Steps end on MCU row boundaries, or at the last line if the image ends earlier.
      stepEnd = (c.next_scanline / mcu + 1) * mcu;
      if (stepEnd > c.image_height) stepEnd = c.image_height;
    }
    JSAMPROW rows[kMaxRowsPerCall];
    bool suspended = false;
    while (c.next_scanline < stepEnd) {
      JDIMENSION want = stepEnd - c.next_scanline;
      if (want > kMaxRowsPerCall) want = kMaxRowsPerCall;
      for (JDIMENSION i = 0; i < want; ++i)
        rows[i] = p->imageBytes + static_cast<size_t>(c.next_scanline + i) * stride;
      const JDIMENSION taken = jpeg_write_scanlines(&c, rows, want);
      // Fewer lines taken means that the output buffer is full. The encoder keeps its place, and
      // the refused rows are offered again on the next call.
      if (taken < want) {
        suspended = true;
        break;
      }
    }
    s->written = static_cast<uint32_t>(s->dest.next_output_byte - p->jpegBytes);
    p->jpegWritten = s->written;
    const bool progress = c.next_scanline != startLine || s->written != before;
    // Suspension alone does not break the state. A step that got somewhere reports an ordinary
    // interruption; one that did not asks for a larger buffer, and a later call can go on with it.
    if (suspended) return (p->interrupt && progress) ? kIjlInterruptOk : kIjlBufferTooSmall;
    if (c.next_scanline < c.image_height) return kIjlInterruptOk;
    // The trailer: in steps, first make sure the caller had a chance to give room for it.
    if (p->interrupt && progress && s->dest.free_in_buffer < kFinishRoom) return kIjlInterruptOk;
    // Flushes the last bits and writes the end marker. This cannot suspend, so a buffer too small
    // for it ends in the error jump as kIjlBufferTooSmall, with the state broken.
    jpeg_finish_compress(&c);
    s->written = static_cast<uint32_t>(s->dest.next_output_byte - p->jpegBytes);
    s->finished = true;
    p->jpegWritten = s->written;
    // Turns the field from the buffer's capacity into the stream's length, so a caller that needs
    // the capacity must keep it elsewhere.
    p->jpegSizeBytes = s->written;
    return kIjlOk;
  });
}

}  // namespace

int32_t ijlInit(JPEG_PROPERTIES* props) {
  if (!props) return kIjlInvalidJpegProperties;
  if (Raise(JpegKitCall::Init)) return kIjlExceptionDetected;
  // Refuses properties that already carry a state, so state must be null before the first call;
  // ijlFree makes it null again.
  if (props->state) return kIjlInvalidJpegProperties;
  auto* state = static_cast<JpegKitState*>(QxAllocZero(sizeof(JpegKitState)));
  if (!state) return kIjlMemoryError;
  // Fills in libjpeg's default handlers, so the kit's own must be set after it.
  jpeg_std_error(&state->err.pub);
  state->err.pub.error_exit = KitErrorExit;
  state->err.pub.output_message = KitOutputMessage;
  state->err.pub.emit_message = KitEmitMessage;
  state->role = Role::None;
  props->state = state;
  return kIjlOk;
}

int32_t ijlFree(JPEG_PROPERTIES* props) {
  // An armed hook changes just the return value. The memory is released all the same, and a second
  // call finds no state and does nothing.
  const bool raise = Raise(JpegKitCall::Free);
  if (props && props->state) {
    JpegKitState* s = props->state;
    if (s->created) {
      if (s->role == Role::Decoder)
        jpeg_destroy_decompress(&s->d);
      else
        jpeg_destroy_compress(&s->c);
    }
    QxFree(s->scratch);
    QxFree(s);
    props->state = nullptr;
  }
  return raise ? kIjlExceptionDetected : kIjlOk;
}

int32_t ijlRead(JPEG_PROPERTIES* props, int32_t mode) {
  // The hook counts a call before the properties are checked, so a call with unusable properties
  // uses up a count as well.
  if (mode == kIjlReadParams && Raise(JpegKitCall::ReadParams)) return kIjlExceptionDetected;
  if (mode == kIjlReadImage && Raise(JpegKitCall::ReadImage)) return kIjlExceptionDetected;
  const int32_t usable = UsableState(props, Role::Decoder);
  if (usable != kIjlOk) return usable;
  if (mode == kIjlReadParams) return ReadHeader(props, props->state);
  if (mode == kIjlReadImage) return ReadImage(props, props->state);
  return kIjlNotSupported;
}

int32_t ijlWrite(JPEG_PROPERTIES* props, int32_t mode) {
  if (mode == kIjlWriteImage && Raise(JpegKitCall::Write)) return kIjlExceptionDetected;
  const int32_t usable = UsableState(props, Role::Encoder);
  if (usable != kIjlOk) return usable;
  if (mode != kIjlWriteImage) return kIjlNotSupported;
  return WriteImage(props, props->state);
}

void JpegKitRaiseOn(JpegKitCall call, int32_t nth) {
  // An nth of 1 makes the next such call fail; zero or a negative value disarms the hook.
  raiseCountdown[static_cast<int>(call)].store(nth < 0 ? 0 : nth);
}

const char* JpegKitComment() { return kComment; }

}  // namespace qx
