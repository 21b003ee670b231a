// CPU images: pixel layout, orientation, conversions, the named failures, and sizes refused
// before any pixel memory is taken.

#include "qrend/cpu_image.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/fork_child.hpp"
#include "support/gltf_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace {

using namespace vell;
using vell::qrend::CpuImage;

constexpr std::uint32_t k_max = CpuImage::default_max_dimension;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Sets pixel (x, y) with y counted from the TOP of the picture (FreeImage counts from the bottom).
void set_pixel(FIBITMAP* bitmap, unsigned x, unsigned y, Rgba c) {
  // Works for 24-bit and 32-bit bitmaps, whose channels are one byte each.
  const unsigned bytes = FreeImage_GetBPP(bitmap) / 8;
  BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap) - 1 - y));
  // FreeImage's channel order depends on the platform and is commonly blue first, so the offsets
  // come from its constants. Fixed offsets 0, 1, 2 could swap red and blue.
  row[bytes * x + FI_RGBA_RED] = c.r;
  row[bytes * x + FI_RGBA_GREEN] = c.g;
  row[bytes * x + FI_RGBA_BLUE] = c.b;
  // A 24-bit pixel has no alpha byte; writing one would overwrite the next pixel or run past the
  // row.
  if (bytes == 4) row[bytes * x + FI_RGBA_ALPHA] = c.a;
}

// A copy of the pixel data as a vector, so that one comparison checks both the length and every
// byte.
std::vector<std::uint8_t> bytes_of(const CpuImage& image) { return {image.data.begin(), image.data.end()}; }

class CpuImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_allocator(&log_allocator_);
    std::string pattern = (std::filesystem::temp_directory_path() / "vell_cpu_image_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The log must drop its pointer before the allocator behind it is shut down and destroyed.
    log::set_allocator(nullptr);
    EXPECT_FALSE(log_allocator_.deinit());
    EXPECT_FALSE(image_allocator_.deinit()) << "pixel memory leaked";
  }

  std::string save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const char* name) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), 0)) << path;
    FreeImage_Unload(bitmap);
    return path;
  }
  // `file` loads by path (as `name` in the test's directory) and from memory, with no ERROR
  // line, at `width` × `height` with `pixels`.
  void expect_loads(const char* name, const std::vector<std::uint8_t>& file, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& pixels) {
    ASSERT_FALSE(file.empty());
    const std::string path = (dir_ / name).string();
    ASSERT_TRUE(vell::tools::write_file(path, file));
    CaptureStderr capture;
    auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    auto from_memory = CpuImage::load_from_memory(image_allocator_, file, k_max);
    const std::string log = capture.finish();
    ASSERT_TRUE(from_path.has_value()) << log;
    ASSERT_TRUE(from_memory.has_value()) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    for (const CpuImage* image : {&*from_path, &*from_memory}) {
      EXPECT_EQ(image->width, width);
      EXPECT_EQ(image->height, height);
      EXPECT_EQ(bytes_of(*image), pixels);
    }
  }
  std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  GeneralPurposeAllocator log_allocator_;
  GeneralPurposeAllocator image_allocator_;
  std::filesystem::path dir_;
};

constexpr Rgba RED{255, 0, 0, 255};
constexpr Rgba GREEN{0, 255, 0, 255};
constexpr Rgba BLUE{0, 0, 255, 255};
constexpr Rgba WHITE{255, 255, 255, 255};

// A 2 × 2 picture: red, green on the top row; blue, white below.
FIBITMAP* two_by_two(int bpp) {
  FIBITMAP* bitmap = FreeImage_Allocate(2, 2, bpp);
  set_pixel(bitmap, 0, 0, RED);
  set_pixel(bitmap, 1, 0, GREEN);
  set_pixel(bitmap, 0, 1, BLUE);
  set_pixel(bitmap, 1, 1, WHITE);
  return bitmap;
}
// Four bytes a pixel in the order red, green, blue, alpha, top row first and no padding between
// rows: 2 × 2 × 4 = 16 bytes.
const std::vector<std::uint8_t> k_two_by_two{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

TEST_F(CpuImageTest, OneRedPixelPng) {
  FIBITMAP* bitmap = FreeImage_Allocate(1, 1, 24);
  set_pixel(bitmap, 0, 0, RED);
  const std::string path = save(bitmap, FIF_PNG, "red.png");
  auto image = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
  ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(bytes_of(*image), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(image->allocator, &image_allocator_);
}

TEST_F(CpuImageTest, RowsRunTopToBottomWhateverTheFileFormatAndDepth) {
  const struct {
    const char* name;
    FREE_IMAGE_FORMAT format;
    int bpp;
  } cases[] = {
      {"rgba.png", FIF_PNG, 32}, {"rgb.png", FIF_PNG, 24},   {"rgb.bmp", FIF_BMP, 24},
      {"rgba.bmp", FIF_BMP, 32}, {"rgb.tga", FIF_TARGA, 24},
  };
  for (const auto& c : cases) {
    const std::string path = save(two_by_two(c.bpp), c.format, c.name);
    auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    ASSERT_TRUE(from_path.has_value()) << c.name;
    EXPECT_EQ(bytes_of(*from_path), k_two_by_two) << c.name;
    const std::vector<std::uint8_t> encoded = file_bytes(path);
    auto from_memory = CpuImage::load_from_memory(image_allocator_, encoded, k_max);
    ASSERT_TRUE(from_memory.has_value()) << c.name;
    EXPECT_EQ(bytes_of(*from_memory), k_two_by_two) << c.name;
  }
}

TEST_F(CpuImageTest, PaletteAndOddWidthImagesBecomeTightRgba) {
  // 3 × 1, 8-bit palette: rows of 3 bytes are padded to 4 in the file and in FreeImage.
  FIBITMAP* bitmap = FreeImage_Allocate(3, 1, 8);
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  palette[0] = RGBQUAD{};
  palette[1].rgbRed = 10, palette[1].rgbGreen = 20, palette[1].rgbBlue = 30;
  palette[2].rgbRed = 200, palette[2].rgbGreen = 100, palette[2].rgbBlue = 50;
  BYTE* row = FreeImage_GetScanLine(bitmap, 0);
  row[0] = 1, row[1] = 2, row[2] = 0;
  const std::string path = save(bitmap, FIF_BMP, "palette.bmp");
  auto image = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(bytes_of(*image), (std::vector<std::uint8_t>{10, 20, 30, 255, 200, 100, 50, 255, 0, 0, 0, 255}));

  // 3 × 2, 24-bit: odd width, padded scan lines.
  FIBITMAP* odd = FreeImage_Allocate(3, 2, 24);
  for (unsigned x = 0; x < 3; ++x) {
    set_pixel(odd, x, 0, Rgba{static_cast<std::uint8_t>(x), 1, 2, 255});
    set_pixel(odd, x, 1, Rgba{static_cast<std::uint8_t>(100 + x), 3, 4, 255});
  }
  const std::string odd_path = save(odd, FIF_BMP, "odd.bmp");
  auto odd_image = CpuImage::load_from_path(image_allocator_, odd_path.c_str(), k_max);
  ASSERT_TRUE(odd_image.has_value());
  EXPECT_EQ(bytes_of(*odd_image), (std::vector<std::uint8_t>{0,   1, 2, 255, 1,   1, 2, 255, 2,   1, 2, 255,  //
                                                             100, 3, 4, 255, 101, 3, 4, 255, 102, 3, 4, 255}));
}

TEST_F(CpuImageTest, HighDepthAndFloatBitmapsAreConvertedNotCopied) {
  // Float RGBA: values clamped to [0, 1] and scaled; alpha kept.
  FIBITMAP* rgbaf = FreeImage_AllocateT(FIT_RGBAF, 2, 1);
  auto* texels = reinterpret_cast<FIRGBAF*>(FreeImage_GetScanLine(rgbaf, 0));
  texels[0] = FIRGBAF{1.0f, 0.0f, 0.0f, 1.0f};
  // 0.5 × 255 = 127.5 becomes 128, 2.0 is clamped to 255, -1.0 to 0, and 0.25 × 255 = 63.75
  // becomes 64, so values are rounded and not cut off.
  texels[1] = FIRGBAF{0.5f, 2.0f, -1.0f, 0.25f};
  auto from_float = CpuImage::from_freeimage_bitmap(image_allocator_, rgbaf);
  ASSERT_TRUE(from_float.has_value());
  EXPECT_EQ(bytes_of(*from_float), (std::vector<std::uint8_t>{255, 0, 0, 255, 128, 255, 0, 64}));

  // 16 bits a channel: the high byte of each.
  FIBITMAP* rgba16 = FreeImage_AllocateT(FIT_RGBA16, 1, 1);
  auto* wide = reinterpret_cast<FIRGBA16*>(FreeImage_GetScanLine(rgba16, 0));
  // 0x8000 has the high byte 0x80, which is 128.
  wide[0] = FIRGBA16{0xFFFF, 0x8000, 0x0000, 0xFFFF};
  auto from_wide = CpuImage::from_freeimage_bitmap(image_allocator_, rgba16);
  ASSERT_TRUE(from_wide.has_value());
  EXPECT_EQ(bytes_of(*from_wide), (std::vector<std::uint8_t>{255, 128, 0, 255}));

  // Single-channel 16-bit: grey, 4 bytes a pixel.
  FIBITMAP* grey16 = FreeImage_AllocateT(FIT_UINT16, 2, 1);
  auto* grey = reinterpret_cast<std::uint16_t*>(FreeImage_GetScanLine(grey16, 0));
  // The grey value must be repeated in red, green and blue, with alpha set to 255 as the source
  // has none.
  grey[0] = 0, grey[1] = 0xFFFF;
  auto from_grey = CpuImage::from_freeimage_bitmap(image_allocator_, grey16);
  ASSERT_TRUE(from_grey.has_value());
  EXPECT_EQ(bytes_of(*from_grey), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

// A decoded float picture is read where it lies: the conversion takes the 8-bit result and our
// pixels (4 bytes a pixel each), never a float copy (16 bytes a pixel) of the picture.
TEST_F(CpuImageTest, AFloatBitmapIsConvertedWithoutAFloatCopy) {
  constexpr unsigned side = 2048;
  constexpr long float_copy_kib = 16L * side * side / 1024;  // one RGBA float copy of the picture
  for (const FREE_IMAGE_TYPE type : {FIT_RGBAF, FIT_RGBF}) {
    SCOPED_TRACE(type == FIT_RGBAF ? "RGBAF" : "RGBF");
    FIBITMAP* bitmap = FreeImage_AllocateT(type, side, side);
    ASSERT_NE(bitmap, nullptr);
    for (unsigned y = 0; y < side; ++y) {  // every page resident before the child starts
      auto* floats = reinterpret_cast<float*>(FreeImage_GetScanLine(bitmap, static_cast<int>(y)));
      const unsigned channels = type == FIT_RGBAF ? 4 : 3;
      for (unsigned i = 0; i < side * channels; ++i) floats[i] = (i % channels == 0) ? 1.0f : 0.25f;
    }
    const ChildOutcome outcome = run_in_child([&] {
      GeneralPurposeAllocator pixels;
      Result<CpuImage> image = CpuImage::from_freeimage_bitmap(pixels, bitmap);
      const bool red =
          image && image->data[0] == 255 && image->data[1] == 64 && image->data[3] == (type == FIT_RGBAF ? 64 : 255);
      std::fputs(red ? "converted\n" : "wrong\n", stderr);
    });
    FreeImage_Unload(bitmap);
    ASSERT_TRUE(outcome.exited) << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text, "converted\n");
    // Measured: 16 MiB, or 46 MiB under AddressSanitizer; a float copy would add its own 64.
    EXPECT_TRUE(outcome.peak_growth.below(float_copy_kib));
  }
}

TEST_F(CpuImageTest, MissingOrUnknownFilesAreFileTypeUnknownWithThePath) {
  const std::string missing = (dir_ / "nothing_here.png").string();
  const std::string text = (dir_ / "notes.png").string();
  std::ofstream(text) << "not an image at all";
  for (const std::string& path : {missing, text}) {
    CaptureStderr capture;
    auto image = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    const std::string log = capture.finish();
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), Error::CpuImageLoadFileTypeUnknown);
    EXPECT_NE(log.find("qrend/cpu_image.cpp:load_from_path - CpuImage file type unknown, please check image "
                       "exists at path: " +
                       path + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(CpuImageTest, TruncatedFileIsALoadFailure) {
  const std::string path = save(two_by_two(24), FIF_PNG, "whole.png");
  std::vector<std::uint8_t> bytes = file_bytes(path);
  bytes.resize(40);  // signature and part of the header survive
  const std::string cut = (dir_ / "cut.png").string();
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  CaptureStderr capture;
  auto image = CpuImage::load_from_path(image_allocator_, cut.c_str(), k_max);
  const std::string log = capture.finish();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), Error::CpuImageLoadFailure);
  EXPECT_NE(log.find("qrend/cpu_image.cpp:load_from_path - Failed to load image at path: " + cut + "\n"),
            std::string::npos)
      << log;
}

TEST_F(CpuImageTest, UnrecognisedBytesInMemoryTraceMinusOneThenFail) {
  const std::vector<std::uint8_t> garbage{'g', 'a', 'r', 'b', 'a', 'g', 'e', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (std::span<const std::uint8_t> bytes :
       {std::span<const std::uint8_t>(garbage), std::span<const std::uint8_t>()}) {
    CaptureStderr capture;
    auto image = CpuImage::load_from_memory(image_allocator_, bytes, k_max);
    const std::string log = capture.finish();
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), Error::CpuImageLoadFromMemoryFailure);
    const auto trace = log.find("qrend/cpu_image.cpp:load_from_memory - CpuImage type: -1\n");
    const auto error = log.find("qrend/cpu_image.cpp:load_from_memory - Failed to load image from memory stream\n");
    EXPECT_NE(trace, std::string::npos) << log;
    EXPECT_NE(error, std::string::npos) << log;
    EXPECT_LT(trace, error);
  }
}

TEST_F(CpuImageTest, PixelMemoryOutOfMemory) {
  const std::string path = save(two_by_two(32), FIF_PNG, "oom.png");
  image_allocator_.fail_allocation_after(0);
  auto image = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
  image_allocator_.fail_allocation_after(-1);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), Error::OutOfMemory);
  EXPECT_EQ(image_allocator_.live_blocks(), 0u);
}

TEST_F(CpuImageTest, MovedAndDestroyedImagesGiveTheirMemoryBackOnce) {
  const std::string path = save(two_by_two(32), FIF_PNG, "move.png");
  auto image = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
  ASSERT_TRUE(image.has_value());
  CpuImage moved = std::move(*image);
  EXPECT_TRUE(image->data.empty());
  EXPECT_EQ(image_allocator_.live_blocks(), 1u);
  moved.destroy();
  moved.destroy();
  EXPECT_EQ(moved.width, 0u);
  EXPECT_EQ(image_allocator_.live_blocks(), 0u);
}

// ---- Sizes checked before decoding ---------------------------------------------------------

// What a load refused in a child process left: its log, its result and the memory it took.
struct Refusal {
  std::string log;  // ends with the result's name on a line of its own
  PeakGrowth peak_growth;
};

template <class Load>
Refusal refuse_in_child(Load load) {
  const ChildOutcome outcome = run_in_child([&] {
    GeneralPurposeAllocator log_allocator;
    GeneralPurposeAllocator pixels;
    log::set_allocator(&log_allocator);
    Result<CpuImage> image = load(pixels);
    log::set_allocator(nullptr);
    const std::string result = image ? std::string("loaded") : fmt::format("{}", image.error());
    std::fputs((result + (pixels.live_blocks() == 0 ? "" : " leaked") + "\n").c_str(), stderr);
  });
  EXPECT_TRUE(outcome.exited) << outcome.stderr_text;
  return {outcome.stderr_text, outcome.peak_growth};
}

// A refusal takes no pixel memory: well below what any refused picture would.
constexpr long k_refusal_kib = 32 * 1024;

TEST_F(CpuImageTest, ADeclaredSizeIsCheckedBeforeAnyPixelMemoryIsTaken) {
  using fixtures::Declared;
  const vell::tools::RgbaImage small = fixtures::pattern(4, 2);
  const vell::tools::RgbaImage coded = fixtures::pattern(40, 33);  // FreeImage's JPEG 2000 encoder needs 32 × 32
  const struct {
    const char* name;  // also the file's extension
    std::vector<std::uint8_t> file;
    std::uint32_t max_dimension;
    const char* refusal;  // the message after the origin, or null when the image loads
  } cases[] = {
      // 766 bytes that would take 10 GiB to decode.
      {"lying_header.png", fixtures::png_declaring(60000, 60000), k_max,
       " declares 60000x60000 pixels; each side must be 1 to 16384 pixels"},
      {"wider_than_the_device.png", vell::tools::encode_png(fixtures::solid(20000, 1, 1, 2, 3)), k_max,
       " declares 20000x1 pixels; each side must be 1 to 16384 pixels"},
      {"taller_than_the_bound.png", fixtures::png_declaring(64, 65), 64,
       " declares 64x65 pixels; each side must be 1 to 64 pixels"},
      {"wider_than_the_bound.png", vell::tools::encode_png(fixtures::solid(65, 64, 1, 2, 3)), 64,
       " declares 65x64 pixels; each side must be 1 to 64 pixels"},
      {"at_the_bound.png", vell::tools::encode_png(fixtures::solid(64, 64, 1, 2, 3)), 64, nullptr},
      // Formats whose headers FreeImage cannot load alone: each decoder takes what it declares.
      {"first_frame_lying.gif", fixtures::gif_of(small, Declared{60000, 60000}), k_max,
       " declares 60000x60000 pixels; each side must be 1 to 16384 pixels"},
      {"first_frame_past_the_bound.gif", fixtures::gif_of(small, Declared{8, 65}, Declared{8, 8}), 64,
       " declares 8x65 pixels; each side must be 1 to 64 pixels"},
      {"lying_header.dds", fixtures::dds_of(small, Declared{30000, 30000}), k_max,
       " declares 30000x30000 pixels; each side must be 1 to 16384 pixels"},
      {"height_past_the_bound.dds", fixtures::dds_of(small, Declared{4, 65}), 64,
       " declares 4x65 pixels; each side must be 1 to 64 pixels"},
      {"lying_header.sgi", fixtures::sgi_of(small, Declared{30000, 30000}), k_max,
       " declares 30000x30000 pixels; each side must be 1 to 16384 pixels"},
      {"width_past_the_bound.sgi", fixtures::sgi_of(small, Declared{65, 2}), 64,
       " declares 65x2 pixels; each side must be 1 to 64 pixels"},
      // Two dimensions: the height counts (a one-dimensional image is one row).
      {"two_dimensions_past_the_bound.sgi", fixtures::sgi_of(small, Declared{4, 65}, 2), 64,
       " declares 4x65 pixels; each side must be 1 to 64 pixels"},
      {"lying_codestream.j2k", fixtures::jpeg2000_of(coded, false, Declared{60000, 60000}), k_max,
       " declares 60000x60000 pixels; each side must be 1 to 16384 pixels"},
      {"lying_codestream.jp2", fixtures::jpeg2000_of(coded, true, Declared{60000, 60000}), k_max,
       " declares 60000x60000 pixels; each side must be 1 to 16384 pixels"},
      {"past_the_bound.jp2", fixtures::jpeg2000_of(coded, true, Declared{65, 33}), 64,
       " declares 65x33 pixels; each side must be 1 to 64 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const std::string path = (dir_ / c.name).string();
    ASSERT_TRUE(vell::tools::write_file(path, c.file));
    if (c.refusal == nullptr) {
      auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), c.max_dimension);
      auto from_memory = CpuImage::load_from_memory(image_allocator_, c.file, c.max_dimension);
      ASSERT_TRUE(from_path.has_value());
      ASSERT_TRUE(from_memory.has_value());
      EXPECT_EQ(from_path->width, c.max_dimension);
      EXPECT_EQ(from_memory->height, c.max_dimension);
      continue;
    }
    const Refusal by_path = refuse_in_child([&](GeneralPurposeAllocator& pixels) {
      return CpuImage::load_from_path(pixels, path.c_str(), c.max_dimension);
    });
    const Refusal by_memory = refuse_in_child(
        [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_memory(pixels, c.file, c.max_dimension); });
    EXPECT_NE(by_path.log.find("[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_path - Image at path: " + path +
                               c.refusal + "\nerror.CpuImageSizeOutOfRange\n"),
              std::string::npos)
        << by_path.log;
    EXPECT_NE(by_memory.log.find("[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_memory - Image in memory" +
                                 std::string(c.refusal) + "\nerror.CpuImageSizeOutOfRange\n"),
              std::string::npos)
        << by_memory.log;
    EXPECT_EQ(by_path.log.find("Failed to load"), std::string::npos) << "one line only\n" << by_path.log;
    EXPECT_TRUE(by_path.peak_growth.below(k_refusal_kib));
    EXPECT_TRUE(by_memory.peak_growth.below(k_refusal_kib));
  }
}

// GIF, DDS, SGI and JPEG 2000: FreeImage cannot load their headers alone, so their sizes are
// read from their bytes; files that are true about it decode as any other.
TEST_F(CpuImageTest, GifDdsSgiAndJpeg2000FilesLoadWithTheirPixels) {
  using fixtures::Declared;
  const vell::tools::RgbaImage small = fixtures::pattern(5, 3);
  const vell::tools::RgbaImage row = fixtures::pattern(5, 1);
  const vell::tools::RgbaImage colourful = fixtures::pattern(5, 4);
  const vell::tools::RgbaImage coded = fixtures::pattern(40, 33);
  const std::vector<std::uint8_t> jp2 = fixtures::jpeg2000_of(coded, true);
  const vell::tools::RgbaImage grey = fixtures::solid(40, 33, 128, 128, 128);
  auto opaque = [](const vell::tools::RgbaImage& image) {
    std::vector<std::uint8_t> pixels = image.pixels;
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return pixels;
  };
  auto red_as_grey = [](const vell::tools::RgbaImage& image) {
    std::vector<std::uint8_t> pixels = image.pixels;
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] = pixels[i + 2] = pixels[i], pixels[i + 3] = 255;
    return pixels;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const vell::tools::RgbaImage& image;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      {"extensions_before_the_frame.gif", fixtures::gif_of(small), small, opaque(small)},
      // 20 colours: a global table of 32, whose size takes all three bits of its field.
      {"twenty_colours.gif", fixtures::gif_of(colourful), colourful, opaque(colourful)},
      {"plain.gif", fixtures::gif_of(small, {}, {}, fixtures::GifExtensions::none), small, opaque(small)},
      // FreeImage decodes the frame, at the frame's size: a huge logical screen takes nothing.
      {"screen_larger_than_the_frame.gif", fixtures::gif_of(small, {}, Declared{60000, 60000}), small, opaque(small)},
      {"bgra.dds", fixtures::dds_of(small), small, small.pixels},
      {"rgba.sgi", fixtures::sgi_of(small), small, small.pixels},
      // An image of one dimension is one row, whatever its height says.
      {"one_dimension.sgi", fixtures::sgi_of(row, Declared{5, 60000}, 1), row, red_as_grey(row)},
      {"codestream.j2k", fixtures::jpeg2000_of(coded, false), coded, coded.pixels},
      {"boxes.jp2", fixtures::jpeg2000_of(coded, true), coded, coded.pixels},
      // The codestream box's length in its 64-bit form, or 0: to the end of the file.
      {"long_codestream_box.jp2", fixtures::jp2_with_codestream_box(jp2, fixtures::BoxLength::long_form), coded,
       coded.pixels},
      {"codestream_box_to_the_end.jp2", fixtures::jp2_with_codestream_box(jp2, fixtures::BoxLength::to_the_end), coded,
       coded.pixels},
      // Image offsets past the bound: the picture is the grid less them.
      {"offsets.j2k", fixtures::jpeg2000_codestream({.width = 70040, .height = 70033, .left = 70000, .top = 70000}),
       grey, grey.pixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_loads(c.name, c.file, c.image.width, c.image.height, c.pixels);
  }
}

// ---- What a header claims besides its size ------------------------------------------------

// A header whose size passes can still claim components, channels, tiles, embedded pictures,
// tables or scans that its decoder would turn into gigabytes or minutes. Each is refused before
// decoding, in a child given a deadline: one that does not finish fails.
TEST_F(CpuImageTest, AHeaderClaimingMoreThanItsPictureNeedsIsRefusedBeforeDecoding) {
  struct Case {
    const char* name;  // also the file's extension
    std::vector<std::uint8_t> file;
    const char* refusal;  // the message after "{origin} declares "
  };
  using fixtures::Jpeg2000Codestream;
  using fixtures::Jpeg2000Override;
  auto codestream = [](const Jpeg2000Codestream& c) { return fixtures::jpeg2000_codestream(c); };
  const fixtures::Jpeg2000Style blocks_4x4{.levels = 5, .block_x = 2, .block_y = 2};
  using fixtures::PsdThumbnail;
  const vell::tools::RgbaImage one = fixtures::pattern(1, 1);
  // A JPEG thumbnail's resource said to be 16 bytes: FreeImage's walk then steps back onto it,
  // again and again.
  std::vector<std::uint8_t> thumbnail_stepping_back = fixtures::psd_of(one, {.thumbnail = PsdThumbnail::jpeg});
  // Its size (under 64 KiB) ends at byte 45: after the header, two lengths, 8BIM, its id and name.
  thumbnail_stepping_back[44] = 0, thumbnail_stepping_back[45] = 16;
  const std::vector<Case> cases{
      // JPEG 2000
      // Each component decoded as a plane of 32-bit integers: 16 GiB.
      {"64_components.j2k", codestream({.width = 8192, .height = 8192, .components = 64}),
       "64 components; a JPEG 2000 image has at most 4"},
      {"64_components.jp2",
       fixtures::jp2_of(codestream({.width = 8192, .height = 8192, .components = 64}), 8192, 8192, 64),
       "64 components; a JPEG 2000 image has at most 4"},
      // Coding parameters for each of 65,280 tiles, kept as SIZ is read: 850 MB.
      {"tiles_of_one_pixel.j2k",
       codestream(
           {.width = 255, .height = 256, .components = 4, .tile_width = 1, .tile_height = 1, .every_tile_part = false}),
       "65280 tiles; a 255x256 image may have at most 256"},
      // The same at 64 × 64, in a file with room for one tile-part, not each: 850 MB beside the
      // picture's 4.3 GB.
      {"tiles_without_tile_parts.j2k",
       codestream({.width = 16384,
                   .height = 16320,
                   .components = 4,
                   .tile_width = 64,
                   .tile_height = 64,
                   .every_tile_part = false}),
       "65280 tiles; a codestream of 129 bytes holds at most 9"},
      // 4 × 4 code-blocks: 16.8 million of them, beyond 3 GB (420 MB at 4096²), in the main
      // header or in a tile-part's.
      {"small_code_blocks.j2k", codestream({.width = 16384, .height = 16384, .components = 1, .style = blocks_4x4}),
       "about 16801302 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      {"small_code_blocks_in_a_tile_part.j2k",
       codestream({.width = 16384,
                   .height = 16384,
                   .components = 1,
                   .override = Jpeg2000Override::tile_cod,
                   .override_style = blocks_4x4}),
       "about 16801302 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      // 65535 layers of 64 × 64 precincts: a flag for each of their 1.6 billion packets, beyond
      // 3 GB.
      {"many_layers.j2k",
       codestream({.width = 4096,
                   .height = 4096,
                   .components = 1,
                   .layers = 65535,
                   .style = {.precincts = std::vector<std::uint8_t>(6, 0x66)}}),
       "65535 layers of up to 25350 packets; a 4096x4096 image may have at most 16777216 packets"},
      // Each of 255 columns a plane of 32-bit integers: 4.3 GB. The codestream has 1 component.
      {"palette_of_255_columns.jp2",
       fixtures::jp2_of(codestream({.width = 2048, .height = 2048, .components = 1}), 2048, 2048, 1, 255),
       "a palette of 255 columns; a JPEG 2000 image has at most 4 channels"},

      // PSD and PSB
      // 40 bytes: the RLE decoder would fill a table of 32767 × 16384 row lengths (3.3 GB).
      {"channels.psd",
       fixtures::psd_of(one, {.rle = true, .declared = {1, 16384}, .channels = 32767, .image_data = false}),
       "32767 channels; a PSD image has at most 56"},
      // Thumbnails are decoded even by the header-only load.
      {"raw_thumbnail_larger_than_its_image.psd",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::raw, .thumbnail_declared = {36000, 36000}}),
       "a raw thumbnail of 36000x36000 pixels on an image of 1x1; a thumbnail is at most 160 pixels a side or its "
       "image's size"},
      {"raw_thumbnail_past_its_resource.psd",
       fixtures::psd_of(one, {.declared = {16384, 16384},
                              .thumbnail = PsdThumbnail::raw,
                              .thumbnail_declared = {16384, 16384},
                              .image_data = false}),
       "a raw thumbnail of 805306368 bytes in 4; its pixels must be in its resource"},
      {"jpeg_thumbnail_larger_than_its_image.psd",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::jpeg, .thumbnail_declared = {16384, 16384}}),
       "a JPEG thumbnail of 16384x16384 pixels on an image of 1x1; a thumbnail is at most 160 pixels a side or its "
       "image's size"},
      {"exif_thumbnail_larger_than_its_image.psd",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::exif, .thumbnail_declared = {16384, 16384}}),
       "an Exif thumbnail of 16384x16384 pixels on an image of 1x1; a thumbnail is at most 160 pixels a side or its "
       "image's size"},
      {"thumbnail_resource_shorter_than_its_header.psd", thumbnail_stepping_back,
       "a thumbnail resource of 16 bytes; a thumbnail takes at least 28"},
      // 40 bytes that would decode a picture of 16384² from nothing.
      {"rle_table_past_the_file.psd",
       fixtures::psd_of(one, {.rle = true, .declared = {16384, 16384}, .image_data = false}),
       "an RLE table of 98304 bytes (3 channels of 16384 rows) where 0 remain; the table must be in the file"},
      {"rle_table_past_the_file.psb",
       fixtures::psd_of(one, {.psb = true, .rle = true, .declared = {16384, 16384}, .image_data = false}),
       "an RLE table of 196608 bytes (3 channels of 16384 rows) where 0 remain; the table must be in the file"},

      // JPEG
      // Each scan passes over the whole picture, whose coefficients are all kept: 65 component
      // scans of 4096² (96 MB and a second), or 4,000 of 16384² (minutes).
      {"scans_past_the_bound.jpg",
       fixtures::empty_jpeg({.width = 4096, .height = 4096, .components = 3, .scripts = 3, .extra_scans = 11}),
       "more than 64 component scans; a JPEG image has at most 64"},
      {"five_components.jpg", fixtures::empty_jpeg({.width = 4096, .height = 4096, .components = 5}),
       "5 components; a JPEG image has at most 4"},
      // FreeImage decodes the thumbnails, even to read the header alone.
      {"exif_thumbnail_larger_than_its_image.jpg",
       fixtures::with_thumbnail(fixtures::empty_jpeg({}), fixtures::empty_jpeg({.width = 4096, .height = 4096}),
                                fixtures::JpegThumbnail::exif_big_endian),
       "thumbnails of 16777216 pixels; an image of 1x1 may hold at most 1048576"},
      {"jfxx_thumbnail_larger_than_its_image.jpg",
       fixtures::with_thumbnail(fixtures::empty_jpeg({}), fixtures::empty_jpeg({.width = 4096, .height = 4096}),
                                fixtures::JpegThumbnail::jfxx),
       "thumbnails of 16777216 pixels; an image of 1x1 may hold at most 1048576"},
      {"exif_thumbnail_with_scans_past_the_bound.jpg",
       fixtures::with_thumbnail(
           fixtures::empty_jpeg({.width = 8, .height = 8}),
           fixtures::empty_jpeg({.width = 1024, .height = 1024, .components = 1, .scripts = 10, .extra_scans = 5})),
       "a thumbnail with more than 64 component scans; a JPEG image has at most 64"},
      // A thumbnail's own thumbnails are decoded and kept too, nested as deep as 64 KB allows.
      {"thumbnails_of_thumbnails.jpg",
       fixtures::with_thumbnail(
           fixtures::empty_jpeg({.width = 8, .height = 8}),
           fixtures::with_thumbnail(fixtures::empty_jpeg({.width = 1000, .height = 1000}),
                                    fixtures::with_thumbnail(fixtures::empty_jpeg({.width = 1000, .height = 1000}),
                                                             fixtures::empty_jpeg({.width = 1000, .height = 1000})))),
       "thumbnails of 3000000 pixels; an image of 8x8 may hold at most 1048576"},

      // TIFF: FreeImage takes a whole tile at once, 4.4 GB for these 32768 × 32768 tiles in a
      // file of 182 bytes; and it decodes a thumbnail IFD in full, even in a header-only load
      // (2 GB for a 16384 × 16384 one on a 16 × 16 image, in 1,370 bytes).
      {"tiles_larger_than_the_image.tif", fixtures::tiff_of(fixtures::pattern(16, 16), {.tile = {32768, 32768}}),
       "tiles of 32768x32768 pixels; a tile of a 16x16 TIFF image is at most 1024x1024 pixels"},
      {"tiles_larger_than_the_image_big_endian.tif",
       fixtures::tiff_of(fixtures::pattern(16, 16), {.big_endian = true, .tile = {32768, 32768}}),
       "tiles of 32768x32768 pixels; a tile of a 16x16 TIFF image is at most 1024x1024 pixels"},
      {"tiles_larger_than_the_image_bigtiff.tif",
       fixtures::tiff_of(fixtures::pattern(40, 33), {.big_tiff = true, .tile = {32768, 32768}}),
       "tiles of 32768x32768 pixels; a tile of a 40x33 TIFF image is at most 1024x1024 pixels"},
      {"thumbnail_after_exif_larger_than_the_image.tif",
       fixtures::tiff_of(fixtures::pattern(16, 16),
                         {.thumbnail = fixtures::TiffThumbnail::after_exif, .thumbnail_size = {16384, 16384}}),
       "a thumbnail of 16384x16384 pixels; a thumbnail is no larger than its 16x16 TIFF image"},
      {"sub_ifd_thumbnail_larger_than_the_image_big_endian.tif",
       fixtures::tiff_of(
           fixtures::pattern(16, 16),
           {.big_endian = true, .thumbnail = fixtures::TiffThumbnail::sub_ifd, .thumbnail_size = {16384, 16384}}),
       "a thumbnail of 16384x16384 pixels; a thumbnail is no larger than its 16x16 TIFF image"},
      {"thumbnail_tiles_larger_than_the_thumbnail.tif",
       fixtures::tiff_of(fixtures::pattern(16, 16), {.thumbnail = fixtures::TiffThumbnail::after_exif,
                                                     .thumbnail_size = {8, 8},
                                                     .thumbnail_tile = {32768, 32768}}),
       "thumbnail tiles of 32768x32768 pixels; a tile of a 8x8 TIFF thumbnail is at most 1024x1024 pixels"},
      // Photoshop's thumbnail resource: raw, FreeImage allocates what it declares (3.9 GB here;
      // it crashes when refused that); a JPEG is decoded at its frame's size (1.5 GB).
      {"photoshop_raw_thumbnail_larger_than_the_image.tif",
       fixtures::tiff_of(fixtures::pattern(16, 16),
                         {.thumbnail = fixtures::TiffThumbnail::photoshop_raw, .thumbnail_size = {36000, 36000}}),
       "a thumbnail of 36000x36000 pixels; a thumbnail is no larger than its 16x16 TIFF image"},
      {"photoshop_jpeg_thumbnail_larger_than_the_image_big_endian.tif",
       fixtures::tiff_of(fixtures::pattern(16, 16), {.big_endian = true,
                                                     .thumbnail = fixtures::TiffThumbnail::photoshop_jpeg,
                                                     .thumbnail_size = {16384, 16384}}),
       "a thumbnail of 16384x16384 pixels; a thumbnail is no larger than its 16x16 TIFF image"},

      // OpenEXR
      // The preview's pixels are read whole, twice over, in FreeImage's header-only load.
      {"preview_beyond_the_file.exr",
       fixtures::exr_of(one, {.preview = {23000, 23000}, .preview_pixels = false, .pixels = false}),
       "an attribute of 2116000008 bytes; only 9 bytes of the file remain for it"},
      {"preview_past_the_bound.exr", fixtures::exr_of(one, {.preview = {16385, 1}}),
       "a preview of 16385x1 pixels; each side must be 1 to 16384 pixels"},
      // Every attribute is read whole: a string is filled, an unknown type allocated.
      {"string_beyond_the_file.exr",
       fixtures::exr_of(one, {.attribute = fixtures::exr_attribute("owner", "string", 0x7FF00000, {'v', 'e'})}),
       "an attribute of 2146435072 bytes; only 35 bytes of the file remain for it"},
      {"opaque_beyond_the_file.exr",
       fixtures::exr_of(one, {.attribute = fixtures::exr_attribute("notes", "opaque", 0x7FF00000, {'v', 'e'})}),
       "an attribute of 2146435072 bytes; only 35 bytes of the file remain for it"},
      // The offset table of every level is allocated when the file opens.
      {"one_level_of_single_pixel_tiles.exr",
       fixtures::exr_of(one, {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .pixels = false}),
       "an offset table of 268435456 chunks (2147483648 bytes); only 0 bytes of the file remain for it"},
      {"mipmap_of_single_pixel_tiles.exr",
       fixtures::exr_of(
           one, {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .tile_mode = 1, .pixels = false}),
       "an offset table of 357913941 chunks (2863311528 bytes); only 0 bytes of the file remain for it"},
      {"ripmap_of_single_pixel_tiles.exr",
       fixtures::exr_of(
           one, {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .tile_mode = 2, .pixels = false}),
       "an offset table of 1073676289 chunks (8589410312 bytes); only 0 bytes of the file remain for it"},
      {"scan_lines_without_their_table.exr", fixtures::exr_of(one, {.declared = {16384, 16384}, .pixels = false}),
       "an offset table of 16384 chunks (131072 bytes); only 0 bytes of the file remain for it"},
      // Every part's tables, not only the first's.
      {"second_part_of_single_pixel_tiles.exr",
       fixtures::exr_two_parts_of(one, one,
                                  {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .pixels = false}),
       "an offset table of 268435457 chunks (2147483656 bytes); only 0 bytes of the file remain for it"},
      // A chunk may unpack to a whole block of lines: here 1,004 channels of 16 lines.
      {"blocks_of_a_thousand_channels.exr",
       fixtures::exr_of(
           one, {.declared = {16384, 16}, .compression = 3, .extra_channels = 1000, .pixels = false, .zeros_after = 8}),
       "blocks of lines of 1052770304 bytes each to decode; an image of 16384x16 may take 268435456"},

      // TGA
      // The decoder reads on past the end of the file: 4096² is seconds and 48 MB, 16384² minutes.
      {"run_length_data_too_short.tga",
       fixtures::tga_of(fixtures::pattern(64, 64), {.run_length = true, .declared = {4096, 4096}, .data_bytes = 16384}),
       "16384 bytes of run-length data for 4096x4096 pixels; they need at least 655360"},
      // FreeImage reads a cut postage stamp out of bounds and crashes.
      {"postage_stamp_cut_short.tga",
       fixtures::tga_of(fixtures::pattern(2, 2), {.stamp = {255, 255}, .stamp_bytes = 0}),
       "a postage stamp of 255x255 pixels in 260100 bytes from byte 36; the file ends at byte 557"},

      // WebP: FreeImage decodes the thumbnail even for a header-only load, and a thumbnail's own
      // thumbnail too.
      {"thumbnail_larger_than_its_image.webp",
       fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{16384, 16384}),
       "thumbnails of 268435456 pixels; an image of 8x8 may hold at most 1048576"},
      // A thumbnail's own thumbnail counts with it.
      {"thumbnail_holding_a_thumbnail.webp",
       fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{1024, 1024}, true),
       "thumbnails of 2097152 pixels; an image of 8x8 may hold at most 1048576"},
      // WebP: FreeImage lists every frame on opening, in time growing with the square of their
      // count: more than 2 minutes for these, in a header-only load.
      {"animation_frames.webp", fixtures::webp_animation_of(fixtures::pattern(1, 1), 200'000),
       "200000 animation frames; a WebP has at most 20000"},

      // JNG: its JPEG's thumbnail, decoded as a WebP's is.
      {"thumbnail_larger_than_its_image.jng",
       fixtures::jng_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{16384, 16384}),
       "thumbnails of 268435456 pixels; an image of 8x8 may hold at most 1048576"},
      // A thumbnail's own thumbnail counts with it.
      {"thumbnail_holding_a_thumbnail.jng",
       fixtures::jng_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{1024, 1024}, true),
       "thumbnails of 2097152 pixels; an image of 8x8 may hold at most 1048576"},

      // JNG: its alpha channel is decoded at the header's size, here 1 GB.
      {"header_larger_than_its_jpeg.jng",
       fixtures::jng_with_alpha_of(fixtures::pattern(8, 8), fixtures::Declared{65535, 16384}),
       "a header of 65535x16384 pixels over a JPEG of 8x8; a JNG's are the same"},

      // PNG: 1,000 chunks of 8 KB, each inflated to 8 MB, twice (header, then pixels).
      {"compressed_text_chunks.png", fixtures::png_with_compressed_text_of(fixtures::pattern(4, 2), 1000, 7'900'000),
       "1000 compressed text and profile chunks; a PNG has at most 64"},

      // Sun raster: decoding past the end of the data takes FreeImage a quarter of a minute.
      {"run_length_data_too_short.ras", fixtures::ras_of(fixtures::pattern(4, 2), fixtures::Declared{16384, 16384}),
       "805306368 bytes of run-length pixels in 25 bytes of data; runs of at most 256 bytes need 9437184"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const std::string path = (dir_ / c.name).string();
    ASSERT_TRUE(vell::tools::write_file(path, c.file));
    const Refusal by_path = refuse_in_child(
        [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_path(pixels, path.c_str(), k_max); });
    const Refusal by_memory = refuse_in_child(
        [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_memory(pixels, c.file, k_max); });
    const std::string tail = std::string(" declares ") + c.refusal + "\nerror.CpuImageHeaderOutOfRange\n";
    EXPECT_NE(
        by_path.log.find("[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_path - Image at path: " + path + tail),
        std::string::npos)
        << by_path.log;
    EXPECT_NE(
        by_memory.log.find("[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_memory - Image in memory" + tail),
        std::string::npos)
        << by_memory.log;
    EXPECT_EQ(by_path.log.find("Failed to load"), std::string::npos) << "one line only\n" << by_path.log;
    EXPECT_TRUE(by_path.peak_growth.below(k_refusal_kib));
    EXPECT_TRUE(by_memory.peak_growth.below(k_refusal_kib));
  }
}

// fixtures::pattern's colours, opaque: what a format without alpha keeps of it.
vell::tools::RgbaImage opaque_pattern(std::uint32_t width, std::uint32_t height) {
  vell::tools::RgbaImage image = fixtures::pattern(width, height);
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

// True files that use those same fields, as encoders write them, load with their pixels.
TEST_F(CpuImageTest, TrueFilesUsingTilesThumbnailsPreviewsAndScansLoad) {
  struct Case {
    const char* name;  // also the file's extension
    std::vector<std::uint8_t> file;
    vell::tools::RgbaImage expected;  // its pixels, top row first
  };
  // JPEG 2000: every packet empty, every sample the level shift.
  const vell::tools::RgbaImage grey = fixtures::solid(40, 33, 128, 128, 128);
  const fixtures::Jpeg2000Codestream tiled{
      .tile_width = 16, .tile_height = 16, .style = {.levels = 2, .block_x = 4, .block_y = 4}};
  using fixtures::PsdThumbnail;
  // Runs of 8 equal pixels, so that RLE rows hold both repeated and literal packets.
  auto widened = [](const vell::tools::RgbaImage& image, bool opaque) {
    vell::tools::RgbaImage wide{8 * image.width, image.height, {}};
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < wide.width; ++x) {
        const std::uint8_t* p = &image.pixels[4 * (y * image.width + x / 8)];
        wide.pixels.insert(wide.pixels.end(), {p[0], p[1], p[2], opaque ? std::uint8_t{255} : p[3]});
      }
    return wide;
  };
  const vell::tools::RgbaImage rgb = widened(fixtures::pattern(5, 3), true);
  const vell::tools::RgbaImage rgba = widened(fixtures::pattern(5, 3), false);
  const vell::tools::RgbaImage large_thumbnail = fixtures::pattern(160, 120);
  // JPEG
  const std::vector<std::uint8_t> progressive = fixtures::jpeg_of(fixtures::pattern(40, 33), JPEG_PROGRESSIVE);
  const std::vector<std::uint8_t> four_components = fixtures::empty_jpeg({.width = 40, .height = 33, .components = 4});
  const std::vector<std::uint8_t> thumbnailed = fixtures::with_thumbnail(
      fixtures::jpeg_of(fixtures::pattern(40, 33), 0), fixtures::jpeg_of(fixtures::pattern(160, 120), 0));
  // TGA: runs of one colour, and changing pixels
  vell::tools::RgbaImage runs = fixtures::pattern(140, 3);
  std::fill(runs.pixels.begin() + 4 * 150, runs.pixels.begin() + 4 * 400, std::uint8_t{90});
  const std::vector<Case> cases{
      // JPEG 2000
      // Nine tiles (a column 8 wide, a row 1 high) of 16 × 16 code-blocks.
      {"tiles_and_small_code_blocks.j2k", fixtures::jpeg2000_codestream(tiled), grey},
      // Entry 128 of a palette whose column c holds 7i + 50c at entry i.
      {"palette_of_3_columns.jp2", fixtures::jp2_of(fixtures::jpeg2000_codestream({.components = 1}), 40, 33, 1, 3),
       fixtures::solid(40, 33, 128, 178, 228)},

      // PSD and PSB: three channels, or four with alpha; thumbnails as Photoshop writes them.
      {"jpeg_thumbnail.psd", fixtures::psd_of(rgb, {.thumbnail = PsdThumbnail::jpeg}), rgb},
      {"jpeg_thumbnail_rle.psd", fixtures::psd_of(rgba, {.rle = true, .thumbnail = PsdThumbnail::jpeg}), rgba},
      {"raw_thumbnail.psd", fixtures::psd_of(rgba, {.thumbnail = PsdThumbnail::raw}), rgba},
      {"thumbnail_larger_than_a_small_image.psd",
       fixtures::psd_of(rgb, {.rle = true, .thumbnail = PsdThumbnail::jpeg, .thumbnail_image = &large_thumbnail}), rgb},
      {"exif_thumbnail.psd", fixtures::psd_of(rgb, {.thumbnail = PsdThumbnail::exif}), rgb},
      {"rle.psb", fixtures::psd_of(rgba, {.psb = true, .rle = true, .thumbnail = PsdThumbnail::jpeg}), rgba},
      {"uncompressed.psb", fixtures::psd_of(rgb, {.psb = true}), rgb},

      // JPEG
      // JPEG is lossy: the pixels are FreeImage's own decode of the same bytes.
      {"progressive.jpg", progressive, fixtures::decoded_by_freeimage(progressive)},
      // The most component scans encoders write: four components, 18 scans.
      {"progressive_four_components.jpg", four_components, fixtures::decoded_by_freeimage(four_components)},
      // An edited image keeps its camera's thumbnail, larger than itself.
      {"exif_thumbnail_larger_than_its_image.jpg", thumbnailed, fixtures::decoded_by_freeimage(thumbnailed)},

      // TIFF: tiles over an image that is not a tile multiple, tiles larger than a small image
      // (as libtiff's tools and image editors write 256 × 256 ones), strips, both byte orders
      // and BigTIFF, and thumbnails smaller than their image.
      {"tiles.tif", fixtures::tiff_of(fixtures::pattern(40, 33), {.tile = {16, 16}}), fixtures::pattern(40, 33)},
      {"tiles_big_endian.tif", fixtures::tiff_of(fixtures::pattern(40, 33), {.big_endian = true, .tile = {16, 32}}),
       fixtures::pattern(40, 33)},
      {"tiles_bigtiff.tif", fixtures::tiff_of(fixtures::pattern(40, 33), {.big_tiff = true, .tile = {48, 16}}),
       fixtures::pattern(40, 33)},
      {"tiles_larger_than_a_small_image.tif", fixtures::tiff_of(fixtures::pattern(16, 9), {.tile = {256, 256}}),
       fixtures::pattern(16, 9)},
      {"strips.tif", fixtures::tiff_of(fixtures::pattern(40, 33), {.rows_per_strip = 8}), fixtures::pattern(40, 33)},
      {"strips_big_endian_bigtiff.tif",
       fixtures::tiff_of(fixtures::pattern(40, 33), {.big_endian = true, .big_tiff = true, .rows_per_strip = 5}),
       fixtures::pattern(40, 33)},
      {"thumbnail_after_exif.tif",
       fixtures::tiff_of(
           fixtures::pattern(40, 33),
           {.tile = {16, 16}, .thumbnail = fixtures::TiffThumbnail::after_exif, .thumbnail_size = {40, 33}}),
       fixtures::pattern(40, 33)},
      // Only the first page counts: a second, larger one is never decoded.
      {"larger_second_page.tif",
       fixtures::tiff_of(fixtures::pattern(40, 33),
                         {.thumbnail = fixtures::TiffThumbnail::second_page, .thumbnail_size = {16384, 16384}}),
       fixtures::pattern(40, 33)},
      {"photoshop_raw_thumbnail.tif",
       fixtures::tiff_of(fixtures::pattern(40, 33), {.thumbnail = fixtures::TiffThumbnail::photoshop_raw}),
       fixtures::pattern(40, 33)},
      {"photoshop_jpeg_thumbnail_big_endian.tif",
       fixtures::tiff_of(
           fixtures::pattern(40, 33),
           {.big_endian = true, .thumbnail = fixtures::TiffThumbnail::photoshop_jpeg, .thumbnail_size = {40, 33}}),
       fixtures::pattern(40, 33)},
      {"sub_ifd_thumbnail_big_endian.tif",
       fixtures::tiff_of(
           fixtures::pattern(40, 33),
           {.big_endian = true, .thumbnail = fixtures::TiffThumbnail::sub_ifd, .thumbnail_tile = {16, 16}}),
       fixtures::pattern(40, 33)},

      // OpenEXR
      {"scan_lines.exr", fixtures::exr_of(fixtures::pattern(5, 3)), fixtures::pattern(5, 3)},
      {"tiles.exr", fixtures::exr_of(fixtures::pattern(5, 3), {.tile_width = 2, .tile_height = 2}),
       fixtures::pattern(5, 3)},
      // A preview larger than its image, as a writer makes for a small one.
      {"preview.exr", fixtures::exr_of(fixtures::pattern(5, 3), {.preview = {100, 60}}), fixtures::pattern(5, 3)},
      {"forty_more_channels.exr", fixtures::exr_of(fixtures::pattern(5, 3), {.extra_channels = 40}),
       fixtures::pattern(5, 3)},
      {"two_parts.exr",
       fixtures::exr_two_parts_of(fixtures::pattern(5, 3), fixtures::pattern(3, 2),
                                  {.tile_width = 2, .tile_height = 2}),
       fixtures::pattern(5, 3)},

      // TGA
      {"run_length.tga", fixtures::tga_of(runs, {.run_length = true}), runs},
      {"with_a_postage_stamp.tga", fixtures::tga_of(runs, {.run_length = true, .stamp = {8, 8}}), runs},

      // WebP, JNG, PNG and Sun raster (24-bit: no alpha)
      {"exif_thumbnail.webp", fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8)), opaque_pattern(8, 8)},
      {"animation.webp", fixtures::webp_animation_of(fixtures::pattern(8, 8), 3), opaque_pattern(8, 8)},
      // A flat grey is one that a JPEG keeps exactly.
      {"exif_thumbnail.jng", fixtures::jng_with_thumbnail_of(fixtures::solid(8, 8, 128, 128, 128, 255)),
       fixtures::solid(8, 8, 128, 128, 128, 255)},
      {"alpha.jng", fixtures::jng_with_alpha_of(fixtures::solid(8, 8, 128, 128, 128, 255)),
       fixtures::solid(8, 8, 128, 128, 128, 255)},
      {"compressed_text.png", fixtures::png_with_compressed_text_of(fixtures::pattern(5, 3), 64, 100'000),
       fixtures::pattern(5, 3)},
      {"run_length.ras", fixtures::ras_of(fixtures::pattern(5, 3)), opaque_pattern(5, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_loads(c.name, c.file, c.expected.width, c.expected.height, c.expected.pixels);
  }
}

// A header cut short or broken is never read past the file's end: the image is refused as one
// FreeImage cannot load.
TEST_F(CpuImageTest, ACutOrBrokenGifSgiOrJpeg2000HeaderIsALoadFailure) {
  const vell::tools::RgbaImage small = fixtures::pattern(2, 2);  // four colours
  const std::vector<std::uint8_t> gif = fixtures::gif_of(small);
  const std::vector<std::uint8_t> jp2 = fixtures::jpeg2000_of(fixtures::pattern(40, 33), true);
  auto cut = [](const std::vector<std::uint8_t>& file, std::size_t size) {
    return std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<long>(size));
  };
  auto with = [](std::vector<std::uint8_t> file, std::size_t at, std::uint8_t byte) {
    if (at < file.size()) file[at] = byte;
    return file;
  };
  // In the plain GIF: header (13), table of 4 colours (12), comment (10), graphic control (8).
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"cut_in_the_colour_table.gif", cut(gif, 20)},
      {"cut_in_a_comment.gif", cut(gif, 13 + 12 + 6)},
      {"cut_after_an_extension.gif", cut(gif, 13 + 12 + 10)},
      {"cut_in_the_frame_descriptor.gif", cut(gif, 13 + 12 + 18 + 5)},
      {"stray_byte_before_the_frame.gif", with(gif, 13 + 12 + 10, 0x42)},
      {"trailer_before_the_frame.gif", with(gif, 13 + 12 + 10, 0x3B)},
      {"cut_in_the_header.sgi", cut(fixtures::sgi_of(small), 9)},
      {"cut_in_siz.j2k", cut(fixtures::jpeg2000_of(fixtures::pattern(40, 33), false), 20)},
      {"cut_before_the_codestream.jp2", cut(jp2, 60)},
      {"box_shorter_than_its_header.jp2", with(jp2, 15, 4)},  // the file-type box's length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / c.name).string();
    ASSERT_TRUE(vell::tools::write_file(path, c.file));
    // An allocation of exactly the file's size, so reading past its end is caught.
    auto exact = std::make_unique<std::uint8_t[]>(c.file.size());
    std::copy(c.file.begin(), c.file.end(), exact.get());
    CaptureStderr capture;
    auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    auto from_memory = CpuImage::load_from_memory(image_allocator_, std::span(exact.get(), c.file.size()), k_max);
    const std::string log = capture.finish();
    ASSERT_FALSE(from_path.has_value());
    ASSERT_FALSE(from_memory.has_value());
    EXPECT_EQ(from_path.error(), Error::CpuImageLoadFailure) << log;
    EXPECT_EQ(from_memory.error(), Error::CpuImageLoadFromMemoryFailure) << log;
    EXPECT_NE(log.find("qrend/cpu_image.cpp:load_from_path - Failed to load image at path: " + path + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("qrend/cpu_image.cpp:load_from_memory - Failed to load image from memory stream\n"),
              std::string::npos)
        << log;
  }
}

// A box of length 0 runs to the end of the file, leaving no room for the codestream: a walk
// that took it for an empty box would never end. In a child, with a deadline.
TEST_F(CpuImageTest, AJp2BoxOfLengthZeroBeforeTheCodestreamIsALoadFailure) {
  const std::vector<std::uint8_t> file = fixtures::jp2_with_codestream_box(
      fixtures::jpeg2000_of(fixtures::pattern(40, 33), true), fixtures::BoxLength::short_form, true);
  const std::string path = (dir_ / "empty_box_first.jp2").string();
  ASSERT_TRUE(vell::tools::write_file(path, file));
  const Refusal by_path = refuse_in_child(
      [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_path(pixels, path.c_str(), k_max); });
  const Refusal by_memory =
      refuse_in_child([&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_memory(pixels, file, k_max); });
  EXPECT_NE(by_path.log.find("qrend/cpu_image.cpp:load_from_path - Failed to load image at path: " + path +
                             "\nerror.CpuImageLoadFailure\n"),
            std::string::npos)
      << by_path.log;
  EXPECT_NE(by_memory.log.find("qrend/cpu_image.cpp:load_from_memory - Failed to load image from memory stream\n"
                               "error.CpuImageLoadFromMemoryFailure\n"),
            std::string::npos)
      << by_memory.log;
}

TEST_F(CpuImageTest, AFormatWhoseSizeCannotBeReadBeforeDecodingIsRefused) {
  const std::string bitmap =
      "#define tiny_width 8\n#define tiny_height 2\nstatic char tiny_bits[] = {\n 0x0f, 0xf0 };\n";
  const std::vector<std::uint8_t> encoded(bitmap.begin(), bitmap.end());
  const std::string path = (dir_ / "tiny.xbm").string();
  ASSERT_TRUE(vell::tools::write_file(path, encoded));
  const Refusal by_path = refuse_in_child(
      [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_path(pixels, path.c_str(), k_max); });
  const Refusal by_memory = refuse_in_child(
      [&](GeneralPurposeAllocator& pixels) { return CpuImage::load_from_memory(pixels, encoded, k_max); });
  const std::string tail =
      " is a XBM file, whose size cannot be read before its pixels are decoded\n"
      "error.CpuImageSizeUnknownBeforeDecoding\n";
  EXPECT_NE(by_path.log.find("qrend/cpu_image.cpp:load_from_path - Image at path: " + path + tail), std::string::npos)
      << by_path.log;
  EXPECT_NE(by_memory.log.find("qrend/cpu_image.cpp:load_from_memory - Image in memory" + tail), std::string::npos)
      << by_memory.log;
}

}  // namespace
