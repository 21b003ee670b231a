// The chunk map: filling chunk (0, 0) and finding chunks by position.
#include "chunk_manager.hpp"

#include "log.hpp"

namespace vell::chunk_manager {

Result<> ChunkManager::prepare_chunk() {
  // A single insertion either happens whole or not at all.
  return catch_oom([&] { chunks.insert_or_assign(ChunkPosition{0, 0}, chunk::Chunk::create()); });
}

Result<const chunk::Chunk*> ChunkManager::find_chunk(ChunkPosition position) const {
  auto found = chunks.find(position);
  if (found == chunks.end()) {
    LOG_ERR("Failed to find chunk at position: {}, {}", position.x, position.z);
    return fail(Error::ChunkNotFound);
  }
  return &found->second;
}

}  // namespace vell::chunk_manager
