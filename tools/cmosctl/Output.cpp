/*
 * Formats values as text and JSON for the commands. Hex is the base that the status, offset-list
 * and byte-array helpers build on. PrintJson lays a document out through Write, which calls itself
 * for nested values and hands those that IsFlat accepts to Inline for a single line. Colour is
 * decided apart from formatting: StdoutWantsColour examines the terminal and the environment, and
 * Style::Paint acts on the flag it was given.
 */
#include "Output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <iostream>

namespace cmosctl {

std::string StatusName(EFI_STATUS Status) {
  struct Known {
    EFI_STATUS Status;
    const char *Name;
  };
  static const Known kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},   {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},       {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
  };
  for (const Known &K : kNames) {
    if (K.Status == Status) {
      return K.Name;
    }
  }
  return "status " + Hex(Status, sizeof(EFI_STATUS) * 2);
}

std::string Hex(uint64_t Value, int Digits) {
  char Text[32];
  // Digits is a minimum: 5 gives 0x05, while 0x1234 is printed in full at the default of 2. Above
  // 29 digits the buffer would cut the text short.
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0],
                Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string OffsetList(const std::vector<uint8_t> &Offsets) {
  std::string Text;
  for (size_t I = 0; I < Offsets.size();) {
    size_t End = I;
    // The sum is an int, so after 0xFF it is 256 and matches no byte. The offsets 0x0E, 0x0F,
    // 0x10, 0x57 give "0x0E..0x10, 0x57"; unsorted input would split runs.
    while (End + 1 < Offsets.size() && Offsets[End + 1] == Offsets[End] + 1) {
      ++End;
    }
    if (!Text.empty()) {
      Text += ", ";
    }
    Text += Hex(Offsets[I]);
    if (End > I) {
      Text += ".." + Hex(Offsets[End]);
    }
    I = End + 1;
  }
  return Text.empty() ? "none" : Text;
}

nlohmann::ordered_json HexArray(const std::vector<uint8_t> &Values) {
  nlohmann::ordered_json Array = nlohmann::ordered_json::array();
  for (uint8_t V : Values) {
    Array.push_back(Hex(V));
  }
  return Array;
}

std::string Style::Paint(const std::string &Text, const std::string &Sgr) const {
  if (!Colour_ || Sgr.empty()) {
    return Text;
  }
  return "\x1b[" + Sgr + "m" + Text + "\x1b[0m";
}

bool StdoutWantsColour() {
  const char *NoColour = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as not set.
  return isatty(STDOUT_FILENO) == 1 && (NoColour == nullptr || *NoColour == '\0');
}

namespace {

bool IsFlat(const nlohmann::ordered_json &Value) {
  if (!Value.is_structured()) {
    return true;
  }
  // With more than four entries only an array can stay on one line, so a 256-byte list is one row
  // and an object with five members is spread out.
  if (Value.size() > 4) {
    return Value.is_array() && std::all_of(Value.begin(), Value.end(), [](const auto &E) { return !E.is_structured(); });
  }
  return std::all_of(Value.begin(), Value.end(), [](const auto &E) { return !E.is_structured(); });
}

std::string Inline(const nlohmann::ordered_json &Value) {
  if (!Value.is_structured()) {
    return Value.dump();
  }
  std::string Text = Value.is_object() ? "{" : "[";
  size_t I = 0;
  for (auto It = Value.begin(); It != Value.end(); ++It, ++I) {
    Text += I ? ", " : "";
    if (Value.is_object()) {
      // Passing the key through a JSON string gives it its quotes and escapes.
      Text += nlohmann::ordered_json(It.key()).dump() + ": ";
    }
    Text += It->dump();
  }
  return Text + (Value.is_object() ? "}" : "]");
}

// Indented like dump(2), but arrays of plain values and small objects of
// plain values stay on one line, so that byte lists and changes read as rows.
void Write(std::ostream &Out, const nlohmann::ordered_json &Value, int Indent) {
  // Plain values and empty containers are flat, so the recursion ends here.
  if (IsFlat(Value)) {
    Out << Inline(Value);
    return;
  }
  const std::string Pad(static_cast<size_t>(Indent + 2), ' ');
  const bool Object = Value.is_object();
  Out << (Object ? "{" : "[") << "\n";
  size_t I = 0;
  for (auto It = Value.begin(); It != Value.end(); ++It, ++I) {
    Out << Pad;
    if (Object) {
      Out << nlohmann::ordered_json(It.key()).dump() << ": ";
    }
    Write(Out, *It, Indent + 2);
    Out << (I + 1 < Value.size() ? "," : "") << "\n";
  }
  Out << std::string(static_cast<size_t>(Indent), ' ') << (Object ? "}" : "]");
}

}  // namespace

void PrintJson(const nlohmann::ordered_json &Document) {
  // Built in full first: dump throws on text that is not valid UTF-8, and standard output then
  // holds no partial document.
  std::ostringstream Out;
  Write(Out, Document, 0);
  std::cout << Out.str() << "\n";
}

}  // namespace cmosctl
