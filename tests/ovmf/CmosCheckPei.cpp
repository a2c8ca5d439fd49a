// Checks CMOS_ACCESS_PPI as another PEIM sees it under OVMF's PEI Foundation,
// judged only by what this PEIM reads itself: CMOS through ports 0x70..0x73
// and the mirror HOB found by its own walk of the HOB list. Built twice: as
// CmosCheckPei, and with CMOS_CHECK_FINAL as CmosCheckFinalPei, which then
// prints the tally of every test PEIM of the boot and ends QEMU.
//
// QEMU's RTC has no upper bank (0x80..0xFF read 0xFF and drop writes), so
// CMOS is compared over 0x0E..0x7F, and the full checksum is judged over the
// lower bank as read and the upper bank as the mirror holds it.
#include "../qemu/CmosExpectation.h"
#include "../qemu/KernelSupport.h"
#include "CmosAccessPpi.h"
#include "CmosMirrorHob.h"
#include "TestPeim.h"

namespace {

using ovmftest::Report;

const EFI_GUID kCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
const EFI_GUID kMirrorHobGuid = CMOS_MIRROR_HOB_GUID;
constexpr UINT32 WRITE_OFFSET = 0x44;  // in the area that a CMOS reset clears
constexpr UINT32 WRITE_COUNT = 4;

#ifdef CMOS_CHECK_FINAL
const char kName[] = "CmosCheckFinalPei";
#else
const char kName[] = "CmosCheckPei";
#endif

CMOS_MIRROR *FindMirror(const EFI_PEI_SERVICES **PeiServices, UINT32 *Count) {
  EFI_HOB_GUID_TYPE *Hob = ovmftest::FindGuidHob(PeiServices, kMirrorHobGuid, Count);
  return Hob == NULL ? NULL : reinterpret_cast<CMOS_MIRROR *>(Hob + 1);
}

// CMOS as the module means it: the lower bank as read, the upper bank from the mirror.
void Judged(UINT8 *Out, const UINT8 *Ports, const CMOS_MIRROR *Mirror) {
  kernel::BytesCopy(Out, Ports, 256);
  if (Mirror != NULL) kernel::BytesCopy(Out + 0x80, Mirror->Image + 0x80, 0x80);
}

bool FieldsAgree(const UINT8 *A, const UINT8 *B) {
  return kernel::LowField(A) == kernel::LowField(B) && kernel::FullField(A) == kernel::FullField(B);
}

// Before any PPI call: what the boot must have made of the CMOS that
// CmosRecordPei read before the module ran, when nothing has written since.
void CheckAgainstRecord(Report &R, const UINT8 *Ports, const CMOS_MIRROR *Mirror) {
  ovmftest::TestRecord *Rec = R.Rec;
  if (Rec == NULL || !Rec->RawValid || Rec->PpiWrites != 0) return;
  kernel::BootOutcome Outcome;
  kernel::PredictBoot(Rec->Raw, Outcome);
  R.Info(Outcome.Recovery ? "the CMOS read before the module fails the full checksum: recovery expected"
                          : "the CMOS read before the module passes both checksums");
  R.Check(R.Differences(Ports, Outcome.Stored, 0x0E, 0x7F) == 0,
          "CMOS 0x0E..0x7F is what the boot makes of the CMOS read before the module ran");
  R.Check(Mirror != NULL && R.Differences(Mirror->Image, Outcome.MirrorImage, 0x0E, 0xFF) == 0,
          "mirror 0x0E..0xFF is what the boot makes of the CMOS read before the module ran");
  if (Rec->RecorderPresent) {
    R.Check(Rec->VariableWrites == (Outcome.Recovery ? 1u : 0u),
            "the variable-write PPI was called once on a recovery, never otherwise");
  }
}

void CheckWrite(Report &R, const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *Ppi, const UINT8 *Before,
                bool AfterMemory) {
  const UINT8 Count = static_cast<UINT8>(R.Rec != NULL ? R.Rec->PpiWrites + 1 : 0xFF);
  const UINT8 Pattern[WRITE_COUNT] = {0xC3, 0x3C, static_cast<UINT8>(AfterMemory ? 0xA0 : 0x50), Count};
  const EFI_STATUS Status = Ppi->Write(PeiServices, Ppi, Pattern, WRITE_COUNT, WRITE_OFFSET);
  if (R.Rec != NULL) ++R.Rec->PpiWrites;
  R.Check(Status == EFI_SUCCESS, "Write of 4 bytes at 0x44 returns EFI_SUCCESS");

  UINT8 After[256];
  ovmftest::ReadCmos(After);
  R.Check(kernel::BytesEqual(After + WRITE_OFFSET, Pattern, WRITE_COUNT), "CMOS 0x44..0x47 holds the bytes written");
  UINT8 Unchanged[256];
  kernel::BytesCopy(Unchanged, After, 256);
  kernel::BytesCopy(Unchanged + WRITE_OFFSET, Before + WRITE_OFFSET, WRITE_COUNT);
  const UINT8 ChecksumFields[] = {0x3E, 0x3F, 0x58, 0x59};
  for (UINT8 Offset : ChecksumFields) Unchanged[Offset] = Before[Offset];
  R.Check(R.Differences(Unchanged, Before, 0x0E, 0x7F) == 0,
          "no other CMOS byte of 0x0E..0x7F changed but the checksum fields");
  R.Check(kernel::LowChecksumValid(After), "low checksum is right after the write");

  UINT32 Mirrors = 0;
  const CMOS_MIRROR *Mirror = FindMirror(PeiServices, &Mirrors);
  UINT8 Whole[256];
  Judged(Whole, After, Mirror);
  R.Check(kernel::FullChecksumValid(Whole), "full checksum is right after the write");
  const bool Follows = Mirror != NULL && kernel::BytesEqual(Mirror->Image + WRITE_OFFSET, Pattern, WRITE_COUNT) &&
                       FieldsAgree(Mirror->Image, After);
  if (!R.Check(Follows, "the mirror in the current HOB list follows the write (bytes and checksum fields)") &&
      Mirror != NULL) {
    R.Differences(Mirror->Image, Whole, 0x3E, 0x59);
  }

  UINT8 Back[WRITE_COUNT] = {0, 0, 0, 0};
  R.Check(Ppi->Read(PeiServices, Ppi, Back, WRITE_COUNT, WRITE_OFFSET) == EFI_SUCCESS &&
              kernel::BytesEqual(Back, Pattern, WRITE_COUNT),
          "Read of 0x44..0x47 returns the bytes written");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CmosCheckPeiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  Report R(PeiServices, kName);
  const bool AfterMemory = ovmftest::PermanentMemoryInstalled(PeiServices);
  R.Hex("PEI services pointer", static_cast<UINT32>(reinterpret_cast<UINTN>(PeiServices)));
  R.Hex("MM7 bits 0..31", static_cast<UINT32>(kernel::ReadMm7()));

  CMOS_ACCESS_PPI *Ppi = NULL;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  const EFI_STATUS Located = (*PeiServices)->LocatePpi(PeiServices, &kCmosAccessPpiGuid, 0, &Descriptor,
                                                       reinterpret_cast<VOID **>(&Ppi));
  if (R.Check(!EFI_ERROR(Located) && Ppi != NULL, "CMOS_ACCESS_PPI is installed")) {
    R.Hex("CMOS_ACCESS_PPI at", static_cast<UINT32>(reinterpret_cast<UINTN>(Ppi)));
    UINT32 Mirrors = 0;
    const CMOS_MIRROR *Mirror = FindMirror(PeiServices, &Mirrors);
    R.Check(Mirrors == 1, "exactly one mirror HOB in the HOB list");
    // The Foundation may round a HOB's length up to a multiple of 8 (OVMF's does: 0x120).
    const auto *Hob = Mirror == NULL ? NULL : reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Mirror) - 1;
    if (Hob != NULL) R.Hex("mirror HOB length", Hob->Header.HobLength);
    R.Check(Hob != NULL && Hob->Header.HobLength >= CMOS_MIRROR_HOB_LENGTH && Mirror->Valid == 1,
            "the mirror HOB holds at least 0x11C bytes and is valid");

    UINT8 Ports[256];
    ovmftest::ReadCmos(Ports);
    R.Check((Ports[0x0A] & 0x7F) == 0x26 && (Ports[0x0B] & 0x80) == 0,
            "RTC register A holds 0x26 and register B has SET clear");
    R.Check(kernel::LowChecksumValid(Ports), "low checksum in CMOS is right for CMOS 0x0E..0x3D");
    CheckAgainstRecord(R, Ports, Mirror);
    R.Check(Ppi->GetSize(PeiServices, Ppi) == CMOS_SIZE, "GetSize returns 256");

    // The first access brings the mirror into step: right after a recovery over
    // a CMOS whose 0x30 and 0x31 are no complements (QEMU's), its checksum
    // fields differ from the stored ones and it is reloaded.
    UINT8 Read[256];
    kernel::BytesZero(Read, sizeof(Read));
    const EFI_STATUS Status = Ppi->Read(PeiServices, Ppi, Read + 0x0E, 256 - 0x0E, 0x0E);
    Mirror = FindMirror(PeiServices, &Mirrors);
    R.Check(Mirror != NULL && R.Differences(Mirror->Image, Ports, 0x0E, 0x7F) == 0,
            "after a Read, mirror 0x0E..0x7F equals CMOS read through the ports");
    UINT8 Expected[256];
    Judged(Expected, Ports, Mirror);
    if ((Expected[0x30] ^ Expected[0x31]) != 0xFF) Expected[0x30] = 0;
    R.Check(Status == EFI_SUCCESS && R.Differences(Read, Expected, 0x0E, 0xFF) == 0,
            "Read of 0x0E..0xFF returns CMOS (0x30 as 0 unless 0x31 is its complement), upper bank from the mirror");

    CheckWrite(R, PeiServices, Ppi, Ports, AfterMemory);
  }
#ifdef CMOS_CHECK_FINAL
  R.Finish();
#else
  return EFI_SUCCESS;
#endif
}
