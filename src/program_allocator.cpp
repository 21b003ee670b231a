// The program allocator: the leak check at its end aborts.
#include "program_allocator.hpp"

#include <cstdlib>

#include "crash_handler.hpp"
#include "log.hpp"

namespace vell {

ProgramAllocator::ProgramAllocator() noexcept
    : previous_default_(std::pmr::set_default_resource(&general_purpose_allocator_)) {}

ProgramAllocator::~ProgramAllocator() {
  // Nothing may log once the allocator is gone: a stray call now writes nothing.
  log::set_allocator(nullptr);
  std::pmr::set_default_resource(previous_default_);
  if (general_purpose_allocator_.deinit()) {
    log::write_stderr("core: blocks were still allocated at teardown\n");
    crash_handler::write_stack_trace();
    std::abort();
  }
}

}  // namespace vell
