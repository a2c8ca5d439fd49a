#include "PeLoader.h"

namespace pe {

namespace {

// Assembled byte by byte, so the value needs neither an aligned pointer nor a little-endian host.
uint16_t Get16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Get32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}

constexpr uint16_t RELOCATION_ABSOLUTE = 0;
constexpr uint16_t RELOCATION_HIGHLOW = 3;

// Fields filled in before the failure stay in the result; EntryPoint is then still relative to the
// image, not absolute.
LoadedImage Fail(LoadedImage Image, const char *Error) {
  Image.Error = Error;
  return Image;
}

void Copy(uint8_t *Destination, const uint8_t *Source, size_t Length) {
  for (size_t N = 0; N < Length; ++N) {
    Destination[N] = Source[N];
  }
}

}  // namespace

LoadedImage LoadPe32(const uint8_t *File, size_t FileSize, uint8_t *Destination, size_t Room,
                     uint32_t Base) {
  LoadedImage Image = {};
  Image.Base = Base;
  if (FileSize < 0x40 || Get16(File) != 0x5A4D) return Fail(Image, "no MZ header");
  const uint32_t Pe = Get32(File + 0x3C);
  if (size_t{Pe} + 24 > FileSize || Get32(File + Pe) != 0x00004550) return Fail(Image, "no PE signature");
  const uint8_t *Coff = File + Pe + 4;
  if (Get16(Coff) != 0x14C) return Fail(Image, "not an i386 image");
  const uint32_t Sections = Get16(Coff + 2);
  const uint8_t *Optional = Coff + 20;
  const uint32_t OptionalSize = Get16(Coff + 16);
  if (size_t{Pe} + 24 + 96 > FileSize || OptionalSize < 96) return Fail(Image, "truncated optional header");
  if (Get16(Optional) != 0x10B) return Fail(Image, "not PE32");
  Image.EntryPoint = Get32(Optional + 16);
  Image.LinkBase = Get32(Optional + 28);
  Image.SectionAlignment = Get32(Optional + 32);
  Image.SizeOfImage = Get32(Optional + 56);
  const uint32_t SizeOfHeaders = Get32(Optional + 60);
  Image.Subsystem = Get16(Optional + 68);
  const uint32_t Directories = Get32(Optional + 92);
  const uint8_t *Directory = Optional + 96;
  Image.HasImportDirectory = Directories > 1 && (Get32(Directory + 8) != 0 || Get32(Directory + 12) != 0);
  if (Image.SectionAlignment == 0 || Base % Image.SectionAlignment != 0) {
    return Fail(Image, "base not a multiple of the section alignment");
  }
  if (Image.SizeOfImage > Room || SizeOfHeaders > FileSize || SizeOfHeaders > Image.SizeOfImage) {
    return Fail(Image, "image does not fit");
  }
  if (size_t{Pe} + 24 + OptionalSize + Sections * 40 > FileSize) return Fail(Image, "truncated section table");

  for (size_t N = 0; N < Image.SizeOfImage; ++N) {
    Destination[N] = 0;
  }
  Copy(Destination, File, SizeOfHeaders);
  const uint8_t *Section = Optional + OptionalSize;
  for (uint32_t Index = 0; Index < Sections; ++Index, Section += 40) {
    const uint32_t VirtualSize = Get32(Section + 8);
    const uint32_t Address = Get32(Section + 12);
    const uint32_t RawSize = Get32(Section + 16);
    const uint32_t RawOffset = Get32(Section + 20);
    const uint32_t Length = RawSize < VirtualSize ? RawSize : VirtualSize;
    if (uint64_t{Address} + VirtualSize > Image.SizeOfImage || uint64_t{RawOffset} + Length > FileSize) {
      return Fail(Image, "section outside the image");
    }
    Copy(Destination + Address, File + RawOffset, Length);
  }

  if (Directories <= 5 || Get32(Directory + 5 * 8 + 4) == 0) return Fail(Image, "no base relocations");
  const uint32_t Delta = Image.Base - Image.LinkBase;
  const uint32_t RelocationsAt = Get32(Directory + 5 * 8);
  const uint32_t RelocationsSize = Get32(Directory + 5 * 8 + 4);
  if (RelocationsAt > Image.SizeOfImage || RelocationsSize > Image.SizeOfImage - RelocationsAt) {
    return Fail(Image, "base relocations outside the image");
  }
  const uint8_t *Block = Destination + RelocationsAt;
  const uint8_t *End = Block + RelocationsSize;
  while (Block < End) {
    const uint32_t Page = Get32(Block);
    const uint32_t BlockSize = Get32(Block + 4);
    if (BlockSize < 8 || Block + BlockSize > End) return Fail(Image, "bad relocation block");
    for (uint32_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      const uint16_t Fixup = Get16(Block + Entry);
      const uint16_t Type = Fixup >> 12;
      // In 64 bits: a fixup on a page near 4 GiB cannot wrap round past the bound.
      const uint64_t Offset = uint64_t{Page} + (Fixup & 0xFFF);
      if (Type == RELOCATION_ABSOLUTE) continue;
      if (Type != RELOCATION_HIGHLOW || Offset + 4 > Image.SizeOfImage) {
        return Fail(Image, "unsupported relocation");
      }
      uint8_t *Target = Destination + Offset;
      const uint32_t Value = Get32(Target) + Delta;
      Target[0] = static_cast<uint8_t>(Value);
      Target[1] = static_cast<uint8_t>(Value >> 8);
      Target[2] = static_cast<uint8_t>(Value >> 16);
      Target[3] = static_cast<uint8_t>(Value >> 24);
      ++Image.Fixups;
    }
    Block += BlockSize;
  }
  Image.EntryPoint += Image.Base;
  return Image;
}

}  // namespace pe
