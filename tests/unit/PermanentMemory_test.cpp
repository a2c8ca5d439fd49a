// The module across the PEI Foundation's move to permanent memory, on every
// build: booted before or after the move, with the memory-discovered
// notification working or refused, then used through the PPI. Judged by the
// stand-in's records, the mirror in the HOB list the Foundation hands out now
// and CMOS through its back door; after the move the old table and list are
// poisoned, so any stale use stops the test program.
#include <vector>

#include "CmosBootFixture.h"

using sim::Event;
using sim::EventKind;
using testimg::Image;
using Memory = sim::PeiFoundation::Memory;

namespace {

constexpr EFI_GUID kMemoryDiscoveredPpiGuid = {0xF894643D, 0xC449, 0x42D1,
                                               {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

class PermanentMemoryTest : public CmosBuildTest {
 protected:
  // Every services pointer the module stored (MM7 on the target), in order.
  std::vector<uint64_t> Stores(size_t From = 0) const {
    std::vector<uint64_t> Values;
    for (const Event &E : P.Trace.Only({EventKind::StoreServicesPointer}, From)) {
      Values.push_back(E.Value);
    }
    return Values;
  }
  static uint64_t Address(const EFI_PEI_SERVICES **Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }

  // A write of one changed byte and a read of it back through the PPI: the
  // mirror in the current list, CMOS, and every service on Services().
  void WriteAndReadBack(uint8_t Offset, uint8_t Value) {
    const size_t Calls = P.Pei.ServicesArguments().size();
    ASSERT_EQ(Ppi()->Write(nullptr, nullptr, &Value, 1, Offset), EFI_SUCCESS);
    uint8_t Back = static_cast<uint8_t>(~Value);
    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(Ppi()->Read(nullptr, nullptr, &Back, 1, Offset), EFI_SUCCESS);
    EXPECT_EQ(Back, Value);
    EXPECT_EQ(P.Trace.Ports(Mark).size(), 8u) << "served by the mirror after four field reads";
    EXPECT_EQ(Cmos()[Offset], Value);
    ASSERT_NE(Mirror(), nullptr);
    EXPECT_EQ(Mirror()->Image[Offset], Value) << "the mirror in the current HOB list follows the write";
    const auto &Callers = P.Pei.ServicesArguments();
    for (size_t I = Calls; I < Callers.size(); ++I) {
      EXPECT_EQ(Callers[I], P.Pei.Services()) << "service call " << I;
    }
  }
};

TEST_P(PermanentMemoryTest, EntryRegistersTheMemoryDiscoveredNotificationAfterInstallingThePpi) {
  ASSERT_EQ(BootWith(testimg::Healthy()), EFI_SUCCESS);
  const std::vector<Event> Services = P.Trace.Services();
  ASSERT_GE(Services.size(), 2u);
  EXPECT_EQ(Services[Services.size() - 2].Name, "InstallPpi");
  EXPECT_EQ(Services.back().Name, "NotifyPpi");
  ASSERT_EQ(P.Pei.NotifyPpiCalls().size(), 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR *List = P.Pei.NotifyPpiCalls()[0];
  EXPECT_EQ(List->Flags, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  EXPECT_TRUE(sim::GuidEquals(*List->Guid, kMemoryDiscoveredPpiGuid));
  EXPECT_TRUE(P.Pei.NotificationCalls().empty()) << "memory is not installed yet";
}

// Dispatched before memory: the write before the move reaches the mirror in
// temporary memory, the notification stores the new pointer, and every PPI
// call after the move goes through the new table to the mirror in the moved list.
TEST_P(PermanentMemoryTest, BootBeforeTheMoveThenThePpiFollowsTheMovedTableAndList) {
  const Image Hw = testimg::Healthy();
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  const EFI_PEI_SERVICES **Before = P.Pei.Services();
  WriteAndReadBack(0x40, static_cast<uint8_t>(~Hw[0x40]));

  const size_t Mark = P.Trace.Mark();
  P.Pei.MoveToPermanentMemory();
  const EFI_PEI_SERVICES **After = P.Pei.Services();
  ASSERT_NE(After, Before);
  EXPECT_EQ(Stores(Mark), std::vector<uint64_t>{Address(After)});
  EXPECT_EQ(P.StoredServices, After);
  ASSERT_EQ(P.Pei.NotificationCalls().size(), 1u);
  EXPECT_EQ(P.Pei.NotificationCalls()[0].PeiServices, After);
  EXPECT_EQ(P.Pei.NotificationCalls()[0].Status, EFI_SUCCESS);
  EXPECT_TRUE(P.Trace.Ports(Mark).empty());

  WriteAndReadBack(0x41, 0x5A);
  WriteAndReadBack(0x90, 0xC3);
  ASSERT_EQ(Ppi()->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0x0E, 0xFF), testimg::Slice(Cmos(), 0x0E, 0xFF));
  EXPECT_TRUE(testimg::LowValid(Cmos()) && testimg::FullValid(Cmos()));
}

// Dispatched after memory: the Foundation calls the notification at once
// from NotifyPpi, which stores the pointer the entry was given again.
TEST_P(PermanentMemoryTest, BootAfterTheMoveIsNotifiedAtOnceAndKeepsItsPointer) {
  P.Pei.MoveToPermanentMemory();
  const EFI_PEI_SERVICES **Services = P.Pei.Services();
  ASSERT_EQ(BootWith(testimg::Healthy()), EFI_SUCCESS);
  EXPECT_EQ(Stores(), (std::vector<uint64_t>{Address(Services), Address(Services)}));
  ASSERT_EQ(P.Pei.NotificationCalls().size(), 1u);
  EXPECT_EQ(P.Pei.NotificationCalls()[0].PeiServices, Services);
  ASSERT_NE(Mirror(), nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Mirror()) - 24,
            P.Pei.HobListIn(Memory::Permanent) + P.Pei.CreateHobCalls().at(0).Offset);
  WriteAndReadBack(0x42, 0x24);
}

// Whatever NotifyPpi answers, the entry's result is InstallPpi's, and the
// notification is asked for even when the installation failed.
TEST_P(PermanentMemoryTest, EntryResultIsInstallPpisWhateverNotifyPpiAnswers) {
  struct Case {
    bool InstallFails;
    bool NotifyFails;
    EFI_STATUS Result;
  } const Cases[] = {
      {false, true, EFI_SUCCESS},
      {true, false, EFI_OUT_OF_RESOURCES},
      {true, true, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "InstallPpi fails " << C.InstallFails << ", NotifyPpi fails " << C.NotifyFails);
    P.Pei.Restart();
    P.Pei.Fail.InstallPpi = C.InstallFails;
    P.Pei.Fail.NotifyPpi = C.NotifyFails;
    EXPECT_EQ(BootWith(testimg::Healthy()), C.Result);
    EXPECT_EQ(P.Pei.NotifyPpiCalls().size(), 1u);
    EXPECT_EQ(P.Pei.Notifications().size(), C.NotifyFails ? 0u : 1u);
  }
}

// Without the notification MM7 keeps the pointer into temporary memory: the
// first PPI call after the move goes through the poisoned table and stops.
TEST_P(PermanentMemoryTest, WithoutTheNotificationThePpiUsesTheStaleTableAfterTheMove) {
  P.Pei.Fail.NotifyPpi = true;
  const Image Hw = testimg::Healthy();
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  ASSERT_NE(Ppi(), nullptr);
  uint8_t Byte = 0;
  ASSERT_EQ(Ppi()->Read(nullptr, nullptr, &Byte, 1, 0x40), EFI_SUCCESS);
  P.Pei.MoveToPermanentMemory();
  EXPECT_EQ(P.StoredServices, P.Pei.ServicesIn(Memory::Temporary));
  EXPECT_DEATH(Ppi()->Read(nullptr, nullptr, &Byte, 1, 0x40), "stale PEI services table: GetHobList");
}

INSTANTIATE_TEST_SUITE_P(Builds, PermanentMemoryTest, EveryBuild(), BuildName);

}  // namespace
