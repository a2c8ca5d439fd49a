// The README's boot sample and the cmosctl page's example session and JSON
// examples, run as written and compared with what cmosctl prints, so that the
// documentation stays true.
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliHarness.h"

#if !defined(CMOS_README) || !defined(CMOS_CMOSCTL_DOC)
#error "CMOS_README and CMOS_CMOSCTL_DOC name the documents under test"
#endif

namespace {

struct Example {
  std::string Command;
  std::string Expected;
};

std::vector<std::string> DocumentLines(const char *Path) {
  std::ifstream In(Path);
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) {
    Lines.push_back(Line);
  }
  return Lines;
}

// The "$ command" lines of the document's console blocks, each with the output
// lines after it.
std::vector<Example> ConsoleExamples(const std::vector<std::string> &Lines) {
  std::vector<Example> Examples;
  bool InBlock = false;
  for (const std::string &Line : Lines) {
    if (Line.rfind("```", 0) == 0) {
      InBlock = !InBlock && Line == "```console";
      continue;
    }
    if (!InBlock) {
      continue;
    }
    if (Line.rfind("$ ", 0) == 0) {
      Examples.push_back({Line.substr(2), ""});
    } else if (!Examples.empty()) {
      Examples.back().Expected += Line + "\n";
    }
  }
  return Examples;
}

class ReadmeExamples : public CliTest {
 protected:
  // Runs a documented command line with cmosctl on PATH, standard error merged as on a terminal.
  CliResult RunExample(const std::string &Command) const {
    const std::string Bin = PathOf(".bin");
    return Shell("mkdir -p '" + Bin + "' && ln -sf \"$CMOSCTL\" '" + Bin + "/cmosctl' && PATH='" + Bin +
                 "':\"$PATH\" && { " + Command + "; } 2>&1");
  }
};

TEST_F(ReadmeExamples, BootSampleIsWhatTheDefaultBootPrints) {
  const std::vector<std::string> Lines = DocumentLines(CMOS_README);
  std::string Sample;
  bool In = false;
  for (const std::string &Line : Lines) {
    if (Line.find("reports what the simulation saw it do:") != std::string::npos) {
      In = true;
    } else if (In && Line.rfind("    ", 0) == 0) {
      Sample += Line.substr(4) + "\n";
    } else if (In && !Sample.empty()) {
      break;
    }
  }
  ASSERT_FALSE(Sample.empty()) << "no boot sample in " << CMOS_README;
  EXPECT_EQ(Run({"boot"}).Out, Sample);
}

TEST_F(ReadmeExamples, SessionAndJsonExamplesPrintWhatTheCmosctlPageShows) {
  const std::vector<Example> Examples = ConsoleExamples(DocumentLines(CMOS_CMOSCTL_DOC));
  ASSERT_GE(Examples.size(), 8u);
  std::set<std::string> JsonSubcommands;
  for (const Example &E : Examples) {
    SCOPED_TRACE(E.Command);
    const CliResult R = RunExample(E.Command);
    if (!E.Expected.empty() && E.Expected[0] == '{') {
      const nlohmann::json Got = nlohmann::json::parse(R.Out, nullptr, false);
      ASSERT_FALSE(Got.is_discarded()) << R.Out;
      EXPECT_EQ(Got, nlohmann::json::parse(E.Expected));
      JsonSubcommands.insert(Got.value("command", ""));
    } else {
      EXPECT_EQ(R.Out, E.Expected);
    }
  }
  EXPECT_EQ(JsonSubcommands, std::set<std::string>({"boot", "verify", "fix", "show", "read", "write", "reset"}));
}

}  // namespace
