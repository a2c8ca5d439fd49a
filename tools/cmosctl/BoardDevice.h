// Opening the board's CMOS device for a live run: what a path names, the
// checks that refuse a wrong device before any access that could block or
// write (a clock device, a file of another size, a port path that is not
// /dev/port, ports the kernel's RTC driver is using), and the run's lock.
#ifndef CMOSCTL_BOARD_DEVICE_H_
#define CMOSCTL_BOARD_DEVICE_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "BoardCmos.h"
#include "ImageSource.h"

namespace cmosctl {

enum class DeviceKind {
  Nvmem,        // a regular file: the rtc-cmos nvmem device or a file standing in for it
  Port,         // the port device, character device 1:4
  Nvram,        // the nvram driver's /dev/nvram (by name or as 10:144), refused
  RtcClock,     // an RTC class device such as /dev/rtc0: the clock, not CMOS RAM
  OtherDevice,  // any other character or block device
  NotAFile,     // a directory, pipe or socket
};

// What the file at Path with Info (as stat gives it) is.
DeviceKind ClassifyDevice(const std::string &Path, const struct stat &Info);

// Where the kernel's rtc-cmos driver is bound under the sysfs tree at SysRoot
// ("/sys"): "rtc_cmos bound to 00:01", or empty when it is bound nowhere.
std::string RtcCmosBinding(const std::string &SysRoot);

// The device path a live run uses: --device, else /dev/port with --port-io,
// else the rtc-cmos nvmem device.
std::string BoardPath(const LiveArgs &Live);

// Checks the device, takes the run's lock (exclusive ForWrite and on the port
// path, shared otherwise; waiting up to Live.Wait) and opens it without
// blocking, for reading or for reading and writing. UsageError, before any
// read or write, for every refusal.
std::unique_ptr<BoardCmos> OpenBoardCmos(const LiveArgs &Live, bool ForWrite);

}  // namespace cmosctl

#endif
