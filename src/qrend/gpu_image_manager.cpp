// The bindless image table: descriptor pool, layout, set, samplers and the images.

#include "qrend/gpu_image_manager.hpp"

#include <array>
#include <utility>

#include "log.hpp"

namespace vell::qrend {

// Keeps every image in a single descriptor set, so a shader reaches an image by number instead of
// by a set of its own. create builds the pool, the layout, the set and both samplers, writing each
// sampler's descriptor as soon as it exists. An upload travels from CpuImage to GpuImage to
// add_image, which appends it to gpu_images and writes binding 0 at the same position, so the list
// position, the array element and the returned GpuImageId must stay equal. Moves null the source's
// Vulkan handles, because destroy runs from the destructor and must release each handle once.
GpuImageManager::GpuImageManager(GpuImageManager&& other) noexcept
    : descriptor_pool(std::exchange(other.descriptor_pool, VK_NULL_HANDLE)),
      descriptor_set_layout(std::exchange(other.descriptor_set_layout, VK_NULL_HANDLE)),
      descriptor_set(std::exchange(other.descriptor_set, VK_NULL_HANDLE)),
      nearest_sampler(std::exchange(other.nearest_sampler, VK_NULL_HANDLE)),
      linear_sampler(std::exchange(other.linear_sampler, VK_NULL_HANDLE)),
      image_allocator(other.image_allocator),
      gpu_images(std::move(other.gpu_images)),
      device(std::exchange(other.device, VK_NULL_HANDLE)) {}

GpuImageManager& GpuImageManager::operator=(GpuImageManager&& other) noexcept {
  // Without this test a self-move would destroy the manager's own handles before reading them.
  if (this != &other) {
    // What this manager holds is released first, while device still names the device that made it;
    // the lines below overwrite those handles.
    destroy();
    descriptor_pool = std::exchange(other.descriptor_pool, VK_NULL_HANDLE);
    descriptor_set_layout = std::exchange(other.descriptor_set_layout, VK_NULL_HANDLE);
    descriptor_set = std::exchange(other.descriptor_set, VK_NULL_HANDLE);
    nearest_sampler = std::exchange(other.nearest_sampler, VK_NULL_HANDLE);
    linear_sampler = std::exchange(other.linear_sampler, VK_NULL_HANDLE);
    image_allocator = other.image_allocator;
    gpu_images = std::move(other.gpu_images);
    device = std::exchange(other.device, VK_NULL_HANDLE);
  }
  return *this;
}

GpuImageManager::~GpuImageManager() { destroy(); }

// ---- Creation -----------------------------------------------------------------------------

namespace {

// Builds the description shared by both samplers, which differ only in the filter passed in.
VkSamplerCreateInfo sampler_info(VkFilter filter) noexcept {
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = filter;
  info.minFilter = filter;
  // Mipmapping is off in effect: minLod and maxLod are both 0, so only level 0 is read, which
  // suits images made with one mip level.
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Coordinates outside 0 to 1 wrap around, so a u of 1.25 reads the same texel as 0.25. With
  // repeat on every axis the border colour below is not used.
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.mipLodBias = 0.0f;
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = 0.0f;
  info.compareEnable = VK_FALSE;
  info.minLod = 0.0f;
  info.maxLod = 0.0f;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  return info;
}

// One descriptor of the bindless set, written outside any command recording.
void write_descriptor(VkDevice device, VkDescriptorSet descriptor_set, std::uint32_t binding,
                      std::uint32_t array_element, VkDescriptorType type,
                      const VkDescriptorImageInfo& image_info) noexcept {
  // The Vulkan call reads the write and the image info before it returns, so callers may pass a
  // local VkDescriptorImageInfo. The type must match the one the layout gives the binding: sampled
  // image for 0, sampler for 1.
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = descriptor_set;
  write.dstBinding = binding;
  write.dstArrayElement = array_element;
  write.descriptorCount = 1;
  write.descriptorType = type;
  write.pImageInfo = &image_info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

}  // namespace

Result<GpuImageManager> GpuImageManager::create(VkDevice device, std::pmr::memory_resource& image_allocator) noexcept {
  // The manager releases whatever it holds if a step below fails.
  GpuImageManager made;
  // The device is stored before anything is created, because destroy skips every Vulkan handle
  // while device is null. An early return below would otherwise leave the earlier objects alive.
  made.device = device;
  made.image_allocator = &image_allocator;
  made.gpu_images = GenerationalArrayList<GpuImage>(image_allocator);

  // One set takes all of these descriptors, so the pool sizes must cover the counts in the
  // layout's bindings further down. Raising a count in one place only would make the set
  // allocation exceed the pool.
  const std::array<VkDescriptorPoolSize, 2> pool_sizes{{
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, max_images},
      {VK_DESCRIPTOR_TYPE_SAMPLER, sampler_count},
  }};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // A set whose layout has update-after-bind bindings can only come from a pool created with this
  // flag; the layout carries the matching flag below.
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pool_info.maxSets = max_images;
  pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
  pool_info.pPoolSizes = pool_sizes.data();
  if (vkCreateDescriptorPool(device, &pool_info, nullptr, &made.descriptor_pool) != VK_SUCCESS) {
    // A failed Vulkan create call leaves its output undefined, so the handle is nulled before
    // made's destructor looks at it. The other failure branches do the same.
    made.descriptor_pool = VK_NULL_HANDLE;
    LOG_ERR("Failed to create descriptor pool");
    return fail(Error::ImageManagerVkCreateDescriptorPoolFailure);
  }

  const std::array<VkDescriptorSetLayoutBinding, 2> bindings{{
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, max_images, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_SAMPLER, sampler_count, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
  }};
  // Update-after-bind lets a descriptor be written after the set is bound in a command buffer
  // without invalidating that buffer. Partially-bound lets elements stay unwritten as long as no
  // shader uses them: after three images, elements 3 to 16535 hold nothing.
  const VkDescriptorBindingFlags binding_flag =
      VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
  const std::array<VkDescriptorBindingFlags, 2> binding_flags{binding_flag, binding_flag};
  // bindingCount here must equal the layout's own bindingCount, and entry i of the flags applies
  // to entry i of bindings. The structure takes effect only through the layout's pNext chain.
  VkDescriptorSetLayoutBindingFlagsCreateInfo flags_info{};
  flags_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
  flags_info.bindingCount = static_cast<std::uint32_t>(binding_flags.size());
  flags_info.pBindingFlags = binding_flags.data();
  VkDescriptorSetLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.pNext = &flags_info;
  layout_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
  layout_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  layout_info.pBindings = bindings.data();
  if (vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &made.descriptor_set_layout) != VK_SUCCESS) {
    made.descriptor_set_layout = VK_NULL_HANDLE;
    LOG_ERR("Failed to create descriptor set layout");
    return fail(Error::ImageManagerVkCreateDescriptorSetLayoutFailure);
  }

  // The set needs both the pool and the layout, so it comes after them. It is not freed by itself,
  // since destroying the pool frees it.
  VkDescriptorSetAllocateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = made.descriptor_pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &made.descriptor_set_layout;
  if (vkAllocateDescriptorSets(device, &set_info, &made.descriptor_set) != VK_SUCCESS) {
    made.descriptor_set = VK_NULL_HANDLE;
    LOG_ERR("Failed to allocate descriptor set layout");
    return fail(Error::ImageManagerVkAllocateDescriptorSetsFailure);
  }

  const VkSamplerCreateInfo nearest_info = sampler_info(VK_FILTER_NEAREST);
  if (vkCreateSampler(device, &nearest_info, nullptr, &made.nearest_sampler) != VK_SUCCESS) {
    made.nearest_sampler = VK_NULL_HANDLE;
    LOG_ERR("Failed to create nearest sampler");
    return fail(Error::ImageManagerVkCreateSamplerFailure);
  }
  // Element 0 is the nearest sampler and element 1 the linear one. Shaders select a sampler by
  // this number, so swapping the two calls changes the filtering without any error.
  add_sampler(device, made.descriptor_set, made.nearest_sampler, 0);

  const VkSamplerCreateInfo linear_info = sampler_info(VK_FILTER_LINEAR);
  if (vkCreateSampler(device, &linear_info, nullptr, &made.linear_sampler) != VK_SUCCESS) {
    made.linear_sampler = VK_NULL_HANDLE;
    LOG_ERR("Failed to create linear sampler");
    return fail(Error::ImageManagerVkCreateSamplerFailure);
  }
  add_sampler(device, made.descriptor_set, made.linear_sampler, 1);
  // Returning moves made into the result, which nulls its handles, so its destructor releases
  // nothing that the caller now owns.
  return made;
}

// Needs no manager object, so create can call it with the handles of the one it is still building.
// destination_index must be below sampler_count.
void GpuImageManager::add_sampler(VkDevice device, VkDescriptorSet descriptor_set, VkSampler sampler,
                                  std::uint32_t destination_index) noexcept {
  VkDescriptorImageInfo image_info{};
  image_info.sampler = sampler;
  image_info.imageView = VK_NULL_HANDLE;
  image_info.imageLayout = VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
  write_descriptor(device, descriptor_set, 1, destination_index, VK_DESCRIPTOR_TYPE_SAMPLER, image_info);
}

// ---- Images -------------------------------------------------------------------------------

Result<GpuImageId> GpuImageManager::add_image(VkDevice device_, GpuImage&& gpu_image) noexcept {
  // The size before the push is the new image's position: the first image gets 0 and the last one
  // that fits gets 16535.
  const std::size_t count = gpu_images.size();
  // Binding 0 has no element past the last one: writing there is invalid.
  if (count >= max_images) {
    LOG_ERR("Image manager is full: all {} images are in use", max_images);
    return fail(Error::ImageManagerFull);
  }
  const auto image_index = static_cast<std::uint32_t>(count);
  // The push comes before the descriptor write, so running out of memory leaves binding 0
  // untouched and no element points at an image the list does not hold.
  TRY(gpu_images.push(std::move(gpu_image)));

  VkDescriptorImageInfo image_info{};
  image_info.sampler = VK_NULL_HANDLE;
  // The view is read from the list because gpu_image has been moved from by now.
  image_info.imageView = gpu_images[image_index].view;
  image_info.imageLayout = VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
  write_descriptor(device_, descriptor_set, 0, image_index, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, image_info);
  return GpuImageId{image_index};
}

Result<GpuImageId> GpuImageManager::upload_image(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept {
  // The upload blocks until the GPU has the pixels, so cpu_image may be destroyed as soon as this
  // method returns.
  GpuImage gpu_image = TRY(GpuImage::upload_from_image(gpu_device, cpu_image));
  return add_image(gpu_device.device, std::move(gpu_image));  // on failure `gpu_image` is destroyed here
}

Result<GpuImageId> GpuImageManager::upload_image_from_path(std::pmr::memory_resource& allocator, GpuDevice& gpu_device,
                                                           const char* path) noexcept {
  // The size limit comes from the device that will hold the image, so an oversized file fails
  // here, before any GPU object is made.
  CpuImage cpu_image = TRY(CpuImage::load_from_path(allocator, path, gpu_device.max_image_dimension_2d()));
  return upload_image(gpu_device, cpu_image);  // the CpuImage is destroyed on every path
}

// ---- Destruction --------------------------------------------------------------------------

void GpuImageManager::destroy() noexcept {
  // Each image releases its view and memory through its own device and allocator handles, so the
  // GpuDevice must still be alive here.
  for (GpuImage& image : gpu_images) image.destroy();
  gpu_images.destroy();
  // Null in a default or moved-from manager, which has no Vulkan objects to release. The single
  // checks cover a create that stopped halfway.
  if (device != VK_NULL_HANDLE) {
    if (nearest_sampler != VK_NULL_HANDLE) vkDestroySampler(device, nearest_sampler, nullptr);
    if (linear_sampler != VK_NULL_HANDLE) vkDestroySampler(device, linear_sampler, nullptr);
    if (descriptor_set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, descriptor_set_layout, nullptr);
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  }
  // Nulling the handles makes a repeated call skip them, as happens when the destructor follows an
  // explicit destroy. The set's handle is dropped too, since it became invalid with its pool.
  nearest_sampler = VK_NULL_HANDLE;
  linear_sampler = VK_NULL_HANDLE;
  descriptor_set_layout = VK_NULL_HANDLE;
  descriptor_pool = VK_NULL_HANDLE;
  descriptor_set = VK_NULL_HANDLE;
}

}  // namespace vell::qrend
