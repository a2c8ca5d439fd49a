#include "BootChecks.h"

#include "KernelSupport.h"
#include "PeLoader.h"

namespace kernel {

// Starts zeroed, so CmosMismatches would expect 0 at every offset until a probe of the hardware
// has filled both arrays.
CmosBehaviour gCmos;

namespace {

constexpr EFI_GUID kCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
constexpr EFI_GUID kCmosMirrorHobGuid = CMOS_MIRROR_HOB_GUID;

// The entry is reached by address alone, so nothing checks this signature or its calling
// convention against the image.
typedef EFI_STATUS(EFIAPI *PEIM_ENTRY)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **);

}  // namespace

void ReadCmosImage(uint8_t *Image) {
  BytesZero(Image, 256);
  // Starts behind the clock and its status registers, which change by themselves and would make
  // two images of the same CMOS differ.
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) Image[Offset] = CmosRead(static_cast<uint8_t>(Offset));
}

void ReadView(uint8_t *Image) {
  ReadCmosImage(Image);
  // 0x30 = 0x3C with 0x31 = 0xC3 gives 0xFF and stays; with 0x31 = 0xC2 the result is 0xFE and
  // 0x30 reads as 0.
  if ((Image[0x30] ^ Image[0x31]) != 0xFF) Image[0x30] = 0;
}

uint32_t ByteMismatches(const uint8_t *Actual, const uint8_t *Expected, uint32_t First, uint32_t Last) {
  uint32_t Mismatches = 0;
  for (uint32_t Offset = First; Offset <= Last; ++Offset) {
    // The counter moves on real mismatches alone, because && stops first on equal bytes, and it
    // goes on past six when the printing ends. Detail words carry the offset in the upper half:
    // 0xC3 at 0x31 shows as 0x003100C3.
    if (Actual[Offset] != Expected[Offset] && Mismatches++ < 6) {
      Detail("byte", (Offset << 16) | Actual[Offset], (Offset << 16) | Expected[Offset]);
    }
  }
  return Mismatches;
}
uint32_t CmosMismatches(const uint8_t *Stored) {
  uint32_t Mismatches = 0;
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) {
    const uint8_t Actual = CmosRead(static_cast<uint8_t>(Offset));
    // Where the device drops writes, Stored has no say: such an offset must still read its Fixed
    // value, whatever the module tried to store.
    const uint8_t Expected = gCmos.Keeps[Offset] ? Stored[Offset] : gCmos.Fixed[Offset];
    if (Actual != Expected && Mismatches++ < 6) Detail("CMOS byte", (Offset << 16) | Actual, (Offset << 16) | Expected);
  }
  return Mismatches;
}

bool HardwareChecksumsValid() {
  uint8_t Image[256];
  // Takes the raw bytes, not ReadView's, since the sums must hold over 0x30 as the device returns
  // it.
  ReadCmosImage(Image);
  return LowChecksumValid(Image) && FullChecksumValid(Image);
}

const CMOS_MIRROR *MirrorOf(const PeiFoundation &Pei, uint32_t *Count) {
  const EFI_HOB_GUID_TYPE *Hob = FindHob(Pei, kCmosMirrorHobGuid, Count);
  return Hob == NULL ? NULL : reinterpret_cast<const CMOS_MIRROR *>(Hob + 1);
}
// Returns NULL when loading fails or the PPI check at the end fails; other failures still yield
// the PPI. EntryTicks is written only once the entry has run, and the check prefix stays set for
// the caller to replace.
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
  // At its link base the image would run even with its fixups left out, so the load address has to
  // differ for the run to prove relocation.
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
  // Sampled before the entry, as the later check derives its expectation from it: 0x82 here must
  // become 0x02, with SET (bit 7) cleared.
  const uint8_t RegisterB = CmosRead(0x0B);
  Info("calling CmosPeiEntryPoint\n");
  // Console output stays outside the two TSC reads, or it would count as the module's time.
  const uint64_t Start = ReadTsc();
  const EFI_STATUS Status = reinterpret_cast<PEIM_ENTRY>(Image.EntryPoint)(NULL, PeiServicesOf(Pei));
  *EntryTicks = ReadTsc() - Start;
  Info("entry returned\n");

  Check(Status == EFI_SUCCESS, "entry returns EFI_SUCCESS, the status of InstallPpi");
  Check(ReadMm7() == reinterpret_cast<uint32_t>(PeiServicesOf(Pei)),
        "MM7 holds the services pointer with bits 32..63 zero");
  Check(!Pei.ForeignServicesArgument && Pei.LastServicesArgument == PeiServicesOf(Pei),
        "every service received the services pointer the entry was given");
  // The clock raises bit 7 on its own during an update, so 0x26 and 0xA6 both pass.
  Check((CmosRead(0x0A) & 0x7F) == 0x26, "RTC register A reads 0x26 (UIP aside)");
  const uint8_t RegisterBAfter = CmosRead(0x0B);
  if (!Check(RegisterBAfter == (RegisterB & 0x7F), "RTC register B: SET clear, bits 0..6 as before")) {
    Detail("register B", RegisterBAfter, RegisterB & 0x7F);
  }

  // The variable holds the damaged image exactly as the boot read and the verification left it.
  const uint32_t Writes = Expect.Recovery ? 1 : 0;
  // The write count is compared as a total, so it must stand at zero when the entry starts.
  if (!Check(gVariableWriteCount == Writes && Pei.LocateCalls == Writes,
             Expect.Recovery ? "exactly one WriteVariable, after one LocatePpi" : "no LocatePpi, no WriteVariable")) {
    Detail("WriteVariable calls", gVariableWriteCount, Writes);
    Detail("LocatePpi calls", Pei.LocateCalls, Writes);
  }
  if (Expect.Recovery && gVariableWriteCount == 1) {
    const VariableWriteCall &Call = gVariableWrites[0];
    static const char Name[] = "RtcData0000";
    bool NameOk = true;
    // sizeof counts the terminator, so 12 characters are compared and a longer name with the same
    // beginning fails.
    for (uint32_t Index = 0; Index < sizeof(Name); ++Index) NameOk &= Call.Name[Index] == static_cast<CHAR16>(Name[Index]);
    Check(BytesEqual(&Pei.LastLocateGuid, &kVariableWritePpiGuid, sizeof(EFI_GUID)),
          "LocatePpi asked for the variable-write PPI");
    Check(NameOk && BytesEqual(&Call.VendorGuid, &kRtcDataVariableGuid, sizeof(EFI_GUID)) &&
              Call.Attributes == 6 && Call.DataSize == 256 && Call.PeiServices == PeiServicesOf(Pei),
          "WriteVariable(services, \"RtcData0000\", RtcData GUID, 6, 256, image)");
    // Compared with the image from before the reset; a module that reset first and saved
    // afterwards would fail here.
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
  // The count comes first because both pointers are NULL when no mirror HOB exists.
  if (Check(Mirrors == 1 && MirrorHob->Header.HobLength == CMOS_MIRROR_HOB_LENGTH && Mirror->Valid == 1,
            "one mirror HOB in the HOB list, Valid = 1")) {
    Check(ByteMismatches(Mirror->Image, Expect.MirrorImage, 0, 255) == 0,
          Expect.Recovery ? "mirror holds the reset image: 0x31 as read, checksums over it, zeros at 0x00..0x0D"
                          : "mirror holds the boot image");
  }
  // After a recovery, CMOS and mirror differ by design: with 0x30 and 0x31 both read as 0x00, the
  // mirror keeps 0x00 at 0x31 while CMOS gets 0xFF, each with checksums over its own bytes. Hence
  // Stored here, not MirrorImage.
  Check(CmosMismatches(Expect.Stored) == 0,
        Expect.Recovery ? "CMOS holds what the reset's range write stored (0x31 complemented, its checksums)"
                        : "CMOS as found, with at most the low checksum field repaired");

  const auto *Ppi = static_cast<const CMOS_ACCESS_PPI *>(FindPpi(Pei, kCmosAccessPpiGuid));
  const uint32_t Low = Image.Base;
  const uint32_t High = Image.Base + Image.SizeOfImage;
  // High is excluded: for a base of 0x200000 and a size of 0x3000, 0x202FFF is inside and 0x203000
  // is not.
  auto Inside = [&](const void *Pointer) {
    const uint32_t Address = reinterpret_cast<uint32_t>(Pointer);
    return Address >= Low && Address < High;
  };
  // Stays NULL unless exactly one notification is registered, and the check below tests that
  // before it follows the pointer.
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
  // Callers go on to call through these slots, so a table that fails here is withheld from them.
  if (!Check(Pei.InstallCalls == 1 && Ppi != NULL && Inside(Ppi) && Inside(reinterpret_cast<const void *>(Ppi->GetSize)) &&
                 Inside(reinterpret_cast<const void *>(Ppi->Read)) && Inside(reinterpret_cast<const void *>(Ppi->Write)) &&
                 Inside(reinterpret_cast<const void *>(Ppi->ResetToDefaults)),
             "CMOS_ACCESS_PPI installed once, its table and slots inside the relocated image")) {
    return NULL;
  }
  return Ppi;
}

// Offset + Count must not exceed 256, the size of Back. For offsets the device does not keep,
// Buffer must hold what they read; otherwise the stored checksums cover bytes the device does not
// return and the last check fails.
void CheckWrite(const CMOS_ACCESS_PPI *Ppi, PeiFoundation &Pei, uint8_t *View, const uint8_t *Buffer, uint32_t Count,
                uint32_t Offset) {
  const EFI_STATUS Status = Ppi->Write(NULL, NULL, Buffer, Count, Offset);
  // Applied whatever Status says, so after a failed write View runs ahead of the device and later
  // calls fail too.
  ApplyWrite(View, Buffer, Count, Offset);
  uint8_t Back[256];
  BytesZero(Back, sizeof(Back));
  const EFI_STATUS ReadStatus = Ppi->Read(NULL, NULL, &Back[Offset], Count, Offset);
  uint32_t Mirrors = 0;
  const CMOS_MIRROR *Mirror = MirrorOf(Pei, &Mirrors);
  Check(Status == EFI_SUCCESS && ReadStatus == EFI_SUCCESS, "Write and Read return EFI_SUCCESS");
  // Compared with View rather than Buffer, because a written byte need not be the one kept: 0x77
  // sent to 0x31 alone is ignored.
  Check(ByteMismatches(Back, View, Offset, Offset + Count - 1) == 0,
        "Read returns the bytes written, 0x31 and the checksum fields as derived");
  // Covers the whole range, not just the bytes written, so a stray change elsewhere shows.
  Check(Mirror != NULL && ByteMismatches(Mirror->Image, View, 0x0E, 0xFF) == 0, "mirror follows the write");
  Check(CmosMismatches(View) == 0, "CMOS holds the written bytes, 0x31 and the recomputed checksums");
  Check(HardwareChecksumsValid(), "both checksum fields are valid over what CMOS reads back");
}

void DumpImage(const char *Name, const uint8_t *Image) {
  for (uint32_t Row = 0; Row < 256; Row += 16) {
    Info(Name);
    PrintChar(' ');
    PrintHex(Row, 2);
    PrintChar(':');
    for (uint32_t Column = 0; Column < 16; ++Column) {
      PrintChar(' ');
      // High digit first: 0xC3 prints as C, then 3.
      PrintChar("0123456789ABCDEF"[Image[Row + Column] >> 4]);
      PrintChar("0123456789ABCDEF"[Image[Row + Column] & 0xF]);
    }
    PrintChar('\n');
  }
}

}  // namespace kernel
