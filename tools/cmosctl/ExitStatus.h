// cmosctl's exit statuses, one meaning each, the same for image files, the
// saved variable and the live board, so that a monitor can tell a board that
// will be reset at the next boot from one the next boot repairs silently.
#ifndef CMOSCTL_EXIT_STATUS_H_
#define CMOSCTL_EXIT_STATUS_H_

namespace cmosctl {

// Nothing wrong: a healthy image, or a command that succeeded.
constexpr int kExitOk = 0;
// The next boot resets CMOS (the full checksum is wrong), or a fault found:
// an error status of the module, a byte that changed after it was written.
constexpr int kExitResets = 1;
// An error of input, device or permission: nothing was written.
constexpr int kExitUsage = 2;
// Nothing to show: no saved variable where efivarfs shows it.
constexpr int kExitNothing = 3;
// The next boot repairs CMOS silently: only the low checksum is stale (the
// kernel writes a byte of its range, such as 0x0F or the century), the full
// checksum holds.
constexpr int kExitRepairs = 4;

// The names the tool used before the two boot outcomes had statuses of their own.
constexpr int kExitFault = kExitResets;
constexpr int kExitNoSaved = kExitNothing;

enum class Verdict;  // SimSession.h: what the boot makes of an image
// What the next boot does with an image of this verdict, as an exit status.
int ExitForVerdict(Verdict V);

}  // namespace cmosctl

#endif
