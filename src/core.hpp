#pragma once
// core: the application's main function. Creates every top-level object in a fixed order as
// its own locals, runs the main loop until SDL's quit event, and destroys everything in the
// reverse order, the program allocator last with its leak check.
//
// Every error that ends the program comes back as core's result; core writes no message for
// it (the operation that failed logs its own line). A leak found at teardown aborts instead.

#include <memory_resource>

#include "allocator.hpp"
#include "errors.hpp"

namespace vell::core {

Result<> core();

// The program allocator for the life of core. While it lives it is also std::pmr's default
// resource (copies of pmr containers allocate from it). Its end switches logging off,
// restores the default resource and checks for leaks: a leak writes a failure report with a
// stack trace and aborts.
class ProgramAllocator {
 public:
  ProgramAllocator() noexcept;
  ~ProgramAllocator();
  ProgramAllocator(const ProgramAllocator&) = delete;
  ProgramAllocator& operator=(const ProgramAllocator&) = delete;

  GeneralPurposeAllocator& general_purpose_allocator() noexcept { return general_purpose_allocator_; }

 private:
  GeneralPurposeAllocator general_purpose_allocator_;
  std::pmr::memory_resource* previous_default_;
};

}  // namespace vell::core
