// The guest memory map of the emulated machine the shipped image runs in:
// the stack, the PEI Foundation's page (services pointer cells, the
// variable-write PPI, the trampolines and the stubs a call ends in), the
// caller's buffer, and temporary and permanent memory (the services pointer
// and table, then the HOB list). Constants only, used by every room of emu/
// and by tests that aim code at these addresses; the image itself goes
// wherever its runner loads it.
#ifndef EMU_GUEST_LAYOUT_H_
#define EMU_GUEST_LAYOUT_H_

#include <cstdint>

namespace emu {

// The guest memory map. The image itself goes wherever the caller loads it.
namespace layout {
constexpr uint32_t kStackBottom = 0x00070000;  // 64 KiB of stack below kStackTop
constexpr uint32_t kStackTop = 0x00080000;
constexpr uint32_t kFoundation = 0x00090000;  // the Foundation's code and constant data: trampolines, PPIs
constexpr uint32_t kCallerBuffer = 0x000A0000;  // a caller's buffer for Read and Write
// Temporary and permanent memory, each a page with the services pointer and
// table (read-only to the module), then the HOB list.
constexpr uint32_t kTemporaryMemory = 0x00100000;
constexpr uint32_t kPermanentMemory = 0x07F00000;
constexpr uint32_t kServicesPointer = 0x000;  // within a memory
constexpr uint32_t kServicesTable = 0x100;
constexpr uint32_t kHobList = 0x1000;
// The PEI Foundation's page: services pointer cells beyond the two of the
// memories, the variable-write PPI, one trampoline per service, the stubs
// a call ends in and a planted fault's code.
constexpr unsigned kMaxCells = 16;
constexpr uint32_t kVariablePpi = kFoundation + 0x200;
constexpr uint32_t kVariableDescriptor = kFoundation + 0x210;
constexpr uint32_t kVariableGuid = kFoundation + 0x220;
constexpr uint32_t kTrampolines = kFoundation + 0x400;
constexpr uint32_t kTrampolineSize = 16;
constexpr unsigned kServiceSlots = 28;                // InstallPpi (0x18) up to FreePages (0x84)
constexpr unsigned kWriteVariableSlot = kServiceSlots;  // the variable-write PPI's one function
constexpr uint32_t kStop = kFoundation + 0x800;         // where every call returns to
constexpr uint32_t kStoreMm7 = kFoundation + 0x810;     // movd mm7, ecx; hlt
constexpr uint32_t kStoreMm7AndReturn = kFoundation + 0x820;  // movd mm7, ecx; ret
// Code a planted fault runs in place of the image's instructions it moved
// (PlantedFaults.cpp), and the room it has.
constexpr uint32_t kPlantedCode = kFoundation + 0xC00;
constexpr uint32_t kPlantedCodeSize = 0x400;
// The memory-discovered PPI, which the Foundation installs in permanent memory.
constexpr uint32_t kMemoryDiscoveredPpi = kPermanentMemory + 0x300;
// The caller's buffer lies this far into its page, with canaries around it.
constexpr uint32_t kBufferAt = 0x400;
constexpr uint8_t kCanary = 0xC5;
// Guest addresses in [kForeign, kForeign + 256 MiB) are never mapped: they
// stand for host pointers that designate nothing the guest can reach.
constexpr uint32_t kForeign = 0xC0000000u;
// A host pointer standing for a guest address with no host counterpart:
// never dereferenceable, low 32 bits the guest address.
constexpr uint64_t kForeignHost = 0xFA11000000000000ull;
}  // namespace layout

}  // namespace emu

#endif
