// The renderer's decisions over plain data: queue families, extensions, surface format, swap
// extent, image count and sharing at start-up, and what a wait for the immediate fence means.
// No device needed.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "qrend.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "support/capture_stderr.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// Fixture that gives both modules that allocate, log and qrend, the same gpa_. A test can
// therefore make an allocation fail on purpose, and TearDown can check the allocator once the
// test's own objects are gone. What a test builds with qrend::allocator() has to be destroyed
// before the test body ends.
class QrendDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_allocator(&gpa_);
    qrend::set_allocator(&gpa_);
  }
  void TearDown() override {
    // The modules are detached in the reverse order of SetUp and before deinit, so neither keeps a
    // pointer to an allocator that has been shut down. deinit must then return false.
    qrend::set_allocator(nullptr);
    log::set_allocator(nullptr);
    EXPECT_FALSE(gpa_.deinit());
  }
  GeneralPurposeAllocator gpa_;
};

// Value-initialised, so the fields not set here are zero; one queue is enough for a family to
// count.
VkQueueFamilyProperties family(VkQueueFlags flags) {
  VkQueueFamilyProperties p{};
  p.queueFlags = flags;
  p.queueCount = 1;
  return p;
}

// Graphics and compute together: a choice that compared the flags for equality with the graphics
// bit, instead of testing the bit, would find no graphics family in these tables.
constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
constexpr VkQueueFlags T = VK_QUEUE_TRANSFER_BIT;

// Each case feeds choose() plain vectors, then checks both the result and the exact log text.
// Graphics and present are chosen independently, so the two indices may name one family or two.
TEST_F(QrendDecisions, QueueFamilyChoiceTakesTheLastQualifyingFamily) {
  struct Case {
    const char* name;
    std::vector<VkQueueFamilyProperties> families;
    // Entry i says whether family i can present, so this vector is as long as families.
    std::vector<VkBool32> present;
    Result<QueueFamilyIndices> expected;
    // Null when no error line is expected. The closing "Finished enumerating" line is expected
    // either way.
    const char* error_line;
  };
  // In the first case families 0 and 2 both qualify for both roles and {2, 2} is expected, so a
  // later match replaces an earlier one. In "no graphics" the family can present, which pins the
  // error on the missing graphics support. An empty list gives that same graphics error rather
  // than one of its own.
  const std::vector<Case> cases = {
      {"families 0 and 2 both graphics and present",
       {family(G), family(T), family(G)},
       {VK_TRUE, VK_FALSE, VK_TRUE},
       QueueFamilyIndices{2, 2},
       nullptr},
      {"only present family differs", {family(G), family(T)}, {VK_FALSE, VK_TRUE}, QueueFamilyIndices{0, 1}, nullptr},
      {"no graphics",
       {family(T)},
       {VK_TRUE},
       fail(Error::NoGraphicsFamilyQueueFound),
       "Failed to find queue family with graphics support"},
      {"no family at all",
       {},
       {},
       fail(Error::NoGraphicsFamilyQueueFound),
       "Failed to find queue family with graphics support"},
      {"no present",
       {family(G)},
       {VK_FALSE},
       fail(Error::NoPresentFamilyQueueFound),
       "Failed to find queue family with present support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr capture;
    Result<QueueFamilyIndices> got = QueueFamilyIndices::choose(c.families, c.present);
    std::string text = capture.finish();
    // Stops here when one side holds a value and the other an error; the branches below read the
    // same side of both results.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->graphics_family_index, c.expected->graphics_family_index);
      EXPECT_EQ(got->present_family_index, c.expected->present_family_index);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    std::string expected_text;
    // The error line comes first and the closing line follows it, so a failure is reported only
    // after the whole list has been walked. The function field is get_device_indices although the
    // call is choose().
    if (c.error_line) expected_text += std::string("qrend.cpp:get_device_indices - ") + c.error_line + "\n";
    expected_text += "qrend.cpp:get_device_indices - Finished enumerating device Queue Families\n";
    // Strip timestamps and tags: compare from the source field on.
    std::string stripped;
    // Takes the text line by line, newline included, and cuts what stands before "qrend.cpp:". A
    // line without that field is kept whole, so an unexpected message from elsewhere still makes
    // the comparison fail.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos + 1);
      std::size_t src = line.find("qrend.cpp:");
      stripped += src == std::string::npos ? line : line.substr(src);
      pos = end + 1;
    }
    EXPECT_EQ(stripped, expected_text);
  }
}

// {2, 2} collapses to one entry because Vulkan wants each family at most once among a device's
// queue create infos. {3, 1} stays {3, 1}: the order is graphics then present, not ascending.
TEST_F(QrendDecisions, UniqueFamiliesGiveOneCreateInfoEachGraphicsFirst) {
  // The create infos refer to the priority through a pointer, so it has to outlive them; here it
  // lives for the whole test.
  const float priority = 1.0f;
  struct Case {
    QueueFamilyIndices indices;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{{2, 2}, {2}}, Case{{3, 1}, {3, 1}}, Case{{0, 1}, {0, 1}}}) {
    auto unique = MUST(c.indices.get_unique_indices());
    EXPECT_EQ(std::vector<std::uint32_t>(unique.begin(), unique.end()), c.expected);
    auto infos = MUST(make_queue_create_infos(unique, &priority));
    // The loop indexes expected by the position in infos, so the sizes must agree first.
    ASSERT_EQ(infos.size(), c.expected.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].sType, VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
      EXPECT_EQ(infos[i].flags, 0u);
      EXPECT_EQ(infos[i].queueFamilyIndex, c.expected[i]);
      EXPECT_EQ(infos[i].queueCount, 1u);
      EXPECT_EQ(*infos[i].pQueuePriorities, 1.0f);
    }
  }
}

TEST_F(QrendDecisions, UniqueFamiliesOutOfMemoryIsLogged) {
  // The line's own texts need memory too: only the set's first allocation fails.
  CaptureStderr capture;
  // Zero means that no allocation succeeds before the failing one; -1 afterwards switches the
  // failure off again.
  gpa_.fail_allocation_after(0);
  auto unique = QueueFamilyIndices{0, 1}.get_unique_indices();
  gpa_.fail_allocation_after(-1);
  const std::string text = capture.finish();
  ASSERT_FALSE(unique.has_value());
  EXPECT_EQ(unique.error(), Error::OutOfMemory);
  // Searched for rather than compared, since the line may begin with other fields. The text looked
  // for ends in the newline, and the count below shows that nothing else was logged.
  EXPECT_NE(text.find("[\x1b[31mERROR\x1b[0m] qrend.cpp:get_unique_indices - Failed to add unique index to "
                      "unique_indices!\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

VkExtensionProperties extension(const char* name) {
  VkExtensionProperties p{};
  // Copies at most one byte less than the array holds. The struct was zeroed, so the last byte
  // stays zero and even a name that had to be cut is terminated.
  std::strncpy(p.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
  return p;
}

// The available names are near misses on purpose. "VK_KHR_swapchain" and "VK_KHR_synchronization"
// are prefixes of available names, "VK_KHR_dynamic_rendering" differs from one in case alone, and
// the "_extra" request has an available name as its own prefix. A comparison over the shorter
// length would accept three of them.
TEST_F(QrendDecisions, ExtensionMatchingIsExactWholeAndCaseSensitive) {
  const std::vector<VkExtensionProperties> available = {extension("VK_KHR_swapchain_mutable_format"),
                                                        extension("vk_khr_dynamic_rendering"),
                                                        extension("VK_KHR_synchronization2")};
  struct Case {
    const char* requested;
    bool found;
  };
  for (const Case& c :
       {Case{"VK_KHR_synchronization2", true}, Case{"VK_KHR_swapchain", false}, Case{"VK_KHR_dynamic_rendering", false},
        Case{"VK_KHR_synchronization", false}, Case{"VK_KHR_synchronization2_extra", false}}) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(available_extensions_contains_requested_extension(available, c.requested), c.found);
  }

  // A name filling its whole array, without terminator, is never read past.
  VkExtensionProperties full{};
  std::memset(full.extensionName, 'A', VK_MAX_EXTENSION_NAME_SIZE);
  // The request is a one-character prefix of the full array, so a match that stopped at the
  // request's length would wrongly return true here.
  EXPECT_FALSE(available_extensions_contains_requested_extension({&full, 1}, "A"));
}

TEST_F(QrendDecisions, EveryRequiredExtensionMustBePresent) {
  std::vector<VkExtensionProperties> all;
  // Built in the order of required_device_extensions, so the index removed below also names the
  // missing extension in the failure message.
  for (const char* name : required_device_extensions) all.push_back(extension(name));
  EXPECT_TRUE(has_required_extensions(all));
  for (std::size_t missing = 0; missing < all.size(); ++missing) {
    // A fresh copy per round, so exactly one extension is absent each time; a check that
    // overlooked one entry fails in that entry's round.
    std::vector<VkExtensionProperties> some = all;
    some.erase(some.begin() + static_cast<std::ptrdiff_t>(missing));
    EXPECT_FALSE(has_required_extensions(some)) << required_device_extensions[missing];
  }
}

// A device reporting exactly the features the program enables, minus the one named.
struct ReportedFeatures {
  VkPhysicalDeviceFeatures core{};
  VkPhysicalDeviceVulkan12Features features12{};
  VkPhysicalDeviceVulkan13Features features13{};

  ReportedFeatures() {
    const RequiredDeviceFeatures required;
    core = required.core;
    features12 = required.features12;
    features13 = required.features13;
    // The structs were copied from a local that is gone once the constructor returns, along with
    // any pNext pointer it carried. Clearing them keeps this object from pointing into dead
    // memory.
    features12.pNext = features13.pNext = nullptr;
  }
};

// Starts from a device that offers just what is required, which must pass, then takes one feature
// away per case, which must fail. A feature newly required by the program needs a row here to be
// covered.
TEST_F(QrendDecisions, EveryFeatureTheDeviceWillEnableMustBeOffered) {
  const RequiredDeviceFeatures required;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*drop)(ReportedFeatures&);
  };
  const Case missing[] = {
      {"logicOp", [](ReportedFeatures& f) { f.core.logicOp = VK_FALSE; }},
      {"sampled image array dynamic indexing",
       [](ReportedFeatures& f) { f.core.shaderSampledImageArrayDynamicIndexing = VK_FALSE; }},
      {"sampled image array non-uniform indexing",
       [](ReportedFeatures& f) { f.features12.shaderSampledImageArrayNonUniformIndexing = VK_FALSE; }},
      {"descriptor indexing", [](ReportedFeatures& f) { f.features12.descriptorIndexing = VK_FALSE; }},
      {"update after bind",
       [](ReportedFeatures& f) { f.features12.descriptorBindingSampledImageUpdateAfterBind = VK_FALSE; }},
      {"partially bound", [](ReportedFeatures& f) { f.features12.descriptorBindingPartiallyBound = VK_FALSE; }},
      {"runtime array", [](ReportedFeatures& f) { f.features12.runtimeDescriptorArray = VK_FALSE; }},
      {"scalar block layout", [](ReportedFeatures& f) { f.features12.scalarBlockLayout = VK_FALSE; }},
      {"buffer device address", [](ReportedFeatures& f) { f.features12.bufferDeviceAddress = VK_FALSE; }},
      {"synchronization2", [](ReportedFeatures& f) { f.features13.synchronization2 = VK_FALSE; }},
      {"dynamic rendering", [](ReportedFeatures& f) { f.features13.dynamicRendering = VK_FALSE; }},
  };
  const ReportedFeatures all;
  EXPECT_TRUE(required.supported_by(all.core, all.features12, all.features13));
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so features dropped earlier are back and a single one is missing.
    ReportedFeatures some;
    c.drop(some);
    EXPECT_FALSE(required.supported_by(some.core, some.features12, some.features13));
  }
  // Features offered beyond those asked for change nothing.
  ReportedFeatures more;
  // One extra feature in each of the three structs, so a test for equality instead of inclusion
  // would fail in whichever struct it was used.
  more.core.geometryShader = more.features12.shaderFloat16 = more.features13.maintenance4 = VK_TRUE;
  EXPECT_TRUE(required.supported_by(more.core, more.features12, more.features13));
}

// Copies the formats into vectors that draw on the qrend allocator, so it works only while the
// fixture has that allocator set. FIFO is always supplied as a present mode, which leaves the
// formats as the part a test can take away.
SwapchainSupportDetails details_with(std::vector<VkSurfaceFormatKHR> formats, VkSurfaceCapabilitiesKHR caps = {}) {
  SwapchainSupportDetails d{std::pmr::vector<VkSurfaceFormatKHR>(formats.begin(), formats.end(), qrend::allocator()),
                            std::pmr::vector<VkPresentModeKHR>({VK_PRESENT_MODE_FIFO_KHR}, qrend::allocator()), caps};
  return d;
}

TEST_F(QrendDecisions, SurfaceFormatPrefersSrgbBgraElseTheFirst) {
  constexpr VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  struct Case {
    std::vector<VkSurfaceFormatKHR> formats;
    // Index into formats of the entry that should win.
    std::size_t expected;
  };
  // Format and colour space must both match. In the third case the BGRA sRGB entry has another
  // colour space and entry 1 another format, so neither is preferred and entry 0 is the fallback.
  // In the last case entries 1 and 2 are equal; the check compares values and accepts either.
  const std::vector<Case> cases = {
      {{{VK_FORMAT_B8G8R8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}}, 1},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, 0},
      {{{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}, {VK_FORMAT_R8G8B8A8_SRGB, srgb}}, 0},
      {{{VK_FORMAT_R8G8B8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}}, 1},
  };
  for (const Case& c : cases) {
    SwapchainSupportDetails d = details_with(c.formats);
    VkSurfaceFormatKHR got = MUST(d.get_most_suitable_surface_format());
    EXPECT_EQ(got.format, c.formats[c.expected].format);
    EXPECT_EQ(got.colorSpace, c.formats[c.expected].colorSpace);
  }
  // Without formats there is nothing to fall back on, so the choice is an error. The device is
  // unsuitable too, although a present mode is there.
  SwapchainSupportDetails none = details_with({});
  EXPECT_EQ(none.get_most_suitable_surface_format().error(), Error::NoVkSurfaceFormatKHRsAvailable);
  EXPECT_FALSE(none.is_suitable());
}

// A max_count of 0 is Vulkan's way of saying that there is no upper limit on the image count.
VkSurfaceCapabilitiesKHR caps(VkExtent2D current, VkExtent2D min, VkExtent2D max, std::uint32_t min_count = 2,
                              std::uint32_t max_count = 0) {
  VkSurfaceCapabilitiesKHR c{};
  c.currentExtent = current;
  c.minImageExtent = min;
  c.maxImageExtent = max;
  c.minImageCount = min_count;
  c.maxImageCount = max_count;
  return c;
}

// As a current extent this is Vulkan's marker for a surface that leaves its size to the swapchain.
constexpr std::uint32_t any = std::numeric_limits<std::uint32_t>::max();

// A current extent other than the marker is returned as it is, even 0 × 0, and nothing is logged.
// With the marker the drawable's size is clamped to the surface's limits, each side on its own:
// 5000 × 300 becomes 4096 × 300, and 3 × 0 becomes 16 × 16.
TEST_F(QrendDecisions, SwapExtentIsCurrentExtentOrTheClampedDrawable) {
  struct Case {
    const char* name;
    VkSurfaceCapabilitiesKHR caps;
    DrawableSize drawable;
    VkExtent2D expected;
    bool logs;
  };
  const std::vector<Case> cases = {
      {"current extent wins", caps({1280, 720}, {1, 1}, {4096, 4096}), {5000, 300}, {1280, 720}, false},
      {"too wide", caps({any, any}, {1, 1}, {4096, 4096}), {5000, 300}, {4096, 300}, true},
      {"too small", caps({any, any}, {16, 16}, {4096, 4096}), {3, 0}, {16, 16}, true},
      {"zero stays zero when allowed", caps({any, any}, {0, 0}, {4096, 4096}), {0, 0}, {0, 0}, true},
      {"minimised surface", caps({0, 0}, {0, 0}, {4096, 4096}), {800, 600}, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapchainSupportDetails d = details_with({{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}, c.caps);
    CaptureStderr capture;
    VkExtent2D got = d.get_swap_extent(DrawableSizeSource(c.drawable.width, c.drawable.height));
    std::string text = capture.finish();
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    if (c.logs) {
      // The logged numbers are the drawable's, before clamping: 5000 and not 4096 in the "too
      // wide" case.
      std::string line = fmt::format("qrend.cpp:get_swap_extent - swap extent width: {}, height: {}\n",
                                     c.drawable.width, c.drawable.height);
      EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_NE(text.find("INFO"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    // Swallows what the next call may log; its text is not checked.
    CaptureStderr quiet;
    // One zero side is enough for no area, and the answer follows the clamped extent: the 3 × 0
    // drawable has area because it becomes 16 × 16.
    EXPECT_EQ(d.swap_extent_has_area(DrawableSizeSource(c.drawable.width, c.drawable.height)),
              c.expected.width != 0 && c.expected.height != 0);
  }
}

TEST_F(QrendDecisions, ImageCountIsOneMoreThanTheMinimumWithinTheMaximum) {
  struct Case {
    std::uint32_t min, max, expected;
  };
  // {2, 0, 3} is 2 + 1 with no limit, while {3, 3, 3} would be 4 but is held at the maximum.
  // Applying a maximum of 0 literally would break the first and last cases.
  for (const Case& c : {Case{2, 0, 3}, Case{2, 8, 3}, Case{3, 3, 3}, Case{1, 1, 1}, Case{4, 0, 5}}) {
    EXPECT_EQ(choose_image_count(caps({1, 1}, {1, 1}, {1, 1}, c.min, c.max)), c.expected) << c.min << ", " << c.max;
  }
}

TEST_F(QrendDecisions, SharingIsConcurrentOnlyAcrossTwoFamilies) {
  SwapchainSharing two = choose_sharing({0, 1});
  EXPECT_EQ(two.mode, VK_SHARING_MODE_CONCURRENT);
  // The index array is read below only once the count says that two entries are in use.
  ASSERT_EQ(two.queue_family_index_count, 2u);
  EXPECT_EQ(two.queue_family_indices[0], 0u);
  EXPECT_EQ(two.queue_family_indices[1], 1u);

  SwapchainSharing reversed = choose_sharing({3, 1});
  EXPECT_EQ(reversed.queue_family_indices[0], 3u);  // graphics first
  EXPECT_EQ(reversed.queue_family_indices[1], 1u);

  SwapchainSharing one = choose_sharing({2, 2});
  EXPECT_EQ(one.mode, VK_SHARING_MODE_EXCLUSIVE);
  // Vulkan ignores the family list in exclusive mode, so the count stays 0.
  EXPECT_EQ(one.queue_family_index_count, 0u);
}

// A time-out only says the GPU is still busy; only the wait's own errors end an upload.
TEST_F(QrendDecisions, AnImmediateFenceWaitFailsOnlyOnAnErrorOfTheWait) {
  struct Case {
    VkResult result;
    FenceWaitStep expected;
  };
  // VK_TIMEOUT is not an error code, but it is not completion either, hence a step of its own. Out
  // of memory is listed for both host and device, so neither may be mistaken for a reason to wait
  // again.
  for (const Case& c :
       {Case{VK_SUCCESS, FenceWaitStep::Done}, Case{VK_TIMEOUT, FenceWaitStep::WaitAgain},
        Case{VK_ERROR_DEVICE_LOST, FenceWaitStep::Fail}, Case{VK_ERROR_OUT_OF_HOST_MEMORY, FenceWaitStep::Fail},
        Case{VK_ERROR_OUT_OF_DEVICE_MEMORY, FenceWaitStep::Fail}}) {
    EXPECT_EQ(fence_wait_step(c.result), c.expected) << c.result;
  }
}

}  // namespace
