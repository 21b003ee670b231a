// CPU images: pixel layout, orientation, conversions, the named failures, and sizes refused
// before any pixel memory is taken.

#include "qrend/cpu_image.hpp"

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
  const unsigned bytes = FreeImage_GetBPP(bitmap) / 8;
  BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap) - 1 - y));
  row[bytes * x + FI_RGBA_RED] = c.r;
  row[bytes * x + FI_RGBA_GREEN] = c.g;
  row[bytes * x + FI_RGBA_BLUE] = c.b;
  if (bytes == 4) row[bytes * x + FI_RGBA_ALPHA] = c.a;
}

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
  texels[1] = FIRGBAF{0.5f, 2.0f, -1.0f, 0.25f};
  auto from_float = CpuImage::from_freeimage_bitmap(image_allocator_, rgbaf);
  ASSERT_TRUE(from_float.has_value());
  EXPECT_EQ(bytes_of(*from_float), (std::vector<std::uint8_t>{255, 0, 0, 255, 128, 255, 0, 64}));

  // 16 bits a channel: the high byte of each.
  FIBITMAP* rgba16 = FreeImage_AllocateT(FIT_RGBA16, 1, 1);
  auto* wide = reinterpret_cast<FIRGBA16*>(FreeImage_GetScanLine(rgba16, 0));
  wide[0] = FIRGBA16{0xFFFF, 0x8000, 0x0000, 0xFFFF};
  auto from_wide = CpuImage::from_freeimage_bitmap(image_allocator_, rgba16);
  ASSERT_TRUE(from_wide.has_value());
  EXPECT_EQ(bytes_of(*from_wide), (std::vector<std::uint8_t>{255, 128, 0, 255}));

  // Single-channel 16-bit: grey, 4 bytes a pixel.
  FIBITMAP* grey16 = FreeImage_AllocateT(FIT_UINT16, 2, 1);
  auto* grey = reinterpret_cast<std::uint16_t*>(FreeImage_GetScanLine(grey16, 0));
  grey[0] = 0, grey[1] = 0xFFFF;
  auto from_grey = CpuImage::from_freeimage_bitmap(image_allocator_, grey16);
  ASSERT_TRUE(from_grey.has_value());
  EXPECT_EQ(bytes_of(*from_grey), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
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
  const vell::tools::RgbaImage coded = fixtures::pattern(40, 33);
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
      {"plain.gif", fixtures::gif_of(small, {}, {}, fixtures::GifExtensions::none), small, opaque(small)},
      // FreeImage decodes the frame, at the frame's size: a huge logical screen takes nothing.
      {"screen_larger_than_the_frame.gif", fixtures::gif_of(small, {}, Declared{60000, 60000}), small, opaque(small)},
      {"bgra.dds", fixtures::dds_of(small), small, small.pixels},
      {"rgba.sgi", fixtures::sgi_of(small), small, small.pixels},
      // An image of one dimension is one row, whatever its height says.
      {"one_dimension.sgi", fixtures::sgi_of(row, Declared{5, 60000}, 1), row, red_as_grey(row)},
      {"codestream.j2k", fixtures::jpeg2000_of(coded, false), coded, coded.pixels},
      {"boxes.jp2", fixtures::jpeg2000_of(coded, true), coded, coded.pixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const std::string path = (dir_ / c.name).string();
    ASSERT_TRUE(vell::tools::write_file(path, c.file));
    CaptureStderr capture;
    auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    auto from_memory = CpuImage::load_from_memory(image_allocator_, c.file, k_max);
    const std::string log = capture.finish();
    ASSERT_TRUE(from_path.has_value()) << log;
    ASSERT_TRUE(from_memory.has_value()) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    for (const CpuImage* image : {&*from_path, &*from_memory}) {
      EXPECT_EQ(image->width, c.image.width);
      EXPECT_EQ(image->height, c.image.height);
      EXPECT_EQ(bytes_of(*image), c.pixels);
    }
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
  const std::vector<Case> cases{
      // JPEG 2000

      // PSD and PSB

      // JPEG

      // TIFF

      // OpenEXR

      // TGA

      // WebP: FreeImage decodes the thumbnail even for a header-only load, and a thumbnail's own
      // thumbnail too.
      {"thumbnail_larger_than_its_image.webp",
       fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{16384, 16384}),
       "an EXIF thumbnail of 16384x16384 pixels; a thumbnail has at most 1048576 pixels, or as many as its 8x8 image"},
      {"thumbnail_holding_a_thumbnail.webp", fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8), {}, true),
       "an EXIF thumbnail holding a thumbnail of its own; a thumbnail has none"},
      // WebP: FreeImage lists every frame on opening, in time growing with the square of their
      // count: more than 2 minutes for these, in a header-only load.
      {"animation_frames.webp", fixtures::webp_animation_of(fixtures::pattern(1, 1), 200'000),
       "200000 animation frames; a WebP has at most 20000"},

      // JNG: its JPEG's thumbnail, decoded as a WebP's is.
      {"thumbnail_larger_than_its_image.jng",
       fixtures::jng_with_thumbnail_of(fixtures::pattern(8, 8), fixtures::Declared{16384, 16384}),
       "an EXIF thumbnail of 16384x16384 pixels; a thumbnail has at most 1048576 pixels, or as many as its 8x8 image"},
      {"thumbnail_holding_a_thumbnail.jng", fixtures::jng_with_thumbnail_of(fixtures::pattern(8, 8), {}, true),
       "an EXIF thumbnail holding a thumbnail of its own; a thumbnail has none"},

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
  const std::vector<Case> cases{
      // JPEG 2000

      // PSD and PSB

      // JPEG

      // TIFF

      // OpenEXR

      // TGA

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
    ASSERT_FALSE(c.file.empty());
    const std::string path = (dir_ / c.name).string();
    ASSERT_TRUE(vell::tools::write_file(path, c.file));
    CaptureStderr capture;
    auto from_path = CpuImage::load_from_path(image_allocator_, path.c_str(), k_max);
    auto from_memory = CpuImage::load_from_memory(image_allocator_, c.file, k_max);
    const std::string log = capture.finish();
    ASSERT_TRUE(from_path.has_value()) << log;
    ASSERT_TRUE(from_memory.has_value()) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    for (const CpuImage* image : {&*from_path, &*from_memory}) {
      EXPECT_EQ(image->width, c.expected.width);
      EXPECT_EQ(image->height, c.expected.height);
      EXPECT_EQ(bytes_of(*image), c.expected.pixels);
    }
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
