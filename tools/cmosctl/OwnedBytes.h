// Bytes of the board's CMOS that a live write does not set as given: the
// derived ones (0x31, the complement of 0x30; the two checksum fields), which
// the write recomputes, and the century byte, which the RTC and the kernel
// own (the RTC rolls it over, hwclock --systohc writes it).
#ifndef CMOSCTL_OWNED_BYTES_H_
#define CMOSCTL_OWNED_BYTES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace cmosctl {

// ACPI's Fixed ACPI Description Table as Linux shows it; its CENTURY field
// names the CMOS offset of the century byte.
constexpr const char *kFadtPath = "/sys/firmware/acpi/tables/FACP";

struct CenturyBytes {
  std::vector<uint8_t> Offsets;  // ascending
  std::string Source;            // how they were found, for messages
};

// The century byte as the FADT at FadtPath names it, with its alias 0x37 when
// it is 0x32 (QEMU's and Bochs's RTC copy a write of 0x37 into 0x32). Where no
// valid FADT is readable, or it names none, 0x32 and 0x37: where PC RTCs keep it.
CenturyBytes FindCenturyBytes(const std::string &FadtPath);

// The derived offsets among Count bytes at Offset, ascending.
std::vector<uint8_t> DerivedOffsetsIn(uint32_t Offset, uint32_t Count);

// Why a derived offset is not written as given, and how it is set.
std::string DerivedReason(uint8_t Offset);

// Who else writes an offset that changed after the tool wrote the board, for
// the message: the RTC for its century bytes, the kernel for the shutdown
// status byte 0x0F, another writer otherwise.
std::string OtherWriterOf(uint8_t Offset, const CenturyBytes &Century);

}  // namespace cmosctl

#endif
