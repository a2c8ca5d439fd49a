/*
 * Gives the test PEIMs one tally and one output format without any writable global. The tally
 * lives in a GUID HOB: whichever PEIM first builds a Report creates it, and later ones find the
 * same record by its GUID. Check prints a line and counts it there, while the info and dump lines
 * leave the counts alone. Finish turns the tally into the exit status and does not return, so it
 * has to come after the last check.
 */
#include "TestPeim.h"

#include "../qemu/KernelSupport.h"

namespace ovmftest {

using kernel::Print;
using kernel::PrintChar;
using kernel::PrintDec;
using kernel::PrintHex;

namespace {

constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
const EFI_GUID kTestRecordGuid = TEST_RECORD_HOB_GUID;
const EFI_GUID kMemoryDiscoveredPpiGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;

}  // namespace

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Name, UINT32 *Count) {
  VOID *List = NULL;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &List)) || List == NULL) {
    if (Count != NULL) *Count = 0;
    return NULL;
  }
  return kernel::FindGuidHob(List, NULL, Name, Count);
}

TestRecord *Record(const EFI_PEI_SERVICES **PeiServices) {
  auto *Found = reinterpret_cast<TestRecord *>(FindGuidHob(PeiServices, kTestRecordGuid, NULL));
  if (Found != NULL) return Found;
  VOID *Hob = NULL;
  if (EFI_ERROR((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(TestRecord), &Hob)) ||
      Hob == NULL) {
    return NULL;
  }
  auto *New = static_cast<TestRecord *>(Hob);
  // CreateHob has already filled in the generic header, whose length the HOB walk steps by, so
  // clearing starts behind it. The name is inside the cleared range and must be set afterwards.
  kernel::BytesZero(reinterpret_cast<UINT8 *>(New) + sizeof(EFI_HOB_GENERIC_HEADER),
                    sizeof(TestRecord) - sizeof(EFI_HOB_GENERIC_HEADER));
  kernel::BytesCopy(&New->Header.Name, &kTestRecordGuid, sizeof(EFI_GUID));
  return New;
}

// The PEI Foundation installs this PPI once permanent memory is in use, so finding it is the whole
// test.
bool PermanentMemoryInstalled(const EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = NULL;
  return !EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &kMemoryDiscoveredPpiGuid, 0, NULL, &Ppi));
}

void ReadCmos(UINT8 *Image) {
  for (UINT32 Offset = 0; Offset < 256; ++Offset) Image[Offset] = kernel::CmosRead(static_cast<uint8_t>(Offset));
}

void PrintDigits(UINT32 Value, int Digits) {
  // Takes the highest digit first: 0xA7 with two digits shifts by 4, then 0, and prints A7. Digits
  // above the requested width are dropped.
  for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) PrintChar("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
}

void PrintGuid(const EFI_GUID &Guid) {
  PrintDigits(Guid.Data1, 8);
  PrintChar('-');
  PrintDigits(Guid.Data2, 4);
  PrintChar('-');
  PrintDigits(Guid.Data3, 4);
  for (UINT32 Index = 0; Index < 8; ++Index) {
    if (Index == 0 || Index == 2) PrintChar('-');
    PrintDigits(Guid.Data4[Index], 2);
  }
}

// Rec and Stage are taken once, here. A Report is meant for one entry or call, not to be kept
// across the move to permanent memory.
Report::Report(const EFI_PEI_SERVICES **PeiServices, const char *Name)
    : Rec(Record(PeiServices)),
      Peim(Name),
      Stage(PermanentMemoryInstalled(PeiServices) ? "after memory" : "before memory") {
  if (Rec == NULL) Print("FAIL test record HOB cannot be created\n");
}

void Report::Begin(const char *Kind) {
  Print(Kind);
  Print(Peim);
  Print(" (");
  Print(Stage);
  Print("): ");
}

bool Report::Check(bool Passed, const char *Name) {
  Begin(Passed ? "PASS " : "FAIL ");
  Print(Name);
  PrintChar('\n');
  if (Rec != NULL) ++(Passed ? Rec->Passed : Rec->Failed);
  return Passed;
}

void Report::Info(const char *Text) {
  Begin("info ");
  Print(Text);
  PrintChar('\n');
}

void Report::Hex(const char *Label, UINT32 Value) {
  Begin("info ");
  Print(Label);
  Print(" ");
  PrintHex(Value, 8);
  PrintChar('\n');
}

UINT32 Report::Differences(const UINT8 *A, const UINT8 *B, UINT32 First, UINT32 Last) {
  UINT32 Count = 0;
  for (UINT32 Offset = First; Offset <= Last; ++Offset) {
    if (A[Offset] == B[Offset]) continue;
    // Count keeps rising after the eighth printed line, so ten differences print eight lines and
    // return 10.
    if (Count++ < 8) {
      Print("     offset ");
      PrintHex(Offset, 2);
      Print(": ");
      PrintHex(A[Offset], 2);
      Print(" against ");
      PrintHex(B[Offset], 2);
      PrintChar('\n');
    }
  }
  return Count;
}

void Report::Dump(const char *Label, const UINT8 *Image) {
  for (UINT32 Row = 0; Row < 256; Row += 16) {
    Begin("data ");
    Print(Label);
    Print(" ");
    PrintHex(Row, 2);
    Print(":");
    for (UINT32 Column = 0; Column < 16; ++Column) {
      PrintChar(' ');
      PrintDigits(Image[Row + Column], 2);
    }
    PrintChar('\n');
  }
}

void Report::Finish() {
  const UINT32 Passed = Rec != NULL ? Rec->Passed : 0;
  // A missing record counts as one failure, so a run without a tally cannot pass.
  const UINT32 Failed = Rec != NULL ? Rec->Failed : 1;
  PrintDec(Passed);
  Print(" passed, ");
  PrintDec(Failed);
  Print(" failed\n");
  // The device exits with (v << 1) | 1: 1 for success, 3 for failure.
  kernel::Out8(DEBUG_EXIT_PORT, Failed == 0 ? 0 : 1);
  for (;;) __asm__ __volatile__("cli; hlt");
}

}  // namespace ovmftest
