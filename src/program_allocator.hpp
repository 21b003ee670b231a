#pragma once
// The program allocator for the life of core: the one general-purpose allocator, which while
// it lives is also std::pmr's default resource (copies of pmr containers allocate from it).
// Its end switches logging off, restores the default resource and checks for leaks: a leak
// writes a failure report with a stack trace and aborts.

#include <memory_resource>

#include "allocator.hpp"

namespace vell {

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

}  // namespace vell
