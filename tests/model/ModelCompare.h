// Compares the simulated platform with the reference model: CMOS through the
// device's back door, the mirror straight from the HOB list, the saved
// variables and the installed PPI from the PEI Foundation stand-in.
#ifndef MODEL_COMPARE_H_
#define MODEL_COMPARE_H_

#include <string>
#include <vector>

#include "CmosModel.h"
#include "SimPlatform.h"

namespace model {

// The status the module must return for a model status on this stand-in.
EFI_STATUS ToEfi(Status S);

// One line per difference; empty when the platform holds what the model does.
std::vector<std::string> Compare(sim::Platform &P, const Machine &M);

// The record (Valid, then Image) of the HOB the model takes for the mirror, in
// the stand-in's current list, or nullptr.
uint8_t *MirrorRecord(sim::Platform &P, const Machine &M);

std::string HexBytes(const uint8_t *Bytes, size_t Count);

}  // namespace model

#endif
