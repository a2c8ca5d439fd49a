// What one run of the test kernel is asked to do, from its multiboot command
// line: the emulated PC it runs on and the run's kind. The harness writes the
// line (QEMU's -append, the Bochs CD's grub.cfg).
//
//   platform=qemu|bochs   which PC: what its RTC keeps and how the kernel ends the run
//   run=checks            every emulated-boot check (the default)
//   run=boot              one cold boot on the CMOS as found, checked, CMOS dumped
//   run=write             that boot, then one PPI range write of the complement
//                         of what the module's view holds, at=OFFSET count=COUNT
//   cut=K                 with run=write: power fails after the K-th CMOS data-port write
#ifndef KERNEL_ARGUMENTS_H_
#define KERNEL_ARGUMENTS_H_

#include <stdint.h>

namespace kernel {

struct Platform {
  const char *Name;
  bool UpperBank;             // 0x80..0xFF behind 0x72/0x73 keep what is written
  bool ShutdownPort;          // the run ends through port 0x8900, else through isa-debug-exit
  uint32_t ApicCountsPerMs;   // the local APIC timer at divide by 16
};

enum class RunKind { Checks, Boot, Write };

struct BootArguments {
  const Platform *Board;
  RunKind Kind;
  uint32_t WriteOffset, WriteCount;
  bool Cut;
  uint32_t CutAfter;
  const char *Error;          // not NULL: the line asks for something the kernel cannot do
};

// Words without '=' (GRUB puts the kernel's path first) are skipped.
BootArguments ParseArguments(const char *CommandLine);

// The runs, on the PEIM file handed over as a multiboot module.
void RunEmulatedBoot(const uint8_t *File, uint32_t FileSize, const Platform &Board);  // run=checks
void RunOneBoot(const uint8_t *File, uint32_t FileSize, const BootArguments &Args);   // run=boot, run=write

}  // namespace kernel

#endif
