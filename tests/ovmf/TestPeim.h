// What the OVMF test PEIMs share: the test record HOB, through which they hand
// each other the CMOS read before the CMOS PEIM ran and the tally of their
// checks, a HOB walk of their own, the CMOS read through the ports, and the
// PASS/FAIL lines on the debug console. They keep no writable data: before
// permanent memory they execute in place from the firmware volume.
#ifndef TEST_PEIM_H_
#define TEST_PEIM_H_

#include "CmosPiTypes.h"

namespace ovmftest {

#define TEST_RECORD_HOB_GUID \
  { 0x4253AE62, 0x1A15, 0x4B50, { 0xBC, 0x4F, 0x03, 0xBB, 0xB3, 0x50, 0x93, 0x93 } }

struct TestRecord {
  EFI_HOB_GUID_TYPE Header;
  UINT32 Passed;
  UINT32 Failed;
  UINT32 VariableWrites;  // WriteVariable calls the recorder received
  UINT32 PpiWrites;       // writes the test PEIMs made through CMOS_ACCESS_PPI
  UINT8 RawValid;         // Raw holds CMOS as read before the CMOS PEIM ran
  UINT8 RecorderPresent;  // the recording variable-write PPI is installed
  UINT8 Raw[256];
  UINT8 Spare[6];
};
static_assert(sizeof(TestRecord) % 8 == 0, "HOB lengths are multiples of 8");

// The first GUID HOB named Name in the list that GetHobList returns through
// PeiServices, and how many carry that name.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Name, UINT32 *Count);
// The record, created with zero counts when no PEIM of the test made it yet.
TestRecord *Record(const EFI_PEI_SERVICES **PeiServices);
bool PermanentMemoryInstalled(const EFI_PEI_SERVICES **PeiServices);
// All 256 offsets through ports 0x70..0x73.
void ReadCmos(UINT8 *Image);
// Hexadecimal digits without a prefix, and a GUID in its registry form.
void PrintDigits(UINT32 Value, int Digits);
void PrintGuid(const EFI_GUID &Guid);

// One PEIM's report: each line begins with its name and the boot stage.
class Report {
 public:
  Report(const EFI_PEI_SERVICES **PeiServices, const char *Peim);
  bool Check(bool Passed, const char *Name);
  void Info(const char *Text);
  void Hex(const char *Label, UINT32 Value);
  // Offsets First..Last where A and B differ, as detail lines (at most eight).
  UINT32 Differences(const UINT8 *A, const UINT8 *B, UINT32 First, UINT32 Last);
  void Dump(const char *Label, const UINT8 *Image);
  // Prints the tally of every test PEIM's checks and ends QEMU through isa-debug-exit.
  [[noreturn]] void Finish();
  TestRecord *Rec;

 private:
  void Begin(const char *Kind);
  const char *Peim;
  const char *Stage;
};

}  // namespace ovmftest

#endif
