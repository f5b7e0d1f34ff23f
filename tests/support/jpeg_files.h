// JPEG files written and read by libjpeg itself, in memory, for the tests and benchmarks of the
// picture loader.
#pragma once

// jpeglib.h wants <cstdio> first; its TRUE and FALSE macros would hide the platform's constants.
#include <cstdio>
#include <jpeglib.h>
#undef TRUE
#undef FALSE

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qm::test {

struct JpegSpec {
  int width = 0;
  int height = 0;
  int components = 3;  // 3: RGB, 1: grey
  int quality = 75;
  bool progressive = false;               // libjpeg's own progression
  std::span<const jpeg_scan_info> scans{};  // else, when given, a scan script of the caller's own
};

// libjpeg's own progression of a colour picture without its refinement scans: DC, and the AC bands
// a bit or two short of full precision. A decoder that smooths guesses what they leave out.
inline constexpr jpeg_scan_info kCoarseColourScans[] = {
    {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 5, 0, 2}, {1, {2}, 1, 63, 0, 1}, {1, {1}, 1, 63, 0, 1}, {1, {0}, 6, 63, 0, 2},
};

// The bytes of the JPEG; fill(y, row) writes row y, components bytes a pixel.
inline std::string WriteJpeg(const JpegSpec& spec, const std::function<void(int, unsigned char*)>& fill) {
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&jpeg, &out, &size);
  jpeg.image_width = static_cast<JDIMENSION>(spec.width);
  jpeg.image_height = static_cast<JDIMENSION>(spec.height);
  jpeg.input_components = spec.components;
  jpeg.in_color_space = spec.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, spec.quality, true);
  if (spec.progressive) jpeg_simple_progression(&jpeg);
  if (!spec.scans.empty()) {
    jpeg.scan_info = spec.scans.data();
    jpeg.num_scans = static_cast<int>(spec.scans.size());
  }
  jpeg_start_compress(&jpeg, true);
  std::vector<unsigned char> row(static_cast<size_t>(spec.width) * spec.components);
  for (int y = 0; y < spec.height; ++y) {
    fill(y, row.data());
    JSAMPROW rows = row.data();
    jpeg_write_scanlines(&jpeg, &rows, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// libjpeg's own decode of a JPEG, with its defaults but for block smoothing, in the loader's form
// (B, G, R, 255, top row first); width and height, when asked, get its size.
inline std::vector<uint8_t> ReadJpeg(const std::string& bytes, bool smoothing, int* width = nullptr,
                                     int* height = nullptr) {
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&jpeg, true);
  jpeg.out_color_space = JCS_EXT_BGRA;
  jpeg.do_block_smoothing = smoothing;
  jpeg_start_decompress(&jpeg);
  std::vector<uint8_t> pixels(static_cast<size_t>(jpeg.output_width) * jpeg.output_height * 4);
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(jpeg.output_scanline) * jpeg.output_width * 4];
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  if (width) *width = static_cast<int>(jpeg.output_width);
  if (height) *height = static_cast<int>(jpeg.output_height);
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  return pixels;
}

}  // namespace qm::test
