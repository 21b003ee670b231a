#pragma once
// The code editor's initial program, written out once for the tests that expect it.

#include <string>
#include <vector>

inline const std::vector<std::string> k_initial_program{
    "start:",
    "  mov 5 r1",
    "",
    "# This is my explanation for loop",
    "loop:",
    "  add 1 r1",
    "  beq r1 10 :display",
    "  jmp loop",
    "",
    "display:",
    "  mov 100 r1",
    "  slp 1",
    "",
    "  jmp start",
};
