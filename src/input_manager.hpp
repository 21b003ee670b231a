#pragma once
// The set of keys held down: a key is in it from its press until its release.
// Nothing else empties it (no reset on focus loss), so a lost release leaves a key held.
//
//   InputManager keys = InputManager::create(allocator);
//   TRY(keys.key_pushed(sym));  keys.key_released(sym);  keys.is_held(sym);

#include <cstdint>
#include <memory_resource>
#include <unordered_set>

#include "errors.hpp"

namespace vell::input_manager {

class InputManager {
 public:
  // An empty set; allocates nothing until the first key.
  static InputManager create(std::pmr::memory_resource& allocator) noexcept;

  // Adding a key already held changes nothing. OutOfMemory when the set cannot grow.
  Result<> key_pushed(std::int32_t sdl_keycode);
  // Removing an absent key changes nothing.
  void key_released(std::int32_t sdl_keycode) noexcept;
  bool is_held(std::int32_t sdl_keycode) const noexcept;

  std::size_t held_count() const noexcept { return held_keys_.size(); }

 private:
  explicit InputManager(std::pmr::memory_resource& allocator) noexcept : held_keys_(&allocator) {}

  std::pmr::unordered_set<std::int32_t> held_keys_;  // SDL keycodes (`sym` of key events)
};

}  // namespace vell::input_manager
