/*
 * Forwards presses, releases and queries to one hash set keyed by keycode; only a press can
 * allocate, so only it returns a Result, through catch_oom.
 */
#include "input_manager.hpp"

namespace vell::input_manager {

InputManager InputManager::create(std::pmr::memory_resource& allocator) noexcept { return InputManager(allocator); }

Result<> InputManager::key_pushed(std::int32_t sdl_keycode) {
  return catch_oom([&] { held_keys_.insert(sdl_keycode); });
}

void InputManager::key_released(std::int32_t sdl_keycode) noexcept { held_keys_.erase(sdl_keycode); }

bool InputManager::is_held(std::int32_t sdl_keycode) const noexcept { return held_keys_.contains(sdl_keycode); }

}  // namespace vell::input_manager
