// DecodeImageFd: libpng's simplified API for PNG, libjpeg's scanline API for JPEG, both
// reading a stdio stream on a duplicate of the descriptor. A libjpeg error leaves through
// longjmp to the frame that set it up, which owns no C++ object whose destructor would be
// skipped.
#include "image_decode.h"

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#ifdef MESHLOAD_WITH_JPEG
#include <jpeglib.h>
#endif
#ifdef MESHLOAD_WITH_PNG
#include <png.h>
#endif

namespace meshload {
namespace {

// The first bytes of the file, or fewer; leaves the stream at its start.
std::size_t Signature(std::FILE* file, unsigned char (&head)[8], std::string& error) {
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  // A file shorter than the buffer is no failure, only a smaller count, so ferror decides and not
  // got. The rewind is needed because the decoders read the signature again.
  if (std::ferror(file) || std::fseek(file, 0, SEEK_SET) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  return got;
}

#ifdef MESHLOAD_WITH_PNG
void DecodePng(std::FILE* file, DecodedImage& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file)) {
    out.error = image.message;
    return;
  }
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Choosing one of the 8-bit formats makes libpng expand palettes and reduce 16-bit samples. It
  // must happen before PNG_IMAGE_SIZE, which is computed from this field: 5 by 2 pixels in RGB
  // take 5 * 3 * 2 = 30 bytes.
  image.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                        : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  out.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  out.width = image.width;
  out.height = image.height;
  try {
    out.pixels = korvex::Array<std::uint8_t>::Allocate(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    out.error = "out of memory";
    return;
  }
  // A row stride of 0 means rows packed without padding, top to bottom. After a failure the pixels
  // are dropped but width, height and channels stay set, so error alone tells the outcome.
  if (!png_image_finish_read(&image, nullptr, out.pixels.begin(), 0, nullptr)) {
    out.error = image.message;
    out.pixels = korvex::Array<std::uint8_t>();
  }
  png_image_free(&image);
}
#endif

#ifdef MESHLOAD_WITH_JPEG
// manager must stay the first member: libjpeg hands back only a pointer to it, which JpegFailed
// casts to the whole struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// info is still intact, into a buffer that DecodeJpeg owns.
void JpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->escape, 1);
}

// Replaces libjpeg's default, which counts warnings and may print to stderr; a damaged file that
// libjpeg can work around still decodes.
void JpegQuiet(j_common_ptr, int) {}

// Plain C data only between setjmp and any longjmp.
bool DecodeJpegInto(std::FILE* file, DecodedImage& out, unsigned char*& pixels,
                    JpegErrors& errors) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFailed;
  errors.manager.emit_message = JpegQuiet;
  if (setjmp(errors.escape)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    std::strcpy(errors.message, "unsupported");
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * info.output_components;
  // pixels is the caller's variable, so the buffer is not lost when a later libjpeg call jumps
  // out; DecodeJpeg frees it.
  pixels = static_cast<unsigned char*>(std::malloc(stride * info.output_height));
  if (pixels == nullptr) {
    std::strcpy(errors.message, "out of memory");
    jpeg_destroy_decompress(&info);
    return false;
  }
  // jpeg_read_scanlines advances output_scanline, which thus picks the row and ends the loop: at
  // 100 RGB pixels per row, row 2 is written at byte 600.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  out.width = info.output_width;
  out.height = info.output_height;
  out.channels = static_cast<std::uint32_t>(info.output_components);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

void DecodeJpeg(std::FILE* file, DecodedImage& out) {
  JpegErrors errors;
  errors.message[0] = '\0';
  unsigned char* pixels = nullptr;
  const bool ok = DecodeJpegInto(file, out, pixels, errors);
  if (ok) {
    const std::size_t bytes = static_cast<std::size_t>(out.width) * out.height * out.channels;
    try {
      out.pixels = korvex::Array<std::uint8_t>::Allocate(bytes);
      std::memcpy(out.pixels.begin(), pixels, bytes);
    } catch (const std::bad_alloc&) {
      out.error = "out of memory";
    }
  } else {
    out.error = errors.message[0] ? errors.message : "not a JPEG file";
  }
  // Covers success, failure and a failed copy; pixels is still null, which free accepts, if
  // decoding stopped before the allocation.
  std::free(pixels);
}
#endif

}  // namespace

bool HasImageDecoder(const std::string& kind) noexcept {
#ifdef MESHLOAD_WITH_PNG
  if (kind == "png") return true;
#endif
#ifdef MESHLOAD_WITH_JPEG
  if (kind == "jpeg") return true;
#endif
  (void)kind;
  return false;
}

namespace {

// By the signature of the stream's first bytes.
void DecodeStream(std::FILE* file, DecodedImage& out) {
  unsigned char head[8] = {};
  const std::size_t got = Signature(file, head, out.error);
  if (!out.error.empty()) return;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const bool png = got == 8 && std::memcmp(head, kPng, 8) == 0;
  const bool jpeg = got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
#ifdef MESHLOAD_WITH_PNG
  if (png) {
    DecodePng(file, out);
    return;
  }
#endif
#ifdef MESHLOAD_WITH_JPEG
  if (jpeg) {
    DecodeJpeg(file, out);
    return;
  }
#endif
  (void)png;
  (void)jpeg;
  // Reached by an unknown signature, and by a PNG or JPEG whose decoder was not built in.
  out.error = "unsupported";
}

}  // namespace

DecodedImage DecodeImageFd(int fd) noexcept {
  DecodedImage out;
  // The stream owns a duplicate, which shares the file offset: reading starts at the
  // start, and the offset is put back there for whoever reads the descriptor next.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* file = copy < 0 ? nullptr : ::fdopen(copy, "rb");
  if (file == nullptr) {
    out.error = std::strerror(errno);
    // A failed fdopen does not take ownership, so the duplicate is closed here, after errno has
    // been read because close may change it.
    if (copy >= 0) ::close(copy);
    return out;
  }
  DecodeStream(file, out);
  // Also closes the duplicate. It comes before the last lseek because closing a stream may move
  // the offset shared with fd.
  std::fclose(file);
  ::lseek(fd, 0, SEEK_SET);
  return out;
}

}  // namespace meshload
