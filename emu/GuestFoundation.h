// The PEI Foundation as the guest sees it, inside the image runner: the
// Foundation's page (a trampoline per service, the variable-write PPI), the
// services tables of both memories kept as the stand-in's stand, each
// service the image calls answered through the stand-in with every guest
// pointer translated to the host object it designates and back, the PPI
// and notify lists handed over as host lists, notifications run in the
// guest, and the stand-in's move to permanent memory followed.
// GuestFoundation.cpp may use the guest machine (memory, registers, calls
// into the image) and the stand-in (sim::PeiFoundation).
#ifndef EMU_GUEST_FOUNDATION_H_
#define EMU_GUEST_FOUNDATION_H_

#include "GuestMachine.h"

namespace emu {

constexpr uint32_t kAborted = 0x80000015u;  // EFI_ABORTED: the call was stopped
constexpr unsigned kMaxDescriptors = 8;

inline uint32_t GuestStatus(EFI_STATUS S) {
  return EFI_ERROR(S) ? 0x80000000u | static_cast<uint32_t>(S & 0x7FFFFFFF) : static_cast<uint32_t>(S);
}
inline EFI_STATUS HostStatus(uint32_t S) {
  return (S & 0x80000000u) ? (EFI_MAX_BIT | (S & 0x7FFFFFFFu)) : S;
}

// A guest PPI or notify list as the stand-in gets it: host descriptors
// (EFI_PEI_PPI_DESCRIPTOR or EFI_PEI_NOTIFY_DESCRIPTOR) with the GUIDs
// copied, and for each entry the guest descriptor and the guest PPI or
// function (its third word).
template <class HostDescriptor>
struct ImageRunner::Shadow {
  HostDescriptor Descriptors[kMaxDescriptors] = {};
  EFI_GUID Guids[kMaxDescriptors] = {};
  uint32_t GuestDescriptors[kMaxDescriptors] = {};
  uint32_t Targets[kMaxDescriptors] = {};
  size_t Count = 0;
  uint8_t Tokens[kMaxDescriptors] = {};  // host stand-ins for PPIs other than CMOS_ACCESS_PPI
};

}  // namespace emu

#endif
