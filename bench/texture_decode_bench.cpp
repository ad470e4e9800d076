// The C decoders beside Pillow (bench/render_bench.py): decodes each PNG (libpng's simplified
// API) or JPEG (libjpeg-turbo) file given, reps times after one warm-up, on one thread, and
// prints the median seconds of one pass over all files.
//   texture_decode_bench REPS FILE...
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

namespace {

// The format is set between the two read calls, so libpng converts whatever the file holds to
// 8-bit RGB: 4 by 2 pixels take 24 bytes. The row stride of 0 means rows without padding.
bool DecodePng(const char* path, std::vector<unsigned char>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return false;
  image.format = PNG_FORMAT_RGB;
  pixels.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// Returns false only when the file cannot be opened; on a fatal decoding error libjpeg's standard
// handler ends the process.
bool DecodeJpeg(const char* path, std::vector<unsigned char>& pixels) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  // The output sizes are set by jpeg_start_decompress, so this must follow it. A colour image 640
  // pixels wide has a stride of 1920, a grey one 640.
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * info.output_components;
  pixels.resize(stride * info.output_height);
  // jpeg_read_scanlines advances output_scanline itself, which moves the row pointer and ends the
  // loop.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return true;
}

bool Decode(const std::string& path, std::vector<unsigned char>& pixels) {
  // The match is case-sensitive, and any other name goes to the JPEG decoder.
  const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  return png ? DecodePng(path.c_str(), pixels) : DecodeJpeg(path.c_str(), pixels);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPS FILE...\n", argv[0]);
    return 2;
  }
  const int reps = std::atoi(argv[1]);
  std::vector<std::string> files(argv + 2, argv + argc);
  // Shared by all files, so after the warm-up its capacity fits the largest image and timed passes
  // need not grow it.
  std::vector<unsigned char> pixels;
  std::vector<double> times;
  // Runs reps + 1 passes, with pass 0 as the warm-up.
  for (int r = 0; r <= reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& file : files) {
      if (!Decode(file, pixels)) {
        std::fprintf(stderr, "cannot decode %s\n", file.c_str());
        return 1;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (r > 0) times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  // For an even count this is the upper of the middle two: with 4 times, the third smallest.
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}
