// The journal through libsystemd: the message with its priority and the
// fields, so that `journalctl CMOSCTL_CAPTURE=...` or MESSAGE_ID= finds it.
// The source location of this file says nothing to an operator.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Journal.h"

namespace cmosctl {

namespace {
constexpr const char *kJournalSocket = "/run/systemd/journal/socket";
}  // namespace

void SendToJournal(int Priority, const std::string &Message, const JournalFields &Fields) {
  std::vector<std::string> Items = {"MESSAGE=" + Message, "PRIORITY=" + std::to_string(Priority),
                                    "SYSLOG_IDENTIFIER=cmosctl"};
  for (const auto &Field : Fields) {
    Items.push_back(Field.first + "=" + Field.second);
  }
  std::vector<struct iovec> Vector;
  for (std::string &Item : Items) {
    Vector.push_back({&Item[0], Item.size()});
  }
  // sd_journal_sendv drops the message without a word when the journal's
  // socket is missing; the unit's standard error may still reach a journal.
  if (access(kJournalSocket, F_OK) != 0 || sd_journal_sendv(Vector.data(), static_cast<int>(Vector.size())) < 0) {
    WritePrefixedLine(Priority, Message);
  }
}

}  // namespace cmosctl
