#include "SimPageBuffer.h"

#include <stdexcept>

#include <sys/mman.h>

namespace sim {

PageBuffer::PageBuffer(size_t Size) : Bytes((Size + kPageBytes - 1) / kPageBytes * kPageBytes) {
  void *Pages = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Pages == MAP_FAILED) {
    throw std::runtime_error("no pages for the simulated PEI Foundation");
  }
  Base = static_cast<uint8_t *>(Pages);
}

PageBuffer::~PageBuffer() { munmap(Base, Bytes); }

void PageBuffer::SetNoAccess(bool No) {
  if (mprotect(Base, Bytes, No ? PROT_NONE : PROT_READ | PROT_WRITE) != 0) {
    throw std::runtime_error("mprotect of the simulated PEI Foundation's pages failed");
  }
  Inaccessible = No;
}

}  // namespace sim
