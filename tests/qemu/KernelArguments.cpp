/*
 * Turns the boot command line into one BootArguments value by scanning it once, word by word,
 * without copying or changing the text. Each key=value word overwrites a field that starts out
 * with a default, so a repeated key takes its last value. An error doesn't stop the scan. Rules
 * that span several words are checked after the loop, so word order doesn't matter.
 */
#include "KernelArguments.h"

#include <stddef.h>

namespace kernel {

namespace {

// QEMU's TCG APIC timer runs at 1 GHz, 62.5 MHz at divide by 16. Bochs counts
// at its emulated instruction rate, the harness's ips=50000000.
constexpr Platform kQemu = {"qemu", false, false, 62500};
// 50,000,000 counts a second divided by 16 is 3,125,000 a second, or 3125 per millisecond.
constexpr Platform kBochs = {"bochs", true, true, 3125};

// The text from From up to End (or up to a space or the end when End is NULL) equals Name.
bool TextIs(const char *From, const char *End, const char *Name) {
  while (*Name != 0 && From != End && *From == *Name) {
    ++From;
    ++Name;
  }
  // Requiring both texts to end together rejects prefixes in either direction: neither "plat" nor
  // "platforms" equals "platform".
  return *Name == 0 && (End != NULL ? From == End : (*From == 0 || *From == ' '));
}

// A decimal or 0x-prefixed number up to the end of the word; false if none.
bool ParseNumber(const char *Text, uint32_t *Value) {
  uint32_t Base = 10;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text += 2;
  }
  uint32_t Result = 0;
  bool Any = false;
  for (; *Text != 0 && *Text != ' '; ++Text, Any = true) {
    const char C = *Text;
    uint32_t Digit;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<uint32_t>(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = static_cast<uint32_t>(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = static_cast<uint32_t>(C - 'A' + 10);
    } else {
      return false;
    }
    // Checked before the multiplication, so Result is at most 0xFFFF there and cannot overflow 32
    // bits: the largest hex result is 0xFFFF * 16 + 15 = 0xFFFFF. Callers must still check the
    // range they need.
    if (Digit >= Base || Result > 0xFFFFu) return false;
    Result = Result * Base + Digit;
  }
  *Value = Result;
  // False for an empty value or a bare "0x", where no digit was read.
  return Any;
}

}  // namespace

BootArguments ParseArguments(const char *CommandLine) {
  BootArguments Args = {&kQemu, RunKind::Checks, 0, 0, false, 0, NULL};
  bool HaveAt = false, HaveCount = false;
  for (const char *At = CommandLine; At != NULL && *At != 0;) {
    while (*At == ' ') ++At;
    const char *Word = At;
    const char *Equals = NULL;
    while (*At != 0 && *At != ' ') {
      // Only the first '=' splits the word; a later one belongs to the value.
      if (*At == '=' && Equals == NULL) Equals = At;
      ++At;
    }
    if (Equals == NULL) continue;
    const char *Value = Equals + 1;
    if (TextIs(Word, Equals, "platform") && TextIs(Value, NULL, "qemu")) {
      Args.Board = &kQemu;
    } else if (TextIs(Word, Equals, "platform") && TextIs(Value, NULL, "bochs")) {
      Args.Board = &kBochs;
    } else if (TextIs(Word, Equals, "run") && TextIs(Value, NULL, "checks")) {
      Args.Kind = RunKind::Checks;
    } else if (TextIs(Word, Equals, "run") && TextIs(Value, NULL, "boot")) {
      Args.Kind = RunKind::Boot;
    } else if (TextIs(Word, Equals, "run") && TextIs(Value, NULL, "write")) {
      Args.Kind = RunKind::Write;
    } else if (TextIs(Word, Equals, "at")) {
      HaveAt = ParseNumber(Value, &Args.WriteOffset);
      if (!HaveAt) Args.Error = "at= needs a number";
    } else if (TextIs(Word, Equals, "count")) {
      HaveCount = ParseNumber(Value, &Args.WriteCount);
      if (!HaveCount) Args.Error = "count= needs a number";
    } else if (TextIs(Word, Equals, "cut")) {
      Args.Cut = ParseNumber(Value, &Args.CutAfter);
      if (!Args.Cut) Args.Error = "cut= needs a number";
    } else {
      // Also reached by a known key with an unlisted value, such as run=fast.
      Args.Error = "unknown word on the command line";
    }
  }
  if (Args.Error == NULL && Args.Kind == RunKind::Write) {
    // The offset is bounded before the subtraction, which therefore can't wrap. With at=0xF0 the
    // room is 0x100 - 0xF0 = 0x10 bytes, so count=0x10 passes and count=0x11 fails.
    if (!HaveAt || !HaveCount || Args.WriteCount == 0 || Args.WriteOffset < 0x0E || Args.WriteOffset > 0xFF ||
        Args.WriteCount > 0x100 - Args.WriteOffset) {
      Args.Error = "run=write needs at= and count= inside 0x0E..0xFF";
    }
  }
  if (Args.Error == NULL && Args.Cut && Args.Kind != RunKind::Write) Args.Error = "cut= needs run=write";
  return Args;
}

}  // namespace kernel
