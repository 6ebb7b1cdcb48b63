// Picture files and device-independent bits.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "platform/bytes/bytes.h"
#include "platform/fs/fs.h"
#include "platform/gdi/gdi.h"

namespace platform::gdi {

namespace {

size_t stride_of(int width, int bits) { return (size_t(width) * size_t(bits / 8) + 3) & ~size_t(3); }

constexpr int largest_side = 32768;

bool write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool read_all(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Row y of a surface as red, green, blue bytes (what PNG and JPEG take).
void rgb_row(const surface& s, int y, uint8_t* out) {
  const uint8_t* src = s.row(y);
  for (int x = 0; x < s.width(); ++x) {
    out[size_t(x) * 3] = src[size_t(x) * 3 + 2];
    out[size_t(x) * 3 + 1] = src[size_t(x) * 3 + 1];
    out[size_t(x) * 3 + 2] = src[size_t(x) * 3];
  }
}

void say(std::string* error, const std::string& why) {
  if (error) *error = why;
}

}  // namespace

surface_ptr surface_from_dib(int width, int height, int bits, const uint8_t* data, size_t length) {
  if ((bits != 24 && bits != 32) || width <= 0 || height == 0 || width > largest_side ||
      height > largest_side || height < -largest_side)
    return nullptr;
  const bool bottom_up = height > 0;
  const int h = bottom_up ? height : -height;
  const size_t stride = stride_of(width, bits);
  if (length < stride * size_t(h)) return nullptr;
  auto s = std::make_shared<surface>(width, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = data + stride * size_t(bottom_up ? h - 1 - y : y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + size_t(x) * size_t(bits / 8);
      s->set_pixel(x, y, rgb(p[2], p[1], p[0]));
    }
  }
  return s;
}

std::vector<uint8_t> dib_bits(const surface& s, bool bottom_up) {
  const size_t stride = stride_of(s.width(), 24);
  std::vector<uint8_t> out(stride * size_t(s.height()), 0);
  for (int y = 0; y < s.height(); ++y) {
    uint8_t* row = out.data() + stride * size_t(bottom_up ? s.height() - 1 - y : y);
    std::copy_n(s.row(y), size_t(s.width()) * 3, row);
  }
  return out;
}

bool write_bmp(const surface& s, const std::string& path) {
  const std::vector<uint8_t> bits = dib_bits(s, true);
  platform::bytes::writer w;
  w.u8('B');
  w.u8('M');
  w.u32(uint32_t(14 + 40 + bits.size()));
  w.u16(0);
  w.u16(0);
  w.u32(14 + 40);
  w.u32(40);
  w.i32(s.width());
  w.i32(s.height());
  w.u16(1);
  w.u16(24);
  w.u32(0);  // no compression
  w.u32(uint32_t(bits.size()));
  w.i32(3780);  // 96 dpi in pixels per metre
  w.i32(3780);
  w.u32(0);
  w.u32(0);
  w.raw(bits.data(), bits.size());
  return write_all(path, w.data());
}

surface_ptr read_bmp(const std::string& path, std::string* error) {
  std::vector<uint8_t> b;
  if (!read_all(path, b)) {
    say(error, "cannot read " + path);
    return nullptr;
  }
  using platform::bytes::get_i32;
  using platform::bytes::get_u16;
  using platform::bytes::get_u32;
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
    say(error, path + ": not a bitmap file");
    return nullptr;
  }
  const uint32_t offset = get_u32(&b[10]);
  const uint32_t info = get_u32(&b[14]);
  const int32_t width = get_i32(&b[18]), height = get_i32(&b[22]);
  const uint16_t bits = get_u16(&b[28]);
  const uint32_t compression = get_u32(&b[30]);
  if (info < 40 || compression != 0 || offset > b.size()) {
    say(error, path + ": bitmap layout not supported");
    return nullptr;
  }
  surface_ptr s = surface_from_dib(width, height, bits, b.data() + offset, b.size() - offset);
  if (!s) say(error, path + ": bitmap size or depth not supported");
  return s;
}

bool write_png(const surface& s, const std::string& path) {
  if (s.width() <= 0 || s.height() <= 0) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(f);
    return false;
  }
  std::vector<uint8_t> row(size_t(s.width()) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(s.width()), png_uint_32(s.height()), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < s.height(); ++y) {
    rgb_row(s, y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

surface_ptr read_png(const std::string& path, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    say(error, path + ": not a PNG picture (" + image.message + ")");
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_BGR;
  const int width = int(image.width), height = int(image.height);
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768 || int64_t(width) * height > 64000000) {
    say(error, path + ": picture size not supported");
    png_image_free(&image);
    return nullptr;
  }
  auto s = std::make_shared<surface>(width, height);
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
    say(error, path + ": " + image.message);
    png_image_free(&image);
    return nullptr;
  }
  for (int y = 0; y < height; ++y) std::memcpy(s->row(y), bytes.data() + size_t(y) * size_t(width) * 3, size_t(width) * 3);
  return s;
}

bool write_picture(const surface& s, const std::string& path) {
  std::string ext;
  if (const size_t dot = path.rfind('.'); dot != std::string::npos) ext = path.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == ".png" ? write_png(s, path) : write_bmp(s, path);
}

namespace {

struct jpeg_error_exit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

void on_jpeg_error(j_common_ptr info) {
  auto* e = reinterpret_cast<jpeg_error_exit*>(info->err);
  (*info->err->format_message)(info, e->text);
  std::longjmp(e->jump, 1);
}

void no_jpeg_message(j_common_ptr) {}

}  // namespace

surface_ptr read_jpeg_bytes(const uint8_t* bytes, size_t length, std::string* error) {
  if (!bytes || length == 0) {
    say(error, "no picture data");
    return nullptr;
  }
  jpeg_decompress_struct info;
  jpeg_error_exit err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = no_jpeg_message;
  surface_ptr s;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    say(error, std::string("not a readable JPEG picture: ") + err.text);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width == 0 || info.output_height == 0 || info.output_width > largest_side ||
      info.output_height > largest_side || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    say(error, "JPEG picture size not supported");
    return nullptr;
  }
  s = std::make_shared<surface>(int(info.output_width), int(info.output_height));
  std::vector<uint8_t> row(size_t(info.output_width) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = int(info.output_scanline);
    jpeg_read_scanlines(&info, rows, 1);
    for (int x = 0; x < int(info.output_width); ++x)
      s->set_pixel(x, y, rgb(row[size_t(x) * 3], row[size_t(x) * 3 + 1], row[size_t(x) * 3 + 2]));
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return s;
}

surface_ptr read_jpeg(const std::string& path, std::string* error) {
  std::vector<uint8_t> b;
  if (!read_all(path, b)) {
    say(error, "cannot read " + path);
    return nullptr;
  }
  return read_jpeg_bytes(b.data(), b.size(), error);
}

bool encode_jpeg(const surface& s, int quality, std::vector<uint8_t>& out) {
  out.clear();
  if (s.width() <= 0 || s.height() <= 0) return false;
  jpeg_compress_struct info;
  jpeg_error_exit err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = no_jpeg_message;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = JDIMENSION(s.width());
  info.image_height = JDIMENSION(s.height());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t(s.width()) * 3);
  for (int y = 0; y < s.height(); ++y) {
    rgb_row(s, y, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  out.assign(buffer, buffer + length);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return true;
}

bool write_jpeg(const surface& s, const std::string& path, int quality) {
  std::vector<uint8_t> bytes;
  return encode_jpeg(s, quality, bytes) && write_all(path, bytes);
}

namespace {
std::string resource_path(int id, const char* ext) {
  return platform::fs::program_folder() + "pictures/" + std::to_string(id) + ext;
}
}  // namespace

// The program's own pictures are decoded once and kept, by path (the
// program folder may be moved by tests); each caller gets its own copy, so
// that a picture drawn on never changes the one kept.
surface_ptr load_bitmap_resource(int id) {
  static std::mutex m;
  static std::map<std::string, surface_ptr>* kept = new std::map<std::string, surface_ptr>;
  const std::string path = resource_path(id, ".bmp");
  surface_ptr picture;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = kept->find(path);
    if (it != kept->end()) picture = it->second;
  }
  if (!picture) {
    picture = read_bmp(path);
    if (!picture) return nullptr;
    std::lock_guard<std::mutex> lock(m);
    kept->emplace(path, picture);
  }
  return std::make_shared<surface>(*picture);
}
surface_ptr load_jpeg_resource(int id) { return read_jpeg(resource_path(id, ".jpg")); }

}  // namespace platform::gdi
