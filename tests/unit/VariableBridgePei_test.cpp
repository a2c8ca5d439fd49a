// The variable-write bridge PEIM on the PEI Foundation stand-in: its entry
// installs VARIABLE_WRITE_PPI, and the PPI's WriteVariable, called as another
// PEIM calls it, records exactly the calls whose arguments may be recorded,
// each in a record HOB read back here byte by byte from the HOB list.
#include <cstring>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "SimPlatform.h"
#include "VariableBridgeHob.h"
#include "VariableBridgePei.h"

namespace {

constexpr EFI_GUID kWritePpiGuid = VARIABLE_WRITE_PPI_GUID;
constexpr EFI_GUID kRecordGuid = VARIABLE_BRIDGE_HOB_GUID;
constexpr EFI_GUID kVendor = RTC_DATA_VARIABLE_GUID;
constexpr uint32_t kNameOffset = 24 + 40;

std::vector<CHAR16> Name(const std::u16string &Text) {
  std::vector<CHAR16> Characters(Text.begin(), Text.end());
  Characters.push_back(0);
  return Characters;
}

std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t N = 0; N < Size; ++N) Bytes[N] = static_cast<uint8_t>(N * 7 + 3);
  return Bytes;
}

class VariableBridgePeiTest : public SimTest {
 protected:
  void SetUp() override {
    // The stand-in's own variable-write PPI out: the bridge's is the only one.
    P.Pei.SetVariableWritePpi(false);
    ASSERT_EQ(VariableBridgePeiEntry(nullptr, P.Pei.Services()), EFI_SUCCESS);
    Ppi = static_cast<const VARIABLE_WRITE_PPI *>(P.Pei.FindPpi(kWritePpiGuid));
    ASSERT_NE(Ppi, nullptr);
  }

  // The record HOBs in the HOB list, in list order, found by the stand-in's own walk.
  std::vector<const uint8_t *> Records() {
    std::vector<const uint8_t *> Found;
    const uint8_t *Hob = P.Pei.HobList();
    for (;;) {
      EFI_HOB_GENERIC_HEADER Header;
      std::memcpy(&Header, Hob, sizeof(Header));
      if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < 8) break;
      if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && sim::GuidEquals(
              *reinterpret_cast<const EFI_GUID *>(Hob + 8), kRecordGuid)) {
        Found.push_back(Hob);
      }
      Hob += Header.HobLength;
    }
    return Found;
  }

  const VARIABLE_WRITE_PPI *Ppi = nullptr;
};

TEST_F(VariableBridgePeiTest, EntryInstallsOneConstantDescriptorForThePpi) {
  ASSERT_EQ(P.Pei.InstallPpiCalls().size(), 1u);
  const EFI_PEI_PPI_DESCRIPTOR *Descriptor = P.Pei.InstallPpiCalls()[0];
  EXPECT_EQ(Descriptor->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  EXPECT_TRUE(sim::GuidEquals(*Descriptor->Guid, kWritePpiGuid));
  EXPECT_EQ(Ppi->WriteVariable, &VariableBridgeWriteVariable);
  EXPECT_TRUE(P.Pei.CreateHobCalls().empty()) << "the entry records nothing";
}

// Whatever error the Foundation gives, the PEIM's entry hands it on.
TEST_F(VariableBridgePeiTest, EntryReturnsInstallPpisFailure) {
  P.Pei.Fail.InstallPpi = true;
  for (const EFI_STATUS Error : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    P.Pei.Fail.InstallPpiError = Error;
    EXPECT_EQ(VariableBridgePeiEntry(nullptr, P.Pei.Services()), Error);
  }
}

// The services pointer a call is given: the Foundation's, NULL, or one that
// leads to a NULL table.
enum class Services : uint8_t { Given, Null, NullTable };

struct ArgumentCase {
  const char *What;
  std::vector<CHAR16> VariableName;  // empty: a NULL name
  bool NullGuid;
  uint32_t DataSize;
  bool NullData;
  Services Pointer;
  EFI_STATUS Expected;
};

void PrintTo(const ArgumentCase &C, std::ostream *Out) { *Out << C.What; }

// A name of exactly Count characters with no NUL inside the buffer: a read
// past it is a read outside the vector, which the sanitizer build reports.
std::vector<CHAR16> Unterminated(size_t Count) { return std::vector<CHAR16>(Count, u'x'); }

std::vector<CHAR16> Longest() {
  std::vector<CHAR16> Characters(VARIABLE_BRIDGE_MAX_NAME_CHARACTERS - 1, u'n');
  Characters.push_back(0);
  return Characters;
}

class WriteVariableArguments : public VariableBridgePeiTest,
                               public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(WriteVariableArguments, RecordsExactlyTheAcceptedCalls) {
  const ArgumentCase &C = GetParam();
  const std::vector<uint8_t> Data = Pattern(C.DataSize == 0 ? 4 : C.DataSize);
  const size_t EndBefore = P.Pei.EndOfHobList();
  const EFI_PEI_SERVICES *NullTable = nullptr;
  const EFI_PEI_SERVICES **Pointer = C.Pointer == Services::Given  ? P.Pei.Services()
                                     : C.Pointer == Services::Null ? nullptr
                                                                   : &NullTable;
  const EFI_STATUS Status = Ppi->WriteVariable(
      Pointer, C.VariableName.empty() ? nullptr : C.VariableName.data(),
      C.NullGuid ? nullptr : &kVendor, 0x6, C.DataSize, C.NullData ? nullptr : Data.data());
  EXPECT_EQ(Status, C.Expected);

  if (C.Expected != EFI_SUCCESS) {
    EXPECT_TRUE(P.Pei.CreateHobCalls().empty());
    EXPECT_EQ(P.Pei.EndOfHobList(), EndBefore);
    EXPECT_TRUE(Records().empty());
    return;
  }
  const uint32_t NameSize = static_cast<uint32_t>(2 * C.VariableName.size());
  ASSERT_EQ(P.Pei.CreateHobCalls().size(), 1u);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Length, kNameOffset + NameSize + C.DataSize);
  const std::vector<const uint8_t *> Found = Records();
  ASSERT_EQ(Found.size(), 1u);
  VARIABLE_BRIDGE_RECORD Record;
  std::memcpy(&Record, Found[0] + 24, sizeof(Record));
  EXPECT_EQ(Record.Version, 1);
  EXPECT_EQ(Record.HeaderSize, 40);
  EXPECT_EQ(Record.Length, 40 + NameSize + C.DataSize);
  EXPECT_TRUE(sim::GuidEquals(Record.VendorGuid, kVendor));
  EXPECT_EQ(Record.Attributes, 6u);
  EXPECT_EQ(Record.NameSize, NameSize);
  EXPECT_EQ(Record.DataSize, C.DataSize);
  EXPECT_EQ(Record.Reserved, 0u);
  EXPECT_EQ(std::memcmp(Found[0] + kNameOffset, C.VariableName.data(), NameSize), 0);
  EXPECT_EQ(std::vector<uint8_t>(Found[0] + kNameOffset + NameSize, Found[0] + kNameOffset + NameSize + C.DataSize),
            std::vector<uint8_t>(Data.begin(), Data.begin() + C.DataSize));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteVariableArguments,
    ::testing::Values(
        ArgumentCase{"RtcData", Name(u"RtcData0000"), false, 256, false, Services::Given, EFI_SUCCESS},
        ArgumentCase{"OneCharacterNoData", Name(u"A"), false, 0, true, Services::Given, EFI_SUCCESS},
        ArgumentCase{"SizeZeroDataIgnored", Name(u"A"), false, 0, false, Services::Given, EFI_SUCCESS},
        ArgumentCase{"LongestName", Longest(), false, 3, false, Services::Given, EFI_SUCCESS},
        ArgumentCase{"NullName", {}, false, 4, false, Services::Given, EFI_INVALID_PARAMETER},
        ArgumentCase{"EmptyName", Name(u""), false, 4, false, Services::Given, EFI_INVALID_PARAMETER},
        ArgumentCase{"NameWithoutNulWithinBound", Unterminated(VARIABLE_BRIDGE_MAX_NAME_CHARACTERS), false, 4,
                     false, Services::Given, EFI_INVALID_PARAMETER},
        ArgumentCase{"NullGuid", Name(u"RtcData0000"), true, 4, false, Services::Given, EFI_INVALID_PARAMETER},
        ArgumentCase{"NullDataWithSize", Name(u"RtcData0000"), false, 1, true, Services::Given, EFI_INVALID_PARAMETER},
        ArgumentCase{"NullServices", Name(u"RtcData0000"), false, 4, false, Services::Null, EFI_INVALID_PARAMETER},
        ArgumentCase{"NullServicesTable", Name(u"RtcData0000"), false, 4, false, Services::NullTable,
                     EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<ArgumentCase> &Info) { return std::string(Info.param.What); });

// The largest record asks CreateHob for 0xFFF8 bytes (more than the stand-in's
// HOB list holds, so it fails: out of resources); one byte more is refused
// before CreateHob is asked.
TEST_F(VariableBridgePeiTest, SizeBoundIsTheLargestHobLength) {
  const std::vector<CHAR16> VariableName = Name(u"RtcData0000");
  const uint32_t Largest = VARIABLE_BRIDGE_MAX_HOB_LENGTH - kNameOffset - 2 * 12;
  const std::vector<uint8_t> Data(Largest + 1, 0x5A);
  EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), VariableName.data(), &kVendor, 6, Largest + 1, Data.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(P.Pei.CreateHobCalls().empty());
  EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), VariableName.data(), &kVendor, 6, Largest, Data.data()),
            EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(P.Pei.CreateHobCalls().size(), 1u);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Length, VARIABLE_BRIDGE_MAX_HOB_LENGTH);
  EXPECT_TRUE(Records().empty());
}

// Whatever error CreateHob gives (an invalid parameter among them, which to
// the caller would mean its own arguments), the caller learns that there was
// no room for the record.
TEST_F(VariableBridgePeiTest, CreateHobFailureOrNoHobIsOutOfResources) {
  const std::vector<CHAR16> VariableName = Name(u"RtcData0000");
  const std::vector<uint8_t> Data = Pattern(256);
  P.Pei.Fail.CreateHob = true;
  for (const EFI_STATUS Error : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}) {
    P.Pei.Fail.CreateHobError = Error;
    EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), VariableName.data(), &kVendor, 6, 256, Data.data()),
              EFI_OUT_OF_RESOURCES);
  }
  P.Pei.Fail.CreateHob = false;
  P.Pei.Fail.CreateHobReturnsNull = true;
  EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), VariableName.data(), &kVendor, 6, 256, Data.data()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Pei.CreateHobCalls().size(), 4u);
  EXPECT_TRUE(Records().empty());
}

// After the move to permanent memory the caller's new pointer is the one
// used: the record lands in the moved HOB list (the old table would stop the program).
TEST_F(VariableBridgePeiTest, RecordsThroughTheServicesPointerItIsGiven) {
  P.Pei.MoveToPermanentMemory();
  const std::vector<CHAR16> VariableName = Name(u"After");
  const std::vector<uint8_t> Data = Pattern(8);
  EXPECT_EQ(Ppi->WriteVariable(P.Pei.Services(), VariableName.data(), &kVendor, 7, 8, Data.data()), EFI_SUCCESS);
  ASSERT_EQ(P.Pei.ServicesArguments().back(), P.Pei.Services());
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace
