#include "support/e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <FreeImage.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Duration k_poll_interval{20};
constexpr Duration k_command_timeout{10'000};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::vector<std::string> environment_with(const Environment& change) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : change.set) replaced = replaced || name == key;
    for (const std::string& key : change.unset) replaced = replaced || name == key;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [key, value] : change.set) result.push_back(key + "=" + value);
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int open_output(const std::string& path) {
  const char* target = path.empty() ? "/dev/null" : path.c_str();
  int fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open " + std::string(target) + ": " + std::strerror(errno));
  return fd;
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return ExitStatus::exit_code(WEXITSTATUS(status));
  return ExitStatus::killed_by(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::describe() const {
  return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(signal);
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess ChildProcess::spawn(const Options& options) {
  if (options.argv.empty()) fail("spawn: no command");
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> envp = environment_with(options.environment);
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> envp_c = c_strings(envp);
  const int out = open_output(options.stdout_path);
  const int err = open_output(options.stderr_path);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (options.pass_fd == 3)
      ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    else if (options.pass_fd >= 0)
      ::dup2(options.pass_fd, 3);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    // The test's own signal state must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv_c[0], argv_c.data(), envp_c.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we ever signal it
  ::close(out);
  ::close(err);
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      peak_resident_kib_(std::exchange(other.peak_resident_kib_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    peak_resident_kib_ = std::exchange(other.peak_resident_kib_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  if (!status_) {
    // Still unreaped, so its pid (and the group's id) cannot belong to anyone else yet.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // Look without reaping: the zombie keeps the pid, so its group can be killed safely.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid == 0) return true;
  ::kill(-pid_, SIGKILL);  // whatever it left behind goes with it
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  status_ = decode(status);
  peak_resident_kib_ = usage.ru_maxrss;
  return false;
}

void ChildProcess::send_signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<ExitStatus> ChildProcess::wait_exit(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Duration{5});
  }
  return status_;
}

ExitStatus ChildProcess::stop(Duration grace) {
  send_signal(SIGTERM);
  if (auto status = wait_exit(grace)) return *status;
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  if (auto status = wait_exit(Duration{5000})) return *status;
  return ExitStatus::killed_by(SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// Commands

CommandResult run(const std::vector<std::string>& argv, const Environment& environment, Duration timeout) {
  TempDir dir;
  const std::string out_path = dir.path() + "/stdout";
  const std::string err_path = dir.path() + "/stderr";
  ChildProcess child = ChildProcess::spawn({argv, environment, "", out_path, err_path, -1});
  auto status = child.wait_exit(timeout);
  if (!status) fail("timed out after " + std::to_string(timeout.count()) + " ms: " + join(argv));
  CommandResult result{*status, read_file(out_path)};
  if (!status->exited || status->code != 0) {
    // Keep what it said: the Failure a caller throws should carry it.
    result.output += read_file(err_path);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// TempDir

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vell-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---------------------------------------------------------------------------------------------
// Images

std::array<std::uint8_t, 4> Image::pixel(int x, int y) const {
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba.at(at), rgba.at(at + 1), rgba.at(at + 2), rgba.at(at + 3)};
}

Image load_image(const std::string& path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN) fail("unknown image format: " + path);
  FIBITMAP* loaded = FreeImage_Load(format, path.c_str(), 0);
  if (loaded == nullptr) fail("cannot load image: " + path);
  FIBITMAP* bitmap = FreeImage_ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  if (bitmap == nullptr) fail("cannot convert image: " + path);

  Image image;
  image.width = static_cast<int>(FreeImage_GetWidth(bitmap));
  image.height = static_cast<int>(FreeImage_GetHeight(bitmap));
  image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    // FreeImage keeps rows bottom to top.
    const BYTE* row = FreeImage_GetScanLine(bitmap, image.height - 1 - y);
    for (int x = 0; x < image.width; ++x) {
      const BYTE* p = row + x * 4;
      std::uint8_t* q = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                     static_cast<std::size_t>(x)) *
                                    4];
      q[0] = p[FI_RGBA_RED];
      q[1] = p[FI_RGBA_GREEN];
      q[2] = p[FI_RGBA_BLUE];
      q[3] = p[FI_RGBA_ALPHA];
    }
  }
  FreeImage_Unload(bitmap);
  return image;
}

// ---------------------------------------------------------------------------------------------
// XServer

namespace {

// Serialises the display search of Xvfb servers started at the same time by parallel tests,
// which can otherwise both settle on one display number (with -displayfd Xvfb writes no lock
// file). Released when closed or at exit.
class StartLock {
 public:
  explicit StartLock(Duration timeout) {
    fd_ = ::open("/tmp/vell-e2e-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;  // no lock then: the ownership check below still catches a clash
    const auto deadline = Clock::now() + timeout;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(Duration{10});
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<XServer> XServer::start(Options options) {
  // Under many parallel starts openbox now and then finds its fresh display gone (another
  // server's search took the display's lock file); a new server is the cure.
  for (int attempt = 1;; ++attempt) {
    try {
      return start_once(options);
    } catch (const Failure& failure) {
      if (attempt == 3 || std::string_view(failure.what()).find("openbox ended") == std::string_view::npos) throw;
    }
  }
}

std::unique_ptr<XServer> XServer::start_once(const Options& options) {
  std::unique_ptr<XServer> x(new XServer());
  x->options_ = options;
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::string problem;

  for (int attempt = 0; attempt < 3 && x->display_.empty(); ++attempt) {
    StartLock lock(options.timeout);
    // Xvfb picks a free display itself and writes its number to the descriptor once it is ready.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2 failed");
    try {
      x->xvfb_ = ChildProcess::spawn({{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                                      {},
                                      "",
                                      "",
                                      x->dir_.path() + "/xvfb.log",
                                      fds[1]});
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);

    std::string number;
    const auto deadline = Clock::now() + options.timeout;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
      problem = "Xvfb did not report its display: " + read_file(x->dir_.path() + "/xvfb.log");
      x->xvfb_.reset();
      continue;
    }
    number.pop_back();
    x->display_ = ":" + number;
  }
  if (x->display_.empty()) fail(problem);

  if (options.window_manager) {
    x->window_manager_ = ChildProcess::spawn(
        {{"openbox", "--sm-disable"}, x->client_environment(), "", "", x->dir_.path() + "/openbox.log", -1});
    // Running means it has claimed the screen: the root carries its check window.
    const auto wm_deadline = Clock::now() + options.timeout;
    for (;;) {
      CommandResult r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, x->client_environment(), k_command_timeout);
      if (r.status.exited && r.status.code == 0 && r.output.find("window id") != std::string::npos) break;
      if (!x->window_manager_->running())
        fail("openbox ended (" + x->window_manager_->wait_exit(Duration{0})->describe() + ") on " + x->display_ + ": " +
             read_file(x->dir_.path() + "/openbox.log") + "\nXvfb: " + read_file(x->dir_.path() + "/xvfb.log"));
      if (Clock::now() >= wm_deadline) fail("openbox did not start on " + x->display_);
      std::this_thread::sleep_for(k_poll_interval);
    }
  }
  return x;
}

XServer::~XServer() {
  if (window_manager_) window_manager_->stop(Duration{2000});
  if (xvfb_) xvfb_->stop(Duration{5000});  // a clean end removes its lock file
}

Environment XServer::client_environment() const { return {{{"DISPLAY", display_}}, {"WAYLAND_DISPLAY"}}; }

std::string XServer::xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  CommandResult r = run(arguments, client_environment(), k_command_timeout);
  if (!r.status.exited || r.status.code != 0) fail(join(arguments) + ": " + r.status.describe() + ": " + r.output);
  return r.output;
}

std::string XServer::find_window(std::string_view name, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    CommandResult r = run({"xdotool", "search", "--onlyvisible", "--name", std::string(name)}, client_environment(),
                          k_command_timeout);
    if (r.status.exited && r.status.code == 0) {
      std::string id = r.output.substr(0, r.output.find('\n'));
      if (!id.empty()) return id;
    }
    if (Clock::now() >= deadline) fail("no window named \"" + std::string(name) + "\" on " + display_);
    std::this_thread::sleep_for(k_poll_interval);
  }
}

namespace {
// "a b" becomes {command, "a", "b"}: xdotool takes one key name an argument.
std::vector<std::string> key_command(const char* command, std::string_view keys) {
  std::vector<std::string> arguments{command};
  std::istringstream words{std::string(keys)};
  for (std::string word; words >> word;) arguments.push_back(word);
  return arguments;
}
}  // namespace

void XServer::key(std::string_view keys) { xdotool(key_command("key", keys)); }
void XServer::key_down(std::string_view keys) { xdotool(key_command("keydown", keys)); }
void XServer::key_up(std::string_view keys) { xdotool(key_command("keyup", keys)); }
void XServer::type_text(std::string_view text) { xdotool({"type", "--", std::string(text)}); }
void XServer::mouse_move_relative(int dx, int dy) {
  xdotool({"mousemove_relative", "--", std::to_string(dx), std::to_string(dy)});
}

namespace {

// The state letter of /proc/<pid>/stat ('T' once stopped); 0 when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');  // the name may hold blanks and parentheses
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

// Sends SIGCONT when it goes, also when a step fails.
class Continue {
 public:
  explicit Continue(pid_t pid) : pid_(pid) {}
  Continue(const Continue&) = delete;
  Continue& operator=(const Continue&) = delete;
  ~Continue() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

}  // namespace

void XServer::xdotool_while_stopped(pid_t pid, std::vector<std::string> arguments) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) fail("cannot stop process " + std::to_string(pid));
  const Continue go_on(pid);
  // The signal is asynchronous: the process (its main thread, which reads the events) may run
  // on for a moment.
  const auto deadline = Clock::now() + k_command_timeout;
  while (process_state(pid) != 'T') {
    if (Clock::now() >= deadline) fail("process " + std::to_string(pid) + " did not stop");
    std::this_thread::sleep_for(Duration{1});
  }
  // xdotool syncs with the server as it closes, so the server has made the events. It writes
  // out what it owes every client before it next waits, and it accepts a new connection only
  // while waiting: a round trip on a new connection therefore finds the events written.
  xdotool(std::move(arguments));
  xdotool({"getmouselocation"});
}

void XServer::shift_chord_while_stopped(pid_t pid, std::string_view key, std::string_view then) {
  std::vector<std::string> arguments{"keydown", "shift", "key", std::string(key), "keyup", "shift"};
  const std::vector<std::string> more = key_command("key", then);
  if (more.size() > 1) arguments.insert(arguments.end(), more.begin(), more.end());  // not just "key"
  xdotool_while_stopped(pid, std::move(arguments));
}

void XServer::activate_window(const std::string& id) { xdotool({"windowactivate", id}); }
void XServer::resize_window(const std::string& id, int width, int height) {
  if (window_manager_) {
    // The window manager keeps a maximised window at the screen's size.
    CommandResult r = run({"wmctrl", "-i", "-r", id, "-b", "remove,maximized_vert,maximized_horz"},
                          client_environment(), k_command_timeout);
    if (!r.status.exited || r.status.code != 0) fail("wmctrl failed: " + r.status.describe() + ": " + r.output);
  }
  xdotool({"windowsize", id, std::to_string(width), std::to_string(height)});
}
void XServer::minimise_window(const std::string& id) { xdotool({"windowminimize", id}); }
void XServer::unmap_window(const std::string& id) { xdotool({"windowunmap", id}); }
void XServer::map_window(const std::string& id) { xdotool({"windowmap", id}); }

Image XServer::screenshot(const std::string& window_id) {
  // Only a viewable window has an image to read, and a restore may reach the program (as a
  // change of its window's state) before the window manager has mapped the window again.
  const auto deadline = Clock::now() + k_command_timeout;
  for (;;) {
    CommandResult info = run({"xwininfo", "-id", window_id}, client_environment(), k_command_timeout);
    if (info.output.find("Map State: IsViewable") != std::string::npos) break;
    if (Clock::now() >= deadline) fail("window " + window_id + " is not viewable: " + info.output);
    std::this_thread::sleep_for(k_poll_interval);
  }
  const std::string path = dir_.path() + "/screenshot-" + std::to_string(screenshot_count_++) + ".png";
  CommandResult r = run({"import", "-window", window_id, "PNG24:" + path}, client_environment(), k_command_timeout);
  if (!r.status.exited || r.status.code != 0) fail("import failed: " + r.status.describe() + ": " + r.output);
  return load_image(path);
}

// ---------------------------------------------------------------------------------------------
// Program

Program Program::start(const XServer& x, const Environment& extra) {
  Environment environment = x.client_environment();
  for (const auto& entry : extra.set) environment.set.push_back(entry);
  for (const auto& name : extra.unset) environment.unset.push_back(name);
  return start_with(environment);
}

Program Program::start_with(const Environment& requested) {
  Environment environment = requested;
  bool lsan_set = std::getenv("LSAN_OPTIONS") != nullptr;
  for (const auto& [name, value] : environment.set) lsan_set = lsan_set || name == "LSAN_OPTIONS";
  if (!lsan_set)
    environment.set.emplace_back("LSAN_OPTIONS",
                                 "print_suppressions=0:suppressions=" VELL_SOURCE_DIR "/tests/support/lsan.supp");
  TempDir dir;
  std::string stderr_path = dir.path() + "/stderr";
  ChildProcess process = ChildProcess::spawn({{VELL_BIN_DIR "/vell"}, environment, VELL_BIN_DIR, "", stderr_path, -1});
  return Program(std::move(dir), std::move(stderr_path), std::move(process));
}

std::string Program::stderr_text() const { return read_file(stderr_path_); }

bool Program::wait_for(std::string_view text, Duration timeout) { return wait_for_count(text, 1, timeout); }

bool Program::wait_for_count(std::string_view text, std::size_t count, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Read before testing for the end, so a line written just before it is not missed.
    const bool alive = running();
    if (count_of(stderr_text(), text) >= count) return true;
    if (!alive || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(k_poll_interval);
  }
}

}  // namespace e2e
