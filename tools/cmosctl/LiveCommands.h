// fix --live and write --live on a board already opened, for the commands and
// for tests that hand them a board of their own.
#ifndef CMOSCTL_LIVE_COMMANDS_H_
#define CMOSCTL_LIVE_COMMANDS_H_

#include <string>

#include "BoardCmos.h"
#include "Commands.h"

namespace cmosctl {

// Path names the board in the output. Both read the board, compute the new
// bytes with the module's code, store them with WriteToBoard and read the
// board again; the exit status is kExitUsage when a byte did not stick.
int FixLive(BoardCmos &Board, const std::string &Path, const FixArgs &Args);
int WriteLive(BoardCmos &Board, const std::string &Path, const WriteArgs &Args);

// The checks of write --live that need no device, run before it is opened:
// the range write's bounds, the derived bytes (refused unless Args.Derive),
// the century byte and its alias (always refused). UsageError for a refusal.
void CheckLiveWrite(const WriteArgs &Args);

}  // namespace cmosctl

#endif
