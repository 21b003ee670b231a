#pragma once
// Fuzz harnesses: what the program reads (glTF files, images, the editor's lines and keys) fed
// from files. Under afl-fuzz each run reads the one file afl names; replayed in CI, a harness
// runs every file of the files and directories it is given, in name order.
//
// Each harness defines run_one. A broken invariant is reported through VELL_FUZZ_CHECK, which
// names it on stderr and aborts, so afl counts it as a crash and a replay fails; leaks and
// misused releases of the code under test show in check_allocator at the end of a run.
//
//   void vell::fuzz::run_one(const char* path, std::span<const std::uint8_t> bytes) {
//     GeneralPurposeAllocator gpa;
//     { ...drive the code under test with gpa, VELL_FUZZ_CHECK what must hold... }
//     check_allocator(gpa);
//   }

#include <cstdint>
#include <span>

#include "allocator.hpp"
#include "errors.hpp"

namespace vell::fuzz {

// One input: `path` names the file whose contents are `bytes`.
void run_one(const char* path, std::span<const std::uint8_t> bytes);

[[noreturn]] void check_failed(const char* file, int line, const char* condition) noexcept;

// Nothing left allocated and no release misused; then the allocator is torn down.
void check_allocator(GeneralPurposeAllocator& gpa) noexcept;

// No failure is injected: an OutOfMemory means the input asked for more memory than the
// campaign's allocator limit, which a file of fuzzing size never needs.
void check_not_out_of_memory(Error error) noexcept;

}  // namespace vell::fuzz

#define VELL_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vell::fuzz::check_failed(__FILE__, __LINE__, #condition))
