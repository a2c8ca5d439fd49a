// One line for the system journal, with fields a fleet's collector can match
// on. Two implementations, chosen by the build: JournalSd.cpp sends through
// libsystemd's sd_journal_send (structured fields), JournalStream.cpp writes
// the line to standard error with a "<N>" priority prefix, which journald
// reads from a unit's output (the statically linked tool, or a build without
// libsystemd).
#ifndef CMOSCTL_JOURNAL_H_
#define CMOSCTL_JOURNAL_H_

#include <string>
#include <utility>
#include <vector>

namespace cmosctl {

// syslog priorities as the journal keeps them.
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInfo = 6;

// "640101e3..." for journalctl MESSAGE_ID=: the line that says CMOS was reset
// this boot and where its saved image was kept, and the line that says nothing
// was saved.
constexpr const char *kMessageIdCmosReset = "640101e303cd44cca21b7a2ef74d9cd7";
constexpr const char *kMessageIdNothingSaved = "08ae7b6d27fc4c9b98f12d657395ce94";

using JournalFields = std::vector<std::pair<std::string, std::string>>;

// True when standard error goes to the journal: systemd sets JOURNAL_STREAM
// for a unit whose output it connects there.
bool OutputGoesToJournal();

// Writes "<Priority>Message" as one line to standard error.
void WritePrefixedLine(int Priority, const std::string &Message);

// Sends Message at Priority with Fields (NAME=value, names in upper case) to
// the journal, or, where that is not possible, as a prefixed line on
// standard error.
void SendToJournal(int Priority, const std::string &Message, const JournalFields &Fields);

}  // namespace cmosctl

#endif
