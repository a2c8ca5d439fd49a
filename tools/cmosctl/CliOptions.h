// The command line of cmosctl: subcommands, options and their checks.
#ifndef CMOSCTL_CLI_OPTIONS_H_
#define CMOSCTL_CLI_OPTIONS_H_

namespace cmosctl {

// Parses the command line, runs the chosen subcommand and returns the exit
// status; usage errors print a message and return kExitUsage.
int ParseAndRun(int argc, char **argv);

}  // namespace cmosctl

#endif
