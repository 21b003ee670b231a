// Image headers read from their bytes: the byte windows, and each format's reader at the edges
// of its rules (the last value a true file may hold, and the first refused).

#include "qrend/image_header.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace {

using namespace vell::qrend::image_header;

constexpr Limits k_limits{.max_dimension = 16384};

TEST(ImageHeaderBytes, AWindowNeverReadsPastItsEndNorItsSource) {
  const std::vector<std::uint8_t> file{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  const Bytes all = source.all();
  ASSERT_EQ(all.size(), 10u);
  const Bytes middle = all.window(2, 5);  // bytes 2 to 6
  std::array<std::uint8_t, 5> five{};
  ASSERT_TRUE(middle.read(0, five));
  EXPECT_EQ(five, (std::array<std::uint8_t, 5>{2, 3, 4, 5, 6}));
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(middle.read(3, two));
  EXPECT_FALSE(middle.read(4, two));                    // would take byte 7
  EXPECT_FALSE(middle.read(UINT64_MAX, two));           // no wrap-around
  EXPECT_EQ(all.window(8, 100).size(), 2u);             // clamped to the source
  EXPECT_EQ(all.window(11).size(), 0u);                 // past the end: empty
  EXPECT_EQ(middle.window(1).window(1, 2).size(), 2u);  // windows of windows
  EXPECT_FALSE(Bytes().read(0, two));
}

TEST(ImageHeaderBytes, AMissingFileHasNoBytes) {
  EncodedBytes source("/nonexistent/vell/image.png");
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(source.all().size(), 0u);
  EXPECT_FALSE(source.all().read(0, one));
}

TEST(ImageHeaderDeclared, AnExcessKeepsItsTextWithinItsBuffer) {
  const Declared d = Declared::excess("{} components; a JPEG 2000 image has at most {}", 64, 4);
  EXPECT_EQ(d.kind, Declared::Kind::excess);
  EXPECT_EQ(d.excess_text(), "64 components; a JPEG 2000 image has at most 4");
  const Declared long_text = Declared::excess("{}", std::string(1000, 'x'));
  EXPECT_EQ(long_text.excess_text(), std::string(200, 'x'));
}

// ---- JPEG 2000 ------------------------------------------------------------------------------

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

Declared read_jpeg(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return jpeg(source.all(), k_limits);
}

// What a reader found, as one line to compare: "WxH", "unreadable", or the excess text.
std::string found(const Declared& d) {
  switch (d.kind) {
    case Declared::Kind::size: return fmt::format("{}x{}", d.size.width, d.size.height);
    case Declared::Kind::unreadable: return "unreadable";
    case Declared::Kind::excess: return std::string(d.excess_text());
  }
  return {};
}

TEST(ImageHeaderJpeg, ComponentsScansAndThumbnailsJustWithinAndJustPastTheirBounds) {
  using fixtures::empty_jpeg;
  using fixtures::JpegThumbnail;
  using fixtures::with_thumbnail;
  const auto thumbnail = [](std::uint32_t width, std::uint32_t height) {
    return empty_jpeg({.width = width, .height = height, .components = 1});
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* expected;
  } cases[] = {
      {"64 component scans", empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 4}),
       "16x16"},
      {"65 component scans", empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 5}),
       "more than 64 component scans; a JPEG image has at most 64"},
      // A scan of four components counts four: 40 scans here.
      {"64 in scans of four", empty_jpeg({.width = 16, .height = 16, .components = 4, .scripts = 2, .extra_scans = 16}),
       "16x16"},
      {"65 in scans of four", empty_jpeg({.width = 16, .height = 16, .components = 4, .scripts = 2, .extra_scans = 17}),
       "more than 64 component scans; a JPEG image has at most 64"},
      {"four components", empty_jpeg({.width = 16, .height = 16, .components = 4}), "16x16"},
      {"five components", empty_jpeg({.width = 16, .height = 16, .components = 5}),
       "5 components; a JPEG image has at most 4"},
      // The size comes first: the caller refuses it with its own line.
      {"five components, too wide", empty_jpeg({.width = 16385, .height = 1, .components = 5}), "16385x1"},
      {"no height: it would come after the scan", empty_jpeg({.width = 16, .height = 0}), "16x0"},
      // Thumbnails together: as many pixels as the image, or 1024 × 1024.
      {"a thumbnail of 1024 x 1024", with_thumbnail(empty_jpeg({}), thumbnail(1024, 1024)), "1x1"},
      {"a thumbnail of 1025 x 1024", with_thumbnail(empty_jpeg({}), thumbnail(1025, 1024)),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail as large as its image",
       with_thumbnail(empty_jpeg({.width = 2000, .height = 1000}), thumbnail(2000, 1000),
                      JpegThumbnail::exif_big_endian),
       "2000x1000"},
      {"a thumbnail larger than its image",
       with_thumbnail(empty_jpeg({.width = 2000, .height = 999}), thumbnail(2000, 1000),
                      JpegThumbnail::exif_big_endian),
       "thumbnails of 2000000 pixels; an image of 2000x999 may hold at most 1998000"},
      {"Exif and JFXX thumbnails within",
       with_thumbnail(with_thumbnail(empty_jpeg({}), thumbnail(1024, 512)), thumbnail(1024, 512), JpegThumbnail::jfxx),
       "1x1"},
      {"Exif and JFXX thumbnails past",
       with_thumbnail(with_thumbnail(empty_jpeg({}), thumbnail(1024, 512)), thumbnail(1024, 513), JpegThumbnail::jfxx),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail's thumbnail within",
       with_thumbnail(empty_jpeg({}), with_thumbnail(thumbnail(512, 1024), thumbnail(512, 1024))), "1x1"},
      {"a thumbnail's thumbnail past",
       with_thumbnail(empty_jpeg({}), with_thumbnail(thumbnail(512, 1024), thumbnail(513, 1024))),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail past the bound, on a wide image",
       with_thumbnail(empty_jpeg({.width = 16384, .height = 64}), thumbnail(16385, 1)),
       "a thumbnail of 16385x1 pixels; each side must be at most 16384 pixels"},
      {"a thumbnail's own scans",
       with_thumbnail(empty_jpeg({}), empty_jpeg({.width = 8, .height = 8, .components = 1, .scripts = 11})),
       "a thumbnail with more than 64 component scans; a JPEG image has at most 64"},
      // One FreeImage cannot read costs nothing.
      {"an unreadable thumbnail", with_thumbnail(empty_jpeg({}), {0xFF, 0xD8, 0xFF}), "1x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(read_jpeg(c.file)), c.expected) << c.name;
}

// Scans are counted past their entropy-coded data, as the decoder finds the next marker: not at
// a stuffed zero, a restart marker or a fill byte, and across the reader's chunks of 16 KiB.
TEST(ImageHeaderJpeg, ScansAreCountedPastEntropyCodedData) {
  const auto with_coded_data = [](std::vector<std::uint8_t> file) {
    std::size_t at = 2;
    while (!(file[at] == 0xFF && file[at + 1] == 0xDA)) ++at;
    at += 2 + (file[at + 2] << 8 | file[at + 3]);  // the end of the first scan's header
    std::vector<std::uint8_t> data;
    constexpr std::array<std::uint8_t, 12> coded{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3,
                                                 0x56, 0xFF, 0xFF, 0x00, 0xFF, 0xD7};
    while (data.size() < 16384 - 2) data.insert(data.end(), coded.begin(), coded.end());
    data.resize(16384 - 2);
    data.push_back(0xFF);  // a fill byte; the next marker's 0xFF ends the first chunk, its code opens the next
    file.insert(file.begin() + static_cast<long>(at), data.begin(), data.end());
    return file;
  };
  using fixtures::empty_jpeg;
  EXPECT_EQ(found(read_jpeg(with_coded_data(
                empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 4})))),
            "16x16");
  EXPECT_EQ(found(read_jpeg(with_coded_data(
                empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 5})))),
            "more than 64 component scans; a JPEG image has at most 64");
}

TEST(ImageHeaderJpeg, ACutOrBrokenFrameIsUnreadableAndACutScanEndsTheFile) {
  const std::vector<std::uint8_t> file = fixtures::empty_jpeg({.width = 16, .height = 16});
  const std::size_t frame = 2 + 69;  // SOI, then the quantisation table's segment
  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<long>(size));
  };
  std::vector<std::uint8_t> no_soi = file;
  no_soi[1] = 0xD9;
  std::vector<std::uint8_t> scan_before_frame = file;
  scan_before_frame[frame + 1] = 0xFE;  // the frame header becomes a comment
  std::vector<std::uint8_t> zero_length = file;
  zero_length[frame + 3] = 0;
  EXPECT_EQ(found(read_jpeg(cut(1))), "unreadable");
  EXPECT_EQ(found(read_jpeg(no_soi)), "unreadable");
  EXPECT_EQ(found(read_jpeg(cut(frame))), "unreadable");
  EXPECT_EQ(found(read_jpeg(cut(frame + 9))), "unreadable");  // in the frame header
  EXPECT_EQ(found(read_jpeg(scan_before_frame)), "unreadable");
  EXPECT_EQ(found(read_jpeg(zero_length)), "unreadable");
  EXPECT_EQ(found(read_jpeg(cut(frame + 19))), "16x16");       // the frame is whole; the decoder stops at the end
  EXPECT_EQ(found(read_jpeg(cut(file.size() - 5))), "16x16");  // in the last scan's header
}

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

Declared read_tga(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return tga(source.all(), k_limits);
}

// 300 × 2 pixels take at least five packets, each a count byte and one pixel.
TEST(ImageHeaderTga, RunLengthDataJustAsLongAsItsPixelsNeedAndOneByteShort) {
  const struct {
    std::uint8_t type, bits, id_length, map_type;
    std::uint16_t map_length;
    std::uint8_t map_bits;
    std::size_t needed;
  } cases[] = {
      {10, 24, 0, 0, 0, 0, 5 * 4},  {10, 16, 0, 0, 0, 0, 5 * 3}, {10, 32, 3, 0, 0, 0, 5 * 5},
      {9, 8, 7, 1, 256, 24, 5 * 2}, {11, 8, 0, 0, 0, 0, 5 * 2},  {10, 15, 0, 1, 16, 15, 5 * 3},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> file{c.id_length, c.map_type, c.type, 0, 0};
    file.insert(file.end(), {static_cast<std::uint8_t>(c.map_length), static_cast<std::uint8_t>(c.map_length >> 8),
                             c.map_bits, 0, 0, 0, 0, 0x2C, 0x01, 2, 0, c.bits, 0x20});
    const std::size_t map_bytes = c.map_type == 1 ? std::size_t{c.map_length} * ((c.map_bits + 7) / 8) : 0;
    file.resize(file.size() + c.id_length + map_bytes + c.needed, 0x7F);
    EXPECT_EQ(found(read_tga(file)), "300x2") << int{c.type} << " " << int{c.bits};
    file.pop_back();
    EXPECT_EQ(found(read_tga(file)), fmt::format("{} bytes of run-length data for 300x2 pixels; they need at least {}",
                                                 c.needed - 1, c.needed))
        << int{c.type} << " " << int{c.bits};
  }
  // Uncoded pixels cut short decode as far as they go, at no more than their size.
  const std::vector<std::uint8_t> uncoded{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01, 2, 0, 24, 0x20};
  EXPECT_EQ(found(read_tga(uncoded)), "300x2");
  EXPECT_EQ(found(read_tga({uncoded.begin(), uncoded.end() - 1})), "unreadable");
}

// The stamp's pixels (4 bytes each here) must end by the file's end, which the extension area
// (495 bytes) and footer (26) follow in these files.
TEST(ImageHeaderTga, APostageStampEndingAtTheFilesEndAndOneBytePast) {
  const auto image = fixtures::pattern(2, 2);
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024}))), "2x2");
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024 - 521}))), "2x2");
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024 - 522}))),
            "a postage stamp of 16x16 pixels in 1024 bytes from byte 36; the file ends at byte 1059");
  // A stamp of no pixels holds none.
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {0, 200}, .stamp_bytes = 0}))), "2x2");
}

}  // namespace
