// The test kernel's entry from multiboot: the PEIM file from the first module,
// the run's arguments from the command line, one run, then the count of checks.
#include "BootChecks.h"
#include "KernelArguments.h"
#include "KernelSupport.h"

namespace kernel {

namespace {

// Leading fields of the multiboot information structure, in the loader's fixed order; addresses
// are 32-bit physical values. The flag bits tell which fields are valid.
struct MultibootInfo {
  uint32_t Flags, MemLower, MemUpper, BootDevice, CommandLine, ModuleCount, Modules;
};
struct MultibootModule {
  uint32_t Start, End, String, Reserved;
};
constexpr uint32_t MULTIBOOT_LOADER_MAGIC = 0x2BADB002;
constexpr uint32_t MULTIBOOT_INFO_COMMAND_LINE = 1u << 2;
constexpr uint32_t MULTIBOOT_INFO_MODULES = 1u << 3;

// Holds the kernel's own copy of the PEIM file; the size is checked against IMAGE_ROOM before the
// copy.
alignas(4096) uint8_t gFile[IMAGE_ROOM];

}  // namespace

}  // namespace kernel

extern "C" void KernelMain(uint32_t Magic, const void *InfoAddress) {
  using namespace kernel;
  Print("emulated boot of the CMOS PEIM\n");
  const auto *Boot = static_cast<const MultibootInfo *>(InfoAddress);
  const bool Multiboot = Magic == MULTIBOOT_LOADER_MAGIC;
  // The magic is tested first, so InfoAddress is read only when a multiboot loader supplied it.
  // Without a command line the empty text selects the defaults, run=checks on QEMU.
  const char *CommandLine = Multiboot && (Boot->Flags & MULTIBOOT_INFO_COMMAND_LINE)
                                ? reinterpret_cast<const char *>(Boot->CommandLine)
                                : "";
  const BootArguments Args = ParseArguments(CommandLine);
  // Must come before the first possible Finish, or a Bochs run would not end through its port.
  // Board is set even when parsing failed, as it starts out pointing at the QEMU entry.
  if (Args.Board->ShutdownPort) EndThroughShutdownPort();
  Info("command line: ");
  Print(CommandLine);
  Print("\n");
  if (!Check(Args.Error == NULL, "the command line names a platform and a run the kernel knows")) {
    Info(Args.Error);
    Print("\n");
    Finish();
  }
  const bool HaveModule = Multiboot && (Boot->Flags & MULTIBOOT_INFO_MODULES) && Boot->ModuleCount >= 1;
  const auto *Module = HaveModule ? reinterpret_cast<const MultibootModule *>(Boot->Modules) : NULL;
  // End is the address just past the module, so the difference is its size in bytes.
  const uint32_t Size = Module ? Module->End - Module->Start : 0;
  if (Check(HaveModule && Size > 0 && Size <= IMAGE_ROOM, "PEIM file handed over as a multiboot module")) {
    BytesCopy(gFile, reinterpret_cast<const void *>(Module->Start), Size);
    if (Args.Kind == RunKind::Checks) {
      RunEmulatedBoot(gFile, Size, *Args.Board);
    } else {
      RunOneBoot(gFile, Size, Args);
    }
  }
  Finish();
}
