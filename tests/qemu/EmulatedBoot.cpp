// The emulated-PC boot of the PE32 PEIM, every check of it: the kernel plays
// the platform and the PEI Foundation, loads the image file at a base of its
// own, runs the entry, then uses CMOS_ACCESS_PPI as another PEIM would. Every
// expectation comes from what the kernel itself reads off the emulated RTC
// with IN/OUT, and from what the platform's RTC is: QEMU's keeps no upper
// bank, Bochs's all of it.
#include "BootChecks.h"
#include "KernelArguments.h"
#include "KernelSupport.h"

namespace kernel {

namespace {

// What the module's stall waits for 1000 us with the timer at divide by 16: it
// takes the APIC input clock as 1333 MHz, whatever the emulator's really is.
constexpr uint32_t STALL_COUNTS = (1333000000u / 16) / 1000;

alignas(4096) uint8_t gColdLoad[IMAGE_ROOM];
alignas(4096) uint8_t gWarmLoad[IMAGE_ROOM + 0x1000];
PeiFoundation gColdPei;
PeiFoundation gMovedPei;  // the cold boot's Foundation once it runs from permanent memory
PeiFoundation gWarmPei;

// UIP is high for 244 us once a second. Under TCG on a loaded host the vCPU
// can be off the processor through a whole window, so the wait spans ten
// seconds at 62.5 MHz (ten windows) rather than two; a running clock still
// ends it within the first second.
bool WaitUipSet() {
  const uint32_t Start = ApicCount();
  while (Start - ApicCount() < 625000000u) {
    if (CmosRead(0x0A) & 0x80) return true;
  }
  return false;
}

// One RTC update cycle: the clock rewrites what it owns (the century byte).
bool WaitUpdateCycle() { return WaitUipClear() && WaitUipSet() && WaitUipClear(); }

// A byte keeps a value when two unlike values written to it both survive an RTC
// update cycle. Clock-owned bytes fail: QEMU takes a written century into its
// clock and reads back what the clock makes of it (a BCD century flipped by 0x5A
// is no longer BCD).
void ProbeCmos(const Platform &Board) {
  uint8_t Original[256];
  ReadCmosImage(Original);
  bool Cycled = true;
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) gCmos.Keeps[Offset] = true;
  static const uint8_t Flips[] = {0x5A, 0xA5};
  for (uint8_t Flip : Flips) {
    for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) {
      CmosWrite(static_cast<uint8_t>(Offset), static_cast<uint8_t>(Original[Offset] ^ Flip));
    }
    Cycled &= WaitUpdateCycle();
    for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) {
      gCmos.Keeps[Offset] &= CmosRead(static_cast<uint8_t>(Offset)) == static_cast<uint8_t>(Original[Offset] ^ Flip);
    }
  }
  // Written back in ascending order: the clock takes its century again from 0x32 and 0x37.
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) CmosWrite(static_cast<uint8_t>(Offset), Original[Offset]);
  Cycled &= WaitUpdateCycle();
  Check(Cycled, "RTC runs update cycles (probe of which CMOS offsets keep a value)");
  ReadCmosImage(gCmos.Fixed);
  Check(ByteMismatches(gCmos.Fixed, Original, 0x0E, 0xFF) == 0, "CMOS reads as before the probe once it is written back");

  uint32_t Kept = 0;
  Info("CMOS offsets 0x0E..0x7F that do not keep a written value:");
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) {
    if (gCmos.Keeps[Offset]) {
      ++Kept;
    } else if (Offset < 0x80) {
      PrintChar(' ');
      PrintHex(Offset, 2);
    }
  }
  Print("\n");
  uint32_t UpperKept = 0;
  bool UpperAllFF = true;
  for (uint32_t Offset = 0x80; Offset < 256; ++Offset) {
    UpperKept += gCmos.Keeps[Offset];
    UpperAllFF &= gCmos.Fixed[Offset] == 0xFF;
  }
  Info("offsets keeping a value: ");
  PrintDec(Kept);
  Print(" of 242; upper bank 0x80..0xFF: ");
  PrintDec(UpperKept);
  Print(UpperAllFF ? " of 128, reads 0xFF\n" : " of 128\n");
  // QEMU's RTC has 128 bytes; a 256-byte CMOS keeps every upper byte.
  if (Board.UpperBank) {
    Check(UpperKept == 128, "the upper bank 0x80..0xFF keeps every value written through 0x72/0x73");
  } else {
    Check(UpperKept == 0 && UpperAllFF, "QEMU: the upper bank keeps nothing and reads 0xFF");
  }
}

uint64_t TimeBarePortPairs(uint32_t LowerPairs, uint32_t UpperPairs) {
  const uint64_t Start = ReadTsc();
  for (uint32_t Index = 0; Index < LowerPairs; ++Index) {
    Out8(0x70, static_cast<uint8_t>(0x0E + Index % 0x72));
    (void)In8(0x71);
  }
  for (uint32_t Index = 0; Index < UpperPairs; ++Index) {
    Out8(0x72, static_cast<uint8_t>(0x80 + Index % 0x80));
    (void)In8(0x73);
  }
  return ReadTsc() - Start;
}

void PrintTiming(const char *What, uint64_t ModuleTicks, uint32_t Accesses, uint64_t BareTicks) {
  Info(What);
  Print(": ");
  PrintDec(ModuleTicks);
  Print(" TSC ticks; ");
  PrintDec(Accesses);
  Print(" bare port accesses to the same ports: ");
  PrintDec(BareTicks);
  Print(" ticks; module / bare I/O = ");
  PrintRatio(ModuleTicks, BareTicks);
  Print(" (emulated, indicative only)\n");
}


struct WriteCase {
  const char *Name;
  uint32_t Offset;
  uint32_t Count;
  uint8_t Seed;  // bytes are Seed + 37 * index; 0 means the single byte Value
  uint8_t Value;
};

// Writes through the PPI, each checked against the kernel's own model of the
// module's view, the hardware and the mirror.
const WriteCase kWriteCases[] = {
    {"whole lower bank 0x0E..0x7F", 0x0E, 0x72, 0x11, 0},
    {"0x30 alone stores its complement at 0x31", 0x30, 1, 0, 0x3C},
    {"0x31 alone is ignored", 0x31, 1, 0, 0x77},
    {"0x3C..0x41 across the low checksum field", 0x3C, 6, 0x5B, 0},
    {"0x40 alone", 0x40, 1, 0, 0xA7},
    {"0x56..0x5A across the full checksum field", 0x56, 5, 0x9D, 0},
    {"0x7F, the last lower-bank byte", 0x7F, 1, 0, 0xE1},
    {"0x70..0x8F across the banks' boundary", 0x70, 0x20, 0x3A, 0},
    {"0xE0..0xFF up to the last byte", 0xE0, 0x20, 0x71, 0},
    {"all of 0x0E..0xFF", 0x0E, 242, 0xC4, 0},
};

void FillCase(const WriteCase &Case, uint8_t *Buffer) {
  for (uint32_t Index = 0; Index < Case.Count; ++Index) {
    const uint32_t Offset = Case.Offset + Index;
    uint8_t Byte = Case.Seed == 0 ? Case.Value : static_cast<uint8_t>(Case.Seed + 37 * Index);
    // Bytes the hardware does not keep (the century, QEMU's upper bank) are
    // written as they read, so that the stored checksums stay true to the hardware.
    if (!gCmos.Keeps[Offset]) Byte = gCmos.Fixed[Offset];
    Buffer[Index] = Byte;
  }
}

void CheckRoundTrips(const CMOS_ACCESS_PPI *Ppi, PeiFoundation &Pei, uint8_t *View) {
  for (const WriteCase &Case : kWriteCases) {
    SetCheckPrefix("");
    Print("info write ");
    Print(Case.Name);
    Print("\n");
    uint8_t Buffer[256];
    FillCase(Case, Buffer);
    SetCheckPrefix("  ");
    CheckWrite(Ppi, Pei, View, Buffer, Case.Count, Case.Offset);
  }
  SetCheckPrefix("");
}

// A write of 0x90 that reached 0x70/0x71 would change 0x10 instead. QEMU drops
// it; a 256-byte CMOS keeps it.
void CheckUpperBankWrite(const CMOS_ACCESS_PPI *Ppi, uint8_t *View) {
  const uint8_t Lower = CmosRead(0x10);
  const uint8_t Value = static_cast<uint8_t>(~Lower);
  EFI_STATUS Status = Ppi->Write(NULL, NULL, &Value, 1, 0x90);
  uint8_t Back = 0;
  Status |= Ppi->Read(NULL, NULL, &Back, 1, 0x90);
  const uint8_t Device = gCmos.Keeps[0x90] ? Value : gCmos.Fixed[0x90];
  Check(Status == EFI_SUCCESS && CmosRead(0x10) == Lower && CmosRead(0x90) == Device && Back == Value,
        gCmos.Keeps[0x90] ? "write of 0x90 goes to 0x72/0x73 and stays there, not to 0x10; Read returns it"
                          : "write of 0x90 goes to 0x72/0x73 (dropped by QEMU), not to 0x10; Read serves it from the mirror");
  const uint8_t Restore = gCmos.Fixed[0x90];
  Status = Ppi->Write(NULL, NULL, &Restore, 1, 0x90);
  ApplyWrite(View, &Restore, 1, 0x90);
  Check(Status == EFI_SUCCESS && HardwareChecksumsValid() && CmosMismatches(View) == 0,
        "writing 0x90 back as it reads restores checksums true to the hardware");
}

// One upper byte written through the PPI: on the device only it and the full
// checksum field change, and the field then holds the checksum over the bank as
// it reads; written back, every byte is as before. Only where the upper bank
// keeps what is written.
void CheckUpperBankBytes(const CMOS_ACCESS_PPI *Ppi) {
  static const uint8_t Offsets[] = {0x80, 0xC3, 0xFF};
  for (uint8_t Offset : Offsets) {
    uint8_t Before[256], After[256], Restored[256];
    ReadCmosImage(Before);
    const uint8_t Old = Before[Offset];
    const uint8_t New = static_cast<uint8_t>(Old ^ 0x5A);
    EFI_STATUS Status = Ppi->Write(NULL, NULL, &New, 1, Offset);
    ReadCmosImage(After);
    uint32_t Others = 0;
    for (uint32_t At = 0x0E; At < 256; ++At) {
      if (At != Offset && At != 0x58 && At != 0x59 && After[At] != Before[At] && Others++ < 6) {
        Detail("changed byte", (At << 16) | After[At], (At << 16) | Before[At]);
      }
    }
    Status |= Ppi->Write(NULL, NULL, &Old, 1, Offset);
    ReadCmosImage(Restored);
    SetCheckPrefix("  ");
    Print("info upper byte ");
    PrintHex(Offset, 2);
    Print(" written alone\n");
    Check(Status == EFI_SUCCESS && After[Offset] == New && Others == 0,
          "the device changes at that byte and the full checksum field only");
    Check(FullField(After) != FullField(Before) && LowField(After) == LowField(Before) && FullChecksumValid(After),
          "the full field at 0x58..0x59 follows the upper byte and is the checksum over what the device reads");
    Check(ByteMismatches(Restored, Before, 0x0E, 0xFF) == 0, "written back, the device reads as before, fields too");
    SetCheckPrefix("");
  }
}

void CheckRtcTimeRead(const CMOS_ACCESS_PPI *Ppi) {
  uint8_t Before[10], After[10], Got[10];
  bool Clear = true, Matches = false;
  EFI_STATUS Status = EFI_SUCCESS;
  // The guard keeps each byte out of an update cycle, not the ten together: a
  // second that rolls over between two of them matches neither side, so retry.
  for (uint32_t Attempt = 0; Attempt < 3 && !Matches; ++Attempt) {
    Clear &= WaitUipClear();
    for (uint32_t Offset = 0; Offset < 10; ++Offset) Before[Offset] = CmosRead(static_cast<uint8_t>(Offset));
    Status = Ppi->Read(NULL, NULL, Got, 10, 0);
    Clear &= WaitUipClear();
    for (uint32_t Offset = 0; Offset < 10; ++Offset) After[Offset] = CmosRead(static_cast<uint8_t>(Offset));
    Matches = Status == EFI_SUCCESS && (BytesEqual(Got, Before, 10) || BytesEqual(Got, After, 10));
  }
  if (!Check(Clear && Matches, "Read of 0x00..0x09 matches the RTC read just before or just after")) {
    Detail("seconds", Got[0], Before[0]);
  }
}

void CheckGuardWaits(const CMOS_ACCESS_PPI *Ppi) {
  uint32_t Elapsed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  bool SawUip = false;
  // At the rising edge of UIP the update window (about 244 us) outlasts the
  // module's first poll; a late first poll would just miss it, so try again.
  for (uint32_t Attempt = 0; Attempt < 3 && Elapsed < STALL_COUNTS; ++Attempt) {
    SawUip = WaitUipClear() && WaitUipSet();
    const uint32_t Start = ApicCount();
    uint8_t Seconds = 0;
    Status = Ppi->Read(NULL, NULL, &Seconds, 1, 0);
    Elapsed = Start - ApicCount();
  }
  Check(SawUip && Status == EFI_SUCCESS && Elapsed >= STALL_COUNTS,
        "Read of offset 0 while UIP is set waits at least one stall, then succeeds");
  Info("APIC counts during that Read: ");
  PrintDec(Elapsed);
  Print(" (one stall is ");
  PrintDec(STALL_COUNTS);
  Print(")\n");
}

// The Foundation moves to permanent memory: the module's notification must
// bring MM7 along, and every PPI call after it must use the new table and the
// moved HOB list, the old ones being poisoned. Judged by the kernel's own
// reads of MM7, of CMOS and of the moved list.
void CheckTheMove(const CMOS_ACCESS_PPI *Ppi, uint8_t *View) {
  SetCheckPrefix("after the move to permanent memory: ");
  const uint32_t StaleBefore = gStaleCalls;
  MoveToPermanentMemory(gColdPei, gMovedPei);
  Check(gMovedPei.NotificationsRun == 1 && gMovedPei.LastNotificationServices == PeiServicesOf(gMovedPei) &&
            gMovedPei.LastNotificationStatus == EFI_SUCCESS,
        "the memory-discovered notification ran once with the new services pointer and returned EFI_SUCCESS");
  Check(ReadMm7() == reinterpret_cast<uint32_t>(PeiServicesOf(gMovedPei)),
        "MM7 holds the new services pointer with bits 32..63 zero");

  // Bytes unlike what the mirror holds, so that a write that missed the moved mirror shows.
  constexpr uint32_t OFFSET = 0x40, COUNT = 16;
  uint8_t Buffer[COUNT];
  for (uint32_t Index = 0; Index < COUNT; ++Index) {
    const uint32_t Offset = OFFSET + Index;
    Buffer[Index] = gCmos.Keeps[Offset] ? static_cast<uint8_t>(~View[Offset]) : gCmos.Fixed[Offset];
  }
  const uint32_t HobListCalls = gMovedPei.GetHobListCalls;
  EFI_STATUS Status = Ppi->Write(NULL, NULL, Buffer, COUNT, OFFSET);
  ApplyWrite(View, Buffer, COUNT, OFFSET);
  uint8_t Back[256];
  BytesZero(Back, sizeof(Back));
  Status |= Ppi->Read(NULL, NULL, &Back[OFFSET], COUNT, OFFSET);
  Check(Status == EFI_SUCCESS && ByteMismatches(Back, View, OFFSET, OFFSET + COUNT - 1) == 0,
        "Write of 0x40..0x4F and Read back return EFI_SUCCESS and the bytes written");
  uint32_t Mirrors = 0;
  const CMOS_MIRROR *Mirror = MirrorOf(gMovedPei, &Mirrors);
  Check(Mirror != NULL && Mirrors == 1 && ByteMismatches(Mirror->Image, View, 0x0E, 0xFF) == 0,
        "the mirror in the moved HOB list follows the write");
  Check(CmosMismatches(View) == 0 && HardwareChecksumsValid(), "CMOS holds the bytes and both checksums are valid");
  Check(gStaleCalls == StaleBefore && StillPoisoned(gColdPei) && gMovedPei.GetHobListCalls > HobListCalls &&
            !gMovedPei.ForeignServicesArgument,
        "every call went through the new table to the new HOB list; the old table and list were not used");
  SetCheckPrefix("");
}

}  // namespace

void RunEmulatedBoot(const uint8_t *File, uint32_t FileSize, const Platform &Board) {
  EnableMmx();
  StartApicTimer();
  const uint32_t First = ApicCount();
  WaitApicCounts(1000);
  Check(First - ApicCount() >= 1000, "local APIC timer counts down");

  ProbeCmos(Board);

  // Cold boot, on the platform's initial CMOS: QEMU's own, or the damaged image
  // the harness gave Bochs.
  uint8_t Before[256];
  ReadCmosImage(Before);
  static BootOutcome Cold;
  PredictBoot(Before, Cold);
  Check(Cold.Recovery, "the initial CMOS fails the full checksum: the boot must recover");
  uint64_t ColdTicks = 0;
  const CMOS_ACCESS_PPI *Ppi =
      LoadAndBoot("cold boot: ", File, FileSize, gColdLoad, gColdPei, false, Cold, &ColdTicks);
  SetCheckPrefix("");
  if (Ppi == NULL) return;

  Check(Ppi->GetSize(NULL, NULL) == 256, "GetSize returns 256");

  // The first access finds the stored checksum fields unlike the mirror's and reloads it.
  uint8_t Hardware[256], Got[256];
  ReadView(Hardware);
  BytesZero(Got, sizeof(Got));
  const uint32_t HobListCalls = gColdPei.GetHobListCalls;
  EFI_STATUS Status = Ppi->Read(NULL, NULL, &Got[0x0E], 242, 0x0E);
  Check(Status == EFI_SUCCESS && ByteMismatches(Got, Hardware, 0x0E, 0xFF) == 0,
        "first Read of 0x0E..0xFF returns what CMOS reads back");
  Check(gColdPei.GetHobListCalls > HobListCalls && !gColdPei.ForeignServicesArgument,
        "the Read found the HOB list through the services pointer in MM7");
  uint32_t Mirrors = 0;
  const CMOS_MIRROR *Mirror = MirrorOf(gColdPei, &Mirrors);
  uint8_t Raw[256];
  ReadCmosImage(Raw);
  Check(Mirror != NULL && Mirror->Valid == 1 && ByteMismatches(Mirror->Image, Raw, 0x0E, 0xFF) == 0,
        "mirror reloaded to what CMOS reads back");
  // Reads that reached 0x70/0x71 with bit 7 set would have fetched the lower-bank byte at the same index.
  uint32_t Aliased = 0;
  for (uint32_t Offset = 0x8E; Offset < 256; ++Offset) Aliased += Raw[Offset - 0x80] != Raw[Offset];
  Check(Mirror != NULL && Aliased > 0,
        "mirror's 0x80..0xFF came through 0x72/0x73: not the lower-bank bytes at the same index");

  uint8_t View[256];
  BytesCopy(View, Mirror->Image, 256);
  CheckRtcTimeRead(Ppi);
  CheckGuardWaits(Ppi);
  CheckRoundTrips(Ppi, gColdPei, View);
  CheckUpperBankWrite(Ppi, View);
  if (Board.UpperBank) CheckUpperBankBytes(Ppi);

  // Long after the entry returned, with nothing touching MM7 in between.
  WaitApicCounts(Board.ApicCountsPerMs * 200);
  const uint32_t CallsBefore = gColdPei.GetHobListCalls;
  uint8_t Byte = 0;
  Status = Ppi->Read(NULL, NULL, &Byte, 1, 0x40);
  Check(ReadMm7() == reinterpret_cast<uint32_t>(PeiServicesOf(gColdPei)) && Status == EFI_SUCCESS &&
            Byte == View[0x40] && gColdPei.GetHobListCalls == CallsBefore + 1 && !gColdPei.ForeignServicesArgument,
        "200 ms later MM7 still holds the services pointer and the PPI still finds the mirror through it");
  CheckTheMove(Ppi, View);

  // Warm boot, dispatched after memory: a fresh HOB list and PPI database in
  // permanent memory, the image loaded again elsewhere.
  ReadCmosImage(Before);
  static BootOutcome Warm;
  PredictBoot(Before, Warm);
  Check(!Warm.Recovery && !Warm.LowRepaired,
        "the PPI's writes left checksums that the warm boot accepts without repair");
  uint64_t WarmTicks = 0;
  const CMOS_ACCESS_PPI *WarmPpi =
      LoadAndBoot("warm boot: ", File, FileSize, gWarmLoad + 0x1A0, gWarmPei, true, Warm, &WarmTicks);
  SetCheckPrefix("warm boot: ");
  if (WarmPpi != NULL) {
    const uint32_t ColdCalls = gMovedPei.GetHobListCalls;
    ReadView(Hardware);
    const uint64_t Start = ReadTsc();
    Status = WarmPpi->Read(NULL, NULL, &Got[0x0E], 242, 0x0E);
    const uint64_t ReadTicks = ReadTsc() - Start;
    Check(Status == EFI_SUCCESS && ByteMismatches(Got, Hardware, 0x0E, 0xFF) == 0 &&
              gMovedPei.GetHobListCalls == ColdCalls && gWarmPei.GetHobListCalls > 0,
          "Read through the new PPI uses the new HOB list and returns what CMOS reads back");
    const uint32_t Pairs = Warm.LowerPairs + Warm.UpperPairs;
    PrintTiming("warm boot entry", WarmTicks, 2 * Pairs, TimeBarePortPairs(Warm.LowerPairs, Warm.UpperPairs));
    // A mirrored read touches only the four checksum bytes in hardware.
    PrintTiming("mirrored Read of 0x0E..0xFF", ReadTicks, 8, TimeBarePortPairs(4, 0));
  }
  const uint32_t ColdPairs = Cold.LowerPairs + Cold.UpperPairs;
  SetCheckPrefix("");
  PrintTiming("cold boot entry (recovery)", ColdTicks, 2 * ColdPairs, TimeBarePortPairs(Cold.LowerPairs, Cold.UpperPairs));
  // CMOS as the run leaves it, for the harness to find in the emulator's image file.
  ReadCmosImage(Before);
  DumpImage("cmos", Before);
}

}  // namespace kernel
