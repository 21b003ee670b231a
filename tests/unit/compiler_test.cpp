// The compiler object: its opcode table, and that it gives its storage back on every path.

#include "compiler.hpp"

#include <gtest/gtest.h>

#include "allocator.hpp"

namespace vell::compiler {
namespace {

TEST(Compiler, CreateHoldsTheThreeCapitalisedMnemonics) {
  GeneralPurposeAllocator allocator;
  {
    // The inner block ends the compiler's life before deinit() below checks the allocator.
    Compiler compiler = MUST(Compiler::create(allocator));
    EXPECT_EQ(compiler.opcode_str_map.size(), 3u);
    EXPECT_EQ(compiler.opcode_str_map.at("Mov"), OpCode::Mov);
    EXPECT_EQ(compiler.opcode_str_map.at("Add"), OpCode::Add);
    EXPECT_EQ(compiler.opcode_str_map.at("Sub"), OpCode::Sub);
    EXPECT_FALSE(compiler.opcode_str_map.contains("mov"));
    EXPECT_GT(allocator.live_blocks(), 0u);  // from the given allocator

    compiler.destroy();
    // Checked while the compiler is still in scope, so destroy() itself must free the blocks
    // rather than the end of the block.
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_TRUE(compiler.opcode_str_map.empty());
  }
  EXPECT_FALSE(allocator.deinit());
}

TEST(Compiler, EveryAllocationFailureIsOutOfMemoryAndLeavesNothing) {
  GeneralPurposeAllocator allocator;
  // n counts the allocations let through before one fails, so each round gets one step further
  // into create(). The loop ends at the first success, and n > 0 there proves that at least one
  // failure was tried.
  for (std::int64_t n = 0;; ++n) {
    allocator.fail_allocation_after(n);
    auto compiler = Compiler::create(allocator);
    allocator.fail_allocation_after(-1);
    if (compiler.has_value()) {
      EXPECT_GT(n, 0);
      break;
    }
    EXPECT_EQ(compiler.error(), Error::OutOfMemory);
    EXPECT_EQ(allocator.live_blocks(), 0u) << "after failing allocation " << n;
  }
  EXPECT_FALSE(allocator.deinit());
}

}  // namespace
}  // namespace vell::compiler
