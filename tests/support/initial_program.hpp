#pragma once
// The code editor's initial program, and the tokens that cover it, written out once for the
// tests that expect them.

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

// What covers each byte of the initial program, one letter a byte: D label definition,
// O operator, N numeric literal, I identifier, L label, C comment, '.' no token.
inline const std::vector<std::string> k_initial_program_coverage{
    "DDDDD.",     "..OOO.N.II", "",         std::string(33, 'C'), "DDDD.",   "..OOO.N.II", "..OOO.II.NN..LLLLLLL",
    "..OOO.IIII", "",           "DDDDDDD.", "..OOO.NNN.II",       "..OOO.N", "",           "..OOO.IIIII",
};
