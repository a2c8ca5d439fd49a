// The variable-write bridge's DXE walk: records that the bridge PEIM wrote
// into the PEI Foundation stand-in's HOB list, and damaged ones planted
// beside them, seen through a configuration table as the DXE driver sees the
// HOB list. A recording SetVariable keeps every call; the whole sequence of
// calls and the report lines are compared with their expectation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "SimPlatform.h"
#include "VariableBridgeHob.h"
#include "VariableBridgePei.h"
#include "VariableBridgeReplay.h"

namespace {

constexpr EFI_GUID kRecordGuid = VARIABLE_BRIDGE_HOB_GUID;
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kVendor = RTC_DATA_VARIABLE_GUID;
constexpr EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

struct SetCall {
  std::u16string Name;
  EFI_GUID Vendor;
  uint32_t Attributes;
  std::vector<uint8_t> Data;

  bool operator==(const SetCall &O) const {
    return Name == O.Name && sim::GuidEquals(Vendor, O.Vendor) && Attributes == O.Attributes && Data == O.Data;
  }
};

void PrintTo(const SetCall &C, std::ostream *Out) {
  *Out << "SetVariable(\"" << std::string(C.Name.begin(), C.Name.end()) << "\", attributes " << C.Attributes
       << ", " << C.Data.size() << " bytes)";
}

// What the recording SetVariable and the print function saw; test code only.
std::vector<SetCall> gCalls;
std::vector<EFI_STATUS> gStatuses;  // answered in turn; success once used up
std::string gText;

EFI_STATUS EFIAPI RecordSetVariable(CHAR16 *Name, EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  SetCall C{{}, *Vendor, Attributes, {}};
  for (const CHAR16 *Character = Name; *Character != 0; ++Character) C.Name.push_back(*Character);
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  C.Data.assign(Bytes, Bytes + DataSize);
  gCalls.push_back(C);
  const size_t Turn = gCalls.size() - 1;
  return Turn < gStatuses.size() ? gStatuses[Turn] : EFI_SUCCESS;
}

VOID CollectText(const char *Text) { gText += Text; }

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t N = 0; N < Size; ++N) Bytes[N] = static_cast<uint8_t>(N * 13 + Seed);
  return Bytes;
}

std::string Line(const std::string &Text) { return "VariableBridgeDxe: " + Text + "\n"; }

// An offset as the report prints it: four digits or more.
std::string Offset(size_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%04zX", Value);
  return Text;
}

class VariableBridgeDxeTest : public SimTest {
 protected:
  void SetUp() override {
    gCalls.clear();
    gStatuses.clear();
    gText.clear();
    P.Pei.SetVariableWritePpi(false);
    ASSERT_EQ(VariableBridgePeiEntry(nullptr, P.Pei.Services()), EFI_SUCCESS);
    Runtime.SetVariable = RecordSetVariable;
    // Another table first, as a DXE core lists several.
    Tables[0].VendorGuid = kOther;
    Tables[0].VendorTable = &Runtime;
    Tables[1].VendorGuid = kHobListGuid;
    Tables[1].VendorTable = P.Pei.HobList();
    System.RuntimeServices = &Runtime;
    System.NumberOfTableEntries = 2;
    System.ConfigurationTable = Tables;
  }

  // A call through the installed PPI, as the CMOS PEIM makes it.
  SetCall Write(const std::u16string &Name, uint32_t Attributes, const std::vector<uint8_t> &Data) {
    const auto *Ppi = static_cast<const VARIABLE_WRITE_PPI *>(P.Pei.FindPpi(mVariableBridgeWritePpiGuid));
    std::vector<CHAR16> Characters(Name.begin(), Name.end());
    Characters.push_back(0);
    EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), Characters.data(), &kVendor, Attributes,
                                 static_cast<UINT32>(Data.size()), Data.empty() ? nullptr : Data.data()),
              EFI_SUCCESS);
    return SetCall{Name, kVendor, Attributes, Data};
  }

  VARIABLE_BRIDGE_TALLY Replay() { return VariableBridgeReplay(&System, CollectText); }

  size_t OffsetOf(const void *Hob) { return static_cast<const uint8_t *>(Hob) - P.Pei.HobList(); }

  EFI_RUNTIME_SERVICES Runtime = {};
  EFI_CONFIGURATION_TABLE Tables[2] = {};
  EFI_SYSTEM_TABLE System = {};
};

std::string SetLine(uint32_t Number, const char *Name, uint32_t Attributes, size_t Size, const char *Status) {
  char Hex[16];
  std::snprintf(Hex, sizeof(Hex), "0x%08X", Attributes);
  return Line("record " + std::to_string(Number) + " \"" + Name + "\" 5B0A9C37-71E2-4F08-B6D4-2E93A7C1F560 attributes " +
              Hex + " size " + std::to_string(Size) + ": SetVariable " + Status);
}

TEST_F(VariableBridgeDxeTest, SetsEveryRecordInTheOrderWritten) {
  std::vector<SetCall> Expected;
  Expected.push_back(Write(u"RtcData0000", 6, Pattern(256, 1)));
  // Neither a foreign GUID HOB nor another HOB type is a record.
  P.Pei.AddGuidHob(kOther, 40, 0x11);
  P.Pei.AddHob(0x0003, 48, 48, 0x22);
  Expected.push_back(Write(u"Caf\u00e9", 7, Pattern(3, 9)));
  Expected.push_back(Write(u"Gone", 0, {}));
  // The longest name WriteVariable accepts: 127 characters and the NUL.
  const std::string Longest(VARIABLE_BRIDGE_MAX_NAME_CHARACTERS - 1, 'n');
  Expected.push_back(Write(std::u16string(Longest.begin(), Longest.end()), 6, Pattern(4, 7)));
  const VARIABLE_BRIDGE_TALLY Tally = Replay();
  EXPECT_EQ(gCalls, Expected);
  EXPECT_EQ(gText, SetLine(1, "RtcData0000", 6, 256, "EFI_SUCCESS") +
                       SetLine(2, "Caf\\u00e9", 7, 3, "EFI_SUCCESS") + SetLine(3, "Gone", 0, 0, "EFI_SUCCESS") +
                       SetLine(4, Longest.c_str(), 6, 4, "EFI_SUCCESS") +
                       Line("4 records: 4 set, 0 failed, 0 skipped"));
  EXPECT_EQ(Tally.Set, 4u);
}

// HOBs that are no record, between two records (beside the foreign ones of
// the test above): a HOB too short to hold a name is not named by the bytes
// that follow it, even when they spell the record GUID (they belong to the
// next HOB). Neither is counted or reported.
struct NotRecordCase {
  const char *What;
  std::function<void(sim::PeiFoundation &)> Add;
};

void PrintTo(const NotRecordCase &C, std::ostream *Out) { *Out << C.What; }

// A GUID HOB of Length (8..23) whose bytes 8..23 are the record GUID; the
// next HOB's header is what the GUID's last bytes make of it, its other bytes
// a type 0x0003 HOB of 8 bytes; then a HOB that brings the list back to a
// multiple of 8, where a Foundation creates the next HOB.
void ShortHobBeforeTheName(sim::PeiFoundation &F, uint16_t Length) {
  uint8_t Name[16];
  std::memcpy(Name, &kRecordGuid, sizeof(Name));
  uint8_t Next[8] = {0x03, 0x00, 0x08, 0x00, 0, 0, 0, 0};
  for (size_t K = Length - 8u; K < 16 && 8 + K - Length < sizeof(Next); ++K) Next[8 + K - Length] = Name[K];
  uint16_t NextType, NextLength;
  std::memcpy(&NextType, Next, 2);
  std::memcpy(&NextLength, Next + 2, 2);
  auto *Short = static_cast<uint8_t *>(F.AddHob(EFI_HOB_TYPE_GUID_EXTENSION, Length, Length, 0));
  F.AddHob(NextType, NextLength, NextLength, 0x11);
  std::memcpy(Short + 8, Name, sizeof(Name));
  const uint16_t Padding = static_cast<uint16_t>(8 + (8 - F.EndOfHobList() % 8) % 8);
  F.AddHob(0x0003, Padding, Padding, 0x22);
}

class NotRecords : public VariableBridgeDxeTest, public ::testing::WithParamInterface<NotRecordCase> {};

TEST_P(NotRecords, AreNeitherCountedNorReported) {
  std::vector<SetCall> Expected;
  Expected.push_back(Write(u"First", 6, Pattern(5, 2)));
  GetParam().Add(P.Pei);
  Expected.push_back(Write(u"Last", 6, Pattern(5, 3)));
  const VARIABLE_BRIDGE_TALLY Tally = Replay();
  EXPECT_EQ(gCalls, Expected);
  EXPECT_EQ(gText, SetLine(1, "First", 6, 5, "EFI_SUCCESS") + SetLine(2, "Last", 6, 5, "EFI_SUCCESS") +
                       Line("2 records: 2 set, 0 failed, 0 skipped"));
  EXPECT_EQ(Tally.Records, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotRecords,
    ::testing::Values(NotRecordCase{"HobOf8", [](sim::PeiFoundation &F) { ShortHobBeforeTheName(F, 8); }},
                      NotRecordCase{"HobOf23", [](sim::PeiFoundation &F) { ShortHobBeforeTheName(F, 23); }}),
    [](const ::testing::TestParamInfo<NotRecordCase> &Info) { return std::string(Info.param.What); });

TEST_F(VariableBridgeDxeTest, ReportsEachStatusAndGoesOn) {
  gStatuses = {EFI_MAX_BIT | 8 /* write protected */, EFI_MAX_BIT | 99, 4, EFI_SUCCESS};
  std::vector<SetCall> Expected;
  for (const char16_t *Name : {u"A", u"B", u"C", u"D"}) Expected.push_back(Write(Name, 6, Pattern(2, 0)));
  const VARIABLE_BRIDGE_TALLY Tally = Replay();
  EXPECT_EQ(gCalls, Expected);
  EXPECT_EQ(gText, SetLine(1, "A", 6, 2, "EFI_WRITE_PROTECTED") + SetLine(2, "B", 6, 2, "error 99") +
                       SetLine(3, "C", 6, 2, "warning 4") + SetLine(4, "D", 6, 2, "EFI_SUCCESS") +
                       Line("4 records: 1 set, 3 failed, 0 skipped"));
  EXPECT_EQ(Tally.Failed, 3u);
}

// A HOB under the record GUID whose bytes are Record (header, name, data),
// in a HOB of HobLength (0: just long enough, rounded up to 8).
struct RecordBytes {
  VARIABLE_BRIDGE_RECORD Header;
  std::vector<uint8_t> Body;  // name, then data

  static RecordBytes Good() {
    RecordBytes R{};
    const std::u16string Name = u"Planted";
    for (char16_t C : Name) R.Body.insert(R.Body.end(), {static_cast<uint8_t>(C), static_cast<uint8_t>(C >> 8)});
    R.Body.insert(R.Body.end(), {0, 0});
    const std::vector<uint8_t> Data = Pattern(16, 5);
    R.Body.insert(R.Body.end(), Data.begin(), Data.end());
    R.Header = {1, 40, 40 + 16 + 16, kVendor, 6, 16, 16, 0};
    return R;
  }
};

struct BadRecordCase {
  const char *What;
  void (*Damage)(RecordBytes &R, uint16_t &HobLength);
  uint16_t HobType;
  const char *Reason;
};

void PrintTo(const BadRecordCase &C, std::ostream *Out) { *Out << C.What; }

class DamagedRecords : public VariableBridgeDxeTest, public ::testing::WithParamInterface<BadRecordCase> {};

// A damaged record between two good ones is skipped and reported, and the
// walk goes on: the good ones are still set, in order.
TEST_P(DamagedRecords, AreSkippedAndReportedNeverFollowed) {
  const BadRecordCase &C = GetParam();
  std::vector<SetCall> Expected;
  Expected.push_back(Write(u"First", 6, Pattern(5, 2)));
  RecordBytes R = RecordBytes::Good();
  uint16_t HobLength = 0;
  C.Damage(R, HobLength);
  if (HobLength == 0) HobLength = static_cast<uint16_t>((24 + 40 + R.Body.size() + 7) & ~size_t{7});
  auto *Hob = static_cast<uint8_t *>(P.Pei.AddHob(C.HobType, HobLength, HobLength, 0));
  std::memcpy(Hob + 8, &kRecordGuid, sizeof(kRecordGuid));
  std::vector<uint8_t> Bytes(sizeof(R.Header));
  std::memcpy(Bytes.data(), &R.Header, sizeof(R.Header));
  Bytes.insert(Bytes.end(), R.Body.begin(), R.Body.end());
  std::memcpy(Hob + 24, Bytes.data(), std::min<size_t>(Bytes.size(), HobLength - 24u));
  Expected.push_back(Write(u"Last", 6, Pattern(5, 3)));

  const VARIABLE_BRIDGE_TALLY Tally = Replay();
  EXPECT_EQ(gCalls, Expected);
  EXPECT_EQ(gText, SetLine(1, "First", 6, 5, "EFI_SUCCESS") +
                       Line("record 2 at offset " + Offset(OffsetOf(Hob)) + " skipped: " + C.Reason) +
                       SetLine(3, "Last", 6, 5, "EFI_SUCCESS") + Line("3 records: 2 set, 0 failed, 1 skipped"));
  EXPECT_EQ(Tally.Skipped, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedRecords,
    ::testing::Values(
        BadRecordCase{"NotAGuidHob", [](RecordBytes &, uint16_t &) {}, 0x0003, "a HOB of type 0x0003, not a GUID HOB"},
        BadRecordCase{"HeaderTruncated", [](RecordBytes &, uint16_t &L) { L = 24 + 32; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "HobLength 56 holds no record header"},
        BadRecordCase{"Version2", [](RecordBytes &R, uint16_t &) { R.Header.Version = 2; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "version 2, not 1"},
        BadRecordCase{"Version0", [](RecordBytes &R, uint16_t &) { R.Header.Version = 0; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "version 0, not 1"},
        BadRecordCase{"HeaderSize", [](RecordBytes &R, uint16_t &) { R.Header.HeaderSize = 48; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "header size 48, not 40"},
        BadRecordCase{"OddNameSize", [](RecordBytes &R, uint16_t &) { R.Header.NameSize = 15; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "name size 15"},
        BadRecordCase{"NulOnlyName", [](RecordBytes &R, uint16_t &) { R.Header.NameSize = 2; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "name size 2"},
        BadRecordCase{"NameOverBound", [](RecordBytes &R, uint16_t &) { R.Header.NameSize = 258; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "name size 258"},
        BadRecordCase{"LengthOffByOne", [](RecordBytes &R, uint16_t &) { R.Header.Length += 1; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "length 73 is not header 40 + name 16 + data 16"},
        // Sizes whose 32-bit sum wraps to a small Length that the HOB would hold.
        BadRecordCase{"SizesWrap",
                      [](RecordBytes &R, uint16_t &) {
                        R.Header.DataSize = 0xFFFFFFF8u;
                        R.Header.Length = 40 + 16 + 0xFFFFFFF8u;
                      },
                      EFI_HOB_TYPE_GUID_EXTENSION, "length 48 is not header 40 + name 16 + data 4294967288"},
        BadRecordCase{"HobTruncated", [](RecordBytes &, uint16_t &L) { L = 24 + 40 + 16 + 8; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "a record of 72 bytes runs past the HobLength of 88"},
        BadRecordCase{"DataPastHob",
                      [](RecordBytes &R, uint16_t &) {
                        R.Header.DataSize = 0x1000;
                        R.Header.Length = 40 + 16 + 0x1000;
                      },
                      EFI_HOB_TYPE_GUID_EXTENSION, "a record of 4152 bytes runs past the HobLength of 96"},
        BadRecordCase{"NameNotTerminated", [](RecordBytes &R, uint16_t &) { R.Body[14] = 'x'; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "the name does not end with its only NUL"},
        BadRecordCase{"NulInsideName", [](RecordBytes &R, uint16_t &) { R.Body[4] = 0; },
                      EFI_HOB_TYPE_GUID_EXTENSION, "the name does not end with its only NUL"}),
    [](const ::testing::TestParamInfo<BadRecordCase> &Info) { return std::string(Info.param.What); });

// The control case of the table: the planted bytes unchanged are a record the walk sets.
TEST_F(VariableBridgeDxeTest, PlantedRecordUnchangedIsSet) {
  RecordBytes R = RecordBytes::Good();
  const uint16_t HobLength = static_cast<uint16_t>((24 + 40 + R.Body.size() + 7) & ~size_t{7});
  auto *Hob = static_cast<uint8_t *>(P.Pei.AddGuidHobOfLength(kRecordGuid, HobLength, 0));
  std::memcpy(Hob + 24, &R.Header, sizeof(R.Header));
  std::memcpy(Hob + 64, R.Body.data(), R.Body.size());
  Replay();
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0], (SetCall{u"Planted", kVendor, 6, Pattern(16, 5)}));
}

// A HobLength below the generic header's 8 bytes: where the next HOB begins is unknown.
class DamagedList : public VariableBridgeDxeTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(DamagedList, StopsTheWalk) {
  const SetCall First = Write(u"First", 6, Pattern(5, 2));
  void *Broken = P.Pei.AddHob(EFI_HOB_TYPE_GUID_EXTENSION, GetParam(), 8);
  Write(u"Beyond", 6, Pattern(5, 3));
  Replay();
  EXPECT_EQ(gCalls, std::vector<SetCall>{First});
  EXPECT_EQ(gText, SetLine(1, "First", 6, 5, "EFI_SUCCESS") +
                       Line("HOB list damaged at offset " + Offset(OffsetOf(Broken)) + " (type 0x0004, length " +
                            std::to_string(GetParam()) + "): walk stopped") +
                       Line("1 record: 1 set, 0 failed, 0 skipped"));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DamagedList, ::testing::Values(0, 1, 7));

// A HOB list longer than 64 KiB, as a DXE phase may hand over: a damaged
// record at 0x10040 and a damaged list at 0x10080 are reported at their
// whole offsets.
TEST_F(VariableBridgeDxeTest, ReportsOffsetsPast64KiBWhole) {
  std::vector<uint8_t> List(0x10100, 0);
  const auto Header = [&List](size_t At, uint16_t Type, uint16_t Length) {
    std::memcpy(&List[At], &Type, 2);
    std::memcpy(&List[At + 2], &Length, 2);
  };
  Header(0, 0x0003, 0xFFF8);
  Header(0xFFF8, 0x0003, 0x48);
  Header(0x10040, EFI_HOB_TYPE_GUID_EXTENSION, 0x40);
  std::memcpy(&List[0x10048], &kRecordGuid, sizeof(kRecordGuid));
  List[0x10040 + 24] = 2;  // version 2
  Header(0x10080, EFI_HOB_TYPE_GUID_EXTENSION, 0);
  Tables[1].VendorTable = List.data();
  Replay();
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(gText, Line("record 1 at offset 0x10040 skipped: version 2, not 1") +
                       Line("HOB list damaged at offset 0x10080 (type 0x0004, length 0): walk stopped") +
                       Line("1 record: 0 set, 0 failed, 1 skipped"));
}

TEST_F(VariableBridgeDxeTest, NoHobListOrNoSetVariableSetsNothing) {
  Write(u"RtcData0000", 6, Pattern(256, 1));
  // The HOB list's entry lies beyond the number of entries the table declares.
  System.NumberOfTableEntries = 1;
  Replay();
  System.NumberOfTableEntries = 2;
  Runtime.SetVariable = nullptr;
  Replay();
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(gText, Line("no HOB list in the configuration table") + Line("no SetVariable in the runtime services"));
}

TEST_F(VariableBridgeDxeTest, NoRecordsIsReportedAsNone) {
  Replay();
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(gText, Line("0 records: 0 set, 0 failed, 0 skipped"));
}

}  // namespace
