// The command line as filerate reads it: every mistake the parser can meet
// said in one line that names the option or argument and the value, with
// exit status 2, and the help, the version and a command that goes on.
#include "options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "status.h"

namespace filerate {
namespace {

struct Read {
  // -1 when the words are good and the program goes on to its command, otherwise the exit status
  // to end with.
  int status;
  std::string out, err;
};

// words read as filerate's main reads them.
Read read(std::vector<std::string> words) {
  CLI::App app{"filerate"};
  app.name("filerate");
  app.set_version_flag("-V,--version", "filerate 1");
  app.require_subcommand(1, 1);
  RunCommandLine run;
  add_run_command(&app, "run", &run);
  MergeOptions merge;
  add_merge_command(&app, &merge);
  CompareOptions compare;
  add_compare_command(&app, &compare);
  words.insert(words.begin(), "filerate");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  std::ostringstream out, err;
  int status = read_command_line(&app, static_cast<int>(argv.size()),
                                 argv.data(), out, err);
  if (status < 0 && app.got_subcommand("run") &&
      !finish_run_options(&run, err))
    status = kUsage;
  return {status, out.str(), err.str()};
}

TEST(ReadCommandLine, SaysEveryMistakeInOneLineNamingWhatAndWhy) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/options-test.json";
  std::fclose(std::fopen(file.c_str(), "w"));
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"bogus"}, "bogus: not a command (run, merge or compare)"},
      {{"--foo", "run"},
       "--foo: not an option of filerate (see filerate --help)"},
      {{"run", "--foo", dir},
       "--foo: not an option of filerate run (see filerate run --help)"},
      // The unknown option, not the value after it taken for a DIR.
      {{"run", "--foo=3", "5"},
       "--foo: not an option of filerate run (see filerate run --help)"},
      {{"run", "-x"},
       "-x: not an option of filerate run (see filerate run --help)"},
      {{"run", "--interval", "5"},
       "--interval: expected 0 (no sampling) or a whole number from 10 to "
       "60000, not \"5\""},
      {{"run", "--interval", "00"},
       "--interval: expected 0 (no sampling) or a whole number from 10 to "
       "60000, not \"00\""},
      // No readings, no series: the file would be a header alone.
      {{"run", "--interval", "0", "--timeline-csv", "t.csv", "/"},
       "--timeline-csv needs readings of the copies, which --interval 0 "
       "turns off"},
      {{"compare", file, file, "--timeline-csv", "t.csv"},
       "--timeline-csv: not an option of filerate compare (see filerate "
       "compare --help)"},
      {{"run", "--runs"},
       "--runs: no value given: expected a whole number from 1 to 10000"},
      {{"run", "--runs", "abc"},
       "--runs: expected a whole number from 1 to 10000, not \"abc\""},
      {{"run", "--runs", "2", "--runs", "3"},
       "--runs: given more than once (2, 3): give it once"},
      {{"run", "--programs", "256,512"},
       "--programs: expected the block size of a program (256 or 4096), not "
       "\"512\""},
      // After "--", a word that looks like an option is a DIR.
      {{"run", "--", "--foo"}, "DIR: --foo: No such file or directory"},
      // So it is after a DIR, and a FILE after the FILEs compare needs.
      {{"run", dir, "--", "--foo"}, "DIR: --foo: No such file or directory"},
      {{"compare", file, file, "--", "-h"}, "-h: No such file or directory"},
      {{"run", "/nonexistent/d"},
       "DIR: /nonexistent/d: No such file or directory"},
      {{"run", file}, "DIR: " + file + ": not a directory"},
      {{"run", "/nonexistent/a\\b\x1b"},
       "DIR: /nonexistent/a\\\\b\\x1b: No such file or directory"},
      {{"run", "--quiet=abc"},
       "--quiet: expected no value, or true or false, not \"abc\""},
      {{"run", "--json"},
       "--json: no value given: expected a file name (- for standard output)"},
      // An option given no name does not take the next one for it.
      {{"run", "--json", "--csv", "x.csv"},
       "--json: expected a file name (- for standard output), not \"--csv\" "
       "(write ./--csv for a file of that name)"},
      {{"merge", file, "--svg=-x"},
       "--svg: expected a file name (- for standard output), not \"-x\" "
       "(write ./-x for a file of that name)"},
      {{"run", "--json=", "-q"},
       "--json: expected a file name (- for standard output), not an empty "
       "one"},
      {{"merge"},
       "merge: no FILE given: expected JSON results of filerate run"},
      // Said as a read of the result says it.
      {{"merge", dir}, dir + ": a directory, not a result file"},
      {{"merge", "missing.json"}, "missing.json: No such file or directory"},
      {{"compare", file, "missing.json"},
       "missing.json: No such file or directory"},
      {{"compare", file},
       "compare: only 1 FILE given: expected at least 2 JSON results of run or "
       "merge"},
      {{"compare", file, file, "--fail-if-slower", "1e1"},
       "--fail-if-slower: expected a decimal number from 0 to 100, not "
       "\"1e1\""},
      {{"compare", file, file, "--fail-if-slower"},
       "--fail-if-slower: no value given: expected a decimal number from 0 to "
       "100"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.words);
    EXPECT_EQ(r.status, kUsage) << c.err;
    EXPECT_EQ(r.err, "filerate: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  std::remove(file.c_str());
}

TEST(ReadCommandLine, UsageWithoutACommandHelpAndVersionOnStandardOutput) {
  const Read none = read({});
  EXPECT_EQ(none.status, kUsage);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: filerate [OPTIONS] SUBCOMMAND"),
            std::string::npos)
      << none.err;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"run", "--help"}, {"-V"}}) {
    const Read r = read(words);
    EXPECT_EQ(r.status, kSucceeded) << words.back();
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
  const Read help = read({"run", "--help"});
  // Values are named for what they are.
  for (const char* named :
       {"--seconds N", "--programs LIST", "--json FILE", "DIR=."})
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  EXPECT_EQ(help.out.find("TEXT"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("INT"), std::string::npos) << help.out;
  EXPECT_EQ(read({"run", "--seconds", "5", "/"}).status, -1);
  EXPECT_EQ(read({"run", "--seconds", "5", "--", "/"}).status, -1);
  EXPECT_EQ(read({"run", "/", "--", "/tmp", "run"}).err,
            "filerate: DIR: run: No such file or directory\n");
  EXPECT_EQ(read({"run", "--seconds", "5", "/", "--", "/tmp"}).status, -1);
  EXPECT_EQ(read({"merge", "/dev/null", "--", "/dev/null"}).status, -1);
  EXPECT_EQ(read({"merge", "/dev/null", "/dev/null", "--"}).status, -1);
  EXPECT_EQ(
      read({"run", "--interval", "10", "--timeline-csv", "t.csv", "/"}).status,
      -1);
}

}  // namespace
}  // namespace filerate
