// Memory-type choice against made-up memory properties.

#include "qrend/gpu_memory.hpp"

#include <initializer_list>
#include <optional>

#include <gtest/gtest.h>

namespace {

using namespace vell::qrend::gpu_memory;

// Short names keep each table row on one line; a type's position in the list given to
// properties_of is the index the choice should return.
constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CACHED = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags LAZY = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
constexpr VkMemoryPropertyFlags PROTECTED = VK_MEMORY_PROPERTY_PROTECTED_BIT;
// All 32 bits, far more than the types these tables define, so each row using it also relies on
// bits past the type count being ignored.
constexpr std::uint32_t ALL = ~0u;

// Appends the types in list order, all on heap 0. There is no bounds check: the list must not
// exceed the fixed memoryTypes array of the Vulkan struct.
VkPhysicalDeviceMemoryProperties properties_of(std::initializer_list<VkMemoryPropertyFlags> types) {
  VkPhysicalDeviceMemoryProperties properties{};
  for (VkMemoryPropertyFlags flags : types) {
    properties.memoryTypes[properties.memoryTypeCount] = VkMemoryType{flags, 0};
    properties.memoryTypeCount += 1;
  }
  properties.memoryHeapCount = 1;
  return properties;
}

// With memory_type_bits left at 0 the record adds no restriction of its own; a 0 taken literally
// would leave no type to choose.
AllocationCreateInfo record(MemoryUsage usage, AllocationCreateFlags flags = 0, VkMemoryPropertyFlags required = 0,
                            VkMemoryPropertyFlags preferred = 0, std::uint32_t memory_type_bits = 0) {
  AllocationCreateInfo info{};
  info.usage = usage;
  info.flags = flags;
  info.required_flags = required;
  info.preferred_flags = preferred;
  info.memory_type_bits = memory_type_bits;
  return info;
}

constexpr AllocationCreateFlags SEQUENTIAL =
    ALLOCATION_CREATE_MAPPED_BIT | ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;

struct Case {
  const char* what;
  // Bit i allows type i, as in the memory requirements Vulkan reports for a resource.
  std::uint32_t type_bits;
  AllocationCreateInfo info;
  // Empty when no allowed type meets the requirements.
  std::optional<std::uint32_t> expected;
};

TEST(ChooseMemoryType, DiscreteDeviceTable) {
  // 0 device-local, 1 host coherent, 2 host cached, 3 device-local host-visible (BAR),
  // 4 protected, 5 lazily allocated.
  const auto properties = properties_of({DL, HV | HC, HV | HC | CACHED, DL | HV | HC, DL | PROTECTED, DL | LAZY});
  // Required flags exclude types, preferences only rank them, and the lowest index wins a tie.
  // GPU_ONLY settles for host type 1 when nothing else is allowed, but with DL required and just
  // types 4 and 5 allowed it gets nothing. Sequential writes with ALL could use 1, 2 or 3 and take
  // 1. With only 2 and 3 allowed, cached type 2 loses to 3. Preferring CACHED moves CPU_ONLY from
  // 1 to 2.
  const Case cases[] = {
      {"gpu only takes the first device-local type", ALL, record(MemoryUsage::GPU_ONLY), 0},
      {"gpu only falls back to the next device-local type", ALL & ~1u, record(MemoryUsage::GPU_ONLY), 3},
      {"gpu only accepts host memory when that is all the resource allows", 1u << 1, record(MemoryUsage::GPU_ONLY), 1},
      {"required device-local never gets protected or lazy memory", (1u << 4) | (1u << 5),
       record(MemoryUsage::GPU_ONLY, 0, DL), std::nullopt},
      {"lazy memory when it is required", ALL, record(MemoryUsage::UNKNOWN, 0, LAZY), 5},
      {"cpu only needs host-visible coherent memory", ALL, record(MemoryUsage::CPU_ONLY), 1},
      {"cpu only with no host type fails", 1u << 0, record(MemoryUsage::CPU_ONLY), std::nullopt},
      {"auto with sequential writes needs host-visible", ALL, record(MemoryUsage::AUTO, SEQUENTIAL, HV), 1},
      {"auto with sequential writes avoids cached memory", (1u << 2) | (1u << 3),
       record(MemoryUsage::AUTO, SEQUENTIAL, HV), 3},
      {"auto without host access prefers device-local", ALL & ~1u, record(MemoryUsage::AUTO), 3},
      {"preferred flags break the tie", ALL, record(MemoryUsage::CPU_ONLY, 0, 0, CACHED), 2},
      {"the record's own type bits restrict the choice", ALL, record(MemoryUsage::GPU_ONLY, 0, 0, 0, 1u << 3), 3},
      {"bits past the type count mean nothing", 1u << 10, record(MemoryUsage::UNKNOWN), std::nullopt},
      {"no bits, no type", 0, record(MemoryUsage::GPU_ONLY), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_memory_type(properties, c.type_bits, c.info), c.expected) << c.what;
}

TEST(ChooseMemoryType, SingleUnifiedTypeServesEveryUsage) {
  // A software device: one type that is everything at once.
  const auto properties = properties_of({DL | HV | HC | CACHED});
  // The "instance buffer" row shows that avoiding cached memory is a preference: the single type
  // is cached and is still chosen.
  const Case cases[] = {
      {"gpu only", ALL, record(MemoryUsage::GPU_ONLY, ALLOCATION_CREATE_MAPPED_BIT), 0},
      {"cpu only", ALL, record(MemoryUsage::CPU_ONLY, ALLOCATION_CREATE_MAPPED_BIT), 0},
      {"instance buffer", ALL, record(MemoryUsage::AUTO, SEQUENTIAL, HV), 0},
      {"image", ALL, record(MemoryUsage::GPU_ONLY, 0, DL), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_memory_type(properties, c.type_bits, c.info), c.expected) << c.what;
}

}  // namespace
