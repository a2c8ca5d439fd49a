// The PEI services pointer lives in MM7: the module runs from flash with no
// writable data, and MM7 survives between the PPI calls of other modules as
// long as nobody executes x87 code or EMMS. These two moves are the module's
// only MMX instructions: the module is built for general registers alone, so
// the compiler keeps none of its own values in MM7 and needs no clobber (which
// that build does not accept), and the fetch inlines into each service call.
#include "CmosPlatform.h"

// Kept a call: inlined, the entry would hold its PeiServices argument in a
// register for the variable write and save one register more on the stack.
extern "C" __attribute__((noinline)) VOID StorePeiServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  // MOVD from a 32-bit register clears bits 32..63 of MM7 and, unlike a MOVQ
  // from memory, needs no stack slot.
  __asm__ __volatile__("movd %0, %%mm7" : : "r"(PeiServices));
}

extern "C" const EFI_PEI_SERVICES **FetchPeiServicesPointer(VOID) {
  const EFI_PEI_SERVICES **PeiServices;
  // Bits 0..31 of MM7; volatile, so MM7 is read anew on every call, never cached.
  __asm__ __volatile__("movd %%mm7, %0" : "=r"(PeiServices));
  return PeiServices;
}
