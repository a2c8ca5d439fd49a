// The byte copy and fill and the GUID copy and compare that the entry, the
// mirror and the reset rely on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/PeiServicesAccess.h"

namespace {

// A page that faults on any access: an operation told to touch nothing must not
// read or write it.
class NoAccessPage {
 public:
  NoAccessPage() {
    Size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *Map = mmap(nullptr, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Base = Map == MAP_FAILED ? nullptr : static_cast<uint8_t *>(Map);
  }
  ~NoAccessPage() {
    if (Base != nullptr) {
      munmap(Base, Size);
    }
  }
  uint8_t *Base;
  size_t Size;
};

TEST(MemoryCopy, OverlappingRangesComeOutAsACopyThroughASeparateBuffer) {
  struct Case {
    size_t Destination, Source, Length;
  };
  const Case Cases[] = {
      {1, 0, 4},  // destination one above the source: must copy backward
      {0, 1, 4},  // destination one below: must copy forward
      {3, 0, 9},
      {2, 10, 6},
      {0, 8, 8},  // adjacent, no overlap
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "destination " << C.Destination << ", source " << C.Source
                                    << ", length " << C.Length);
    uint8_t Buffer[16];
    for (size_t I = 0; I < sizeof(Buffer); ++I) {
      Buffer[I] = static_cast<uint8_t>(0x10 + I);
    }
    uint8_t Expected[16];
    std::memcpy(Expected, Buffer, sizeof(Buffer));
    uint8_t Through[16];
    std::memcpy(Through, Buffer + C.Source, C.Length);
    std::memcpy(Expected + C.Destination, Through, C.Length);

    EXPECT_EQ(MemoryCopy(Buffer + C.Destination, Buffer + C.Source, C.Length), Buffer + C.Destination);
    EXPECT_EQ(0, std::memcmp(Buffer, Expected, sizeof(Buffer)));
  }
}

TEST(MemoryCopy, LengthZeroOrTheSameRangeTouchesNoByte) {
  NoAccessPage Page;
  ASSERT_NE(Page.Base, nullptr);
  uint8_t *const Low = Page.Base;
  uint8_t *const High = Page.Base + 64;
  EXPECT_EQ(MemoryCopy(Low, High, 0), Low);
  EXPECT_EQ(MemoryCopy(High, Low, 0), High);
  EXPECT_EQ(MemoryCopy(Low, Low, Page.Size), Low);
}

TEST(MemoryZero, ClearsExactlyTheRangeAndLengthZeroTouchesNothing) {
  uint8_t Buffer[16];
  std::memset(Buffer, 0xA5, sizeof(Buffer));
  MemoryZero(Buffer + 3, 5);
  for (size_t I = 0; I < sizeof(Buffer); ++I) {
    EXPECT_EQ(Buffer[I], I >= 3 && I < 8 ? 0x00 : 0xA5) << "byte " << I;
  }

  NoAccessPage Page;
  ASSERT_NE(Page.Base, nullptr);
  MemoryZero(Page.Base, 0);
}

// GUIDs placed inside a byte buffer at odd offsets, as a HOB or a caller may hold them.
class UnalignedGuids : public testing::Test {
 protected:
  void SetUp() override { std::memset(Bytes, 0xEE, sizeof(Bytes)); }
  EFI_GUID *At(size_t Offset) { return reinterpret_cast<EFI_GUID *>(Bytes + Offset); }
  void Fill(size_t Offset) {
    for (size_t I = 0; I < 16; ++I) {
      Bytes[Offset + I] = static_cast<uint8_t>(0x31 + 7 * I);
    }
  }
  alignas(16) uint8_t Bytes[64];
};

TEST_F(UnalignedGuids, CopyMovesAllSixteenBytesAndNothingAround) {
  Fill(3);
  EFI_GUID *Destination = At(21);
  EXPECT_EQ(GuidCopy(Destination, At(3)), Destination);
  EXPECT_EQ(0, std::memcmp(Bytes + 21, Bytes + 3, 16));
  EXPECT_EQ(Bytes[20], 0xEE);
  EXPECT_EQ(Bytes[37], 0xEE);
}

TEST_F(UnalignedGuids, EqualOnlyWhenEveryByteAgrees) {
  const int NoDifference = -1;
  for (int Differs : {NoDifference, 0, 7, 8, 15}) {
    SCOPED_TRACE(testing::Message() << "differing byte " << Differs);
    Fill(1);
    Fill(35);
    if (Differs != NoDifference) {
      Bytes[35 + Differs] ^= 0x01;
    }
    const BOOLEAN Expected = Differs == NoDifference ? TRUE : FALSE;
    EXPECT_EQ(GuidEqual(At(1), At(35)), Expected);
    EXPECT_EQ(GuidEqual(At(35), At(1)), Expected);
  }
}

}  // namespace
