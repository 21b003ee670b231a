/*
 * Reports fatal signals using raw write calls and the backtrace functions of execinfo.h.
 * install_crash_handlers readies the unwinder and the alternate stack before it registers
 * handle_crash, which restores the default actions, writes the fault, its address and the stack
 * trace, and aborts. write_stack_trace can also be called outside a handler.
 */
#include "crash_handler.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

namespace vell::crash_handler {

namespace {

constexpr int k_crash_signals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};

// Big enough for the report and the unwinder; static so an exhausted stack cannot take it.
alignas(16) char g_alternate_stack[64 * 1024];

void write_all(const char* text, std::size_t size) noexcept {
  // write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is retried and any other failure drops what is left.
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(const char* text) noexcept { write_all(text, std::strlen(text)); }

const char* fault_name(int signal_number) noexcept {
  switch (signal_number) {
    case SIGSEGV: return "Segmentation fault";
    case SIGILL: return "Illegal instruction";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Arithmetic exception";
    default: return "Fatal signal";
  }
}

void write_address(const void* address) noexcept {
  char text[2 + 16];
  auto value = reinterpret_cast<std::uintptr_t>(address);
  text[0] = '0';
  text[1] = 'x';
  // Fills the digits from the right, lowest four bits first, always 16 of them: 0x2a is written as
  // 0x000000000000002a.
  for (int i = 0; i < 16; ++i) {
    text[2 + 15 - i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  }
  write_all(text, sizeof text);
}

void handle_crash(int signal_number, siginfo_t* info, void*) {
  // A second fault, also in here, ends the process at once.
  for (int s : k_crash_signals) std::signal(s, SIG_DFL);
  write_text(fault_name(signal_number));
  write_text(" at address ");
  write_address(info != nullptr ? info->si_addr : nullptr);
  write_text("\nStack trace:\n");
  write_stack_trace();
  std::abort();
}

void do_nothing(int) {}

}  // namespace

void write_stack_trace() noexcept {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void install_crash_handlers() noexcept {
  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* warm_up[1];
  [[maybe_unused]] int frames = ::backtrace(warm_up, 1);

  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  alternate.ss_flags = 0;
  ::sigaltstack(&alternate, nullptr);

  struct sigaction action {};
  action.sa_sigaction = handle_crash;
  // SA_SIGINFO supplies the fault address and SA_ONSTACK selects the alternate stack. SA_RESETHAND
  // resets only the signal that arrived, which is why handle_crash resets all four.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : k_crash_signals) ::sigaction(s, &action, nullptr);
}

void install_sigpipe_handler() noexcept {
  struct sigaction action {};
  // With a handler in place the failed write returns EPIPE. Unlike SIG_IGN, a handler is not
  // carried over into a program started by exec.
  action.sa_handler = do_nothing;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vell::crash_handler
