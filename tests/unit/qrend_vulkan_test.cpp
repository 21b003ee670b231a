// Vulkan result names and the result check.

#include "qrend/vulkan.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"

namespace {

using namespace vell;
using vell::qrend::vulkan::is_success;
using vell::qrend::vulkan::vk_result_print;

// The value is 64 bits wide and is cast to VkResult at the call, so a row can hold a number
// without naming its enumerator.
struct NamedResult {
  std::int64_t value;  // as the registry numbers it
  const char* name;
};

// Values written out as numbers, so a wrong case in the table cannot hide behind the macro.
const NamedResult k_names[] = {
    {1, "VK_NOT_READY"},
    {2, "VK_TIMEOUT"},
    {3, "VK_EVENT_SET"},
    {4, "VK_EVENT_RESET"},
    {5, "VK_INCOMPLETE"},
    {-1, "VK_ERROR_OUT_OF_HOST_MEMORY"},
    {-2, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
    {-3, "VK_ERROR_INITIALIZATION_FAILED"},
    {-4, "VK_ERROR_DEVICE_LOST"},
    {-5, "VK_ERROR_MEMORY_MAP_FAILED"},
    {-6, "VK_ERROR_LAYER_NOT_PRESENT"},
    {-7, "VK_ERROR_EXTENSION_NOT_PRESENT"},
    {-8, "VK_ERROR_FEATURE_NOT_PRESENT"},
    {-9, "VK_ERROR_INCOMPATIBLE_DRIVER"},
    {-10, "VK_ERROR_TOO_MANY_OBJECTS"},
    {-11, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
    {-12, "VK_ERROR_FRAGMENTED_POOL"},
    {-13, "VK_ERROR_UNKNOWN"},
    {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY"},
    {-1000072003, "VK_ERROR_INVALID_EXTERNAL_HANDLE"},
    {-1000161000, "VK_ERROR_FRAGMENTATION"},
    {-1000257000, "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
    {1000297000, "VK_PIPELINE_COMPILE_REQUIRED"},
    {-1000000000, "VK_ERROR_SURFACE_LOST_KHR"},
    {-1000000001, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {-1000001004, "VK_ERROR_OUT_OF_DATE_KHR"},
    {-1000003001, "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {-1000011001, "VK_ERROR_VALIDATION_FAILED_EXT"},
    {-1000012000, "VK_ERROR_INVALID_SHADER_NV"},
    {-1000023000, "VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR"},
    {-1000023001, "VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR"},
    {-1000023002, "VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR"},
    {-1000023003, "VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR"},
    {-1000023004, "VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR"},
    {-1000023005, "VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
    {-1000158000, "VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
    {-1000174001, "VK_ERROR_NOT_PERMITTED_KHR"},
    {-1000255000, "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
    {1000268000, "VK_THREAD_IDLE_KHR"},
    {1000268001, "VK_THREAD_DONE_KHR"},
    {1000268002, "VK_OPERATION_DEFERRED_KHR"},
    {1000268003, "VK_OPERATION_NOT_DEFERRED_KHR"},
    {-1000338000, "VK_ERROR_COMPRESSION_EXHAUSTED_EXT"},
    {0x7FFFFFFF, "VK_RESULT_MAX_ENUM"},
};

// Pairs each number with its text, so two names swapped in the table under test show up as two
// failures.
TEST(VkResultPrint, NamesEveryValueOfTheTable) {
  for (const NamedResult& entry : k_names)
    EXPECT_EQ(vk_result_print(static_cast<VkResult>(entry.value)), entry.name) << entry.value;
}

TEST(VkResultPrint, NamesEveryOtherValueInvalid) {
  // Success values are outside the table; so are gaps and values of no enumerator.
  for (std::int64_t value : {0, 1000001003, 6, -14, -1000001003, 42, -1000023006})
    EXPECT_EQ(vk_result_print(static_cast<VkResult>(value)), "INVALID VK RETURN VALUE") << value;
}

// Logging needs an allocator even in the test that expects silence, since a wrong message would
// have to be captured. It is detached before deinit so that the log holds no pointer to a closed
// allocator.
class IsSuccessTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&allocator_); }
  void TearDown() override {
    log::set_allocator(nullptr);
    EXPECT_FALSE(allocator_.deinit());
  }
  GeneralPurposeAllocator allocator_;
};

// A caller of its own, so the line's file and function fields are checked against it.
int g_check_line = 0;
bool check_as_caller(VkResult result) {
  // The macro reports the line on which it is expanded, which must be the very next one. A line
  // inserted between the two statements makes the recorded number wrong.
  g_check_line = __LINE__ + 1;
  return VK_IS_SUCCESS(result);
}

TEST_F(IsSuccessTest, AcceptsSuccessAndSuboptimalSilently) {
  // VK_SUBOPTIMAL_KHR is not zero, yet the swapchain can still be presented, so it has to pass
  // without a message.
  for (VkResult result : {VK_SUCCESS, VK_SUBOPTIMAL_KHR}) {
    CaptureStderr capture;
    EXPECT_TRUE(check_as_caller(result));
    EXPECT_EQ(capture.finish(), "");
  }
}

// Success is a list of accepted codes, not a test of the sign: VK_TIMEOUT and VK_NOT_READY are
// positive and still count as failures. A value without an enumerator is logged as well, under the
// fallback name.
TEST_F(IsSuccessTest, LogsTheCallersLocationAndTheNameOnFailure) {
  const struct {
    VkResult result;
    const char* name;
  } cases[] = {
      {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
      {VK_TIMEOUT, "VK_TIMEOUT"},
      {VK_NOT_READY, "VK_NOT_READY"},
      {static_cast<VkResult>(-424242), "INVALID VK RETURN VALUE"},
  };
  for (const auto& c : cases) {
    CaptureStderr capture;
    EXPECT_FALSE(check_as_caller(c.result));
    const std::string text = capture.finish();
    // Built after the call, because check_as_caller sets g_check_line while it runs.
    const std::string expected = "[\x1b[31mERROR\x1b[0m] tests/unit/qrend_vulkan_test.cpp:check_as_caller - line: " +
                                 std::to_string(g_check_line) + ", Vulkan call failed with: " + c.name +
                                 ", please review errors below!\n";
    // Without this the subtraction below would wrap round for a text that is too short. Only the
    // tail is compared, which leaves the start of the line free to carry other fields.
    ASSERT_GE(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // One newline in the whole text means one message per failed check.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

}  // namespace
