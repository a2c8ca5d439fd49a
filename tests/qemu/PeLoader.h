// Loads a PE32 file as a firmware volume loader would: sections copied to a
// base of the caller's choosing, base relocations applied, entry returned.
#ifndef PE_LOADER_H_
#define PE_LOADER_H_

#include <stddef.h>
#include <stdint.h>

namespace kernel {

struct LoadedImage {
  const char *Error;        // NULL when the image was loaded
  uint32_t Base;            // where it now lives
  uint32_t LinkBase;        // the ImageBase it was linked for
  uint32_t SizeOfImage;
  uint32_t EntryPoint;      // absolute address
  uint32_t Subsystem;
  uint32_t Fixups;          // HIGHLOW relocations applied
  bool HasImportDirectory;
};

// Base must have room for SizeOfImage bytes; it is cleared first.
LoadedImage LoadPe32(const uint8_t *File, size_t FileSize, uint8_t *Base, size_t Room);

}  // namespace kernel

#endif
