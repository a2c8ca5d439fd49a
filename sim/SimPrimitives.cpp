// The six primitives of the host build, over the simulated platform: each call
// is logged in order and served by the device models.
#include "CmosPlatform.h"
#include "SimPlatform.h"

using sim::EventKind;
using sim::Platform;

// Calls the module makes land on whichever platform Platform::Current() returns, so device state
// and trace stay together. An MSR or MMIO access outside the modelled ones still yields zero and a
// trace entry, but also adds a text to Faults, which the SimTest fixture reports as a failure at
// teardown. The two services-pointer calls share StoredServices: a fetch returns what the last
// store left.
extern "C" UINT8 PortRead8(UINT16 Port) {
  Platform &P = Platform::Current();
  const UINT8 Value = P.Cmos.PortRead(Port);
  P.Trace.Add({EventKind::PortRead, Port, Value, {}});
  return Value;
}

extern "C" VOID PortWrite8(UINT16 Port, UINT8 Value) {
  Platform &P = Platform::Current();
  // Logged before the model acts; a read is logged afterwards, since its value comes from the
  // model.
  P.Trace.Add({EventKind::PortWrite, Port, Value, {}});
  P.Cmos.PortWrite(Port, Value);
}

extern "C" UINT64 AsmReadMsr64(UINT32 Index) {
  Platform &P = Platform::Current();
  UINT64 Value = 0;
  if (Index == 0x1B) {
    Value = P.Apic.BaseMsr;
  } else {
    P.Faults.push_back("rdmsr of unmodelled MSR " + sim::Hex(Index, 8));
  }
  P.Trace.Add({EventKind::MsrRead, Index, Value, {}});
  return Value;
}

extern "C" UINT32 MmioRead32(UINTN Address) {
  Platform &P = Platform::Current();
  UINT32 Value = 0;
  // Asked for on each call, so registers are matched relative to the base the model reports now.
  const uint64_t Base = P.Apic.Base();
  if (Address == Base + 0x390) {
    Value = P.Apic.ReadCurrentCount();
  } else if (Address == Base + 0x3E0) {
    Value = P.Apic.DivideConfiguration;
  } else {
    P.Faults.push_back("MMIO read of unmodelled address " + sim::Hex(Address, 8));
  }
  P.Trace.Add({EventKind::MmioRead, Address, Value, {}});
  return Value;
}

extern "C" VOID StorePeiServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  Platform &P = Platform::Current();
  P.Trace.Add({EventKind::StoreServicesPointer, 0, reinterpret_cast<uintptr_t>(PeiServices), {}});
  P.StoredServices = PeiServices;
}

extern "C" const EFI_PEI_SERVICES **FetchPeiServicesPointer(VOID) {
  Platform &P = Platform::Current();
  P.Trace.Add({EventKind::FetchServicesPointer, 0, reinterpret_cast<uintptr_t>(P.StoredServices), {}});
  return P.StoredServices;
}
