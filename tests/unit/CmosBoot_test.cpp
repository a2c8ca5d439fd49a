// Whole boots of the module on the simulated platform, on every build: the
// entry's path for each state of CMOS and each platform fault, judged by the
// recorded traffic, CMOS through its back door, the mirror HOB in the HOB
// buffer and the PPI as another module calls it.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "CmosBootFixture.h"

using sim::Event;
using sim::EventKind;
using sim::ServiceCall;
using testimg::Image;
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

namespace {

// Leaves a pattern on the stack where the entry's frame will lie, so that a
// boot image byte the entry forgets to set shows instead of reading as zero.
__attribute__((noinline)) void DirtyStack() {
  volatile uint8_t Junk[16384];
  for (size_t N = 0; N < sizeof(Junk); ++N) {
    Junk[N] = 0xA5;
  }
}

// The RTC bring-up with register B holding B at boot.
std::vector<Event> RtcInitTraffic(uint8_t B) {
  return {sim::Out(0x70, 0x0A), sim::Out(0x71, 0x26), sim::Out(0x70, 0x0B), sim::In(0x71, B),
          sim::Out(0x70, 0x0B), sim::Out(0x71, B | 0x80), sim::Out(0x70, 0x0B),
          sim::In(0x71, B | 0x80), sim::Out(0x70, 0x0B), sim::Out(0x71, B & 0x7F)};
}

const Writes kRtcInitWrites = {{0x0A, 0x26}, {0x0B, 0x82}, {0x0B, 0x02}};

Writes operator+(Writes A, const Writes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

Image WithRtcRegionZero(Image B) {
  std::fill(B.begin(), B.begin() + 0x0E, 0);
  return B;
}

// 0x80 is covered only by the full checksum, 0x20 by both: this damage makes the
// boot repair the low field and find the full one wrong.
Image FullChecksumDamaged() {
  Image Hw = testimg::Healthy();
  Hw[0x20] ^= 0x5A;
  Hw[0x80] ^= 0x01;
  return Hw;
}

// A warning status (top bit clear, not 0): the result is valid.
constexpr EFI_STATUS kWarning = 4;

Image WithLowRepaired(Image B) {
  testimg::SetLowField(B, testimg::Checksum(B, 0x0E, 0x3D));
  return B;
}

}  // namespace

// The service calls a boot makes, as the log names them, for a suite on
// every build (Base a CmosBuildTest) with a parameter of its own or none.
template <class Base>
class BootServices : public Base {
 protected:
  std::vector<Event> Services() const { return this->P.Trace.Services(); }
  Event Install() const {
    return ServiceCall("InstallPpi", reinterpret_cast<uintptr_t>(this->P.Pei.InstallPpiCalls().at(0)), 0);
  }
  // The notification of the move to permanent memory, registered last.
  Event Notify() const {
    return ServiceCall("NotifyPpi", reinterpret_cast<uintptr_t>(this->P.Pei.NotifyPpiCalls().at(0)), 0xF894643D);
  }
  static Event GetHobList() { return ServiceCall("GetHobList"); }
  static Event CreateHob() { return ServiceCall("CreateHob", EFI_HOB_TYPE_GUID_EXTENSION, 0x11C); }
  static Event LocatePpi() { return ServiceCall("LocatePpi", 0xCCEE425A, 0); }
  static Event WriteVariable() { return ServiceCall("WriteVariable", 6, 256); }
};

class CmosBootPathTest : public BootServices<CmosBuildTest> {
 protected:
  // A row of a case table starts on a restarted Foundation with no failure
  // switched on and an empty trace, then sets up what the row names.
  void StartCase(const std::function<void()> &Setup) {
    P.Pei.Restart();
    P.Pei.Fail = {};
    P.Trace.Clear();
    Setup();
  }
};

// A warning is a success: a Foundation that answers one with a valid result
// gets the same boot, and the mirror is created, and found, all the same.
TEST_P(CmosBootPathTest, HealthyCmosIsPublishedAsReadWithNothingWritten) {
  struct Case {
    const char *Name;
    std::function<void()> Setup;
  };
  const Case Cases[] = {
      {"every service succeeds", [] {}},
      {"CreateHob answers a warning", [this] { P.Pei.Fail.CreateHobWarning = kWarning; }},
      {"GetHobList answers a warning", [this] { P.Pei.Fail.GetHobListWarning = kWarning; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    StartCase(C.Setup);
    const Image Hw = testimg::Healthy();
    DirtyStack();
    ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);

    // The whole log: the pointer stored first, the RTC bring-up, the boot read
    // from the hardware (0x31 read again right after 0x30), then the HOB and PPI.
    const uintptr_t Services = reinterpret_cast<uintptr_t>(P.Pei.Services());
    const Event Fetch{EventKind::FetchServicesPointer, 0, Services, {}};
    std::vector<Event> Expected = {{EventKind::StoreServicesPointer, 0, Services, {}}};
    for (const Event &E : RtcInitTraffic(Hw[0x0B])) {
      Expected.push_back(E);
    }
    Expected.push_back(Fetch);
    Expected.push_back(GetHobList());
    for (unsigned N = 0x0E; N < 256; ++N) {
      testimg::AppendRead(Expected, static_cast<uint8_t>(N), Hw[N]);
      if (N == 0x30) {
        testimg::AppendRead(Expected, 0x31, Hw[0x31]);
      }
    }
    Expected.push_back(Fetch);
    Expected.push_back(CreateHob());
    Expected.push_back(Fetch);
    Expected.push_back(Install());
    Expected.push_back(Fetch);
    Expected.push_back(Notify());
    EXPECT_EQ(P.Trace.All(), Expected);

    EXPECT_EQ(Cmos(), Hw);
    EXPECT_TRUE(P.Pei.LocatePpiCalls().empty());
    EXPECT_TRUE(P.Pei.VariableWrites().empty());

    ASSERT_EQ(P.Pei.CreateHobCalls().size(), 1u);
    EXPECT_EQ(P.Pei.CreateHobCalls()[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(P.Pei.CreateHobCalls()[0].Length, 0x11C);
    CMOS_MIRROR *M = Mirror();
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(M) - 24, P.Pei.CreateHobCalls()[0].Hob);
    EXPECT_EQ(M->Valid, 1);
    // The RTC region of the boot image is zero, not whatever the stack held.
    EXPECT_EQ(testimg::Slice(M->Image, 0, 0xFF), WithRtcRegionZero(Hw));
    const uint8_t *Tail = reinterpret_cast<uint8_t *>(M) + sizeof(CMOS_MIRROR);
    EXPECT_EQ(testimg::Slice(Tail, 0, 2), Image(3, sim::PeiFoundation::kHobFill));

    // Another module's first read finds the mirror current: four field reads only.
    ASSERT_NE(Ppi(), nullptr);
    const size_t Mark = P.Trace.Mark();
    uint8_t Bytes[242];
    ASSERT_EQ(Ppi()->Read(nullptr, nullptr, Bytes, 242, 0x0E), EFI_SUCCESS);
    EXPECT_EQ(testimg::Slice(Bytes, 0, 241), testimg::Slice(Hw, 0x0E, 0xFF));
    std::vector<Event> FieldReads;
    for (uint8_t Offset : {0x3E, 0x3F, 0x58, 0x59}) {
      testimg::AppendRead(FieldReads, Offset, Hw[Offset]);
    }
    EXPECT_EQ(P.Trace.Ports(Mark), FieldReads);
  }
}

TEST_P(CmosBootPathTest, WrongLowChecksumIsRepairedInCmosAndMirrorWithoutRecovery) {
  Image Hw = testimg::Healthy();
  Hw[0x20] ^= 0x5A;  // a byte changed behind the checksums' back
  const Image Repaired = WithLowRepaired(Hw);
  ASSERT_NE(Repaired, Hw);

  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  const Writes Repair = {{0x3E, Repaired[0x3E]}, {0x3F, Repaired[0x3F]}};
  EXPECT_EQ(WritesSince(0), kRtcInitWrites + Repair);
  EXPECT_EQ(Cmos(), Repaired);
  EXPECT_EQ(Services(), (std::vector<Event>{GetHobList(), CreateHob(), Install(), Notify()}));
  EXPECT_TRUE(P.Pei.VariableWrites().empty());
  ASSERT_NE(Mirror(), nullptr);
  EXPECT_EQ(Mirror()->Valid, 1);
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0, 0xFF), WithRtcRegionZero(Repaired));
}

// A wrong full checksum, with and without the variable-write PPI in the
// database, with a LocatePpi that answers success and a NULL pointer, and
// with one that answers a warning and the PPI.
enum class VariablePpiCase { Present, Absent, LocatedAsNull, LocatedWithWarning };

const char *Name(VariablePpiCase C) {
  return C == VariablePpiCase::Present       ? "VariablePpiPresent"
         : C == VariablePpiCase::Absent      ? "VariablePpiAbsent"
         : C == VariablePpiCase::LocatedAsNull ? "VariablePpiLocatedAsNull"
                                             : "VariablePpiLocatedWithWarning";
}
void PrintTo(VariablePpiCase C, std::ostream *Out) { *Out << Name(C); }

class CmosBootRecoveryTest : public BootServices<CmosBuildTestWith<VariablePpiCase>> {};

TEST_P(CmosBootRecoveryTest, DamagedImageIsSavedWhenPossibleThenCmosIsReset) {
  const bool VariablePpi = Param() == VariablePpiCase::Present || Param() == VariablePpiCase::LocatedWithWarning;
  P.Pei.SetVariableWritePpi(Param() != VariablePpiCase::Absent);
  P.Pei.Fail.LocatePpiReturnsNull = Param() == VariablePpiCase::LocatedAsNull;
  P.Pei.Fail.LocatePpiWarning = Param() == VariablePpiCase::LocatedWithWarning ? kWarning : EFI_SUCCESS;
  const Image Hw = FullChecksumDamaged();
  const Image Verified = WithLowRepaired(Hw);
  const Image Reset = testimg::Reset(Verified, true);

  DirtyStack();
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);

  std::vector<Event> Expected = {GetHobList(), LocatePpi()};
  if (VariablePpi) {
    Expected.push_back(WriteVariable());
  }
  // The reset's range write looks for the mirror twice; the entry creates it only afterwards.
  for (const Event &E : {GetHobList(), GetHobList(), CreateHob(), Install(), Notify()}) {
    Expected.push_back(E);
  }
  EXPECT_EQ(Services(), Expected);

  ASSERT_EQ(P.Pei.LocatePpiCalls().size(), 1u);
  const sim::LocatePpiRecord &L = P.Pei.LocatePpiCalls()[0];
  EXPECT_TRUE(sim::GuidEquals(L.Guid, testimg::kVariableWritePpiGuid));
  EXPECT_EQ(L.Instance, 0u);
  EXPECT_FALSE(L.DescriptorGiven);
  EXPECT_TRUE(L.PpiWasNull);
  EXPECT_EQ(L.Status, Param() == VariablePpiCase::Absent               ? EFI_NOT_FOUND
                      : Param() == VariablePpiCase::LocatedWithWarning ? kWarning
                                                                       : EFI_SUCCESS);

  if (VariablePpi) {
    ASSERT_EQ(P.Pei.VariableWrites().size(), 1u);
    const sim::VariableRecord &V = P.Pei.VariableWrites()[0];
    EXPECT_EQ(V.Name, u"RtcData0000");
    EXPECT_TRUE(sim::GuidEquals(V.Guid, testimg::kRtcDataVariableGuid));
    EXPECT_EQ(V.Attributes, 6u);
    EXPECT_EQ(V.PeiServices, P.Pei.Services());
    // The image as read and verified, full checksum still wrong, RTC region zero.
    EXPECT_EQ(V.Data, WithRtcRegionZero(Verified));
  } else {
    EXPECT_TRUE(P.Pei.VariableWrites().empty());
  }

  // No mirror yet, so the reset stores all of 0x0E..0xFF; the RTC keeps its registers.
  const Writes Repair = {{0x3E, Verified[0x3E]}, {0x3F, Verified[0x3F]}};
  EXPECT_EQ(WritesSince(0), kRtcInitWrites + Repair + testimg::WholeStore(Reset));
  EXPECT_EQ(testimg::Slice(Cmos(), 0x0E, 0xFF), testimg::Slice(Reset, 0x0E, 0xFF));
  EXPECT_EQ(testimg::Slice(Cmos(), 0, 0x0D), testimg::Slice(Hw, 0, 0x0D));

  ASSERT_NE(Mirror(), nullptr);
  EXPECT_EQ(Mirror()->Valid, 1);
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0, 0xFF), Reset);
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosBootRecoveryTest,
                         ::testing::Combine(EveryBuild(), ::testing::Values(VariablePpiCase::Present,
                                                                            VariablePpiCase::Absent,
                                                                            VariablePpiCase::LocatedAsNull,
                                                                            VariablePpiCase::LocatedWithWarning)),
                         [](const ::testing::TestParamInfo<std::tuple<builds::Kind, VariablePpiCase>> &I) {
                           return std::get<0>(I.param).Name + "_" + Name(std::get<1>(I.param));
                         });

TEST_P(CmosBootPathTest, RecoveryOverBrokenPairLeavesStaleMirrorThatFirstAccessReloads) {
  Image Hw = testimg::Healthy();
  ASSERT_NE(Hw[0x30], 0);
  Hw[0x31] = static_cast<uint8_t>(Hw[0x30] ^ 0xF0);  // not the complement
  testimg::Seal(Hw);
  Hw[0x80] ^= 0x01;  // full checksum wrong; the low one goes wrong once the boot read zeroes 0x30

  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  ASSERT_EQ(P.Pei.VariableWrites().size(), 1u);
  EXPECT_EQ(P.Pei.VariableWrites()[0].Data[0x30], 0) << "the boot read delivers 0x30 as 0";
  EXPECT_EQ(P.Pei.VariableWrites()[0].Data[0x31], Hw[0x31]);

  // CMOS got 0x31 as the complement of 0x30; the reset's image, now the mirror,
  // kept the old 0x31 and checksums over it.
  const Image Stored = Cmos();
  EXPECT_EQ(testimg::Slice(Stored, 0x0E, 0xFF), testimg::Slice(testimg::Reset(Hw, true), 0x0E, 0xFF));
  ASSERT_NE(Mirror(), nullptr);
  const Image Kept = testimg::Slice(Mirror()->Image, 0, 0xFF);
  EXPECT_EQ(Kept, testimg::Reset(Hw, false));
  EXPECT_EQ(Kept[0x30], Hw[0x30]);
  EXPECT_EQ(Kept[0x31], Hw[0x31]);
  ASSERT_NE(testimg::LowField(Kept), testimg::LowField(Stored));

  // The first read through the PPI sees the fields differ and reloads all 242 bytes.
  ASSERT_NE(Ppi(), nullptr);
  const size_t Mark = P.Trace.Mark();
  uint8_t Byte = 0;
  ASSERT_EQ(Ppi()->Read(nullptr, nullptr, &Byte, 1, 0x31), EFI_SUCCESS);
  EXPECT_EQ(Byte, static_cast<uint8_t>(~Hw[0x30]));
  std::vector<Event> Expected;
  for (uint8_t Offset : {0x3E, 0x3F, 0x58, 0x59}) {
    testimg::AppendRead(Expected, Offset, Stored[Offset]);
  }
  for (unsigned N = 0x0E; N < 256; ++N) {
    testimg::AppendRead(Expected, static_cast<uint8_t>(N), Stored[N]);
  }
  EXPECT_EQ(P.Trace.Ports(Mark), Expected);
  EXPECT_EQ(P.Trace.Services(Mark), std::vector<Event>{GetHobList()});
  EXPECT_EQ(Mirror()->Valid, 1);
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0x0E, 0xFF), testimg::Slice(Stored, 0x0E, 0xFF));
}

// Without a mirror that the module can find, the boot still publishes the
// PPI and the PPI works on the hardware alone: reads from the ports, writes of
// all 242 bytes. A first HOB whose HobLength is below its header's 8 bytes
// hides the whole list: the walk ends there instead of looping on it or
// stepping over it (where a HobLength of 4..7 leads, a header under the
// mirror's name stands), and the mirror created behind it is never touched.
TEST_P(CmosBootPathTest, WithoutAMirrorToFindThePpiWorksOnTheHardware) {
  struct Case {
    std::string Name;
    std::function<void()> Setup;
  };
  std::vector<Case> Cases = {{"CreateHob fails", [this] { P.Pei.Fail.CreateHob = true; }},
                             {"CreateHob succeeds with NULL", [this] { P.Pei.Fail.CreateHobReturnsNull = true; }}};
  for (uint16_t Damaged = 0; Damaged < sizeof(EFI_HOB_GENERIC_HEADER); ++Damaged) {
    Cases.push_back({"first HOB's HobLength " + std::to_string(Damaged), [this, Damaged] {
                       uint8_t *List = P.Pei.HobList();
                       std::memcpy(List + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &Damaged, sizeof(Damaged));
                       if (Damaged >= 4) {
                         // In the handoff HOB's zero bytes, Valid 0: a walk that took it would reload it.
                         const EFI_HOB_GENERIC_HEADER Header = {EFI_HOB_TYPE_GUID_EXTENSION, 0x11C, 0};
                         std::memcpy(List + Damaged, &Header, sizeof(Header));
                         std::memcpy(List + Damaged + offsetof(EFI_HOB_GUID_TYPE, Name), &testimg::kCmosMirrorHobGuid,
                                     sizeof(EFI_GUID));
                       }
                     }});
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    StartCase(C.Setup);
    const Image Hw = testimg::Healthy();
    ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
    EXPECT_EQ(Services(), (std::vector<Event>{GetHobList(), CreateHob(), Install(), Notify()}));
    EXPECT_EQ(Mirror(), nullptr);
    ASSERT_NE(Ppi(), nullptr);
    ASSERT_EQ(P.Pei.CreateHobCalls().size(), 1u);
    const uint8_t *Created = static_cast<const uint8_t *>(P.Pei.CreateHobCalls()[0].Hob);
    const Image CreatedBefore = Created == nullptr ? Image() : Image(Created, Created + 0x120);

    size_t Mark = P.Trace.Mark();
    uint8_t Bytes[4] = {};
    ASSERT_EQ(Ppi()->Read(nullptr, nullptr, Bytes, 4, 0x40), EFI_SUCCESS);
    std::vector<Event> Reads;
    for (uint8_t Offset = 0x40; Offset < 0x44; ++Offset) {
      testimg::AppendRead(Reads, Offset, Hw[Offset]);
    }
    EXPECT_EQ(P.Trace.Ports(Mark), Reads);
    EXPECT_EQ(testimg::Slice(Bytes, 0, 3), testimg::Slice(Hw, 0x40, 0x43));

    Mark = P.Trace.Mark();
    const uint8_t Value = static_cast<uint8_t>(~Hw[0x40]);
    ASSERT_EQ(Ppi()->Write(nullptr, nullptr, &Value, 1, 0x40), EFI_SUCCESS);
    Image Written = Hw;
    Written[0x40] = Value;
    testimg::Seal(Written);
    EXPECT_EQ(WritesSince(Mark), testimg::WholeStore(Written));
    EXPECT_EQ(Cmos(), Written);
    EXPECT_EQ(Mirror(), nullptr);
    if (Created != nullptr) {
      EXPECT_EQ(Image(Created, Created + 0x120), CreatedBefore) << "the unreachable mirror was written";
    }
  }
}

// Another module's HOB under the mirror's name with room for 16 bytes of data
// only, then a HOB of a third module: the boot and a write through the PPI
// leave both as they were and keep the module's own mirror, created after
// them, in step.
TEST_P(CmosBootPathTest, ShortHobUnderTheMirrorsNameIsNeverWritten) {
  const EFI_GUID Other = {0x2A4E7F10, 0x1B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
  auto *Short = static_cast<uint8_t *>(P.Pei.AddGuidHob(testimg::kCmosMirrorHobGuid, 16, 0x00));
  auto *Next = static_cast<uint8_t *>(P.Pei.AddGuidHob(Other, 32, 0x5C));
  const Image Before(Short, Short + 40 + 56);
  const Image Hw = testimg::Healthy();
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  ASSERT_NE(Mirror(), nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Mirror()) - 24, P.Pei.CreateHobCalls().at(0).Hob);
  ASSERT_NE(Ppi(), nullptr);

  const uint8_t Value = static_cast<uint8_t>(~Hw[0x40]);
  ASSERT_EQ(Ppi()->Write(nullptr, nullptr, &Value, 1, 0x40), EFI_SUCCESS);
  EXPECT_EQ(Image(Short, Short + 40 + 56), Before);
  EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Next)->HobLength, 56);
  EXPECT_EQ(Mirror()->Image[0x40], Value);
  EXPECT_EQ(Cmos()[0x40], Value);
}

TEST_P(CmosBootPathTest, FailedInstallPpiIsTheResultAndTheMirrorStays) {
  P.Pei.Fail.InstallPpi = true;
  const Image Hw = testimg::Healthy();
  EXPECT_EQ(BootWith(Hw), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Services(), (std::vector<Event>{GetHobList(), CreateHob(), Install(), Notify()}));
  EXPECT_EQ(Ppi(), nullptr);
  ASSERT_NE(Mirror(), nullptr);
  EXPECT_EQ(Mirror()->Valid, 1);
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0, 0xFF), WithRtcRegionZero(Hw));
}

TEST_P(CmosBootPathTest, VariableGetsTheEntrysPointerAndLaterServicesTheStoredOne) {
  // Another copy of the table pointer, stored behind the module's back while
  // LocatePpi runs: the services still work, but the pointer differs.
  const EFI_PEI_SERVICES *Alias = *P.Pei.Services();
  P.Pei.OnLocatePpi = [this, &Alias] { Module().StoreServicesPointer(&Alias); };

  ASSERT_EQ(BootWith(FullChecksumDamaged()), EFI_SUCCESS);
  ASSERT_EQ(P.Pei.VariableWrites().size(), 1u);
  EXPECT_EQ(P.Pei.VariableWrites()[0].PeiServices, P.Pei.Services());

  // The services after LocatePpi went through the stored pointer, so the switch took:
  // GetHobList, LocatePpi, then the reset's two GetHobList, CreateHob, InstallPpi and NotifyPpi.
  const std::vector<const EFI_PEI_SERVICES **> Before(2, P.Pei.Services());
  const std::vector<const EFI_PEI_SERVICES **> After(5, &Alias);
  std::vector<const EFI_PEI_SERVICES **> Expected = Before;
  Expected.insert(Expected.end(), After.begin(), After.end());
  EXPECT_EQ(P.Pei.ServicesArguments(), Expected);
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosBootPathTest, EveryBuild(), BuildName);
