// The saved variable "RtcData0000" as Linux shows it through efivarfs: where
// it is, how an absent variable is told from an efivarfs that is not mounted
// (an unmounted efivarfs leaves its empty directory behind, where a missing
// file proves nothing), and what is unusual about a file found there.
#ifndef CMOSCTL_EFIVARFS_H_
#define CMOSCTL_EFIVARFS_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageFile.h"

namespace cmosctl {

constexpr const char *kEfivarsDirectory = "/sys/firmware/efi/efivars";
// statfs f_type of an efivarfs mount.
constexpr uint32_t kEfivarfsMagic = 0xDE5E81E4;
// The attributes the module saves the variable with: boot-service and runtime
// access, volatile (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS).
constexpr uint32_t kSavedAttributes = 0x00000006;

// The saved variable as efivarfs shows it: name, then the vendor GUID in lower case.
std::string SavedVariablePath();

enum class EfivarsMount { Efivarfs, Missing, OtherFilesystem };

// What Directory is, by statfs: an efivarfs mount, missing, or another filesystem.
EfivarsMount ProbeEfivarsMount(const std::string &Directory);

// Fails with UsageError, naming the remedy (mount -t efivarfs ...), unless
// Directory is an efivarfs mount.
void RequireEfivarfs(const std::string &Directory);

// A missing "RtcData0000" in a mounted efivarfs: no recovery saved an image
// since the last reset. The run ends with kExitNothing.
struct NoSavedImage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file that --saved reads: Given, or SavedVariablePath() when Given is
// empty. The default path, and any path in the efivarfs directory, is read
// only from a mounted efivarfs (UsageError otherwise); NoSavedImage when the
// file is absent; UsageError when Given's directory is missing.
std::string LocateSavedVariable(const std::string &Given);

// Empty when Attributes are the module's (kSavedAttributes); otherwise a
// sentence that names the attributes found and says what follows.
std::string SavedAttributesNote(uint32_t Attributes);

// A saved variable file as read for --saved, with what is unusual about it.
struct SavedVariable {
  ImageFile File;
  std::vector<std::string> Notes;  // one sentence each; empty for the module's own variable
};

// LocateSavedVariable, then the file read and checked: a 260-byte variable
// file (a 256-byte raw image is taken too, for copies without the
// attributes), its attributes compared with the module's.
SavedVariable LoadSavedVariable(const std::string &Given);

}  // namespace cmosctl

#endif
