// Loads a PE32 file as a PEI Foundation loads a PEIM: headers checked,
// sections copied, base relocations applied for the base the image will run
// at. Freestanding, so that the emulated-PC test kernel and the host's CPU
// emulator load the shipped image with the same code.
#ifndef PE_LOADER_H_
#define PE_LOADER_H_

#include <stddef.h>
#include <stdint.h>

namespace pe {

struct LoadedImage {
  const char *Error;        // NULL when the image was loaded
  uint32_t Base;            // the address it runs at
  uint32_t LinkBase;        // the ImageBase it was linked for
  uint32_t SizeOfImage;
  uint32_t SectionAlignment;
  uint32_t EntryPoint;      // absolute address at Base
  uint32_t Subsystem;
  uint32_t Fixups;          // HIGHLOW relocations applied
  bool HasImportDirectory;
};

// Writes the image into Destination (Room bytes, cleared first) as it must
// lie in memory at address Base; Destination is Base itself when the caller
// runs the image where it loads it. Base must be a multiple of the image's
// section alignment, or its data would be misaligned.
LoadedImage LoadPe32(const uint8_t *File, size_t FileSize, uint8_t *Destination, size_t Room,
                     uint32_t Base);

}  // namespace pe

#endif
