// The journal through the unit's standard error: the "<N>" prefix carries the
// priority; the fields are not sent (the message names the capture file).
#include "Journal.h"

namespace cmosctl {

void SendToJournal(int Priority, const std::string &Message, const JournalFields &) {
  WritePrefixedLine(Priority, Message);
}

}  // namespace cmosctl
