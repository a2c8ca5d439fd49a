/*
 * Runs the tool as a separate process inside a scratch directory made for each test, and hands
 * back its exit status and output. Run and Shell both go through Spawn, which sends the output to
 * files and reads them once the child has ended. Json and DefaultImage build on Run. Dir ties the
 * methods together: SetUp must have filled it before any of them is used, and TearDown removes the
 * directory unless the test failed.
 */
#include "CliHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef CMOSCTL_BINARY
#error "CMOSCTL_BINARY names the tool under test"
#endif

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file; use Exists to
// tell them apart.
std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// Argv[0] must be a path, because execv does not search PATH, and a relative one would be resolved
// after the change into Dir.
CliResult Spawn(const std::string &Dir, const std::vector<std::string> &Argv) {
  const std::string OutPath = Dir + "/.stdout";
  const std::string ErrPath = Dir + "/.stderr";
  const pid_t Child = fork();
  if (Child == 0) {
    if (chdir(Dir.c_str()) != 0) {
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // would otherwise run or be flushed twice.
      _exit(127);
    }
    const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With standard input at end of file, a command that reads it cannot hang waiting for a
    // terminal.
    const int Null = open("/dev/null", O_RDONLY);
    dup2(Out, 1);
    dup2(Err, 2);
    dup2(Null, 0);
    std::vector<char *> Args;
    for (const std::string &A : Argv) {
      Args.push_back(const_cast<char *>(A.c_str()));
    }
    Args.push_back(nullptr);
    setenv("CMOSCTL", CMOSCTL_BINARY, 1);
    // Keeps the caller's environment from influencing the colour choice under test.
    unsetenv("NO_COLOR");
    execv(Args[0], Args.data());
    // Reached only when execv fails; 127 is also what a shell reports for a command it cannot
    // find.
    _exit(127);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  CliResult R;
  // Death by a signal is mapped as shells do it: signal 11 gives 139.
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  R.Out = Slurp(OutPath);
  R.Err = Slurp(ErrPath);
  // Removed before returning, so the capture files do not turn up in Listing.
  unlink(OutPath.c_str());
  unlink(ErrPath.c_str());
  return R;
}

}  // namespace

void CliTest::SetUp() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char Template[] = "/tmp/cmosctl-test-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  Dir = Template;
}

void CliTest::TearDown() {
  if (!HasFailure()) {
    std::system(("rm -rf '" + Dir + "'").c_str());
  } else {
    std::cerr << "scratch directory kept: " << Dir << "\n";
  }
}

CliResult CliTest::Run(const std::vector<std::string> &Args) const {
  std::vector<std::string> Argv{CMOSCTL_BINARY};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return Spawn(Dir, Argv);
}

CliResult CliTest::Shell(const std::string &Command) const {
  return Spawn(Dir, {"/bin/sh", "-c", Command});
}

// Parsing runs with exceptions off, so bad output becomes a discarded value and a test failure
// that quotes the text.
nlohmann::json CliTest::Json(const std::vector<std::string> &Args, int ExpectedExit) const {
  const CliResult R = Run(Args);
  EXPECT_EQ(R.Exit, ExpectedExit) << R.Out << R.Err;
  const nlohmann::json Parsed = nlohmann::json::parse(R.Out, nullptr, false);
  EXPECT_FALSE(Parsed.is_discarded()) << "not JSON: " << R.Out;
  return Parsed;
}

bool CliTest::Exists(const std::string &Name) const { return access(PathOf(Name).c_str(), F_OK) == 0; }

std::vector<uint8_t> CliTest::ReadFile(const std::string &Name) const {
  const std::string Bytes = Slurp(PathOf(Name));
  return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
}

void CliTest::WriteFile(const std::string &Name, const std::vector<uint8_t> &Bytes) const {
  std::ofstream Out(PathOf(Name), std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

std::vector<uint8_t> CliTest::DefaultImage() const {
  const CliResult R = Run({"boot", "--out", ".default.bin"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  std::vector<uint8_t> Image = ReadFile(".default.bin");
  unlink(PathOf(".default.bin").c_str());
  EXPECT_EQ(Image.size(), 256u);
  return Image;
}

std::vector<std::string> CliTest::Listing() const {
  std::vector<std::string> Names;
  if (DIR *D = opendir(Dir.c_str())) {
    while (dirent *E = readdir(D)) {
      const std::string Name = E->d_name;
      if (Name != "." && Name != "..") {
        Names.push_back(Name);
      }
    }
    closedir(D);
  }
  // readdir promises no order; sorting lets two listings be compared with ==.
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Works on its own copy, so the caller's image stays intact. An offset past the end throws instead
// of growing the image.
std::vector<uint8_t> WithByte(std::vector<uint8_t> Image, size_t Offset, uint8_t Value) {
  Image.at(Offset) = Value;
  return Image;
}

std::string HexByte(uint8_t Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}
