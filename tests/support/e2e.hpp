#pragma once
// End-to-end harness: the real program (build/bin/vell) under Xvfb with a window manager,
// driven by xdotool, watched through its standard error, photographed with ImageMagick.
//
// Every wait is bounded (under Xvfb frames are not paced, so never wait for a frame count).
// Every process started here belongs to an object whose destructor kills and reaps it, also
// when an assertion ends the test early; each also dies with the test process
// (PR_SET_PDEATHSIG). A set-up step that fails throws e2e::Failure, which fails the test.
//
//   using namespace std::chrono_literals;
//   auto x = e2e::XServer::start();                      // Xvfb -displayfd, then openbox
//   auto vell = e2e::Program::start(*x, {.set = {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}}});
//   ASSERT_TRUE(vell.wait_for("Starting main loop", 30s)) << vell.stderr_text();
//   std::string id = x->find_window("my window!", 10s);
//   x->key("w");  x->key_down("shift");  x->mouse_move_relative(10, 5);  x->resize_window(id, 640, 480);
//   x->shift_chord_while_stopped(vell.pid(), "d");       // read in one go: Shift already up
//   e2e::Image shot = x->screenshot(id);                 // RGBA, rows top to bottom
//   vell.terminate();                                    // SIGTERM: SDL turns it into a quit event
//   std::optional<e2e::ExitStatus> status = vell.wait_exit(20s);

#include <sys/types.h>

#include <csignal>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Duration = std::chrono::milliseconds;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Changes to the test's own environment for a child.
struct Environment {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

struct ExitStatus {
  bool exited = false;  // true: `code` is the exit status; false: killed by `signal`
  int code = 0;
  int signal = 0;

  static ExitStatus exit_code(int c) { return {true, c, 0}; }
  static ExitStatus killed_by(int s) { return {false, 0, s}; }
  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;
};
inline void PrintTo(const ExitStatus& status, std::ostream* out) { *out << status.describe(); }

// A process in its own process group, killed (the whole group) and reaped when destroyed.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    Environment environment;
    std::string working_directory;  // empty: the test's own
    std::string stdout_path;        // empty: /dev/null
    std::string stderr_path;        // empty: /dev/null
    int pass_fd = -1;               // handed to the child as file descriptor 3
  };

  static ChildProcess spawn(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped and its status kept).
  bool running();
  void send_signal(int signal_number);
  // The exit status, or nothing if it is still running at the timeout.
  std::optional<ExitStatus> wait_exit(Duration timeout);
  // SIGTERM, then SIGKILL to the group after `grace`; always reaps.
  ExitStatus stop(Duration grace);
  // The most resident memory the process held, once it has ended and been reaped.
  std::optional<long> peak_resident_kib() const { return peak_resident_kib_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<long> peak_resident_kib_;
};

struct CommandResult {
  ExitStatus status;
  std::string output;  // standard output
};

// Runs a command to its end; one still running at the timeout is killed and throws Failure.
CommandResult run(const std::vector<std::string>& argv, const Environment& environment, Duration timeout);

// A temporary directory, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom

  std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

// Decodes an image file (PNG and whatever else FreeImage reads) into RGBA.
Image load_image(const std::string& path);

// Xvfb on a free display, with openbox running on it unless asked not to. Not movable: held
// by unique_ptr.
class XServer {
 public:
  struct Options {
    int width = 1600;
    int height = 900;
    bool window_manager = true;
    Duration timeout = std::chrono::seconds(20);  // for each start-up step
  };

  static std::unique_ptr<XServer> start(Options options);
  static std::unique_ptr<XServer> start() { return start(Options{}); }
  ~XServer();

  const std::string& display() const { return display_; }  // ":N"
  // The environment of a client of this server: DISPLAY set, Wayland unset.
  Environment client_environment() const;

  // The id of the first visible window whose name matches `name` (a regular expression, as
  // xdotool takes it), waiting up to `timeout`; throws Failure at the timeout.
  std::string find_window(std::string_view name, Duration timeout);

  // Input through the XTEST extension: goes to the focused window. Key names are X keysym
  // names as xdotool takes them ("w", "shift", "Shift_L", "grave", "F10", "Return"); several
  // names separated by blanks go one after the other.
  void key(std::string_view keys);
  void key_down(std::string_view keys);
  void key_up(std::string_view keys);
  void type_text(std::string_view text);
  void mouse_move_relative(int dx, int dy);

  void activate_window(const std::string& id);
  // Takes the window out of its maximised state first (through the window manager).
  void resize_window(const std::string& id, int width, int height);
  void minimise_window(const std::string& id);  // needs the window manager
  void unmap_window(const std::string& id);
  void map_window(const std::string& id);

  Image screenshot(const std::string& window_id);

  // Any other xdotool command; throws Failure when it fails.
  std::string xdotool(std::vector<std::string> arguments);

  // The xdotool command sent while process `pid` is stopped (SIGSTOP); it goes on (SIGCONT)
  // once the server has written it every event of the command, so it reads them all in one
  // go, as after a slow frame. What timing decides otherwise is then certain.
  void xdotool_while_stopped(pid_t pid, std::vector<std::string> arguments);
  // Shift pressed, `key` pressed and released, Shift released, then the keys `then` (names as
  // for key()), all read by process `pid` in one go (see xdotool_while_stopped).
  void shift_chord_while_stopped(pid_t pid, std::string_view key, std::string_view then = {});

 private:
  XServer() = default;
  static std::unique_ptr<XServer> start_once(const Options& options);

  Options options_;
  TempDir dir_;
  std::string display_;
  std::optional<ChildProcess> xvfb_;
  std::optional<ChildProcess> window_manager_;
  int screenshot_count_ = 0;
};

// The program build/bin/vell, run from build/bin with its standard error captured to a file.
class Program {
 public:
  // On the given X server, with the test's environment plus `extra`.
  static Program start(const XServer& x, const Environment& extra = {});
  // With exactly this change to the test's environment (e.g. no display at all). In a
  // sanitizer build, leaks inside system libraries are suppressed (tests/support/lsan.supp)
  // unless the environment already sets LSAN_OPTIONS.
  static Program start_with(const Environment& environment);

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

  // Everything written to standard error so far.
  std::string stderr_text() const;
  // True once standard error holds `text`; false at the timeout or when the program ends
  // without having written it.
  bool wait_for(std::string_view text, Duration timeout);
  // True once `text` occurs at least `count` times.
  bool wait_for_count(std::string_view text, std::size_t count, Duration timeout);

  void terminate() { process_.send_signal(SIGTERM); }
  std::optional<ExitStatus> wait_exit(Duration timeout) { return process_.wait_exit(timeout); }

 private:
  Program(TempDir dir, std::string stderr_path, ChildProcess process)
      : dir_(std::move(dir)), stderr_path_(std::move(stderr_path)), process_(std::move(process)) {}

  TempDir dir_;
  std::string stderr_path_;
  ChildProcess process_;  // declared last: killed before its directory goes
};

}  // namespace e2e
