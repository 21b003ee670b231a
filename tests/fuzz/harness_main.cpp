// The entry every harness shares: each argument is an input file, or a directory whose files
// (recursively, in name order) are inputs. afl-fuzz gives one file per run; CI gives the seed
// and regression directories.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "harness.hpp"
#include "log.hpp"

namespace vell::fuzz {

void check_failed(const char* file, int line, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

void check_allocator(GeneralPurposeAllocator& gpa) noexcept {
  VELL_FUZZ_CHECK(gpa.misuse_count() == 0);
  VELL_FUZZ_CHECK(!gpa.deinit());
}

void check_not_out_of_memory(Error error) noexcept { VELL_FUZZ_CHECK(error != Error::OutOfMemory); }

}  // namespace vell::fuzz

namespace {

std::vector<std::filesystem::path> inputs_of(const char* argument) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  std::error_code error;
  if (fs::is_directory(argument, error)) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(argument, error))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
  } else {
    inputs.emplace_back(argument);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INPUT_FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  // The log has an allocator of its own, so the harness's checks see only the code under test.
  static vell::GeneralPurposeAllocator log_gpa;
  vell::log::set_allocator(&log_gpa);

  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& input : inputs_of(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 2;
      }
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      vell::fuzz::run_one(input.c_str(), bytes);
      ++count;
    }
  }
  std::fprintf(stderr, "%zu inputs run\n", count);
  vell::log::set_allocator(nullptr);
  return count == 0 ? 1 : 0;
}
