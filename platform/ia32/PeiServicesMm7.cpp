// The PEI services pointer lives in MM7: the module runs from flash with no
// writable data, and MM7 survives between the PPI calls of other modules as
// long as nobody executes x87 code or EMMS. This file alone is built with MMX
// enabled, and these two moves are the module's only MMX instructions.
#include "CmosPlatform.h"

extern "C" VOID StorePeiServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  // Bits 32..63 of MM7 are zero.
  const UINT64 Value = static_cast<UINT64>(reinterpret_cast<UINTN>(PeiServices));
  __asm__ __volatile__("movq %0, %%mm7" : : "m"(Value) : "mm7");
}

extern "C" const EFI_PEI_SERVICES **FetchPeiServicesPointer(VOID) {
  UINT64 Value;
  // Volatile: MM7 is read anew on every call, never cached.
  __asm__ __volatile__("movq %%mm7, %0" : "=m"(Value));
  return reinterpret_cast<const EFI_PEI_SERVICES **>(static_cast<UINTN>(Value));
}
