#pragma once
// The process's answer to a fatal fault: one line naming the fault and its address, a stack
// trace, then an abort. The handlers run on an alternate signal stack, so a stack overflow
// still gets its report. Everything here is async-signal-safe (no allocation, no locks).
//
//   crash_handler::install_crash_handlers();   // SIGSEGV, SIGILL, SIGBUS, SIGFPE
//   crash_handler::install_sigpipe_handler();  // a write to a closed pipe fails instead

namespace vell::crash_handler {

void install_crash_handlers() noexcept;
void install_sigpipe_handler() noexcept;

// Writes the calling thread's stack trace to standard error, one frame a line.
void write_stack_trace() noexcept;

}  // namespace vell::crash_handler
