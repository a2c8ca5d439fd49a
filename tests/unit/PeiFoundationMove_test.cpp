// The PEI Foundation stand-in's notifications and its move to permanent
// memory, which the module's tests of the move rely on: judged by the
// stand-in's buffers and records, with notifications of the test's own.
#include <cstring>
#include <vector>

#include "SimFixture.h"

namespace {

using Memory = sim::PeiFoundation::Memory;
using MoveStep = sim::PeiFoundation::MoveStep;

// Tests the simulated PEI Foundation itself: how it registers notifications, and how it moves the
// HOB list and services table to permanent memory. Tests register descriptors, mostly through the
// services table as a module would, then call MoveToPermanentMemory, which installs a PPI under
// the GUID below and so sets off the matching notifications. Record is the callback they name; it
// logs its arguments in gSeen, which the fixture empties before each test. Pointers to the
// services table or HOB list taken before the move are stale after it and must be fetched again.
constexpr EFI_GUID kMemoryDiscovered = {0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
// No PPI is installed under this GUID, so a notification waiting for it must stay silent. It also
// names the HOB that gives the list some content to copy.
constexpr EFI_GUID kOther = {0x0C1D2E3F, 0x4051, 0x6273, {0x84, 0x95, 0xA6, 0xB7, 0xC8, 0xD9, 0xEA, 0xFB}};

struct Seen {
  const EFI_PEI_SERVICES **Services;
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  VOID *Ppi;
};
// Global because a notification callback is a plain function pointer with no context argument of
// its own.
std::vector<Seen> gSeen;

EFI_STATUS EFIAPI Record(const EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  gSeen.push_back({Services, Descriptor, Ppi});
  return EFI_SUCCESS;
}

class PeiFoundationMoveTest : public SimTest {
 protected:
  void SetUp() override { gSeen.clear(); }

  static EFI_STATUS Notify(const EFI_PEI_SERVICES **Services, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
    return (*Services)->NotifyPpi(Services, List);
  }
  // Copies the whole HOB buffer, not just the used part. For temporary memory, call it before the
  // move: afterwards the pages cannot be accessed unless ProtectStaleMemory is off.
  std::vector<uint8_t> ListBytes(Memory M) {
    return std::vector<uint8_t>(P.Pei.HobListIn(M), P.Pei.HobListIn(M) + sim::PeiFoundation::kHobBytes);
  }
};

TEST_F(PeiFoundationMoveTest, MoveCopiesTheListSwitchesTheTableThenNotifiesWithTheNewPointer) {
  // The middle entry waits for the other GUID and must be skipped, not end the walk. The outer two
  // cover both the callback and the dispatch type; the terminate flag on the last entry ends the
  // list.
  static const EFI_PEI_NOTIFY_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID *>(&kMemoryDiscovered), Record},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID *>(&kOther), Record},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kMemoryDiscovered), Record}};
  const EFI_PEI_SERVICES **Before = P.Pei.Services();
  ASSERT_EQ(Notify(Before, List), EFI_SUCCESS);
  EXPECT_TRUE(gSeen.empty()) << "nothing is installed under either GUID yet";
  ASSERT_EQ(P.Pei.Notifications().size(), 3u);
  P.Pei.AddGuidHob(kOther, 40, 0x3C);
  const std::vector<uint8_t> Temporary = ListBytes(Memory::Temporary);

  // The state each step leaves, seen from the hook an emulator would mirror it in.
  std::vector<MoveStep> Steps;
  // Runs after each step and pins the state between steps: the HOB list has already moved while
  // the old services table is still current, and the temporary pages stay accessible until the
  // notifications have run.
  P.Pei.AfterMoveStep = [&](MoveStep Step) {
    Steps.push_back(Step);
    switch (Step) {
      case MoveStep::CopyHobList:
        EXPECT_EQ(P.Pei.HobList(), P.Pei.HobListIn(Memory::Permanent));
        EXPECT_EQ(ListBytes(Memory::Permanent), Temporary);
        EXPECT_EQ(P.Pei.Services(), Before);
        break;
      case MoveStep::SwitchServicesTable:
        EXPECT_EQ(P.Pei.Services(), P.Pei.ServicesIn(Memory::Permanent));
        EXPECT_TRUE(gSeen.empty());
        break;
      case MoveStep::RunNotifications:
        EXPECT_EQ(gSeen.size(), 2u);
        EXPECT_FALSE(P.Pei.HobPages(Memory::Temporary).NoAccess());
        break;
      case MoveStep::PoisonOldCopies:
        EXPECT_TRUE(P.Pei.HobPages(Memory::Temporary).NoAccess());
        break;
    }
  };
  P.Pei.MoveToPermanentMemory();
  EXPECT_EQ(Steps, (std::vector<MoveStep>{MoveStep::CopyHobList, MoveStep::SwitchServicesTable,
                                          MoveStep::RunNotifications, MoveStep::PoisonOldCopies}));

  const EFI_PEI_SERVICES **After = P.Pei.Services();
  ASSERT_NE(After, Before);
  VOID *Hobs = nullptr;
  ASSERT_EQ((*After)->GetHobList(After, &Hobs), EFI_SUCCESS);
  EXPECT_EQ(Hobs, P.Pei.HobListIn(Memory::Permanent));
  EXPECT_EQ(ListBytes(Memory::Permanent), Temporary);

  // Both memory-discovered notifications, in registration order, with the new pointer.
  const void *MemoryDiscoveredPpi = P.Pei.FindPpi(kMemoryDiscovered);
  ASSERT_NE(MemoryDiscoveredPpi, nullptr);
  ASSERT_EQ(gSeen.size(), 2u);
  for (size_t I = 0; I < 2; ++I) {
    EXPECT_EQ(gSeen[I].Services, After);
    // Maps the two calls to entries 0 and 2 of the list, passing over entry 1 with the other GUID.
    EXPECT_EQ(gSeen[I].Descriptor, &List[2 * I]);
    EXPECT_EQ(gSeen[I].Ppi, MemoryDiscoveredPpi);
  }

  // Registered after the move, a notification is called at once, in NotifyPpi.
  static const EFI_PEI_NOTIFY_DESCRIPTOR Late = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kMemoryDiscovered), Record};
  // The PPI has been installed by now, so registration itself triggers the call and brings the
  // total to three.
  ASSERT_EQ(Notify(After, &Late), EFI_SUCCESS);
  ASSERT_EQ(gSeen.size(), 3u);
  EXPECT_EQ(gSeen[2].Services, After);
  EXPECT_EQ(gSeen[2].Descriptor, &Late);
  EXPECT_EQ(P.Pei.NotificationCalls().size(), 3u);
}

// EXPECT_DEATH runs its statement in a child process, so the test survives each crash and can go
// on to the next stale access.
TEST_F(PeiFoundationMoveTest, AnyUseOfTemporaryMemoryAfterTheMoveFailsLoudly) {
  P.Pei.MoveToPermanentMemory();
  const EFI_PEI_SERVICES **Stale = P.Pei.ServicesIn(Memory::Temporary);
  VOID *List = nullptr;
  EXPECT_DEATH((*Stale)->GetHobList(Stale, &List), "stale PEI services table: GetHobList");
  EXPECT_DEATH((*Stale)->InstallPpi(Stale, nullptr), "stale PEI services table: InstallPpi");
  const volatile uint8_t *Old = P.Pei.HobListIn(Memory::Temporary);
  EXPECT_DEATH((void)Old[0], "");

  // Without the protection (an emulator maps the pages itself) the poison shows.
  P.Pei.Restart();
  // Has to be set before the move, since the pages are closed during it. With them left open, the
  // old list can be read back and must be poison from end to end.
  P.Pei.ProtectStaleMemory = false;
  P.Pei.MoveToPermanentMemory();
  EXPECT_EQ(ListBytes(Memory::Temporary), std::vector<uint8_t>(sim::PeiFoundation::kHobBytes, sim::PeiFoundation::kPoison));
}

// Registration is all or nothing. The first entry of the bad list is sound, but the second has a
// PPI type instead of a notify type, so neither may be kept. Both calls are still recorded, and
// the later move must call nobody.
TEST_F(PeiFoundationMoveTest, NotifyPpiRegistersNothingFromARefusedOrFailedCall) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR NoNotifyType[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID *>(&kMemoryDiscovered), Record},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kMemoryDiscovered), Record}};
  static const EFI_PEI_NOTIFY_DESCRIPTOR Sound = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kMemoryDiscovered), Record};
  EXPECT_EQ(Notify(P.Pei.Services(), NoNotifyType), EFI_INVALID_PARAMETER);
  P.Pei.Fail.NotifyPpi = true;
  EXPECT_EQ(Notify(P.Pei.Services(), &Sound), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Pei.NotifyPpiCalls().size(), 2u);
  EXPECT_TRUE(P.Pei.Notifications().empty());
  P.Pei.MoveToPermanentMemory();
  EXPECT_TRUE(gSeen.empty());
}

// An emulator registers what it read from guest memory and calls the guest's
// code itself: the descriptor is only a name to the stand-in.
TEST_F(PeiFoundationMoveTest, ReplacedInvocationReceivesTheRegisteredNameAndTheNewPointer) {
  std::vector<std::pair<uint64_t, const EFI_PEI_SERVICES **>> Calls;
  P.Pei.InvokeNotification = [&](const sim::PeiFoundation::Notification &N, const EFI_PEI_SERVICES **Services,
                                 VOID *) {
    Calls.emplace_back(N.Descriptor, Services);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(P.Pei.RegisterNotifications({{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          kMemoryDiscovered, 0x0081F000}}),
            EFI_SUCCESS);
  P.Pei.MoveToPermanentMemory();
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].first, 0x0081F000u);
  EXPECT_EQ(Calls[0].second, P.Pei.ServicesIn(Memory::Permanent));
}

}  // namespace
