// The checks every kind of run shares: the kernel's own reads of CMOS, its
// comparisons, one boot of the image with everything the entry must leave,
// one PPI write with everything it must leave, and dumps the harness compares
// with the CMOS image file the emulator keeps.
#ifndef BOOT_CHECKS_H_
#define BOOT_CHECKS_H_

#include <stdint.h>

#include "CmosAccessPpi.h"
#include "CmosExpectation.h"
#include "CmosMirrorHob.h"
#include "KernelPei.h"

namespace kernel {

constexpr uint32_t IMAGE_ROOM = 64 * 1024;

// Which offsets keep a value written to them, and what the others read back.
struct CmosBehaviour {
  bool Keeps[256];
  uint8_t Fixed[256];
};
extern CmosBehaviour gCmos;

// 0x0E..0xFF through the ports (0x80..0xFF through 0x72/0x73), zeros at 0x00..0x0D.
void ReadCmosImage(uint8_t *Image);
// What a read of the region delivers: 0x30 only while 0x31 is its complement.
void ReadView(uint8_t *Image);
// Differing bytes in First..Last, the first six printed.
uint32_t ByteMismatches(const uint8_t *Actual, const uint8_t *Expected, uint32_t First, uint32_t Last);
// Mismatches of the hardware against what the module stored, for offsets that
// keep a value; the others must read what they always read.
uint32_t CmosMismatches(const uint8_t *Stored);
bool HardwareChecksumsValid();
const CMOS_MIRROR *MirrorOf(const PeiFoundation &Pei, uint32_t *Count);

// Loads the image file at LoadAt, runs its entry on Pei and checks what it
// leaves against Expect. Permanent: the Foundation runs from permanent memory
// already, as when the module is dispatched after memory is installed.
const CMOS_ACCESS_PPI *LoadAndBoot(const char *Prefix, const uint8_t *File, uint32_t FileSize, uint8_t *LoadAt,
                                   PeiFoundation &Pei, bool Permanent, const BootOutcome &Expect,
                                   uint64_t *EntryTicks);

// Writes Buffer through the PPI and checks the status, the bytes read back,
// the mirror, CMOS and both checksums against View, which follows the write.
void CheckWrite(const CMOS_ACCESS_PPI *Ppi, PeiFoundation &Pei, uint8_t *View, const uint8_t *Buffer, uint32_t Count,
                uint32_t Offset);

// "info NAME XX: hh hh ..." for 0x00..0xFF, 16 bytes a line.
void DumpImage(const char *Name, const uint8_t *Image);

}  // namespace kernel

#endif
