// Whole pages of host memory for the PEI Foundation stand-in's HOB lists,
// which can be made to fault on any access. Uses the host's mmap and mprotect.
#ifndef SIM_PAGE_BUFFER_H_
#define SIM_PAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace sim {

// Whole 4 KiB pages mapped for one owner: memory that an emulator can map into
// guest memory as it stands, and that can be made to fault on any access.
class PageBuffer {
 public:
  static constexpr size_t kPageBytes = 4096;
  explicit PageBuffer(size_t Bytes);  // rounded up to whole pages, zeroed
  ~PageBuffer();
  PageBuffer(const PageBuffer &) = delete;
  PageBuffer &operator=(const PageBuffer &) = delete;

  uint8_t *Data() const { return Base; }
  size_t Size() const { return Bytes; }
  // No access at all (true), or read and write again (false).
  void SetNoAccess(bool NoAccess);
  bool NoAccess() const { return Inaccessible; }

 private:
  uint8_t *Base;
  size_t Bytes;
  bool Inaccessible = false;
};

}  // namespace sim

#endif
