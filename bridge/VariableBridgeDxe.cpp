// The bridge's DXE driver: dispatched once the variable services can write
// (its depex names the variable and variable-write architectural protocols),
// it sets the variables that the bridge PEIM recorded, reporting on the
// debug port.
#include "VariableBridgeReplay.h"

namespace {

// QEMU's debug console; a board's build would print through its own debug output.
constexpr UINT16 kDebugPort = 0x402;

VOID DebugPortPrint(const char *Text) {
  for (; *Text != 0; ++Text) {
    __asm__ __volatile__("outb %b0, %w1" : : "a"(*Text), "Nd"(kDebugPort));
  }
}

}  // namespace

// The driver keeps nothing resident that anything calls; success leaves it loaded like any driver.
extern "C" EFI_STATUS EFIAPI VariableBridgeDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  VariableBridgeReplay(SystemTable, DebugPortPrint);
  return EFI_SUCCESS;
}
