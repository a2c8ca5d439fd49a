// The image's code as its bytes tell it, inside the image runner: the COFF
// symbols and code sections of the file, and (ImageCode.cpp) a complete
// disassembly of the code at load, each instruction classified (RDMSR, the
// moves of MM7, what the platform does not provide), the sites the runner
// hooks, the instructions of each translated block, names for addresses,
// and patches of the loaded code. May use Capstone and the guest machine's
// hooks; runs no code of the image.
#ifndef EMU_IMAGE_CODE_H_
#define EMU_IMAGE_CODE_H_

#include <capstone/capstone.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ImageRunner.h"

namespace emu {

// Function symbols of the COFF symbol table, by RVA.
std::vector<Symbol> ReadSymbols(const std::vector<uint8_t> &File);
// RVA ranges of the sections that hold code (or may be executed).
std::vector<std::pair<uint32_t, uint32_t>> ReadCodeSections(const std::vector<uint8_t> &File);
// An instruction as capstone prints it: "mnemonic operands".
std::string Text(const cs_insn &I);

}  // namespace emu

#endif
