#pragma once
// How the editor harness reads a byte string as the events the shell would route to the
// editor, shared with the seed generator that writes such strings:
//   a byte below 2 × events.size(): the event events[byte / 2], with Shift held when the byte
//     is odd (a key press, routed as the shell routes it, or a window resize);
//   any other byte b: a text-input event of the next (b − 2 × events.size()) % 4 + 1 bytes, cut
//     at a zero byte as SDL's text ends at its terminator, and typed or dropped as the shell
//     decides (code_editor_widget::TypedTextGate): by the mode the key press before it was
//     handled in, or after a resize or at the start by the editor's mode.

#include <SDL2/SDL_keycode.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vell::fuzz::editor_input {

struct Event {
  std::int32_t keycode = SDLK_UNKNOWN;  // a key press when there is no resize
  std::int32_t resize_width = -1;       // a window size change to this size when not -1
  std::int32_t resize_height = -1;
};

constexpr Event key(std::int32_t keycode) { return Event{keycode, -1, -1}; }
constexpr Event resize(std::int32_t width, std::int32_t height) { return Event{SDLK_UNKNOWN, width, height}; }

// Every key the editor binds, the shell's own and a few neither binds, then window sizes.
inline constexpr std::array events{
    key(SDLK_BACKSPACE),
    key(SDLK_TAB),
    key(SDLK_RETURN),
    key(SDLK_KP_ENTER),
    key(SDLK_RETURN2),
    key(SDLK_ESCAPE),
    key(SDLK_DELETE),
    key(SDLK_LEFT),
    key(SDLK_RIGHT),
    key(SDLK_UP),
    key(SDLK_DOWN),
    key(SDLK_a),
    key(SDLK_d),
    key(SDLK_h),
    key(SDLK_i),
    key(SDLK_j),
    key(SDLK_k),
    key(SDLK_l),
    key(SDLK_m),
    key(SDLK_o),
    key(SDLK_x),
    key(SDLK_BACKQUOTE),
    key(SDLK_F10),
    key(SDLK_w),
    key(SDLK_s),
    key(SDLK_q),
    key(SDLK_e),
    key(SDLK_SPACE),
    key(SDLK_b),
    key(SDLK_0),
    key(SDLK_LSHIFT),
    key(SDLK_UNKNOWN),
    resize(800, 600),
    resize(0, 0),
    resize(1, 1),
    resize(320, 24),
    resize(100000, 100000),
};

constexpr std::uint8_t first_text_byte = 2 * events.size();
static_assert(first_text_byte < 252, "room for the four text lengths");

// The byte of the event whose entry is `event` (found by key code or size).
inline std::uint8_t byte_of(Event event, bool shift = false) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].keycode == event.keycode && events[i].resize_width == event.resize_width &&
        events[i].resize_height == event.resize_height)
      return static_cast<std::uint8_t>(2 * i + (shift ? 1 : 0));
  return 0;
}

// Appends `text` as text-input events of up to four bytes each, each after a press of a key the
// editor does not bind (b), as SDL sends text right after its key: typed in Insert mode.
inline void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::string_view part = text.substr(at, 4);
    out.push_back(byte_of(key(SDLK_b)));
    out.push_back(static_cast<std::uint8_t>(first_text_byte + part.size() - 1));
    out.insert(out.end(), part.begin(), part.end());
  }
}

}  // namespace vell::fuzz::editor_input
