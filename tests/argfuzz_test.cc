// Random command lines: whatever the arguments, a run ends on its own with
// exit status 0 or 1, a refusal is one line on standard error, and no file
// is left behind.  Runs that the arguments start are stopped as soon as
// each phase is armed (a SIGALRM injected by strace on the alarm call), so
// that even a duration of years takes milliseconds.
//
// Usage: argfuzz_test FILERATE_256 FILERATE_4096 (after gtest's flags).
// FILERATE_FUZZ_SEED replays another sequence.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duration.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> programs;

struct Outcome {
  bool timed_out = false;
  int status = 0;  // as waitpid reports it
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs argv in dir with standard error captured, killing it after limit.
Outcome run(const std::vector<std::string>& argv, const fs::path& dir,
            std::chrono::seconds limit) {
  const fs::path err_path = dir.parent_path() / "stderr";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err == -1 || null == -1 || chdir(dir.c_str()) == -1) _exit(125);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &o.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &o.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  o.err = slurp(err_path);
  return o;
}

// One random argument, drawn from the kinds of text that reach a command
// line by mistake: bytes, numbers of every size and sign, blanks, options.
std::string random_arg(std::mt19937& rng) {
  auto pick = [&](int n) {
    return static_cast<int>(rng() % static_cast<unsigned>(n));
  };
  std::string s;
  switch (pick(7)) {
    case 0:  // any bytes but NUL and '/', so that no path leads out
      for (int i = pick(24); i > 0; i--) {
        const char c = static_cast<char>(1 + pick(255));
        if (c != '/') s += c;
      }
      break;
    case 1: {  // a number with blanks, signs, leading zeros and a tail
      static const char* const heads[] = {"",  " ",   "\t", "+",
                                          "-", "  -", "0",  "00"};
      static const char* const tails[] = {"",   "abc", " 7", ".5",
                                          "e3", "\n",  "x"};
      s = heads[pick(8)];
      for (int i = 1 + pick(25); i > 0; i--)
        s += static_cast<char>('0' + pick(10));
      s += tails[pick(7)];
      break;
    }
    case 2: {  // near the edges of the accepted range
      static const char* const edges[] = {"0",
                                          "1",
                                          "2",
                                          "1073741823",
                                          "1073741824",
                                          "2147483647",
                                          "2147483648",
                                          "4294967296",
                                          "-1",
                                          "-2147483648",
                                          "9223372036854775808"};
      s = edges[pick(11)];
      break;
    }
    case 3:
      s = std::string(static_cast<size_t>(pick(4)), " \t\n"[pick(3)]);
      break;
    case 4: {
      static const char* const options[] = {"--help", "-h",    "--version",
                                            "-V",     "--",    "-",
                                            "--HELP", "-help", "--version=1"};
      s = options[pick(9)];
      break;
    }
    case 5:
      s = pick(2) ? "." : "..";
      break;
    default:
      s = std::to_string(pick(4));
  }
  return s;
}

std::vector<std::string> random_args(std::mt19937& rng) {
  const auto r = rng() % 20;
  const auto n = r < 17 ? r % 4 : 5 + rng() % 60;  // sometimes very many
  std::vector<std::string> args;
  for (auto i = n; i > 0; i--) args.push_back(random_arg(rng));
  return args;
}

bool starts_a_run(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" ||
                           args[0] == "--version" || args[0] == "-V"))
    return false;
  return filerate::read_duration(args[0].c_str()) != 0;
}

std::string shown(const std::vector<std::string>& args) {
  std::ostringstream out;
  for (const auto& a : args) {
    out << " '";
    for (const char ch : a)
      if (const auto c = static_cast<unsigned char>(ch); c < 0x20 || c >= 0x7f)
        out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
      else
        out << c;
    out << "'";
  }
  return out.str();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(ArgumentFuzz, EveryRunEndsCleanly) {
  ASSERT_EQ(programs.size(), 2u)
      << "usage: argfuzz_test FILERATE_256 FILERATE_4096";
  if (std::system("command -v strace >/dev/null") != 0)
    GTEST_SKIP() << "strace is not installed";
  const char* seed_text = std::getenv("FILERATE_FUZZ_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                : 20261218u;
  std::mt19937 rng(seed);
  char tmpl[] = "/tmp/filerate-fuzz.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path top = tmpl, dir = top / "run";
  fs::create_directory(dir);

  for (int i = 0; i < 300; i++) {
    const std::string& prog = programs[static_cast<size_t>(i) % 2];
    const std::vector<std::string> args = random_args(rng);
    std::vector<std::string> argv;
    if (starts_a_run(args))
      argv = {"strace",
              "-f",
              "-qq",
              "-o",
              "/dev/null",
              "-e",
              "trace=alarm,clock_nanosleep,sync",
              "-e",
              "inject=clock_nanosleep,sync:retval=0",
              "-e",
              "inject=alarm:signal=SIGALRM"};
    argv.push_back(prog);
    argv.insert(argv.end(), args.begin(), args.end());

    const Outcome o = run(argv, dir, std::chrono::seconds(20));
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i) +
                 ":" + fs::path(prog).filename().string() + shown(args));
    ASSERT_FALSE(o.timed_out);
    ASSERT_TRUE(WIFEXITED(o.status))
        << "killed by signal " << WTERMSIG(o.status);
    const int code = WEXITSTATUS(o.status);
    ASSERT_TRUE(code == 0 || code == 1)
        << "exit status " << code << "; stderr: " << o.err;
    if (code == 1) {
      EXPECT_EQ(o.err.rfind("filerate: ", 0), 0u) << o.err;
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1)
          << "not one line: " << o.err;
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "left behind";
    EXPECT_EQ(entries(top).size(), 2u)
        << "left behind beside the run's directory";
    for (const auto& name : entries(dir)) fs::remove_all(dir / name);
  }
  fs::remove_all(top);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++)
    programs.push_back(fs::absolute(argv[i]).string());
  return RUN_ALL_TESTS();
}
