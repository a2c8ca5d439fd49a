#include "Efivarfs.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Output.h"
#include "VariableWritePpi.h"

namespace cmosctl {

namespace {

// The UEFI variable attribute bits, lowest first.
const char *const kAttributeNames[] = {"non-volatile",       "boot-service access",       "runtime access",
                                       "hardware error record", "authenticated write access", "time-based authenticated write access",
                                       "append write"};

}  // namespace

std::string SavedVariablePath() {
  std::string Guid = GuidText(gRtcDataVariableGuid);
  std::transform(Guid.begin(), Guid.end(), Guid.begin(), [](unsigned char C) { return std::tolower(C); });
  return std::string(kEfivarsDirectory) + "/RtcData0000-" + Guid;
}

EfivarsMount ProbeEfivarsMount(const std::string &Directory) {
  struct statfs Info;
  if (statfs(Directory.c_str(), &Info) != 0) {
    return EfivarsMount::Missing;
  }
  return static_cast<uint32_t>(Info.f_type) == kEfivarfsMagic ? EfivarsMount::Efivarfs : EfivarsMount::OtherFilesystem;
}

void RequireEfivarfs(const std::string &Directory) {
  const EfivarsMount Mount = ProbeEfivarsMount(Directory);
  if (Mount == EfivarsMount::Efivarfs) {
    return;
  }
  const std::string Remedy = "mount it with: mount -t efivarfs none " + Directory +
                             " (a board booted without UEFI has no variables at all)";
  if (Mount == EfivarsMount::Missing) {
    throw UsageError("cannot look for the saved variable: " + Directory + " is missing, so efivarfs is not mounted; " +
                     Remedy);
  }
  throw UsageError("cannot look for the saved variable: " + Directory +
                   " is not an efivarfs mount (an absent file there says nothing about the variable); " + Remedy);
}

std::string LocateSavedVariable(const std::string &Given) {
  const std::string Path = Given.empty() ? SavedVariablePath() : Given;
  const std::string Directory = DirectoryOf(Path);
  struct stat Info;
  const bool InEfivars = Given.empty() || ProbeEfivarsMount(Directory) == EfivarsMount::Efivarfs ||
                         (stat(Directory.c_str(), &Info) == 0 && [&] {
                           struct stat Efivars;
                           return stat(kEfivarsDirectory, &Efivars) == 0 && Efivars.st_dev == Info.st_dev &&
                                  Efivars.st_ino == Info.st_ino;
                         }());
  if (InEfivars) {
    RequireEfivarfs(Directory);
  }
  if (stat(Path.c_str(), &Info) == 0 || errno != ENOENT) {
    return Path;  // present, or unreadable for a reason that reading it will name
  }
  if (!InEfivars && stat(Directory.c_str(), &Info) != 0) {
    throw UsageError("cannot read " + Path + ": directory " + Directory + " is missing");
  }
  throw NoSavedImage("no saved image: " + Path +
                     " does not exist: this boot saved no damaged CMOS to \"RtcData0000\" (the variable is volatile "
                     "and lives until the next reset)");
}

std::string SavedAttributesNote(uint32_t Attributes) {
  if (Attributes == kSavedAttributes) {
    return "";
  }
  std::string Names;
  for (unsigned Bit = 0; Bit < 32; ++Bit) {
    if ((Attributes >> Bit & 1u) == 0) {
      continue;
    }
    Names += (Names.empty() ? "" : ", ") +
             (Bit < sizeof(kAttributeNames) / sizeof(kAttributeNames[0]) ? std::string(kAttributeNames[Bit])
                                                                         : "unknown bit " + std::to_string(Bit));
  }
  return "attributes " + Hex(Attributes, 8) + " (" + (Names.empty() ? "none" : Names) + "), not " +
         Hex(kSavedAttributes, 8) +
         " (boot-service and runtime access, volatile) as the module saves it: the variable was written by "
         "something else, or the file is not what efivarfs showed";
}

SavedVariable LoadSavedVariable(const std::string &Given) {
  SavedVariable Saved;
  Saved.File = LoadImageFile(LocateSavedVariable(Given));
  if (Saved.File.IsVariable) {
    const std::string Note = SavedAttributesNote(Saved.File.Attributes);
    if (!Note.empty()) {
      Saved.Notes.push_back(Note);
    }
  }
  return Saved;
}

}  // namespace cmosctl
