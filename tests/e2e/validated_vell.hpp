#pragma once
// The real program under Xvfb with the Vulkan validation layer forced on from outside, with
// everything the layer reports collected, and a few measures of what it draws and logs.
//
// The layer writes to a file of our own (through a layer settings file) and, should it fall
// back to its default, to the program's standard output: both are captured and both must stay
// empty. Also runs the program from another directory, so a test can give it a resource tree
// with a file missing.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace vell_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The counts of the "fps: N" lines that start at or after byte `from` of the log.
inline std::vector<long> fps_counts(const std::string& text, std::size_t from = 0) {
  std::vector<long> counts;
  const std::string marker = "fps: ";
  for (std::size_t at = text.find(marker, from); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    counts.push_back(std::strtol(text.c_str() + at + marker.size(), nullptr, 10));
  }
  return counts;
}

class ValidatedVell {
 public:
  struct Options {
    std::string binary = VELL_BIN_DIR "/vell";
    std::string working_directory = VELL_BIN_DIR;
    std::vector<std::pair<std::string, std::string>> environment;  // set for the program too
  };

  static ValidatedVell start(const e2e::XServer& x) { return start(x, Options{}); }
  static ValidatedVell start(const e2e::XServer& x, const Options& options) {
    e2e::TempDir dir;
    const std::string settings = dir.path() + "/vk_layer_settings.txt";
    const std::string report = dir.path() + "/validation.txt";
    {
      std::ofstream out(settings);
      out << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
          << "khronos_validation.report_flags = error,warn,perf\n"
          << "khronos_validation.log_filename = " << report << "\n";
    }
    e2e::Environment environment = x.client_environment();
    environment.set.insert(environment.set.end(), options.environment.begin(), options.environment.end());
    environment.set.emplace_back("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
    // Synchronisation checks too: hazards between frames, uploads and presents.
    environment.set.emplace_back("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
    environment.set.emplace_back("VK_LAYER_SETTINGS_PATH", settings);
    environment.set.emplace_back("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json");
    if (std::getenv("LSAN_OPTIONS") == nullptr)
      environment.set.emplace_back("LSAN_OPTIONS",
                                   "print_suppressions=0:suppressions=" VELL_SOURCE_DIR "/tests/support/lsan.supp");
    std::string out_path = dir.path() + "/stdout";
    std::string err_path = dir.path() + "/stderr";
    e2e::ChildProcess process =
        e2e::ChildProcess::spawn({{options.binary}, environment, options.working_directory, out_path, err_path, -1});
    return ValidatedVell(std::move(dir), report, std::move(out_path), std::move(err_path), std::move(process));
  }

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::string stderr_text() const { return read_whole_file(stderr_path_); }
  // What the layer reported, wherever it wrote it; empty when it found nothing.
  std::string validation_text() const { return read_whole_file(report_path_) + read_whole_file(stdout_path_); }
  // The layer opens its report file when it loads: proof that it checked this run.
  bool validation_report_created() const { return std::filesystem::exists(report_path_); }

  // True while the program runs with the validation layer mapped into it.
  bool validation_layer_loaded() const {
    return read_whole_file("/proc/" + std::to_string(process_.pid()) + "/maps").find("libVkLayer_khronos_validation") !=
           std::string::npos;
  }

  // True once the log holds `count` occurrences of `text` at or after byte `from`.
  bool wait_for_count(std::string_view text, std::size_t count, e2e::Duration timeout, std::size_t from = 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const bool alive = running();
      const std::string log = stderr_text();
      if (log.size() >= from && count_of(std::string_view(log).substr(from), text) >= count) return true;
      if (!alive || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool wait_for(std::string_view text, e2e::Duration timeout, std::size_t from = 0) {
    return wait_for_count(text, 1, timeout, from);
  }

  // The counts of the next `n` complete fps lines written after byte `from` (fewer at the timeout).
  std::vector<long> next_fps_counts(std::size_t from, std::size_t n, e2e::Duration timeout) {
    wait_for_count("fps: ", n, timeout, from);
    std::vector<long> counts = fps_counts(stderr_text(), from);
    if (counts.size() > n) counts.resize(n);
    return counts;
  }
  std::size_t log_size() const { return stderr_text().size(); }

  // The counts of the whole seconds after byte `from` (the first line after it counts a partial
  // second and is dropped), read until `enough` holds for them or `max_seconds` lines are in.
  // The frame rate drops while other tests load the machine: reading on until it shows gives a
  // bounded, load-tolerant measure.
  template <typename Enough>
  std::vector<long> whole_second_fps(std::size_t from, std::size_t max_seconds, Enough enough) {
    std::vector<long> counts;
    for (std::size_t n = 2; n <= max_seconds + 1; ++n) {
      counts = next_fps_counts(from, n, 3s);
      if (counts.size() < n) break;  // no line for too long: the loop stalled or ended
      counts.erase(counts.begin());
      if (enough(counts)) break;
    }
    return counts;
  }

  void terminate() { process_.send_signal(SIGTERM); }
  std::optional<e2e::ExitStatus> wait_exit(e2e::Duration timeout) { return process_.wait_exit(timeout); }
  // The program's peak resident memory, once it has ended.
  std::optional<long> peak_resident_kib() const { return process_.peak_resident_kib(); }

 private:
  ValidatedVell(e2e::TempDir dir, std::string report, std::string out, std::string err, e2e::ChildProcess process)
      : dir_(std::move(dir)),
        report_path_(std::move(report)),
        stdout_path_(std::move(out)),
        stderr_path_(std::move(err)),
        process_(std::move(process)) {}

  e2e::TempDir dir_;
  std::string report_path_;
  std::string stdout_path_;
  std::string stderr_path_;
  e2e::ChildProcess process_;  // declared last: killed before its directory goes
};

// SIGTERM, then the clean shut-down: status 0, the loop's farewell lines last, no leak and
// nothing from the validation layer.
inline void expect_clean_shutdown_on_sigterm(ValidatedVell& vell) {
  ASSERT_TRUE(vell.running()) << vell.stderr_text();
  vell.terminate();
  const auto status = vell.wait_exit(20s);
  const std::string text = vell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << text;
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << text;
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_EQ(lines.back(), "Exiting") << text;
  EXPECT_NE(lines[lines.size() - 2].find("Done destroying qrend"), std::string::npos) << text;
  EXPECT_NE(lines[lines.size() - 3].find("Exiting main loop!"), std::string::npos) << text;
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
  EXPECT_TRUE(vell.validation_report_created());
  EXPECT_EQ(vell.validation_text(), "");
}

// ---- Resource trees with something missing ---------------------------------------------------

// A tree like the build's: bin/vell beside resources/, whose entries link to the build's, but
// for `own_directory` (if any), which is a real, empty directory the test fills as it likes.
// The program's working directory is the tree's bin/, so what it writes stays in the tree.
class ResourceTree {
 public:
  explicit ResourceTree(const std::string& own_directory = {}) {
    const std::filesystem::path root = tree_.path();
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_symlink(VELL_BIN_DIR "/vell", root / "bin/vell");
    std::filesystem::create_directories(root / "resources" / own_directory);
    for (const auto& entry : std::filesystem::directory_iterator(VELL_RESOURCE_DIR))
      if (entry.path().filename() != own_directory)
        std::filesystem::create_directory_symlink(entry.path(), root / "resources" / entry.path().filename());
  }
  // The tree's own copy of the directory, to write files into.
  std::filesystem::path own() const { return resources() / own_directory_of(); }
  std::filesystem::path resources() const { return std::filesystem::path(tree_.path()) / "resources"; }
  std::filesystem::path working_directory() const { return std::filesystem::path(tree_.path()) / "bin"; }
  ValidatedVell::Options options() const {
    const std::filesystem::path root = tree_.path();
    return {.binary = (root / "bin/vell").string(), .working_directory = (root / "bin").string(), .environment = {}};
  }

 private:
  std::string own_directory_of() const {
    for (const auto& entry : std::filesystem::directory_iterator(resources()))
      if (!std::filesystem::is_symlink(entry.path())) return entry.path().filename().string();
    return {};
  }
  e2e::TempDir tree_;
};

// The program under validation on a screen of its own, with its window found.
struct Running {
  std::unique_ptr<e2e::XServer> x;
  std::optional<ValidatedVell> vell;
  std::string window;
};

// How far `start_running` waits: for the main loop and the window, for the first fps line as
// well, or for that and the window focused with a few frames drawn since, so keys reach it.
enum class Until { window_found, first_frames, focused };

inline void start_running(Running& r, const e2e::XServer::Options& screen, Until until,
                          const ValidatedVell::Options& program = {}) {
  r.x = e2e::XServer::start(screen);
  r.vell.emplace(ValidatedVell::start(*r.x, program));
  ASSERT_TRUE(r.vell->wait_for("Starting main loop\n", 30s)) << r.vell->stderr_text();
  r.window = r.x->find_window("^my window!$", 10s);
  ASSERT_TRUE(r.vell->validation_layer_loaded());
  if (until == Until::window_found) return;
  ASSERT_TRUE(r.vell->wait_for_count("fps: ", 1, 10s)) << r.vell->stderr_text();
  if (until == Until::first_frames) return;
  r.x->activate_window(r.window);
  std::this_thread::sleep_for(300ms);
}

// A start-up that fails: the failing step's ERROR line before the entry routine's two lines,
// exit status 1, no main loop, everything released (no leak report, nothing from the layer).
inline void expect_failed_start_up(ValidatedVell& vell, const std::string& error_name,
                                   const std::string& error_message) {
  const auto status = vell.wait_exit(30s);
  const std::string text = vell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "still running\n" << text;
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << text;
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_EQ(lines.back(), "Exiting");
  EXPECT_EQ(lines[lines.size() - 2], "core failed with error: error." + error_name);
  const std::size_t at = text.find(error_message);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(at, text.find("core failed with error:"));
  const std::string line_of_error = lines_of(text.substr(text.rfind('\n', at) + 1)).front();
  EXPECT_NE(line_of_error.find("ERROR"), std::string::npos) << line_of_error;
  EXPECT_EQ(text.find("Starting main loop"), std::string::npos) << text;
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
  EXPECT_TRUE(vell.validation_report_created());
  EXPECT_EQ(vell.validation_text(), "");
}

// ---- What the screen shows ------------------------------------------------------------------

// The shirt's blue (about 40, 90, 200); the eyes' darker blue (40, 60, 120) is not counted,
// nor the floor's lighter blue petals (90, 140, 250).
inline bool is_blue(const std::array<std::uint8_t, 4>& p) {
  return p[2] >= 140 && p[0] < 70 && p[1] < 125 && p[2] >= p[0] + 80 && p[2] >= p[1] + 60;
}
inline bool is_black(const std::array<std::uint8_t, 4>& p) { return p[0] < 8 && p[1] < 8 && p[2] < 8; }

struct Region {
  long pixels = 0;
  double x = 0;  // centroid
  double y = 0;
};

inline Region blue_region(const e2e::Image& image) {
  Region r;
  double sx = 0, sy = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (is_blue(image.pixel(x, y))) {
        ++r.pixels;
        sx += x;
        sy += y;
      }
  if (r.pixels > 0) {
    r.x = sx / static_cast<double>(r.pixels);
    r.y = sy / static_cast<double>(r.pixels);
  }
  return r;
}

inline std::ostream& operator<<(std::ostream& out, const Region& r) {
  return out << r.pixels << " blue pixels around (" << r.x << ", " << r.y << ")";
}

// The share of black pixels in the columns [x0, x1) from row y0 down.
inline double black_share(const e2e::Image& image, int x0, int x1, int y0 = 0) {
  long black = 0, all = 0;
  for (int y = y0; y < image.height; ++y)
    for (int x = x0; x < x1; ++x, ++all)
      if (is_black(image.pixel(x, y))) ++black;
  return all == 0 ? 0.0 : static_cast<double>(black) / static_cast<double>(all);
}

// ---- The user interface on screen ------------------------------------------------------------

// The underlays of the three lines, (0.25, 0, 0), (0.25, 0.25, 0) and (0, 0.25, 0), as the
// sRGB swapchain shows them.
enum class Band { red, yellow, green, other };
inline Band band_of(const std::array<std::uint8_t, 4>& p) {
  const bool r = p[0] > 100, g = p[1] > 100;
  if (p[2] > 40) return Band::other;
  if (r && !g && p[1] < 40) return Band::red;
  if (r && g) return Band::yellow;
  if (g && !r && p[0] < 40) return Band::green;
  return Band::other;
}
inline bool is_text(const std::array<std::uint8_t, 4>& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }

struct Row {
  Band band;
  int first, end;  // rows [first, end)
};

// The bands down the column x, from the top, merged into runs.
inline std::vector<Row> bands_down(const e2e::Image& shot, int x) {
  std::vector<Row> rows;
  for (int y = 0; y < shot.height; ++y) {
    const Band band = band_of(shot.pixel(x, y));
    if (!rows.empty() && rows.back().band == band)
      rows.back().end = y + 1;
    else
      rows.push_back({band, y, y + 1});
  }
  return rows;
}

struct Text {
  long pixels = 0;
  int right = -1;  // the rightmost text pixel's column
};
inline Text text_in(const e2e::Image& shot, int y0, int y1) {
  Text t;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < shot.width; ++x)
      if (is_text(shot.pixel(x, y))) {
        ++t.pixels;
        t.right = std::max(t.right, x);
      }
  return t;
}

// The line heights the text widgets logged when they were made, at 30, 20 and 10 pixels.
inline std::vector<int> line_heights(const std::string& log) {
  std::vector<int> heights;
  for (const char* size : {"30", "20", "10"}) {
    const std::string line = std::string("create - font_face_metrics for pixel size: ") + size + ", ";
    const std::size_t at = log.find(line);
    const std::size_t height = at == std::string::npos ? at : log.find(".height = ", at);
    heights.push_back(height == std::string::npos ? -1 : std::atoi(log.c_str() + height + 10));
  }
  return heights;
}

// The three lines' underlays stacked from the top of the window, each as high as its face's
// line height, reaching the right edge.
inline void expect_three_lines(const e2e::Image& shot, const std::vector<int>& heights) {
  const std::vector<Row> rows = bands_down(shot, shot.width - 2);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].band, Band::red);
  EXPECT_EQ(rows[1].band, Band::yellow);
  EXPECT_EQ(rows[2].band, Band::green);
  EXPECT_EQ(rows[0].first, 0);
  EXPECT_EQ(rows[0].end - rows[0].first, heights[0]);
  EXPECT_EQ(rows[1].end - rows[1].first, heights[1]);
  EXPECT_EQ(rows[2].end - rows[2].first, heights[2]);
}

// The first row below the user interface: its underlays run from the top down the window's
// right edge, where the world behind them shows the clear colour.
inline int ui_bottom(const e2e::Image& shot) {
  int y = 0;
  while (y < shot.height && !is_black(shot.pixel(shot.width - 2, y))) ++y;
  return y;
}

// The frame covers the window one pixel a pixel: the user interface's underlays reach its
// right edge, and its lines keep the heights they were laid out with.
inline void expect_frame_fills_window(const e2e::Image& shot, int width, int height, const std::vector<int>& heights) {
  ASSERT_EQ(shot.width, width);
  ASSERT_EQ(shot.height, height);
  ASSERT_NO_FATAL_FAILURE(expect_three_lines(shot, heights));
  for (int x = 0; x < width; x += 7) EXPECT_EQ(band_of(shot.pixel(x, 1)), Band::red) << "column " << x;
  EXPECT_EQ(band_of(shot.pixel(width - 1, 1)), Band::red);
}

// Whether the program is presenting frames: nothing on screen moves by itself, so a key that
// moves the editor's cursor shows in a later frame only if frames are drawn.
inline bool key_shows_on_screen(e2e::XServer& x, const std::string& window, std::string_view key) {
  const e2e::Image before = x.screenshot(window);
  x.key(key);
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    const e2e::Image now = x.screenshot(window);
    if (now.width == before.width && now.height == before.height && now.rgba != before.rgba) return true;
  }
  return false;
}

// The window's size as the X server has it.
inline std::pair<int, int> window_size(e2e::XServer& x, const std::string& id) {
  const std::string out = x.xdotool({"getwindowgeometry", "--shell", id});
  auto value = [&out](const std::string& key) {
    const std::size_t at = out.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size() + 1);
  };
  return {value("WIDTH"), value("HEIGHT")};
}

}  // namespace vell_e2e
