// One writer at a time on the board's CMOS. The kernel locks each nvmem read
// or write call, not a run of them: two runs that each read the board,
// compute checksums and write would interleave and leave a checksum that
// matches neither. Every live run therefore holds an advisory flock on the
// CMOS device file for its whole run: exclusive to write (and to reach the
// ports, where even a read moves the index), shared to read through nvmem.
#ifndef CMOSCTL_BOARD_LOCK_H_
#define CMOSCTL_BOARD_LOCK_H_

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cmosctl {

// How long a run waits for another run's lock by default, in seconds.
constexpr double kDefaultLockWait = 10;

// A lock held on a device file until this object goes.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int Descriptor) : Fd_(Descriptor) {}
  HeldLock(HeldLock &&Other) noexcept : Fd_(Other.Fd_) { Other.Fd_ = -1; }
  HeldLock &operator=(HeldLock &&Other) noexcept {
    if (this != &Other) {
      Release();
      Fd_ = Other.Fd_;
      Other.Fd_ = -1;
    }
    return *this;
  }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  ~HeldLock() { Release(); }

 private:
  // Closing the descriptor drops the lock.
  void Release() {
    if (Fd_ >= 0) {
      close(Fd_);
    }
  }
  int Fd_ = -1;
};

// Takes the lock on the file open at Descriptor (named Path in messages),
// retrying for up to WaitSeconds (0: one try); it lasts while the file stays
// open. When another run keeps it that long: UsageError that names the holder
// where /proc/locks shows it, and says nothing was read or written.
void LockDescriptor(int Descriptor, const std::string &Path, bool Exclusive, double WaitSeconds);

// Opens Path and takes the lock on it as LockDescriptor does; held until the
// result goes.
HeldLock LockBoardDevice(const std::string &Path, bool Exclusive, double WaitSeconds);

// "pid 123 (cmosctl write --live 0x40 1)" for each process that /proc/locks
// (its text in ProcLocks) shows holding a flock on the file of Info; empty
// when none is shown.
std::string LockHolders(const struct stat &Info, const std::string &ProcLocks);

}  // namespace cmosctl

#endif
