#pragma once
// The chunks of the tile world by position. The program holds one chunk, at (0, 0).
//
//   ChunkManager chunk_manager = ChunkManager::create(allocator);   // allocates nothing
//   TRY(chunk_manager.prepare_chunk());                              // fills (0, 0)
//   const Chunk* chunk = TRY(chunk_manager.find_chunk({0, 0}));
//   (the destructor releases the map and the chunks)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <unordered_map>

#include "chunk.hpp"
#include "errors.hpp"

namespace vell::chunk_manager {

// A chunk's place in chunk units.
struct ChunkPosition {
  std::int64_t x;
  std::int64_t z;
  friend bool operator==(ChunkPosition, ChunkPosition) = default;
};

struct ChunkPositionHash {
  std::size_t operator()(ChunkPosition position) const noexcept {
    const std::size_t hx = std::hash<std::int64_t>{}(position.x);
    const std::size_t hz = std::hash<std::int64_t>{}(position.z);
    return hx ^ (hz + 0x9E3779B97F4A7C15ULL + (hx << 6) + (hx >> 2));
  }
};

class ChunkManager {
 public:
  static ChunkManager create(std::pmr::memory_resource& allocator) noexcept { return ChunkManager(allocator); }

  // Stores a fresh Chunk::create() at (0, 0), replacing any chunk there. OutOfMemory: the map
  // is unchanged.
  Result<> prepare_chunk();

  // The chunk at `position`; ChunkNotFound (with an ERROR line) when there is none.
  Result<const chunk::Chunk*> find_chunk(ChunkPosition position) const;

  std::pmr::unordered_map<ChunkPosition, chunk::Chunk, ChunkPositionHash> chunks;

 private:
  explicit ChunkManager(std::pmr::memory_resource& allocator) noexcept : chunks(&allocator) {}
};

}  // namespace vell::chunk_manager
