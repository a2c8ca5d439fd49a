// The emulated-PC boot of the PE32 PEIM: the kernel plays the platform and the
// PEI Foundation, loads the image file at a base of its own, runs the entry,
// then uses CMOS_ACCESS_PPI as another PEIM would. Every expectation comes from
// what the kernel itself reads off QEMU's RTC with IN/OUT.
#include "CmosAccessPpi.h"
#include "CmosExpectation.h"
#include "CmosMirrorHob.h"
#include "KernelPei.h"
#include "KernelSupport.h"
#include "PeLoader.h"

namespace kernel {

namespace {

struct MultibootInfo {
  uint32_t Flags, MemLower, MemUpper, BootDevice, CommandLine, ModuleCount, Modules;
};
struct MultibootModule {
  uint32_t Start, End, String, Reserved;
};
constexpr uint32_t MULTIBOOT_LOADER_MAGIC = 0x2BADB002;
constexpr uint32_t MULTIBOOT_INFO_MODULES = 1u << 3;

constexpr EFI_GUID kCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
constexpr EFI_GUID kCmosMirrorHobGuid = CMOS_MIRROR_HOB_GUID;

// What the module's stall waits for 1000 us with the timer at divide by 16: it
// takes the APIC input clock as 1333 MHz, whatever QEMU's really is.
constexpr uint32_t STALL_COUNTS = (1333000000u / 16) / 1000;

typedef EFI_STATUS(EFIAPI *PEIM_ENTRY)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **);

constexpr uint32_t IMAGE_ROOM = 64 * 1024;
alignas(4096) uint8_t gFile[IMAGE_ROOM];
alignas(4096) uint8_t gColdLoad[IMAGE_ROOM];
alignas(4096) uint8_t gWarmLoad[IMAGE_ROOM + 0x1000];
PeiFoundation gColdPei;
PeiFoundation gMovedPei;  // the cold boot's Foundation once it runs from permanent memory
PeiFoundation gWarmPei;

// Which offsets keep a value written to them, and what the others read back.
struct CmosBehaviour {
  bool Keeps[256];
  uint8_t Fixed[256];
} gCmos;

bool WaitUipSet() {
  const uint32_t Start = ApicCount();
  while (Start - ApicCount() < 125000000u) {
    if (CmosRead(0x0A) & 0x80) return true;
  }
  return false;
}

// One RTC update cycle: the clock rewrites what it owns (the century byte).
bool WaitUpdateCycle() { return WaitUipClear() && WaitUipSet() && WaitUipClear(); }

void ReadCmosImage(uint8_t *Image) {
  BytesZero(Image, 256);
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) Image[Offset] = CmosRead(static_cast<uint8_t>(Offset));
}

// What a read of the region delivers: 0x30 only while 0x31 is its complement.
void ReadView(uint8_t *Image) {
  ReadCmosImage(Image);
  if ((Image[0x30] ^ Image[0x31]) != 0xFF) Image[0x30] = 0;
}

uint32_t ByteMismatches(const uint8_t *Actual, const uint8_t *Expected, uint32_t First, uint32_t Last) {
  uint32_t Mismatches = 0;
  for (uint32_t Offset = First; Offset <= Last; ++Offset) {
    if (Actual[Offset] != Expected[Offset] && Mismatches++ < 6) {
      Detail("byte", (Offset << 16) | Actual[Offset], (Offset << 16) | Expected[Offset]);
    }
  }
  return Mismatches;
}

// A byte keeps a value when two unlike values written to it both survive an RTC
// update cycle. Clock-owned bytes fail: QEMU takes a written century into its
// clock and reads back what the clock makes of it (a BCD century flipped by 0x5A
// is no longer BCD).
void ProbeCmos() {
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
}

// Mismatches of the hardware against what the module stored, for offsets that
// keep a value; the others must read what they always read.
uint32_t CmosMismatches(const uint8_t *Stored) {
  uint32_t Mismatches = 0;
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) {
    const uint8_t Actual = CmosRead(static_cast<uint8_t>(Offset));
    const uint8_t Expected = gCmos.Keeps[Offset] ? Stored[Offset] : gCmos.Fixed[Offset];
    if (Actual != Expected && Mismatches++ < 6) Detail("CMOS byte", (Offset << 16) | Actual, (Offset << 16) | Expected);
  }
  return Mismatches;
}

bool HardwareChecksumsValid() {
  uint8_t Image[256];
  ReadCmosImage(Image);
  return LowChecksumValid(Image) && FullChecksumValid(Image);
}

const CMOS_MIRROR *MirrorOf(const PeiFoundation &Pei, uint32_t *Count) {
  const EFI_HOB_GUID_TYPE *Hob = FindHob(Pei, kCmosMirrorHobGuid, Count);
  return Hob == NULL ? NULL : reinterpret_cast<const CMOS_MIRROR *>(Hob + 1);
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
  Print(" (TCG, indicative only)\n");
}

// Permanent: the Foundation runs from permanent memory already, as when the
// module is dispatched after memory is installed.
const CMOS_ACCESS_PPI *LoadAndBoot(const char *Prefix, const uint8_t *File, uint32_t FileSize, uint8_t *LoadAt,
                                   PeiFoundation &Pei, bool Permanent, const BootOutcome &Expect,
                                   uint64_t *EntryTicks) {
  SetCheckPrefix(Prefix);
  const pe::LoadedImage Image = pe::LoadPe32(File, FileSize, LoadAt, IMAGE_ROOM, reinterpret_cast<uint32_t>(LoadAt));
  if (!Check(Image.Error == NULL, "PE32 image loads")) {
    Info(Image.Error);
    Print("\n");
    return NULL;
  }
  Check(Image.Subsystem == 11 && !Image.HasImportDirectory, "image is an EFI boot service driver with no imports");
  Check(Image.Base != Image.LinkBase && Image.Fixups > 0, "image runs away from its link base, relocated");
  Info("loaded at ");
  PrintHex(Image.Base, 8);
  Print(", linked for ");
  PrintHex(Image.LinkBase, 8);
  Print(", ");
  PrintDec(Image.Fixups);
  Print(" fixups, entry at ");
  PrintHex(Image.EntryPoint, 8);
  Print("\n");

  PeiFoundationInit(Pei, Permanent);
  const uint8_t RegisterB = CmosRead(0x0B);
  Info("calling CmosPeiEntryPoint\n");
  const uint64_t Start = ReadTsc();
  const EFI_STATUS Status = reinterpret_cast<PEIM_ENTRY>(Image.EntryPoint)(NULL, PeiServicesOf(Pei));
  *EntryTicks = ReadTsc() - Start;
  Info("entry returned\n");

  Check(Status == EFI_SUCCESS, "entry returns EFI_SUCCESS, the status of InstallPpi");
  Check(ReadMm7() == reinterpret_cast<uint32_t>(PeiServicesOf(Pei)),
        "MM7 holds the services pointer with bits 32..63 zero");
  Check(!Pei.ForeignServicesArgument && Pei.LastServicesArgument == PeiServicesOf(Pei),
        "every service received the services pointer the entry was given");
  Check((CmosRead(0x0A) & 0x7F) == 0x26, "RTC register A reads 0x26 (UIP aside)");
  const uint8_t RegisterBAfter = CmosRead(0x0B);
  if (!Check(RegisterBAfter == (RegisterB & 0x7F), "RTC register B: SET clear, bits 0..6 as before")) {
    Detail("register B", RegisterBAfter, RegisterB & 0x7F);
  }

  // The variable holds the damaged image exactly as the boot read and the verification left it.
  const uint32_t Writes = Expect.Recovery ? 1 : 0;
  if (!Check(gVariableWriteCount == Writes && Pei.LocateCalls == Writes,
             Expect.Recovery ? "exactly one WriteVariable, after one LocatePpi" : "no LocatePpi, no WriteVariable")) {
    Detail("WriteVariable calls", gVariableWriteCount, Writes);
    Detail("LocatePpi calls", Pei.LocateCalls, Writes);
  }
  if (Expect.Recovery && gVariableWriteCount == 1) {
    const VariableWriteCall &Call = gVariableWrites[0];
    static const char Name[] = "RtcData0000";
    bool NameOk = true;
    for (uint32_t Index = 0; Index < sizeof(Name); ++Index) NameOk &= Call.Name[Index] == static_cast<CHAR16>(Name[Index]);
    Check(BytesEqual(&Pei.LastLocateGuid, &kVariableWritePpiGuid, sizeof(EFI_GUID)),
          "LocatePpi asked for the variable-write PPI");
    Check(NameOk && BytesEqual(&Call.VendorGuid, &kRtcDataVariableGuid, sizeof(EFI_GUID)) &&
              Call.Attributes == 6 && Call.DataSize == 256 && Call.PeiServices == PeiServicesOf(Pei),
          "WriteVariable(services, \"RtcData0000\", RtcData GUID, 6, 256, image)");
    if (!Check(ByteMismatches(Call.Data, Expect.BootImage, 0, 255) == 0,
               "saved image: CMOS as read (0x30 as 0 unless 0x31 complements it), low checksum repaired, zeros at 0x00..0x0D")) {
      Info("see the byte details above\n");
    }
  }

  uint32_t Mirrors = 0;
  const CMOS_MIRROR *Mirror = MirrorOf(Pei, &Mirrors);
  const EFI_HOB_GUID_TYPE *MirrorHob = FindHob(Pei, kCmosMirrorHobGuid, &Mirrors);
  Check(Pei.CreateHobCalls == 1 && Pei.LastCreateType == EFI_HOB_TYPE_GUID_EXTENSION &&
            Pei.LastCreateLength == CMOS_MIRROR_HOB_LENGTH,
        "one CreateHob of a GUID extension HOB, length 0x11C");
  if (Check(Mirrors == 1 && MirrorHob->Header.HobLength == CMOS_MIRROR_HOB_LENGTH && Mirror->Valid == 1,
            "one mirror HOB in the HOB list, Valid = 1")) {
    Check(ByteMismatches(Mirror->Image, Expect.MirrorImage, 0, 255) == 0,
          Expect.Recovery ? "mirror holds the reset image: 0x31 as read, checksums over it, zeros at 0x00..0x0D"
                          : "mirror holds the boot image");
  }
  Check(CmosMismatches(Expect.Stored) == 0,
        Expect.Recovery ? "CMOS holds what the reset's range write stored (0x31 complemented, its checksums)"
                        : "CMOS as found, with at most the low checksum field repaired");

  const auto *Ppi = static_cast<const CMOS_ACCESS_PPI *>(FindPpi(Pei, kCmosAccessPpiGuid));
  const uint32_t Low = Image.Base;
  const uint32_t High = Image.Base + Image.SizeOfImage;
  auto Inside = [&](const void *Pointer) {
    const uint32_t Address = reinterpret_cast<uint32_t>(Pointer);
    return Address >= Low && Address < High;
  };
  const EFI_PEI_NOTIFY_DESCRIPTOR *Notification = Pei.NotificationCount == 1 ? Pei.Notifications[0] : NULL;
  Check(Pei.NotifyCalls == 1 && Notification != NULL && Inside(Notification) &&
            Inside(reinterpret_cast<const void *>(Notification->Notify)) &&
            Notification->Flags == (EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) &&
            BytesEqual(Notification->Guid, &kMemoryDiscoveredPpiGuid, sizeof(EFI_GUID)),
        "one NotifyPpi: a callback for the memory-discovered PPI, descriptor and code inside the image");
  if (Permanent) {
    Check(Pei.NotificationsRun == 1 && Pei.LastNotificationServices == PeiServicesOf(Pei) &&
              Pei.LastNotificationStatus == EFI_SUCCESS,
          "memory installed already: the notification ran at once with this services pointer and returned EFI_SUCCESS");
  } else {
    Check(Pei.NotificationsRun == 0, "before memory: the notification waits for the move");
  }
  if (!Check(Pei.InstallCalls == 1 && Ppi != NULL && Inside(Ppi) && Inside(reinterpret_cast<const void *>(Ppi->GetSize)) &&
                 Inside(reinterpret_cast<const void *>(Ppi->Read)) && Inside(reinterpret_cast<const void *>(Ppi->Write)) &&
                 Inside(reinterpret_cast<const void *>(Ppi->ResetToDefaults)),
             "CMOS_ACCESS_PPI installed once, its table and slots inside the relocated image")) {
    return NULL;
  }
  return Ppi;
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
    {"all of 0x0E..0xFF, upper bank as it reads", 0x0E, 242, 0xC4, 0},
};

void FillCase(const WriteCase &Case, uint8_t *Buffer) {
  for (uint32_t Index = 0; Index < Case.Count; ++Index) {
    const uint32_t Offset = Case.Offset + Index;
    uint8_t Byte = Case.Seed == 0 ? Case.Value : static_cast<uint8_t>(Case.Seed + 37 * Index);
    // Bytes the hardware does not keep (the century, the upper bank) are written
    // as they read, so that the stored checksums stay true to the hardware.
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
    const EFI_STATUS Status = Ppi->Write(NULL, NULL, Buffer, Case.Count, Case.Offset);
    ApplyWrite(View, Buffer, Case.Count, Case.Offset);
    uint8_t Back[256];
    BytesZero(Back, sizeof(Back));
    const EFI_STATUS ReadStatus = Ppi->Read(NULL, NULL, &Back[Case.Offset], Case.Count, Case.Offset);
    uint32_t Mirrors = 0;
    const CMOS_MIRROR *Mirror = MirrorOf(Pei, &Mirrors);
    SetCheckPrefix("  ");
    Check(Status == EFI_SUCCESS && ReadStatus == EFI_SUCCESS, "Write and Read return EFI_SUCCESS");
    Check(ByteMismatches(Back, View, Case.Offset, Case.Offset + Case.Count - 1) == 0,
          "Read returns the bytes written, 0x31 and the checksum fields as derived");
    Check(Mirror != NULL && ByteMismatches(Mirror->Image, View, 0x0E, 0xFF) == 0, "mirror follows the write");
    Check(CmosMismatches(View) == 0, "CMOS holds the written bytes, 0x31 and the recomputed checksums");
    Check(HardwareChecksumsValid(), "both checksum fields are valid over what CMOS reads back");
  }
  SetCheckPrefix("");
}

void CheckUpperBankWrite(const CMOS_ACCESS_PPI *Ppi, uint8_t *View) {
  // QEMU drops upper-bank writes: one that reached 0x70/0x71 would change 0x10 instead.
  const uint8_t Lower = CmosRead(0x10);
  const uint8_t Value = static_cast<uint8_t>(~Lower);
  EFI_STATUS Status = Ppi->Write(NULL, NULL, &Value, 1, 0x90);
  uint8_t Back = 0;
  Status |= Ppi->Read(NULL, NULL, &Back, 1, 0x90);
  Check(Status == EFI_SUCCESS && CmosRead(0x10) == Lower && CmosRead(0x90) == gCmos.Fixed[0x90] && Back == Value,
        "write of 0x90 goes to 0x72/0x73 (dropped by QEMU), not to 0x10; Read serves it from the mirror");
  const uint8_t Restore = gCmos.Fixed[0x90];
  Status = Ppi->Write(NULL, NULL, &Restore, 1, 0x90);
  ApplyWrite(View, &Restore, 1, 0x90);
  Check(Status == EFI_SUCCESS && HardwareChecksumsValid() && CmosMismatches(View) == 0,
        "writing 0x90 back as it reads restores checksums true to the hardware");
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

void RunEmulatedBoot(const uint8_t *File, uint32_t FileSize) {
  EnableMmx();
  StartApicTimer();
  const uint32_t First = ApicCount();
  WaitApicCounts(1000);
  Check(First - ApicCount() >= 1000, "local APIC timer counts down");

  ProbeCmos();

  // Cold boot, on QEMU's own initial CMOS.
  uint8_t Before[256];
  ReadCmosImage(Before);
  static BootOutcome Cold;
  PredictBoot(Before, Cold);
  Check(Cold.Recovery, "QEMU's initial CMOS fails the full checksum: the boot must recover");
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
  Check(Mirror != NULL && ByteMismatches(Mirror->Image, gCmos.Fixed, 0x80, 0xFF) == 0 && Aliased > 0,
        "mirror's 0x80..0xFF came through 0x72/0x73: not the lower-bank bytes at the same index");

  uint8_t View[256];
  BytesCopy(View, Mirror->Image, 256);
  CheckRtcTimeRead(Ppi);
  CheckGuardWaits(Ppi);
  CheckRoundTrips(Ppi, gColdPei, View);
  CheckUpperBankWrite(Ppi, View);

  // Long after the entry returned, with nothing touching MM7 in between.
  WaitApicCounts(62500000u / 5);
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
}

}  // namespace

}  // namespace kernel

extern "C" void KernelMain(uint32_t Magic, const void *InfoAddress) {
  using namespace kernel;
  Print("emulated boot of the CMOS PEIM\n");
  const auto *Info = static_cast<const MultibootInfo *>(InfoAddress);
  const bool HaveModule = Magic == MULTIBOOT_LOADER_MAGIC && (Info->Flags & MULTIBOOT_INFO_MODULES) &&
                          Info->ModuleCount >= 1;
  const auto *Module = HaveModule ? reinterpret_cast<const MultibootModule *>(Info->Modules) : NULL;
  const uint32_t Size = Module ? Module->End - Module->Start : 0;
  if (Check(HaveModule && Size > 0 && Size <= IMAGE_ROOM, "PEIM file handed over as a multiboot module")) {
    BytesCopy(gFile, reinterpret_cast<const void *>(Module->Start), Size);
    RunEmulatedBoot(gFile, Size);
  }
  Finish();
}
