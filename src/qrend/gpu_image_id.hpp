#pragma once
// The handle other subsystems keep for an image in the bindless image manager:
// its array element in binding 0 of the manager's descriptor set.

#include <cstdint>

namespace vell::qrend {

struct GpuImageId {
  std::uint64_t index;  // always fits in 32 bits
  friend bool operator==(GpuImageId, GpuImageId) = default;
};

}  // namespace vell::qrend
