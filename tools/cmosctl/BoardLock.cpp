#include "BoardLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "Output.h"

namespace cmosctl {

namespace {

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// A process's command line with its arguments joined by spaces.
std::string CommandLine(const std::string &Pid) {
  std::string Text = ReadText("/proc/" + Pid + "/cmdline");
  while (!Text.empty() && Text.back() == '\0') {
    Text.pop_back();
  }
  for (char &C : Text) {
    C = C == '\0' ? ' ' : C;
  }
  return Text.empty() ? ReadText("/proc/" + Pid + "/comm") : Text;
}

std::string Seconds(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%g s", Value);
  return Text;
}

}  // namespace

std::string LockHolders(const struct stat &Info, const std::string &ProcLocks) {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:16:5678 0 EOF"; "1: -> FLOCK ..." lines are waiters.
  char Id[64];
  std::snprintf(Id, sizeof(Id), "%02x:%02x:%llu", major(Info.st_dev), minor(Info.st_dev),
                static_cast<unsigned long long>(Info.st_ino));
  std::istringstream Lines(ProcLocks);
  std::string Holders;
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Words(Line);
    std::string Number, Kind, Advisory, Mode, Pid, File;
    Words >> Number >> Kind;
    if (Kind != "FLOCK") {
      continue;
    }
    Words >> Advisory >> Mode >> Pid >> File;
    if (File != Id) {
      continue;
    }
    const std::string Command = CommandLine(Pid);
    Holders += (Holders.empty() ? "" : ", ") + std::string("pid ") + Pid +
               (Command.empty() ? "" : " (" + Command + ")") + (Mode == "READ" ? ", reading" : "");
  }
  return Holders;
}

HeldLock LockBoardDevice(const std::string &Path, bool Exclusive, double WaitSeconds) {
  const int Descriptor = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Descriptor < 0) {
    throw UsageError("cannot open " + Path + " to lock it: " + std::strerror(errno));
  }
  HeldLock Lock(Descriptor);
  LockDescriptor(Descriptor, Path, Exclusive, WaitSeconds);
  return Lock;
}

void LockDescriptor(int Descriptor, const std::string &Path, bool Exclusive, double WaitSeconds) {
  const auto Deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(std::ceil(WaitSeconds * 1000)));
  for (;;) {
    if (flock(Descriptor, (Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw UsageError("cannot lock " + Path + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= Deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat Info;
  const std::string Holders = fstat(Descriptor, &Info) == 0 ? LockHolders(Info, ReadText("/proc/locks")) : "";
  throw UsageError("another run holds the lock on " + Path + (Holders.empty() ? "" : " (" + Holders + ")") +
                   "; waited " + Seconds(WaitSeconds) + " (--wait SECONDS waits longer): nothing read or written");
}

}  // namespace cmosctl
