// CMOS_ACCESS_PPI as another PEI module finds and calls it after the boot, on
// every build: the descriptor the entry installs, and the four slots whatever
// their callers pass in the arguments the operations do not read.
#include "CmosBootFixture.h"

using testimg::Image;

namespace {

// Arguments that crash if the operations ever used them: a services table of
// null function pointers, a PPI of null slots, and pointers to nowhere.
const EFI_PEI_SERVICES kNullTable = {};
const EFI_PEI_SERVICES *const kNullTablePointer = &kNullTable;
const CMOS_ACCESS_PPI kNullPpi = {};

struct Leading {
  const char *Name;
  const EFI_PEI_SERVICES **PeiServices;
  const CMOS_ACCESS_PPI *This;
};

void PrintTo(const Leading &L, std::ostream *Out) { *Out << L.Name; }

const Leading kLeading[] = {
    {"Null", nullptr, nullptr},
    {"NullSlots", const_cast<const EFI_PEI_SERVICES **>(&kNullTablePointer), &kNullPpi},
    {"Garbage", reinterpret_cast<const EFI_PEI_SERVICES **>(uintptr_t{0x13}),
     reinterpret_cast<const CMOS_ACCESS_PPI *>(uintptr_t{0xDEADBEE1})},
};

}  // namespace

using CmosAccessPpiTest = CmosBuildTest;

TEST_P(CmosAccessPpiTest, EntryInstallsOneDescriptorNamingThePpi) {
  ASSERT_EQ(BootWith(testimg::Healthy()), EFI_SUCCESS);
  ASSERT_EQ(P.Pei.InstallPpiCalls().size(), 1u);
  const EFI_PEI_PPI_DESCRIPTOR *D = P.Pei.InstallPpiCalls()[0];
  EXPECT_EQ(D->Flags, 0x80000010u);
  EXPECT_TRUE(sim::GuidEquals(*D->Guid, testimg::kCmosAccessPpiGuid));
  ASSERT_NE(Ppi(), nullptr);
  EXPECT_EQ(D->Ppi, Ppi());
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosAccessPpiTest, EveryBuild(), BuildName);

using CmosAccessPpiLeadingTest = CmosBuildTestWith<Leading>;

TEST_P(CmosAccessPpiLeadingTest, OperationsRunTheirCoreWhateverTheLeadingArguments) {
  const Leading &L = Param();
  P.Apic.Step = 0x01000000;  // each 1000 us stall takes two timer readings
  ASSERT_EQ(BootWith(testimg::Healthy()), EFI_SUCCESS);
  const CMOS_ACCESS_PPI *Access = Ppi();
  ASSERT_NE(Access, nullptr);

  size_t Mark = P.Trace.Mark();
  EXPECT_EQ(Access->GetSize(L.PeiServices, L.This), 256u);
  EXPECT_EQ(P.Trace.Mark(), Mark) << "GetSize touches nothing";

  // Buffer, Count and Offset reach the range operations in that order.
  const uint8_t Bytes[3] = {0x9A, 0x00, 0x7C};
  ASSERT_EQ(Access->Write(L.PeiServices, L.This, Bytes, 3, 0x41), EFI_SUCCESS);
  const Image Written = Cmos();
  EXPECT_EQ(testimg::Slice(Written, 0x41, 0x43), testimg::Slice(Bytes, 0, 2));
  EXPECT_TRUE(testimg::LowValid(Written));
  EXPECT_TRUE(testimg::FullValid(Written));
  uint8_t Back[3] = {};
  ASSERT_EQ(Access->Read(L.PeiServices, L.This, Back, 3, 0x41), EFI_SUCCESS);
  EXPECT_EQ(testimg::Slice(Back, 0, 2), testimg::Slice(Bytes, 0, 2));

  // The cores' errors come back unchanged.
  EXPECT_EQ(Access->Read(L.PeiServices, L.This, nullptr, 3, 0x41), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->Read(L.PeiServices, L.This, Back, 3, 0xFE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->Write(L.PeiServices, L.This, Bytes, 3, 0x0D), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cmos(), Written);
  P.Cmos.SetUipAlways();
  EXPECT_EQ(Access->Read(L.PeiServices, L.This, Back, 1, 0x00), EFI_TIMEOUT);
  P.Cmos.SetUipNever();

  ASSERT_EQ(Access->ResetToDefaults(L.PeiServices, L.This), EFI_SUCCESS);
  EXPECT_EQ(testimg::Slice(Cmos(), 0x0E, 0xFF),
            testimg::Slice(testimg::Reset(Written, true), 0x0E, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosAccessPpiLeadingTest,
                         ::testing::Combine(EveryBuild(), ::testing::ValuesIn(kLeading)),
                         [](const ::testing::TestParamInfo<std::tuple<builds::Kind, Leading>> &I) {
                           return std::get<0>(I.param).Name + "_" + std::get<1>(I.param).Name;
                         });
