#pragma once
// compiler: the compiler object of the editor's small assembly-like language. It holds the
// table from capitalised mnemonics to opcodes and nothing reads it yet; the language's only
// processing is the tokeniser (compiler/tokeniser).
//
//   compiler::Compiler comp = TRY(compiler::Compiler::create(allocator));   // end of start-up
//   (the destructor, or destroy, gives the table back at shut-down)

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_map>

#include "errors.hpp"

namespace vell::compiler {

enum class OpCode : std::uint8_t { Mov, Add, Sub };

struct Compiler {
  // Keys are the constant strings "Mov", "Add" and "Sub", borrowed, not copied. The map holds
  // the allocator its storage was taken from.
  std::pmr::unordered_map<std::string_view, OpCode> opcode_str_map;

  // Errors: OutOfMemory (nothing is left allocated).
  static Result<Compiler> create(std::pmr::memory_resource& allocator);

  // Gives the map's storage back; the compiler is empty afterwards.
  void destroy() noexcept;

  explicit Compiler(std::pmr::memory_resource& allocator) noexcept : opcode_str_map(&allocator) {}
  Compiler(Compiler&&) = default;
  Compiler& operator=(Compiler&&) = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler() = default;
};

}  // namespace vell::compiler
