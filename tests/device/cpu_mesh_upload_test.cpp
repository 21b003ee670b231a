// A CPU mesh read from the generated test character uploads its images on lavapipe: every
// slot becomes the id of a distinct image and the decoded pixels are given back.
#include "qrend/cpu_mesh.hpp"

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "qrend/gpu_image_manager.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

class CpuMeshUploadTest : public test::VkImageManagerTest {};

}  // namespace

TEST_F(CpuMeshUploadTest, EverySlotOfTheTestCharacterBecomesAnUploadedImage) {
  CaptureStderr capture;  // the structural dump
  auto meshes = CpuMesh::load_from_path(allocator(), VELL_RESOURCE_DIR "/models/test_character.glb",
                                        gpu_device().max_image_dimension_2d());
  capture.finish();
  ASSERT_TRUE(meshes.has_value());
  ASSERT_FALSE(meshes->empty());
  CpuMesh& mesh = (*meshes)[0];
  const std::size_t slots = mesh.image_resources.size();
  ASSERT_GE(slots, 2u);
  std::size_t pixel_bytes = 0;
  for (const CpuMeshImageResource& resource : mesh.image_resources)
    pixel_bytes += std::get<CpuImage>(resource).data.size();
  const std::size_t bytes_before = allocator().live_bytes();
  const std::size_t images_before = image_manager->image_count();

  ASSERT_TRUE(mesh.upload_images(gpu_device(), *image_manager).has_value());
  EXPECT_EQ(image_manager->image_count(), images_before + slots);
  std::set<std::uint64_t> ids;
  for (const CpuMeshImageResource& resource : mesh.image_resources) {
    ASSERT_TRUE(std::holds_alternative<GpuImageId>(resource));
    ids.insert(std::get<GpuImageId>(resource).index);
  }
  EXPECT_EQ(ids.size(), slots);
  // The pixels are given back (the manager's bookkeeping grows by far less).
  EXPECT_LT(allocator().live_bytes() + pixel_bytes / 2, bytes_before);

  // Uploading again changes nothing: every slot is already an id.
  ASSERT_TRUE(mesh.upload_images(gpu_device(), *image_manager).has_value());
  EXPECT_EQ(image_manager->image_count(), images_before + slots);
}
