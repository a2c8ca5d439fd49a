#include "BoardDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "CmosLayout.h"
#include "Output.h"
#include "image/CmosImageMap.h"

namespace cmosctl {

namespace {

std::string Errno(int Error) { return std::strerror(Error); }

std::string DeviceNumber(const struct stat &Info) {
  return std::to_string(major(Info.st_rdev)) + ":" + std::to_string(minor(Info.st_rdev));
}

bool IsCharDevice(const struct stat &Info, unsigned Major, unsigned Minor) {
  return S_ISCHR(Info.st_mode) && major(Info.st_rdev) == Major && minor(Info.st_rdev) == Minor;
}

std::string BaseName(const std::string &Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The device's sysfs class, from /sys/dev/char/MAJ:MIN/subsystem ("rtc", "mem", ...).
std::string CharDeviceClass(const struct stat &Info) {
  char Target[256];
  const std::string Link = "/sys/dev/char/" + DeviceNumber(Info) + "/subsystem";
  const ssize_t N = readlink(Link.c_str(), Target, sizeof(Target) - 1);
  return N > 0 ? BaseName(std::string(Target, static_cast<size_t>(N))) : "";
}

// Entries of a driver's sysfs folder that name bound devices, not its controls.
std::string BoundDevices(const std::string &DriverDir) {
  std::string Devices;
  DIR *D = opendir(DriverDir.c_str());
  if (D == nullptr) {
    return Devices;
  }
  while (dirent *E = readdir(D)) {
    const std::string Name = E->d_name;
    if (Name == "." || Name == ".." || Name == "bind" || Name == "unbind" || Name == "uevent" || Name == "module" ||
        Name == "new_id" || Name == "remove_id") {
      continue;
    }
    Devices += (Devices.empty() ? "" : ", ") + Name;
  }
  closedir(D);
  return Devices;
}

void CheckPortPathAllowed(const std::string &Path, const LiveArgs &Live) {
  const std::string Binding = RtcCmosBinding("/sys");
  if (Binding.empty()) {
    return;
  }
  const std::string Risk =
      "the kernel's rtc-cmos driver (" + Binding +
      ") uses ports 0x70..0x73 itself, under a lock that user space cannot take: its interrupt handler can come "
      "between an index write from here and the data access, which then reads or writes another offset (the "
      "clock's registers among them)";
  if (!Live.Force) {
    throw UsageError(Path + " refused: " + Risk + ". Leave out --port-io and --device to use the driver's nvmem device " +
                     kNvmemDevice + ", which takes that lock; or unbind the driver first; --force goes ahead at that risk");
  }
  std::cerr << "cmosctl: --force: reaching CMOS through " << Path << " although " << Risk << "\n";
}

}  // namespace

DeviceKind ClassifyDevice(const std::string &Path, const struct stat &Info) {
  if (IsCharDevice(Info, 10, 144) || (Path == kNvramDevice && S_ISCHR(Info.st_mode))) {
    return DeviceKind::Nvram;
  }
  if (IsCharDevice(Info, 1, 4)) {
    return DeviceKind::Port;
  }
  if (S_ISCHR(Info.st_mode)) {
    const bool Rtc = BaseName(Path).rfind("rtc", 0) == 0 || CharDeviceClass(Info) == "rtc";
    return Rtc ? DeviceKind::RtcClock : DeviceKind::OtherDevice;
  }
  if (S_ISBLK(Info.st_mode)) {
    return DeviceKind::OtherDevice;
  }
  return S_ISREG(Info.st_mode) ? DeviceKind::Nvmem : DeviceKind::NotAFile;
}

std::string RtcCmosBinding(const std::string &SysRoot) {
  // rtc-cmos binds through PNP on ACPI boards and as a platform device elsewhere.
  for (const char *Bus : {"pnp", "platform"}) {
    const std::string Devices = BoundDevices(SysRoot + "/bus/" + Bus + "/drivers/rtc_cmos");
    if (!Devices.empty()) {
      return "rtc_cmos bound to " + Devices;
    }
  }
  // A kernel that names its RTC devices but not the binding: an rtc_cmos clock device.
  if (DIR *D = opendir((SysRoot + "/class/rtc").c_str())) {
    std::string Found;
    while (dirent *E = readdir(D)) {
      const std::string Name = E->d_name;
      std::ifstream In(SysRoot + "/class/rtc/" + Name + "/name");
      std::string Driver;
      if (Name[0] != '.' && std::getline(In, Driver) && Driver.rfind("rtc_cmos", 0) == 0) {
        Found = "rtc_cmos, the driver of " + Name;
        break;
      }
    }
    closedir(D);
    return Found;
  }
  return "";
}

std::string BoardPath(const LiveArgs &Live) {
  return !Live.Device.empty() ? Live.Device : Live.PortIo ? kPortDevice : kNvmemDevice;
}

std::unique_ptr<BoardCmos> OpenBoardCmos(const LiveArgs &Live, bool ForWrite) {
  const std::string Path = BoardPath(Live);
  struct stat Info;
  const bool Found = stat(Path.c_str(), &Info) == 0;
  const int Error = errno;
  if (Path == kNvramDevice || (Found && ClassifyDevice(Path, Info) == DeviceKind::Nvram)) {
    throw UsageError(Path + " is refused: the nvram driver lets a read or write through only while the PC-AT "
                     "checksum of 0x10..0x2D in 0x2E..0x2F is right, and rewrites 0x2E..0x2F itself on a write; "
                     "those bytes lie inside the low checksum range 0x0E..0x3D, so a write through it breaks the "
                     "low checksum. Use the rtc-cmos nvmem device (the default)");
  }
  if (!Found) {
    std::string Why;
    if (Live.Device.empty() && !Live.PortIo) {
      Why = ". The kernel shows CMOS there while its rtc-cmos driver is loaded and bound to the RTC (modprobe "
            "rtc-cmos, or a kernel built with it); the ports (--port-io) are for a board where that driver is "
            "not bound, since it uses them itself";
    }
    throw UsageError("no CMOS device at " + Path + ": " + Errno(Error) + Why);
  }
  const DeviceKind Kind = ClassifyDevice(Path, Info);
  switch (Kind) {
    case DeviceKind::Nvram:  // refused above
      break;
    case DeviceKind::RtcClock:
      throw UsageError(Path + " is an RTC clock device (character device " + DeviceNumber(Info) +
                       "): it gives the time and alarms, not CMOS RAM, and a read there waits for the next clock "
                       "interrupt. The CMOS RAM is the rtc-cmos nvmem device " + kNvmemDevice + " (the default)");
    case DeviceKind::OtherDevice:
      throw UsageError(Path + " is a " + (S_ISBLK(Info.st_mode) ? "block" : "character") + " device (" +
                       DeviceNumber(Info) + "), neither the rtc-cmos nvmem device nor the port device (1:4)");
    case DeviceKind::NotAFile:
      throw UsageError(Path + (S_ISDIR(Info.st_mode) ? " is a directory" : " is a pipe or socket") +
                       ", not a CMOS device");
    case DeviceKind::Nvmem:
      if (Live.PortIo) {
        throw UsageError("--port-io reaches CMOS only through the port device /dev/port (character device 1:4); " +
                         Path + " is a regular file (for the rtc-cmos nvmem device, leave out --port-io): refused, "
                         "nothing opened for writing");
      }
      if (Info.st_size != static_cast<off_t>(CMOS_USER_BYTES)) {
        const bool Image = Info.st_size == 256 || Info.st_size == 260;
        throw UsageError(Path + " holds " + std::to_string(Info.st_size) + " bytes, not the " +
                         std::to_string(CMOS_USER_BYTES) + " of an nvmem device of CMOS 0x0E..0xFF" +
                         (Image ? " (a 256-byte image or a 260-byte variable file is an IMAGE: name it without --live)"
                                : ""));
      }
      break;
    case DeviceKind::Port:
      CheckPortPathAllowed(Path, Live);
      break;
  }

  // Never a blocking open or read: O_NONBLOCK, and the file checked again once open.
  // Reaching the ports writes the index even to read, so the port path opens
  // for writing and locks exclusively.
  const bool Write = ForWrite || Kind == DeviceKind::Port;
  const int Descriptor = open(Path.c_str(), (Write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Descriptor < 0) {
    const int Error = errno;
    if (Error == EACCES || Error == EPERM || Error == EROFS) {
      throw UsageError("no permission to " + std::string(Write ? "write" : "read") + " " + Path + ": " + Errno(Error) +
                       " (the CMOS devices are root's" +
                       (Kind == DeviceKind::Port ? "; a kernel in lockdown, as with Secure Boot, refuses /dev/port" : "") +
                       ")");
    }
    throw UsageError("cannot open " + Path + ": " + Errno(Error));
  }
  struct stat Opened;
  if (fstat(Descriptor, &Opened) != 0 || Opened.st_dev != Info.st_dev || Opened.st_ino != Info.st_ino) {
    close(Descriptor);
    throw UsageError(Path + " changed while it was being opened: nothing read or written");
  }
  std::unique_ptr<BoardCmos> Board = Kind == DeviceKind::Port ? MakePortCmos(MakeFilePortIo(Descriptor), Path)
                                                              : MakeNvmemCmos(Descriptor, Path);
  // The run's lock, on the device itself; the port path also locks the nvmem
  // device where it exists, so that a run through either path excludes the other.
  LockDescriptor(Descriptor, Path, Write, Live.Wait);
  struct stat Nvmem;
  if (Kind == DeviceKind::Port && stat(kNvmemDevice, &Nvmem) == 0) {
    Board->Locks.push_back(LockBoardDevice(kNvmemDevice, true, Live.Wait));
  }
  return Board;
}

}  // namespace cmosctl
