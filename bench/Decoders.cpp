/*
 * Decodes one PNG file into a pixel buffer of its own with libpng or libspng, and returns the size
 * of that buffer. Which decoders exist is settled at compile time: without its macro a decode
 * function still links but throws, so callers ask HaveLibpng or HaveSpng first. Errors from either
 * library leave through Fail.
 */
#include "bench/Decoders.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#ifdef BENCH_HAVE_LIBPNG
#include <png.h>
#endif
#ifdef BENCH_HAVE_SPNG
#include <spng.h>
#endif

namespace bench {
namespace {

// Being noreturn, it lets the branches without a decoder end here with no return value.
[[noreturn]] void Fail(const char* decoder, const std::string& path, const std::string& why) {
  throw std::runtime_error(std::string(decoder) + " cannot decode " + path + ": " + why);
}

#ifdef BENCH_HAVE_LIBPNG
// libpng's simplified reader; png_image_free is a no-op once the read finished.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};
#endif

#ifdef BENCH_HAVE_SPNG
struct SpngCleanup {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
struct FileCleanup {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
#endif

}  // namespace

bool HaveLibpng() {
#ifdef BENCH_HAVE_LIBPNG
  return true;
#else
  return false;
#endif
}

bool HaveSpng() {
#ifdef BENCH_HAVE_SPNG
  return true;
#else
  return false;
#endif
}

std::size_t DecodeWithLibpng(const std::string& path) {
#ifdef BENCH_HAVE_LIBPNG
  PngImage png;
  if (!png_image_begin_read_from_file(&png.image, path.c_str())) Fail("libpng", path, png.image.message);
  png.image.format = PNG_FORMAT_BGRA;  // the byte order of Qt's 32-bit images
  // The size can be computed only now: reading the header filled in width and height, and the
  // format chosen above gives four bytes a pixel. A 256 x 256 picture takes 262,144 bytes.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(png.image));
  if (!png_image_finish_read(&png.image, nullptr, pixels.data(), 0, nullptr)) Fail("libpng", path, png.image.message);
  return pixels.size();
#else
  Fail("libpng", path, "this build has no libpng");
#endif
}

std::size_t DecodeWithSpng(const std::string& path) {
#ifdef BENCH_HAVE_SPNG
  const std::unique_ptr<std::FILE, FileCleanup> file(std::fopen(path.c_str(), "rb"));
  if (!file) Fail("libspng", path, "cannot open the file");
  // Declared after file, so it is freed first; the context reads from that stream and must not
  // outlive it.
  const std::unique_ptr<spng_ctx, SpngCleanup> context(spng_ctx_new(0));
  if (!context) Fail("libspng", path, "out of memory");
  int error = spng_set_png_file(context.get(), file.get());
  size_t size = 0;
  // libspng reads the header here to learn the size. The error code is carried along, so this step
  // is skipped if setting the file failed.
  if (!error) error = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size);
  if (error) Fail("libspng", path, spng_strerror(error));
  std::vector<unsigned char> pixels(size);
  error = spng_decode_image(context.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0);
  if (error) Fail("libspng", path, spng_strerror(error));
  return pixels.size();
#else
  Fail("libspng", path, "this build has no libspng");
#endif
}

}  // namespace bench
