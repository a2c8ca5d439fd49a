// What both journal implementations share: whether the output reaches the
// journal at all, and the prefixed line on standard error.
#include <cstdlib>
#include <iostream>

#include "Journal.h"

namespace cmosctl {

bool OutputGoesToJournal() {
  const char *Stream = std::getenv("JOURNAL_STREAM");
  return Stream != nullptr && Stream[0] != '\0';
}

void WritePrefixedLine(int Priority, const std::string &Message) {
  std::cerr << "<" << Priority << ">" << Message << std::endl;
}

}  // namespace cmosctl
