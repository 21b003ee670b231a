// compiler: the opcode table.
#include "compiler.hpp"

namespace vell::compiler {

Result<Compiler> Compiler::create(std::pmr::memory_resource& allocator) {
  Compiler compiler(allocator);
  TRY(catch_oom([&] {
    compiler.opcode_str_map.emplace("Mov", OpCode::Mov);
    compiler.opcode_str_map.emplace("Add", OpCode::Add);
    compiler.opcode_str_map.emplace("Sub", OpCode::Sub);
  }));
  return compiler;
}

// The replacement is built with the same allocator because pmr allocators stay with their
// container on assignment; clear() alone need not give back the bucket array.
void Compiler::destroy() noexcept { opcode_str_map = decltype(opcode_str_map)(opcode_str_map.get_allocator()); }

}  // namespace vell::compiler
