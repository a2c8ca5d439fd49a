// One cold boot of the PEIM on CMOS as the emulator found it, then perhaps one
// PPI range write, perhaps cut short by a power failure: the runs of a power
// cycle, where the emulator's next run on the image file this one left is the
// next boot with the battery in. Judged by the kernel's own reads; the dumps
// let the harness hold the image file to them.
#include "BootChecks.h"
#include "KernelArguments.h"
#include "KernelSupport.h"
#include "PowerCut.h"

namespace kernel {

namespace {

alignas(4096) uint8_t gLoad[IMAGE_ROOM];
PeiFoundation gPei;

void DumpCmos() {
  uint8_t Image[256];
  ReadCmosImage(Image);
  DumpImage("cmos", Image);
}

void CutPower(uint32_t DataWrites) {
  SetCheckPrefix("");
  Info("power cut after data-port write ");
  PrintDec(DataWrites);
  Print(" of the PPI write\n");
  DumpCmos();
  Finish();
}

const char *Finding(const BootOutcome &Outcome) {
  if (Outcome.Recovery) return "boot finds: full checksum wrong, recovery\n";
  return Outcome.LowRepaired ? "boot finds: low checksum stale, repair\n" : "boot finds: healthy\n";
}

}  // namespace

void RunOneBoot(const uint8_t *File, uint32_t FileSize, const BootArguments &Args) {
  EnableMmx();
  StartApicTimer();
  // No probe here: every byte is taken to keep what is written, the upper bank
  // where the platform has one. The clock's century bytes are no exception
  // only because the boot writes them as they read.
  ReadCmosImage(gCmos.Fixed);
  for (uint32_t Offset = 0; Offset < 256; ++Offset) gCmos.Keeps[Offset] = Offset < 0x80 || Args.Board->UpperBank;

  static BootOutcome Outcome;
  PredictBoot(gCmos.Fixed, Outcome);
  Info(Finding(Outcome));
  uint64_t Ticks = 0;
  const CMOS_ACCESS_PPI *Ppi = LoadAndBoot("boot: ", File, FileSize, gLoad, gPei, false, Outcome, &Ticks);
  Check(HardwareChecksumsValid(), "both checksum fields are valid over what CMOS reads back");
  if (Outcome.Recovery && gVariableWriteCount == 1) DumpImage("saved", gVariableWrites[0].Data);

  if (Ppi != NULL && Args.Kind == RunKind::Write) {
    uint8_t View[256], Buffer[256];
    ReadView(View);
    for (uint32_t Index = 0; Index < Args.WriteCount; ++Index) {
      Buffer[Index] = static_cast<uint8_t>(~View[Args.WriteOffset + Index]);
    }
    Info("PPI write of the complement of ");
    PrintHex(Args.WriteOffset, 2);
    Print("..");
    PrintHex(Args.WriteOffset + Args.WriteCount - 1, 2);
    Print("\n");
    SetCheckPrefix("write: ");
    if (Args.Cut) {
      ArmPowerCut(Args.CutAfter, CutPower);
      StartStepping();
      (void)Ppi->Write(NULL, NULL, Buffer, Args.WriteCount, Args.WriteOffset);
      const uint32_t Writes = StopStepping();
      Check(false, "the power cut comes before the write's last data-port write");
      Detail("data-port writes", Writes, Args.CutAfter + 1);
    } else {
      CheckWrite(Ppi, gPei, View, Buffer, Args.WriteCount, Args.WriteOffset);
    }
  }
  SetCheckPrefix("");
  DumpCmos();
}

}  // namespace kernel
