#include "platform/camera/jpeg.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace hl::camera {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings (corrupt data the library can get past) are not printed.
void on_output(j_common_ptr) {}

struct Decoded {
  const char* refusal = nullptr;  // set when the library did not fail but the frame is refused
  int width = 0;
  int height = 0;
};

// Everything that must outlive a jump back to setjmp lives in the caller:
// only trivially destructible locals here.
bool decode(jpeg_decompress_struct& cinfo, ErrorManager& errors, std::span<const std::uint8_t> data,
            int max_width, int max_height, std::vector<std::uint8_t>& row, std::vector<std::uint8_t>& grey,
            Decoded& out) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_OK) {
    out.refusal = "no image in the JPEG file";
    return true;
  }
  if (cinfo.image_width > static_cast<JDIMENSION>(max_width) ||
      cinfo.image_height > static_cast<JDIMENSION>(max_height)) {
    out.refusal = "JPEG image larger than the negotiated frame";
    return true;
  }
  cinfo.out_color_space = JCS_RGB;
  if (!jpeg_start_decompress(&cinfo)) {
    out.refusal = "JPEG decompression could not start";
    return true;
  }
  const JDIMENSION width = cinfo.output_width;
  const JDIMENSION height = cinfo.output_height;
  const int components = cinfo.output_components;
  if (components != 3 || width > static_cast<JDIMENSION>(max_width) || height > static_cast<JDIMENSION>(max_height)) {
    out.refusal = "JPEG output not in the negotiated frame";
    return true;
  }
  row.resize(static_cast<std::size_t>(width) * 3);
  grey.resize(static_cast<std::size_t>(width) * height);
  while (cinfo.output_scanline < height) {
    const JDIMENSION y = cinfo.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
      out.refusal = "JPEG scanline missing";
      return true;
    }
    std::uint8_t* target = grey.data() + static_cast<std::size_t>(y) * width;
    for (JDIMENSION x = 0; x < width; ++x) {
      const std::uint8_t* p = row.data() + static_cast<std::size_t>(x) * 3;
      target[x] = static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
    }
  }
  jpeg_finish_decompress(&cinfo);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  return true;
}

}  // namespace

Result<GreyImage> grey_from_jpeg(std::span<const std::uint8_t> data, int max_width, int max_height) {
  if (max_width <= 0 || max_height <= 0) return Error::other("no negotiated frame size");
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.output_message = on_output;
  errors.message[0] = '\0';
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> grey;
  Decoded decoded;
  volatile bool created = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    created = true;
  }
  if (!created) return Error::other(errors.message);
  const bool completed = decode(cinfo, errors, data, max_width, max_height, row, grey, decoded);
  jpeg_destroy_decompress(&cinfo);
  if (!completed) return Error::other(errors.message);
  if (decoded.refusal != nullptr) return Error::other(decoded.refusal);
  return GreyImage{decoded.width, decoded.height, std::move(grey)};
}

}  // namespace hl::camera
