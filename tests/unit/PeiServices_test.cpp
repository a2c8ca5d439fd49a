// The five PEI service wrappers and the GUID HOB lookup, against the PEI
// Foundation stand-in and HOB lists built here byte by byte.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "CmosPlatform.h"
#include "SimFixture.h"
#include "platform/PeiServicesAccess.h"

using sim::Event;
using sim::EventKind;
using sim::ServiceCall;

namespace {

constexpr EFI_GUID kGuidA = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
constexpr EFI_GUID kGuidB = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x0A}};

Event Fetch(const void *Pointer) {
  return {EventKind::FetchServicesPointer, 0, reinterpret_cast<uintptr_t>(Pointer), {}};
}

// A HOB list of its own, allocated to its exact length so that a walk past the
// end HOB, or a look at the end HOB's would-be Name, reads outside the object.
class HobList {
 public:
  // Room is what the HOB occupies; a damaged HOB's Length may say less.
  HobList &Add(uint16_t Type, uint16_t Length, const EFI_GUID *NameAt8 = nullptr, size_t Room = 0) {
    const size_t At = Bytes.size();
    Bytes.resize(At + std::max<size_t>({Room, Length, sizeof(EFI_HOB_GENERIC_HEADER)}), 0xEE);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(&Bytes[At], &Header, sizeof(Header));
    if (NameAt8 != nullptr) {
      std::memcpy(&Bytes[At + 8], NameAt8, sizeof(EFI_GUID));
    }
    Offsets.push_back(At);
    return *this;
  }
  // Bytes placed at Offset of the last HOB added, inside its room.
  HobList &Put(size_t Offset, const void *Data, size_t Size) {
    const size_t At = Offsets.back() + Offset;
    if (At + Size > Bytes.size()) {
      throw std::out_of_range("bytes past the end of the HOB list");
    }
    std::memcpy(&Bytes[At], Data, Size);
    return *this;
  }
  // Ends the list and places it in memory; returns the first HOB.
  void *Finish() {
    Add(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    Words.reset(new uint64_t[(Bytes.size() + 7) / 8]);
    std::memcpy(Words.get(), Bytes.data(), Bytes.size());
    return Words.get();
  }
  // The n-th HOB added, once placed.
  void *Hob(size_t N) { return reinterpret_cast<uint8_t *>(Words.get()) + Offsets[N]; }
  // The 16 bytes at byte 8 of the n-th HOB, once placed, whether or not they lie inside it.
  EFI_GUID BytesAt8(size_t N) {
    EFI_GUID Name;
    std::memcpy(&Name, static_cast<uint8_t *>(Hob(N)) + 8, sizeof(Name));
    return Name;
  }

 private:
  std::vector<uint8_t> Bytes;
  std::vector<size_t> Offsets;
  std::unique_ptr<uint64_t[]> Words;
};

// Adds a HOB of Type whose HobLength is Short, below its 8-byte header, and
// whose room holds what a walk that stepped over it by HobLength would take
// for a GUID HOB named Name, ending where the room ends. It stands at Short
// itself where the bytes from there on are free (Short 4..7); for Short 1..3
// the header there begins in the short HOB's own Type and Length, and its
// length leads on to the GUID HOB. A HobLength of 0 leads nowhere else: that
// HOB is added plain.
void AddShortHob(HobList &List, uint16_t Type, uint16_t Short, const EFI_GUID &Name) {
  if (Short == 0) {
    List.Add(Type, Short, nullptr, 8);
    return;
  }
  size_t Fake = Short;
  if (Short == 1) {
    Fake = 1 + 0x100;  // the header at 1 has its length in bytes 3..4: HobLength's high byte 0, then 1
  } else if (Short < 4) {
    Fake = 16;  // the header at 2 or 3 has its length in free bytes
  }
  List.Add(Type, Short, nullptr, Fake + 32);
  if (Short == 1) {
    const uint8_t One = 1;
    List.Put(4, &One, sizeof(One));
  } else if (Short < 4) {
    const uint16_t Step = static_cast<uint16_t>(Fake - Short);
    List.Put(Short + 2u, &Step, sizeof(Step));
  }
  const EFI_HOB_GENERIC_HEADER Header = {EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
  List.Put(Fake, &Header, sizeof(Header)).Put(Fake + 8, &Name, sizeof(Name));
}

void *gForeignList = nullptr;

// The stand-in's GetHobList (so the call is logged, counted and can fail),
// handing out a test's own list when it succeeds.
EFI_STATUS EFIAPI ForeignGetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **List) {
  const EFI_STATUS Status = sim::PeiFoundation::GetHobListService(PeiServices, List);
  if (!EFI_ERROR(Status)) {
    *List = gForeignList;
  }
  return Status;
}

EFI_STATUS gOddStatus = EFI_SUCCESS;

// The stand-in's services, each answering with gOddStatus afterwards: statuses
// no stand-in path produces, an unusual error and a warning among them.
EFI_STATUS EFIAPI OddInstallPpi(const EFI_PEI_SERVICES **S, const EFI_PEI_PPI_DESCRIPTOR *List) {
  sim::PeiFoundation::InstallPpiService(S, List);
  return gOddStatus;
}
EFI_STATUS EFIAPI OddLocatePpi(const EFI_PEI_SERVICES **S, const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  sim::PeiFoundation::LocatePpiService(S, Guid, Instance, Descriptor, Ppi);
  return gOddStatus;
}
EFI_STATUS EFIAPI OddNotifyPpi(const EFI_PEI_SERVICES **S, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  sim::PeiFoundation::NotifyPpiService(S, List);
  return gOddStatus;
}
EFI_STATUS EFIAPI OddGetHobList(const EFI_PEI_SERVICES **S, VOID **List) {
  sim::PeiFoundation::GetHobListService(S, List);
  return gOddStatus;
}
EFI_STATUS EFIAPI OddCreateHob(const EFI_PEI_SERVICES **S, UINT16 Type, UINT16 Length, VOID **Hob) {
  sim::PeiFoundation::CreateHobService(S, Type, Length, Hob);
  return gOddStatus;
}

class PeiServicesTest : public SimTest {
 protected:
  void SetUp() override { StorePeiServicesPointer(P.Pei.Services()); }
  void TearDown() override {
    gForeignList = nullptr;
    SimTest::TearDown();
  }

  // Makes GetHobList hand out List through a copy of the stand-in's table.
  void UseForeignList(void *List) {
    gForeignList = List;
    ForeignTable = **P.Pei.Services();
    ForeignTable.GetHobList = ForeignGetHobList;
    ForeignTablePointer = &ForeignTable;
    StorePeiServicesPointer(&ForeignTablePointer);
  }

  // Service-pointer fetches and service calls logged since Mark.
  std::vector<Event> CallsSince(size_t Mark) const {
    return P.Trace.Only({EventKind::FetchServicesPointer, EventKind::Service}, Mark);
  }

  EFI_PEI_SERVICES ForeignTable;
  const EFI_PEI_SERVICES *ForeignTablePointer = nullptr;
};

int gPpiOne;
int gPpiTwo;
int gPpiThree;

EFI_STATUS EFIAPI IgnoreNotification(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_SUCCESS;
}
const EFI_PEI_NOTIFY_DESCRIPTOR kNotifyList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&kGuidB),
     IgnoreNotification}};

TEST_F(PeiServicesTest, EachWrapperFetchesThePointerRightBeforeItsServiceAndPassesItOn) {
  static const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kGuidA), &gPpiOne}};
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Call;
    Event Service;
  };
  VOID *Out = nullptr;
  const Case Cases[] = {
      {"InstallPpi", [&] { return PeiInstallPpi(List); },
       ServiceCall("InstallPpi", reinterpret_cast<uintptr_t>(List), 0)},
      {"LocatePpi", [&] { return PeiLocatePpi(&kGuidA, 0, NULL, &Out); },
       ServiceCall("LocatePpi", kGuidA.Data1, 0)},
      {"NotifyPpi", [&] { return PeiNotifyPpi(kNotifyList); },
       ServiceCall("NotifyPpi", reinterpret_cast<uintptr_t>(kNotifyList), kGuidB.Data1)},
      {"GetHobList", [&] { return PeiGetHobList(&Out); }, ServiceCall("GetHobList")},
      {"CreateHob", [&] { return PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x30, &Out); },
       ServiceCall("CreateHob", EFI_HOB_TYPE_GUID_EXTENSION, 0x30)},
  };
  // A different pointer before every call, each leading to the stand-in's table:
  // a wrapper that kept an earlier pointer, or passed on another, shows.
  const EFI_PEI_SERVICES *Aliases[5];
  for (size_t I = 0; I < 5; ++I) {
    SCOPED_TRACE(Cases[I].Name);
    Aliases[I] = *P.Pei.Services();
    StorePeiServicesPointer(&Aliases[I]);
    const size_t Mark = P.Trace.Mark();
    EXPECT_EQ(Cases[I].Call(), EFI_SUCCESS);
    EXPECT_EQ(CallsSince(Mark), (std::vector<Event>{Fetch(&Aliases[I]), Cases[I].Service}));
    ASSERT_FALSE(P.Pei.ServicesArguments().empty());
    EXPECT_EQ(P.Pei.ServicesArguments().back(), &Aliases[I]);
  }
}

TEST_F(PeiServicesTest, InstallPpiInstallsUpToTheTerminateFlagOnly) {
  static const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&kGuidA), &gPpiOne},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kGuidA), &gPpiTwo},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&kGuidB), &gPpiThree},
  };
  ASSERT_EQ(PeiInstallPpi(List), EFI_SUCCESS);
  ASSERT_EQ(P.Pei.InstallPpiCalls().size(), 1u);
  EXPECT_EQ(P.Pei.InstallPpiCalls()[0], List);
  EXPECT_EQ(P.Pei.FindPpi(kGuidA, 0), &gPpiOne);
  EXPECT_EQ(P.Pei.FindPpi(kGuidA, 1), &gPpiTwo);
  EXPECT_EQ(P.Pei.FindPpi(kGuidB), nullptr);
}

TEST_F(PeiServicesTest, LocatePpiHandsOnGuidInstanceAndBothOutputs) {
  static const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&kGuidA), &gPpiOne},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kGuidA), &gPpiTwo},
  };
  ASSERT_EQ(PeiInstallPpi(List), EFI_SUCCESS);

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  EXPECT_EQ(PeiLocatePpi(&kGuidA, 1, &Descriptor, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &gPpiTwo);
  EXPECT_EQ(Descriptor, &List[1]);

  Ppi = nullptr;
  EXPECT_EQ(PeiLocatePpi(&kGuidA, 0, NULL, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &gPpiOne);

  ASSERT_EQ(P.Pei.LocatePpiCalls().size(), 2u);
  EXPECT_TRUE(sim::GuidEquals(P.Pei.LocatePpiCalls()[0].Guid, kGuidA));
  EXPECT_EQ(P.Pei.LocatePpiCalls()[0].Instance, 1u);
  EXPECT_TRUE(P.Pei.LocatePpiCalls()[0].DescriptorGiven);
  EXPECT_EQ(P.Pei.LocatePpiCalls()[1].Instance, 0u);
  EXPECT_FALSE(P.Pei.LocatePpiCalls()[1].DescriptorGiven);
}

TEST_F(PeiServicesTest, GetHobListHandsOutTheListWhichBeginsWithANonGuidHob) {
  VOID *List = nullptr;
  ASSERT_EQ(PeiGetHobList(&List), EFI_SUCCESS);
  ASSERT_EQ(List, P.Pei.HobList());
  EXPECT_EQ(static_cast<const EFI_HOB_GENERIC_HEADER *>(List)->HobType, EFI_HOB_TYPE_HANDOFF);
}

TEST_F(PeiServicesTest, CreateHobAppendsBeforeTheEndAndRoundsOnlyTheHeaderLength) {
  uint8_t *const List = P.Pei.HobList();
  const uint16_t FirstLength = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(List)->HobLength;
  VOID *Hob = nullptr;
  ASSERT_EQ(PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x11D, &Hob), EFI_SUCCESS);

  // It took the end HOB's place, and the end HOB follows it.
  EXPECT_EQ(Hob, List + FirstLength);
  const auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  EXPECT_EQ(Header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Header->HobLength, 0x120);
  const auto *End = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(static_cast<uint8_t *>(Hob) + 0x120);
  EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);

  // The record and the log keep the length that was asked for, all 16 bits of it.
  ASSERT_EQ(P.Pei.CreateHobCalls().size(), 1u);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Length, 0x11D);
  EXPECT_EQ(P.Pei.CreateHobCalls()[0].Hob, Hob);
  EXPECT_EQ(P.Trace.Services().back(), ServiceCall("CreateHob", EFI_HOB_TYPE_GUID_EXTENSION, 0x11D));
}

TEST_F(PeiServicesTest, StatusesComeBackAsTheServiceGaveThem) {
  static const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kGuidA), &gPpiOne}};
  // No PPI flag: the stand-in refuses it; the wrapper must not judge it first.
  static const EFI_PEI_PPI_DESCRIPTOR Malformed[] = {
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&kGuidA), &gPpiOne}};
  const EFI_GUID VariableWrite = VARIABLE_WRITE_PPI_GUID;
  VOID *const Untouched = reinterpret_cast<VOID *>(static_cast<uintptr_t>(0x5A5A5A50));
  VOID *Out = Untouched;
  sim::PeiFoundation::Faults &Fail = P.Pei.Fail;

  struct Case {
    const char *Name;
    bool *Fault;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
    const char *Service;
  };
  const Case Cases[] = {
      {"InstallPpi fault", &Fail.InstallPpi, [&] { return PeiInstallPpi(List); },
       EFI_OUT_OF_RESOURCES, "InstallPpi"},
      {"InstallPpi refusal", nullptr, [&] { return PeiInstallPpi(Malformed); },
       EFI_INVALID_PARAMETER, "InstallPpi"},
      {"LocatePpi fault on a present PPI", &Fail.LocatePpi,
       [&] { return PeiLocatePpi(&VariableWrite, 0, NULL, &Out); }, EFI_NOT_FOUND, "LocatePpi"},
      {"LocatePpi of an absent instance", nullptr,
       [&] { return PeiLocatePpi(&VariableWrite, 1, NULL, &Out); }, EFI_NOT_FOUND, "LocatePpi"},
      {"GetHobList fault", &Fail.GetHobList, [&] { return PeiGetHobList(&Out); }, EFI_NOT_FOUND,
       "GetHobList"},
      {"CreateHob fault", &Fail.CreateHob,
       [&] { return PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x30, &Out); }, EFI_OUT_OF_RESOURCES,
       "CreateHob"},
      {"CreateHob too long", nullptr,
       [&] { return PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0xFFFF, &Out); },
       EFI_OUT_OF_RESOURCES, "CreateHob"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Fault != nullptr) {
      *C.Fault = true;
    }
    const size_t Mark = P.Trace.Mark();
    EXPECT_EQ(C.Call(), C.Expected);
    const std::vector<Event> Services = P.Trace.Services(Mark);
    ASSERT_EQ(Services.size(), 1u);
    EXPECT_EQ(Services[0].Name, C.Service);
    EXPECT_EQ(Out, Untouched);
    if (C.Fault != nullptr) {
      *C.Fault = false;
    }
  }
  EXPECT_EQ(P.Pei.FindPpi(kGuidA), nullptr);
  EXPECT_EQ(P.Pei.HobList()[56 + 0], 0xFF);  // the end HOB still stands after the handoff HOB
  EXPECT_EQ(P.Pei.HobList()[56 + 1], 0xFF);
}

TEST_F(PeiServicesTest, UnusualStatusesComeBackUntranslated) {
  EFI_PEI_SERVICES Table = **P.Pei.Services();
  Table.InstallPpi = OddInstallPpi;
  Table.LocatePpi = OddLocatePpi;
  Table.NotifyPpi = OddNotifyPpi;
  Table.GetHobList = OddGetHobList;
  Table.CreateHob = OddCreateHob;
  const EFI_PEI_SERVICES *TablePointer = &Table;
  StorePeiServicesPointer(&TablePointer);
  static const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       const_cast<EFI_GUID *>(&kGuidA), &gPpiOne}};
  VOID *Out = nullptr;
  for (EFI_STATUS Odd : {EFI_MAX_BIT | 0x21, static_cast<EFI_STATUS>(4)}) {
    SCOPED_TRACE(testing::Message() << "status " << sim::Hex(Odd, 8));
    gOddStatus = Odd;
    EXPECT_EQ(PeiInstallPpi(List), Odd);
    EXPECT_EQ(PeiLocatePpi(&kGuidA, 0, NULL, &Out), Odd);
    EXPECT_EQ(PeiNotifyPpi(kNotifyList), Odd);
    EXPECT_EQ(PeiGetHobList(&Out), Odd);
    EXPECT_EQ(PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x30, &Out), Odd);
  }
  gOddStatus = EFI_SUCCESS;
}

TEST_F(PeiServicesTest, FindGuidHobOnAListThatBeginsWithTheEndHob) {
  HobList List;
  UseForeignList(List.Finish());
  const size_t Mark = P.Trace.Mark();
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), nullptr);
  EXPECT_EQ(P.Trace.All().size() - Mark, 2u);
  EXPECT_EQ(CallsSince(Mark), (std::vector<Event>{Fetch(&ForeignTablePointer), ServiceCall("GetHobList")}));
}

TEST_F(PeiServicesTest, FindGuidHobTakesAFailedGetHobListAsNoHob) {
  void *Planted = P.Pei.AddGuidHob(kGuidA, 8);
  P.Pei.Fail.GetHobList = true;
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), nullptr);
  EXPECT_EQ(P.Pei.GetHobListCalls(), 1u);
  P.Pei.Fail.GetHobList = false;
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), Planted);
}

TEST_F(PeiServicesTest, FindGuidHobReturnsTheFirstHobWithTheName) {
  P.Pei.AddGuidHob(kGuidB, 8);
  void *First = P.Pei.AddGuidHob(kGuidA, 40);
  P.Pei.AddGuidHob(kGuidA, 8);
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), First);
  EXPECT_EQ(FindGuidHob(&kGuidB, 0), static_cast<void *>(P.Pei.HobList() + 56));

  // The stand-in's lists begin with the handoff HOB; this one with the HOB sought.
  HobList List;
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA).Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kGuidB);
  UseForeignList(List.Finish());
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), List.Hob(0));
  EXPECT_EQ(FindGuidHob(&kGuidB, 0), List.Hob(1));
}

// A HOB under the name whose HobLength cannot hold the caller's data is not
// the caller's: it is stepped over and the walk goes on.
TEST_F(PeiServicesTest, FindGuidHobStepsOverAHobUnderTheNameTooShortForTheData) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, 56)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 24 + 15, &kGuidA)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 24 + 16, &kGuidA);
  UseForeignList(List.Finish());
  EXPECT_EQ(FindGuidHob(&kGuidA, 15), List.Hob(1));
  EXPECT_EQ(FindGuidHob(&kGuidA, 16), List.Hob(2));
  EXPECT_EQ(FindGuidHob(&kGuidA, 17), nullptr);
}

TEST_F(PeiServicesTest, FindGuidHobStepsOverOtherTypesThatCarryTheNameAtByte8) {
  // Lengths other than a GUID HOB header's, so a walk that steps by anything
  // but HobLength lands off the HOBs.
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, 56)
      .Add(0x0003, 40, &kGuidA)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidB)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 48, &kGuidA);
  UseForeignList(List.Finish());
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), List.Hob(3));

  HobList OnlyOther;
  OnlyOther.Add(0x0002, 48, &kGuidA);
  UseForeignList(OnlyOther.Finish());
  EXPECT_EQ(FindGuidHob(&kGuidA, 0), nullptr);
}

// A HOB whose HobLength is below the 8 bytes of its header cannot be stepped
// over: the walk ends there as at the end HOB, and a HOB before it is still
// found. Past the short HOB by its HobLength lies a GUID HOB under the name
// sought, and the HOB under that name after the short HOB's room: a walk that
// goes on finds one of them.
TEST_F(PeiServicesTest, FindGuidHobEndsTheWalkAtAHobShorterThanItsHeader) {
  for (uint16_t Damaged = 0; Damaged < sizeof(EFI_HOB_GENERIC_HEADER); ++Damaged) {
    SCOPED_TRACE(testing::Message() << "HobLength " << Damaged);
    HobList List;
    List.Add(EFI_HOB_TYPE_HANDOFF, 56).Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA);
    AddShortHob(List, EFI_HOB_TYPE_GUID_EXTENSION, Damaged, kGuidB);
    List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidB);
    UseForeignList(List.Finish());
    EXPECT_EQ(FindGuidHob(&kGuidA, 0), List.Hob(1));
    EXPECT_EQ(FindGuidHob(&kGuidB, 0), nullptr);

    HobList First;
    AddShortHob(First, 0x0003, Damaged, kGuidA);
    First.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA);
    UseForeignList(First.Finish());
    EXPECT_EQ(FindGuidHob(&kGuidA, 0), nullptr);
  }
}

// Bytes 8..23 of a GUID HOB shorter than 24 bytes lie in the HOB after it: a
// lookup of exactly those bytes must not find the short HOB. The HOB after it
// has another name and a length that ends the list where it should.
TEST_F(PeiServicesTest, FindGuidHobNeverComparesTheNameOfAGuidHobShorterThanItsHeader) {
  for (uint16_t Short : {8, 12, 16, 23}) {
    SCOPED_TRACE(testing::Message() << "HobLength " << Short);
    HobList List;
    List.Add(EFI_HOB_TYPE_HANDOFF, 56)
        .Add(EFI_HOB_TYPE_GUID_EXTENSION, Short)
        .Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kGuidB);
    UseForeignList(List.Finish());
    const EFI_GUID Straddling = List.BytesAt8(1);
    ASSERT_FALSE(sim::GuidEquals(Straddling, kGuidB));
    EXPECT_EQ(FindGuidHob(&Straddling, 0), nullptr);
    EXPECT_EQ(FindGuidHob(&kGuidB, 0), List.Hob(2));
  }
}

}  // namespace
