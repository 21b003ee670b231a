// An LD_PRELOAD probe that times a process's first presented frame from outside: it wraps
// vkQueuePresentKHR and, once the first present has returned, writes the moment as
// "first present <CLOCK_MONOTONIC nanoseconds>\n" to the file named by VELL_FIRST_PRESENT_FILE.
// bench/frame_budget preloads it into the program and into the bare loop alike, so both
// start-ups are measured by the same clock from the same starting point (the script's spawn).
// Only calls through the loader's exported symbol are seen; both programs make them.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <vulkan/vulkan.h>

namespace {

bool g_reported = false;  // both programs present from one thread

void report_first_present() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = std::getenv("VELL_FIRST_PRESENT_FILE");
  if (path == nullptr) return;
  char line[64];
  const long long nanos = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  const int length = std::snprintf(line, sizeof line, "first present %lld\n", nanos);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0) (void)!::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VkResult vkQueuePresentKHR(VkQueue queue,
                                                                             const VkPresentInfoKHR* info) {
  static const auto next = reinterpret_cast<PFN_vkQueuePresentKHR>(::dlsym(RTLD_NEXT, "vkQueuePresentKHR"));
  if (next == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const VkResult result = next(queue, info);
  if (!g_reported) {
    g_reported = true;
    report_first_present();
  }
  return result;
}
