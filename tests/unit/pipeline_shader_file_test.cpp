// Reading shader files: what is refused before the driver sees it, and the file errors with
// their ERROR line. No device: every case here stops before a module would be created.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "allocator.hpp"
#include "support/capture_stderr.hpp"
#include "log.hpp"
#include "qrend/pipeline.hpp"

namespace {

using vell::Error;
using namespace vell::qrend;

// Gives each test a fresh temporary directory and an allocator that counts its live blocks. The
// log is set to the same allocator, so a block kept by either the loader or the log makes the
// count in TearDown fail.
class ShaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vell::log::set_allocator(&allocator_);
    // mkdtemp replaces the six X's in this buffer, so the string must be writable, and dir_ can
    // only be set after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "vell_shader_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The allocator dies with the fixture, so the log has to let go of it first; otherwise it
    // would keep a dangling pointer into the next test.
    vell::log::set_allocator(nullptr);
    EXPECT_EQ(allocator_.live_blocks(), 0u);
  }

  // The stream is closed when it goes out of scope on return, so the whole file is written by the
  // time the caller opens the path.
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  vell::GeneralPurposeAllocator allocator_;
  std::filesystem::path dir_;
};

// Copies the words in the machine's own byte order: on a little-endian host 0x07230203 becomes 03
// 02 23 07, the same bytes the cases below spell out by hand.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

TEST_F(ShaderFileTest, ContentsThatCannotBeSpirvAreRefusedWithALineNamingTheFile) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The cases separate the two conditions. Lengths 0, 3, 6 and 9 are refused even where the first
  // four bytes are the right magic number, and the last two have a whole number of words but the
  // wrong first word. A module in the opposite byte order is refused, not swapped.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three_bytes", {0x03, 0x02, 0x23}},
      {"six_bytes", {0x03, 0x02, 0x23, 0x07, 0x00, 0x00}},
      {"magic_then_odd_tail", {0x03, 0x02, 0x23, 0x07, 0x00, 0x00, 0x01, 0x00, 0x09}},
      {"wrong_magic", words({0xdeadbeef, 0x00010600})},
      {"big_endian_magic", {0x07, 0x23, 0x02, 0x03, 0x00, 0x01, 0x06, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_file(c.name, c.bytes);
    // Started after the file is written, so the text holds just what the load printed.
    CaptureStderr capture;
    // No device: reaching the driver would crash, so a pass also shows it was never asked.
    auto module = pipeline::create_shader_module_from_spv_file(VK_NULL_HANDLE, path, allocator_);
    std::string text = capture.finish();
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error(), Error::ShaderModuleCreationFailure);
    EXPECT_NE(text.find("[\x1b[31mERROR\x1b[0m] qrend/pipeline.cpp:create_shader_module_from_spv_file - Shader file " +
                        path + " is not SPIR-V\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The file's bytes must be given back on the refusal path too, with the failed result still in
    // scope.
    EXPECT_EQ(allocator_.live_blocks(), 0u);
  }
}

// The validator quotes the file's own strings; they reach the line escaped, not as terminal codes.
TEST_F(ShaderFileTest, FileStringsQuotedByTheValidatorAreEscaped) {
  // OpCapability Shader; OpExtInstImport %1 "GLSL<ESC>[2J.std.450"; OpMemoryModel Logical GLSL450.
  std::vector<std::uint8_t> bytes = words({0x07230203, 0x00010000, 0, 3, 0, (2u << 16) | 17, 1, (7u << 16) | 11, 1});
  // The array is longer than the text, and the rest of it is zero. The 7 in the instruction's
  // first word counts that word, the id and these 20 bytes as five words, so the array size and
  // the 7 have to change together.
  const char name[20] = "GLSL\x1b[2J.std.450";  // 19 bytes and the terminator: five words
  bytes.insert(bytes.end(), name, name + sizeof name);
  const std::vector<std::uint8_t> memory_model = words({(3u << 16) | 14, 0, 1});
  bytes.insert(bytes.end(), memory_model.begin(), memory_model.end());
  const std::string path = write_file("escape.spv", bytes);

  CaptureStderr capture;
  auto module = pipeline::create_shader_module_from_spv_file(VK_NULL_HANDLE, path, allocator_);
  const std::string text = capture.finish();
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error(), Error::ShaderModuleCreationFailure);
  const std::string start = "[\x1b[31mERROR\x1b[0m] qrend/pipeline.cpp:create_shader_module_from_spv_file - ";
  ASSERT_NE(text.find(start), std::string::npos) << text;
  // The level tag before this point has real escape bytes for its colour, so the search for stray
  // ones must run on the rest of the line alone.
  const std::string message = text.substr(text.find(start) + start.size());
  EXPECT_EQ(message.rfind("Invalid SPIR-V in shader file " + path + ": ", 0), 0u) << message;
  // The escape byte must appear as the four printable characters \x1b, inside the quotes the
  // validator puts round the name.
  EXPECT_NE(message.find("'GLSL\\x1b[2J.std.450'"), std::string::npos) << message;
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  // The first newline is also the last character, so the message is one line and ends there.
  EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
}

TEST_F(ShaderFileTest, FilesThatCannotBeReadGiveTheirErrorAndOneLine) {
  std::string missing = (dir_ / "missing.spv").string();
  std::string directory = (dir_ / "a_directory").string();
  std::filesystem::create_directory(directory);
  std::string loop = (dir_ / "loop.spv").string();
  // The link points to itself, so following it never reaches a file.
  std::filesystem::create_symlink(loop, loop);
  // The parent of this path is an ordinary file. The system reports that differently from a
  // missing name, but the loader gives FileNotFound for both.
  std::string not_a_directory = write_file("plain", {1, 2, 3, 4}) + "/vertex.spv";
  // Beyond the 4096 bytes Linux accepts for a path, so the open fails before any lookup.
  std::string too_long(5000, 'a');

  struct Case {
    std::string path;
    Error error;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {missing, Error::FileNotFound, "error.FileNotFound"},
      {directory, Error::IsDir, "error.IsDir"},
      {loop, Error::SymLinkLoop, "error.SymLinkLoop"},
      {not_a_directory, Error::FileNotFound, "error.FileNotFound"},
      {too_long, Error::NameTooLong, "error.NameTooLong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    CaptureStderr capture;
    auto module = pipeline::create_shader_module_from_spv_file(VK_NULL_HANDLE, c.path, allocator_);
    std::string text = capture.finish();
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error(), c.error);
    std::string expected =
        "qrend/pipeline.cpp:load_file_u8 - Failed to open file " + c.path + " with error: " + c.printed + "\n";
    // Must stop the test here: with a shorter text the subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only";
    EXPECT_NE(text.find("ERROR"), std::string::npos);
  }
}

TEST_F(ShaderFileTest, UnreadableFileIsAccessDenied) {
  // Permission bits do not hold root back, so the open would succeed and the test would fail for
  // no reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = write_file("locked.spv", words({pipeline::spirv_magic_number, 0x00010600}));
  // TearDown can still delete the file, since removal needs write permission on the directory and
  // not on the file.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  CaptureStderr capture;
  auto bytes = pipeline::load_file_u8(allocator_, path);
  std::string text = capture.finish();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), Error::AccessDenied);
  EXPECT_NE(text.find("with error: error.AccessDenied"), std::string::npos);
}

TEST_F(ShaderFileTest, LoadReadsEveryByteIntoAnAlignedBlockAndReleasesIt) {
  // 10007 is not a multiple of 4, so a size rounded to whole words would show. The pattern runs
  // through all 256 byte values before it repeats, so a small shift shows as well.
  std::vector<std::uint8_t> contents(10007);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string path = write_file("odd_size.bin", contents);
  {
    auto bytes = pipeline::load_file_u8(allocator_, path);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), contents.size());
    // SPIR-V is handed to Vulkan as 32-bit words, so the block must be aligned for them even
    // though it is loaded as bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes->data()) % 4, 0u);
    EXPECT_EQ(std::memcmp(bytes->data(), contents.data(), contents.size()), 0);
    // The result owns the block while it is in scope; the closing brace frees it, which the count
    // after it confirms.
    EXPECT_GT(allocator_.live_blocks(), 0u);
  }
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(ShaderFileTest, FilesOfUnknownSizeAreReadToTheEnd) {
  // /proc files report size 0; the loader must not stop at what fstat says.
  auto bytes = pipeline::load_file_u8(allocator_, "/proc/self/status");
  ASSERT_TRUE(bytes.has_value());
  // The size is passed because the loaded bytes need not end in a zero.
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_NE(text.find("Name:"), std::string::npos);
  // Name is the first entry in the status file and VmRSS lies well after it, so finding both shows
  // that reading went on past the start.
  EXPECT_NE(text.find("VmRSS"), std::string::npos) << "read stopped early";
}

TEST_F(ShaderFileTest, NoMemoryForTheBytesIsOutOfMemoryWithItsLine) {
  std::string path = write_file("fine.spv", words({pipeline::spirv_magic_number, 0x00010600}));
  CaptureStderr capture;
  // The file is written before this, and the switch is turned back straight after the load. The
  // log uses the same allocator, so its requests are refused in between as well.
  allocator_.fail_all_allocations(true);
  auto bytes = pipeline::load_file_u8(allocator_, path);
  allocator_.fail_all_allocations(false);
  capture.finish();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), Error::OutOfMemory);
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

// This is a cheap test of length and first word, not a validation: the magic number alone, 4
// bytes, passes. 0 bytes have no first word, and 7 bytes start correctly but end inside the second
// word.
TEST(SpirvPlausibility, OnlyWholeWordsStartingWithTheMagicNumberPass) {
  std::array<std::uint32_t, 2> good{pipeline::spirv_magic_number, 0x00010600};
  auto as_bytes = [](const auto& words_) { return std::as_bytes(std::span(words_)); };
  EXPECT_TRUE(pipeline::is_plausible_spirv(as_bytes(good)));
  EXPECT_TRUE(pipeline::is_plausible_spirv(as_bytes(good).first(4)));
  EXPECT_FALSE(pipeline::is_plausible_spirv(as_bytes(good).first(0)));
  EXPECT_FALSE(pipeline::is_plausible_spirv(as_bytes(good).first(7)));
}

}  // namespace
