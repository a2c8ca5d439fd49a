// The guest machine, inside the image runner: two emulated IA32 processors
// (Unicorn) on one guest memory, what the runner keeps of that memory (the
// stack, the Foundation's page, the caller's buffer, the services pages;
// the HOB lists are the attached stand-in's), and the state of the call each
// processor runs. GuestMachine.cpp holds the hooks through which Unicorn
// reaches the runner: blocks counted, the hooked sites answered, trampolines
// handed to the Foundation, ports and the local APIC to the simulation,
// faults. May use Unicorn, Capstone's handle, the guest layout and the
// simulation's primitives; knows nothing of what a PEI service does.
#ifndef EMU_GUEST_MACHINE_H_
#define EMU_GUEST_MACHINE_H_

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <map>
#include <string>
#include <vector>

#include "ImageRunner.h"

namespace emu {

constexpr uint32_t kPage = 0x1000;

inline uint32_t MemoryBase(sim::PeiFoundation::Memory M) {
  return M == sim::PeiFoundation::Memory::Temporary ? layout::kTemporaryMemory : layout::kPermanentMemory;
}
inline constexpr sim::PeiFoundation::Memory kMemories[] = {sim::PeiFoundation::Memory::Temporary,
                                                           sim::PeiFoundation::Memory::Permanent};

inline uint16_t Get16(const uint8_t *B) { return static_cast<uint16_t>(B[0] | (B[1] << 8)); }
inline uint32_t Get32(const uint8_t *B) { return Get16(B) | (static_cast<uint32_t>(Get16(B + 2)) << 16); }
inline void Put32(uint8_t *B, uint32_t V) {
  for (int I = 0; I < 4; ++I) {
    B[I] = static_cast<uint8_t>(V >> (8 * I));
  }
}

// One emulated processor: its own registers (MM7 among them) and
// translations, on the guest memory that both processors share, and the
// state of the call that runs on it.
struct ImageRunner::Cpu {
  uc_engine *Uc = nullptr;
  bool ApicMapped = false;
  uint32_t ApicBase = 0;
  bool Running = false;
  bool Stopped = false;
  int PendingFetch = 0;  // register a fetch of MM7 has just written, 0 for none
  bool PendingStore = false;  // a store into MM7 for the Foundation to make when the service returns
  uint32_t PendingValue = 0;
  uint32_t LowestEsp = 0;
  CallFigures Figures;
  uint32_t PreviousBlock = 0;
  uint32_t BlockEnd = 0;  // the end of the image's block running now
  bool HostStore = false;  // a service stores into guest memory: no store of the image
  std::vector<uc_hook> SiteHooks;
  uc_hook ReferenceHook = 0;
  // The per-instruction reference of CheckFigures.
  uint64_t ReferenceInstructions = 0;
  uint32_t ReferenceLowestEsp = 0;
  uint32_t ReferenceAt = 0;  // the instruction counted last
};

struct ImageRunner::Engine {
  Cpu Cpus[2];
  csh Cs = 0;
  std::vector<uint8_t> Stack = std::vector<uint8_t>(layout::kStackTop - layout::kStackBottom);
  std::vector<uint8_t> Foundation = std::vector<uint8_t>(kPage);
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(kPage);
  // The page of the services pointer and table in temporary and in permanent memory.
  std::vector<uint8_t> ServicesPages[2] = {std::vector<uint8_t>(kPage), std::vector<uint8_t>(kPage)};
  std::map<uint32_t, std::string> Forbidden;  // why an instruction of the image may not run
  uint64_t Starts = 0;  // runs started on the processors since they were opened
  ~Engine() {
    for (Cpu &C : Cpus) {
      if (C.Uc != nullptr) uc_close(C.Uc);
    }
    if (Cs != 0) cs_close(&Cs);
  }
  std::vector<uint8_t> &ServicesPage(sim::PeiFoundation::Memory M) {
    return ServicesPages[M == sim::PeiFoundation::Memory::Temporary ? 0 : 1];
  }
};

}  // namespace emu

#endif
