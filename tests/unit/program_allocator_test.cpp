/*
 * Takes the program-wide allocator from construction to teardown in child processes, since a leak
 * ends in an abort and the default memory resource and the log's allocator are process-wide. Each
 * child function points the log at the new allocator and lets the destructor do the teardown. The
 * parent then judges how the child ended and what it wrote to stderr.
 */
#include "program_allocator.hpp"

#include <csignal>
#include <memory_resource>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log.hpp"
#include "support/fork_child.hpp"

using namespace vell;

namespace {

void leak_one_block() {
  ProgramAllocator program_allocator;
  log::set_allocator(&program_allocator.general_purpose_allocator());
  // Through the default resource, as a copied pmr container would allocate.
  (void)std::pmr::get_default_resource()->allocate(40, 8);
}

void release_everything() {
  std::pmr::memory_resource* before = std::pmr::get_default_resource();
  {
    ProgramAllocator program_allocator;
    log::set_allocator(&program_allocator.general_purpose_allocator());
    // Each check exits with its own code, so the parent's exit_code shows which one failed.
    if (std::pmr::get_default_resource() != &program_allocator.general_purpose_allocator()) ::_exit(2);
    // Declared after the allocator, so it is destroyed and its block returned before the leak
    // check runs.
    std::pmr::string text("long enough not to fit in the string itself");
    LOG_INFO("{}", text);
  }
  if (std::pmr::get_default_resource() != before) ::_exit(3);
  if (log::allocator() != nullptr) ::_exit(4);  // a stray log call after teardown writes nothing
  LOG_INFO("after teardown");
}

TEST(ProgramAllocator, ALeakAtTeardownAbortsWithAReportAndAStackTrace) {
  const ChildOutcome outcome = run_in_child(leak_one_block);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.signalled && outcome.signal == SIGABRT) << outcome.stderr_text;
  EXPECT_TRUE(
      std::regex_search(outcome.stderr_text, std::regex("^allocator: leaked block at 0x[0-9a-f]+ \\(40 bytes\\)\n"
                                                        "core: blocks were still allocated at teardown\n"
                                                        "(.*\\[0x[0-9a-f]+\\]\n)+$")))
      << outcome.stderr_text;
}

TEST(ProgramAllocator, TeardownWithoutLeaksRestoresTheDefaultAndSilencesTheLog) {
  const ChildOutcome outcome = run_in_child(release_everything);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.exited) << outcome.stderr_text;
  EXPECT_EQ(outcome.exit_code, 0);
  // regex_match must cover the whole text, so a line from the log call after teardown would make
  // it fail.
  EXPECT_TRUE(std::regex_match(
      outcome.stderr_text,
      std::regex(".* \\[\x1b\\[32mINFO\x1b\\[0m\\] tests/unit/program_allocator_test\\.cpp:release_everything "
                 "- long enough not to fit in the string itself\n")))
      << outcome.stderr_text;
}

}  // namespace
