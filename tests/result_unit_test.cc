// Results read back field by field, written and read again, summarized
// with rounds in which copies failed, and the programs' lines read up to a
// failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lines.h"
#include "report.h"
#include "result.h"
#include "stats.h"

namespace filerate {
namespace {

// A result of one host that ran filerate-4096 once with one copy.
nlohmann::json base_result() {
  // Used twice below, for the document and for its host, so both start out equal. The limits that
  // samples and rounds are held to, such as one copy, come from the settings of the host.
  const nlohmann::json settings = {{"seconds", 1},
                                   {"runs", 1},
                                   {"copies", 1},
                                   {"programs", {"filerate-4096"}},
                                   {"directory", "/tmp"}};
  // The rate is an int so that the JSON holds a whole number: 1.5 is refused as a rate in this
  // schema.
  auto sample = [](const char* phase, int rate) {
    return nlohmann::json{
        {"host", "h"},           {"rank", 0}, {"program", "filerate-4096"},
        {"phase", phase},        {"run", 1},  {"copy", 1},
        {"kbytes_per_sec", rate}};
  };
  auto round = [](const char* phase) {
    return nlohmann::json{
        {"host", "h"},     {"rank", 0}, {"program", "filerate-4096"},
        {"phase", phase},  {"run", 1},  {"started", 1},
        {"contributed", 1}};
  };
  // One sample and one round for each phase, in the same order. Results and totals may be empty:
  // the document is still taken.
  return {{"schema", "filerate-result/2"},
          {"complete", true},
          {"settings", settings},
          {"hosts",
           {{{"host", "h"},
             {"rank", 0},
             {"complete", true},
             {"settings", settings},
             {"environment", nlohmann::json::object()},
             {"warnings", nlohmann::json::array()},
             {"failures", nlohmann::json::array()}}}},
          {"samples", {sample("write", 100), sample("read", 200)}},
          {"rounds", {round("write"), round("read")}},
          {"results", nlohmann::json::array()},
          {"totals", nlohmann::json::array()}};
}

// Reads text as a result: "" when it is taken, else why not.
std::string why_refused(const std::string& text, Result* r = nullptr) {
  Result ignored;
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::string why;
  // An empty string stands for success, so read_result has to give a reason with each refusal for
  // the tests to see it.
  const bool ok = read_result(in, r ? r : &ignored, &why);
  std::fclose(in);
  return ok ? "" : why;
}

TEST(ReadResult, TakesARunResult) {
  Result r;
  nlohmann::json doc = base_result();
  // Members it does not know, as a later version may write, are passed over.
  doc["samples"][0]["window"] = {{"start", 1.5}, {"marks", {1, {{"x", 2}}}}};
  // An unknown member of a host is passed over just as one of a sample is.
  doc["hosts"][0]["mpi"] = {{"ranks", 4}};
  ASSERT_EQ(why_refused(doc.dump(), &r), "");
  ASSERT_EQ(r.hosts.size(), 1u);
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[1].phase, "read");
  EXPECT_EQ(r.samples[1].kbytes_per_sec, 200);
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_EQ(r.rounds[0].contributed, 1);
}

TEST(ReadResult, NamesTheFieldAndTheValueItRefuses) {
  using J = nlohmann::json;
  // The cases change one value at a time, so one check can be told from another. A contributed of
  // 2 is outside 0 to 1, the copies started; a contributed of 0 is within it, but the round has 1
  // sample.
  struct Case {
    const char* pointer;  // where to put the value; "" to remove `removed`
    J value;
    // Holds the expected message with its length, as one of them has a NUL byte inside the quoted
    // value.
    std::string why;
  } cases[] = {
      {"/samples/1/kbytes_per_sec", -5,
       "samples[1].kbytes_per_sec: not a rate: -5"},
      {"/samples/0/kbytes_per_sec", 1.5,
       "samples[0].kbytes_per_sec: not a rate: 1.5"},
      {"/samples/0/kbytes_per_sec", 9007199254740992.0,
       "samples[0].kbytes_per_sec: not a rate: 9.007199254740992e+15"},
      {"/samples/0/kbytes_per_sec", "100",
       "samples[0].kbytes_per_sec: not a rate: \"100\""},
      {"/samples/0/program", "filerate-512",
       "samples[0].program: not a program: \"filerate-512\""},
      {"/samples/0/phase", "copy",
       "samples[0].phase: not a phase of filerate-4096: \"copy\""},
      {"/samples/0/run", 0, "samples[0].run: not a run (1 to 10000): 0"},
      {"/samples/0/run", 2.0, "samples[0].run: not a run (1 to 10000): 2.0"},
      {"/samples/0/copy", 2,
       "samples[0].copy: more than the copies of its host: 2"},
      {"/samples/0/rank", -1,
       "samples[0].rank: not a rank (0 to 1073741823): -1"},
      {"/samples/0/host", "h\u001b[2J",
       "samples[0].host: not a host name: \"h\x1b[2J\""},
      {"/samples/0/host", "g",
       "samples[0]: host g rank 0 is not among the result's hosts"},
      {"/samples/0/directory", "/elsewhere",
       "samples[0].directory: not among the directories of its host: "
       "\"/elsewhere\""},
      {"/samples/0/directory", "/tmp\n",
       "samples[0].directory: not among the directories of its host: "
       "\"/tmp\n\""},
      {"/samples/0/directory", 7, "samples[0].directory: not a directory: 7"},
      {"/samples/0/directory", std::string("/t\0", 3),
       std::string("samples[0].directory: not a directory: \"/t\0\"", 44)},
      {"/samples/0", 7, "samples[0]: not an object: 7"},
      {"/samples", J::object(), "samples: not an array: {}"},
      {"/hosts/0/settings", 5, "hosts[0].settings: not an object: 5"},
      {"/hosts/0/settings/seconds", 0,
       "hosts[0].settings.seconds: not a duration (1 to 1073741823): 0"},
      {"/hosts/0/settings/programs", J::array(),
       "hosts[0].settings.programs: no program"},
      {"/hosts/0/settings/programs/1", "filerate-4096",
       "hosts[0].settings.programs[1]: repeated: \"filerate-4096\""},
      {"/hosts/0/complete", "yes",
       "hosts[0].complete: not true or false: \"yes\""},
      {"/hosts/0/warnings/0", 1, "hosts[0].warnings[0]: not a string: 1"},
      {"/hosts/0/failures/0",
       {{"program", "filerate-4096"}, {"run", 1}},
       "hosts[0].failures[0].copy: missing"},
      {"/hosts/1", base_result()["hosts"][0],
       "hosts[1]: host h rank 0 repeated"},
      {"/hosts", J::array(), "hosts: no host"},
      {"/rounds/0/contributed", 2,
       "rounds[0].contributed: not a number of copies started (0 to 1): 2"},
      {"/rounds/0/contributed", 0,
       "rounds[0].contributed: not the 1 samples of the round: 0"},
      {"/rounds/0/phase", "read", "rounds[1]: repeated"},
      {"/rounds/0/started", 2,
       "rounds[0].started: not the copies of its host: 2"},
      {"/hosts/0/settings/directories",
       {"/tmp", "/var"},
       "samples[0].directory: missing, and its host ran in 2 directories"},
      {"/samples/2", base_result()["samples"][0], "samples[2]: repeated"},
      {"/schema", "filerate-result/3",
       "schema: not filerate-result/1 or filerate-result/2: "
       "\"filerate-result/3\""},
      {"/schema", 5, "schema: not filerate-result/1 or filerate-result/2: 5"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no change carries over to the next.
    J doc = base_result();
    // Assigning through the pointer adds what is not there yet, such as a directory in samples[0],
    // or a second host at /hosts/1 that repeats the first.
    doc[J::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(why_refused(doc.dump()), c.why) << c.pointer;
  }
  J doc = base_result();
  // A required member has to be erased, as a case of the table can only set a value.
  doc["hosts"][0].erase("environment");
  EXPECT_EQ(why_refused(doc.dump()), "hosts[0].environment: missing");
  doc = base_result();
  doc["rounds"].erase(1);
  EXPECT_EQ(why_refused(doc.dump()), "samples[1]: no round holds it");
  // Only raw text can hold the same key twice; a json object would keep one of them.
  EXPECT_EQ(why_refused(R"({"schema": "filerate-result/2", "hosts": 1,)"
                        R"( "hosts": 2})"),
            "hosts: repeated");
  EXPECT_EQ(why_refused("[1]"), "(the document): not an object: [1]");
  doc = base_result();
  doc["samples"][0]["kbytes_per_sec"] = {{"a", 1}};
  EXPECT_EQ(why_refused(doc.dump()),
            "samples[0].kbytes_per_sec: not a rate: {}");
  // Only the start of the message is fixed here, since the rest is the parser's.
  EXPECT_EQ(why_refused("{\"samples\": [").rfind("not JSON: ", 0), 0u);
}

// base_result() as text, with the first `find` replaced by `put`.
std::string edited(const std::string& find, const std::string& put) {
  // The keys come out sorted and without spaces, so the patterns below must be written that way.
  // The first match for "contributed":1 is in rounds[0], the write round.
  std::string text = base_result().dump();
  const size_t at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  return at == std::string::npos ? text : text.replace(at, find.size(), put);
}

TEST(ReadResult, RefusesRepeatedKeysAndDeepNestingAtEveryLevel) {
  // Levels count from the document as 1. In environment, x starts at level 5, so the 60 arrays
  // left by the substr below end at 64 and pass, while the uncut 64 would end at 68.
  const std::string deep =
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  struct Case {
    std::string find, put, why;
  } cases[] = {
      {"\"kbytes_per_sec\":100", "\"kbytes_per_sec\":100,\"kbytes_per_sec\":5",
       "samples[0].kbytes_per_sec: repeated"},
      {"\"contributed\":1", "\"x\":1,\"contributed\":1,\"x\":2",
       "rounds[0].x: repeated"},
      {"\"runs\":1", "\"runs\":1,\"runs\":2",
       "hosts[0].settings.runs: repeated"},
      {"\"environment\":{}", "\"environment\":{\"a\":{\"b\":1,\"b\":1}}",
       "hosts[0].environment.a.b: repeated"},
      {"{\"complete\"", "{\"later\":[{\"k\":1,\"k\":1}],\"complete\"",
       "later[0].k: repeated"},
      {"\"schema\"", "\"schema\":1,\"schema\"", "schema: repeated"},
      // Members of no meaning to the reader are passed over, whatever
      // they hold.
      {"{\"complete\"", "{\"later\":[{\"k\":[1,{}]},\"x\"],\"complete\"", ""},
      {"\"kbytes_per_sec\":100", "\"x\":{\"y\":[1]},\"kbytes_per_sec\":100",
       ""},
      // Within the limit, counted from the document itself; past it, the
      // place named down to its member.
      {"\"environment\":{}",
       "\"environment\":{\"x\":" + deep.substr(4, deep.size() - 8) + "}", ""},
      {"\"environment\":{}", "\"environment\":{\"x\":" + deep + "}",
       "hosts[0].environment: nested deeper than 64 levels"},
      {"{\"complete\"", "{\"later\":" + deep + ",\"complete\"",
       "later[0][0]: nested deeper than 64 levels"},
      {"\"kbytes_per_sec\":100", "\"x\":" + deep + ",\"kbytes_per_sec\":100",
       "samples[0].x: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    const std::string text = edited(c.find, c.put);
    // The start of the text is enough to tell the case, and keeps a failure message short.
    EXPECT_EQ(why_refused(text), c.why) << text.substr(0, 200);
  }
}

// A result of schema 1: one host at the top, rates written as decimals,
// no rounds.
nlohmann::json v1_result() {
  nlohmann::json v2 = base_result(), v1 = v2["hosts"][0];
  v1["schema"] = "filerate-result/1";
  v1["settings"]["copies"] = 2;
  v1["samples"] = v2["samples"];
  // Written as 100.0 in the dump, the decimal form that schema 1 allows.
  for (auto& s : v1["samples"]) s["kbytes_per_sec"] = 100.0;
  v1["failures"] = {{{"program", "filerate-4096"},
                     {"run", 1},
                     {"copy", 2},
                     {"message", "filerate: write: No space left on device"}}};
  // Must come through as false in the host read back, along with its one failure.
  v1["complete"] = false;
  return v1;
}

TEST(ReadResult, TakesSchemaOneAsOneHostWithRoundsFromItsSamples) {
  Result r;
  ASSERT_EQ(why_refused(v1_result().dump(), &r), "");
  ASSERT_EQ(r.hosts.size(), 1u);
  EXPECT_FALSE(r.hosts[0].complete);
  ASSERT_EQ(r.hosts[0].failures.size(), 1u);
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_EQ(r.rounds[0].phase, "write");
  // The document gives no rounds, so these follow from its settings and samples: 2 copies were to
  // run, and 1 sample of the write phase is there.
  EXPECT_EQ(r.rounds[0].started, 2);
  EXPECT_EQ(r.rounds[0].contributed, 1);
  nlohmann::json doc = v1_result();
  doc["samples"][0]["rank"] = 3;
  EXPECT_EQ(why_refused(doc.dump()),
            "samples[0]: host h rank 3 is not the result's own");
  // Begins again from a good document, so that the rank changed above cannot be what is refused.
  doc = v1_result();
  doc["host"] = "(total)";
  EXPECT_EQ(why_refused(doc.dump()),
            "merged: a merge of schema filerate-result/1: merge the results "
            "it was made from");
  doc = v1_result();
  doc["merged"] = {"a.json"};
  EXPECT_EQ(why_refused(doc.dump()),
            "merged: a merge of schema filerate-result/1: merge the results "
            "it was made from");
}

TEST(PutResult, WritesWholeRatesAsIntegersAndReadsBackAsWritten) {
  Result r;
  ASSERT_EQ(why_refused(base_result().dump(), &r), "");
  // One below 2^53, so a double holds it exactly and it must come back unchanged.
  r.samples[0].kbytes_per_sec = 9007199254740991.0;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  Sink sink(out);
  // The rows and the totals are computed from the changed samples, and the totals need the rows,
  // so the order is fixed.
  const std::vector<Summary> rows = summarize(r.samples, r.rounds, true);
  put_result(sink, r, rows, totals(rows, r.samples, r.rounds));
  // Closing sets text and size for the last time; before that they need not cover what was
  // written.
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  EXPECT_EQ(sink.error(), 0);
  EXPECT_NE(written.find("\"kbytes_per_sec\":9007199254740991,"),
            std::string::npos);
  // The read phase has the single rate 200, which is thus its median, and it is written without a
  // fraction.
  EXPECT_NE(written.find("\"median\":200,"), std::string::npos);
  Result again;
  ASSERT_EQ(why_refused(written, &again), "");
  ASSERT_EQ(again.samples.size(), 2u);
  EXPECT_EQ(again.samples[0].kbytes_per_sec, 9007199254740991.0);
  EXPECT_EQ(again.rounds.size(), 2u);
  EXPECT_EQ(again.hosts[0].settings, r.hosts[0].settings);
  EXPECT_EQ(rate_json(2.5).dump(), "2.5");
  EXPECT_EQ(rate_json(3.0).dump(), "3");
}

TEST(PutResult, RemembersWhyAWriteFailed) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Makes the first put fail at once rather than leave its bytes in a buffer until the close.
  std::setvbuf(full, nullptr, _IONBF, 0);
  Sink sink(full);
  sink.put("{}");
  sink.put("more");
  std::fclose(full);
  // The reason is still there after another put and the close of the stream.
  EXPECT_EQ(sink.error(), ENOSPC);
}

// Rank, program, phase and directory are fixed, so samples of one host fall into one row and only
// host, run, copy and rate vary.
Sample sample(const std::string& host, int run, int copy, double rate) {
  return {host, 0, "filerate-256", "write", run, copy, rate, "/d"};
}
// Matches sample() in all the fixed fields, as a round belongs to the samples of the same host,
// program, phase and run. A contributed below started marks a run in which a copy failed.
Round round(const std::string& host, int run, int started, int contributed) {
  return {host, 0, "filerate-256", "write", run, started, contributed, "/d"};
}

TEST(Summaries, LeaveARunWithAFailedCopyOutOfTheAggregate) {
  // Two copies, three runs; copy 2 failed in run 2.
  const std::vector<Sample> s = {sample("h", 1, 1, 10), sample("h", 1, 2, 20),
                                 sample("h", 2, 1, 90), sample("h", 3, 1, 15),
                                 sample("h", 3, 2, 25)};
  // Run 2 started 2 copies and got 1 rate. Its 90 alone would pass for the sum of a whole run and
  // raise the aggregate, so the run must be left out.
  const std::vector<Round> rounds = {round("h", 1, 2, 2), round("h", 2, 2, 1),
                                     round("h", 3, 2, 2)};
  const auto rows = summarize(s, rounds, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].copies, 2);
  EXPECT_EQ(rows[0].runs, 3);
  EXPECT_EQ(rows[0].complete_runs, 2);
  // The median of the two sums that remain. The low and the high below are the smaller and the
  // larger of them.
  EXPECT_EQ(rows[0].aggregate, 35);  // runs 1 and 3: 30 and 40
  EXPECT_EQ(rows[0].aggregate_low, 30);
  EXPECT_EQ(rows[0].aggregate_high, 40);
  // The failed run still counts here: the rates in order are 10, 15, 20, 25 and 90, with 20 in the
  // middle, and 90 is the maximum.
  EXPECT_EQ(rows[0].median, 20);  // every copy's rate
  EXPECT_EQ(rows[0].max, 90);
  // Every run short of a copy: no aggregate at all.
  const auto none = summarize(
      s, {round("h", 1, 3, 2), round("h", 2, 3, 1), round("h", 3, 3, 2)}, true);
  EXPECT_EQ(none[0].complete_runs, 0);
  // No aggregate is written as null, which a reader cannot take for a rate of 0.
  EXPECT_EQ(summary_json(none[0])["aggregate"], nullptr);
}

TEST(Summaries, TotalHasNoAggregateWhenAHostThatRanHasNone) {
  const std::vector<Sample> s = {sample("a", 1, 1, 10), sample("b", 1, 1, 30)};
  std::vector<Round> rounds = {round("a", 1, 1, 1), round("b", 1, 1, 1)};
  auto per_host = summarize(s, rounds, true);
  auto total = totals(per_host, s, rounds);
  ASSERT_EQ(total.size(), 1u);
  // Run 1 is whole on both hosts, so the total is 10 + 30 over 2 copies.
  EXPECT_EQ(total[0].aggregate, 40);
  EXPECT_EQ(total[0].copies, 2);
  EXPECT_EQ(total[0].complete_runs, 1);
  // Host c ran the phase and no copy of it gave a rate.
  rounds.push_back({"c", 0, "filerate-256", "write", 1, 1, 0, "/d"});
  // Both steps are repeated, since the rows and the totals each depend on the rounds.
  per_host = summarize(s, rounds, true);
  total = totals(per_host, s, rounds);
  EXPECT_EQ(total[0].complete_runs, 0);
}

// Host a lost run 2, host b run 3: only run 1 is whole on both, and the
// total is its sum, not the sum of each host's median over its own runs.
TEST(Summaries, TotalTakesOnlyRunsCompleteOnEveryHost) {
  const std::vector<Sample> s = {sample("a", 1, 1, 10), sample("b", 1, 1, 30),
                                 sample("a", 2, 1, 50), sample("b", 2, 1, 70),
                                 sample("a", 3, 1, 90), sample("b", 3, 1, 40)};
  // A run short of a copy has started 2 and contributed 1: run 2 on host a, run 3 on host b.
  const std::vector<Round> rounds = {round("a", 1, 1, 1), round("b", 1, 1, 1),
                                     round("a", 2, 2, 1), round("b", 2, 1, 1),
                                     round("a", 3, 1, 1), round("b", 3, 2, 1)};
  const auto total = totals(summarize(s, rounds, true), s, rounds);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].complete_runs, 1);
  // Run 1 gives 10 + 30. The medians of each host's own whole runs would be 50 for a (10 and 90)
  // and 50 for b (30 and 70), a sum of 100 that no single run reached.
  EXPECT_EQ(total[0].aggregate, 40);
  EXPECT_EQ(total[0].aggregate_low, 40);
  EXPECT_EQ(total[0].aggregate_high, 40);
  // One copy on each host, as in run 1; the second copies started in the runs left out do not
  // raise it.
  EXPECT_EQ(total[0].copies, 2);
}

// Quoted only where a comma, a double quote, a CR or an LF needs it; every
// line ends in LF alone.
TEST(Csv, QuotesOnlyTheFieldsThatNeedItAndEndsLinesInLf) {
  // The second sample has each kind of quoted field but the CR: a comma, a double quote, which is
  // doubled, and an LF, which stays as it is inside the quotes. The space in "/d e" needs no
  // quotes.
  const std::vector<Sample> s = {
      {"plain", 0, "filerate-256", "write", 1, 1, 5, "/d"},
      {"a,b", 1, "x\"y", "line\nbreak", 2, 3, 6.5, "/my, \"dir\""},
      {"cr\r", 2, "filerate-256", "read", 1, 1, 7, "/d e"}};
  EXPECT_EQ(
      to_csv(s),
      "host,rank,program,phase,run,copy,kbytes_per_sec,directory\n"
      "plain,0,filerate-256,write,1,1,5,/d\n"
      "\"a,b\",1,\"x\"\"y\",\"line\nbreak\",2,3,6.5,\"/my, \"\"dir\"\"\"\n"
      "\"cr\r\",2,filerate-256,read,1,1,7,/d e\n");
}

// A line of the programs, with the blocks per pass of the build.
std::string line(const std::string& rate, const char* phase) {
  // The write line ends without a space and the other lines with one, so an expected text must be
  // built the same way. The phase is made a string first, as comparing the pointers would not
  // compare the text.
  const std::string tail = std::string(phase) == "write" ? "" : " ";
  return rate + " Kbytes/sec " + phase + " 256 bufsize " +
         std::to_string(kBlocksPerPass) + " max blocks" + tail;
}

TEST(ParseOutput, KeepsThePhasesBeforeAFailure) {
  const std::string write = "1 second sample\n" + line("5", "write") + "\n";
  const std::string read = "1 second sample\n" + line("6", "read") + "\n";
  // The output, the number of phases whose rate is kept, and the text reported as bad: the line
  // not taken, or what was missing.
  struct Case {
    std::string text;
    size_t rates;
    std::string bad;
  } cases[] = {
      {write + read + "filerate: copy write: No space left on device\n", 2,
       "filerate: copy write: No space left on device"},
      // Killed while printing: the cut line is not taken.
      {write + "1 second sample\n6 Kbytes/sec re", 1,
       "6 Kbytes/sec re (no newline at the end)"},
      {write + "1 second sample\n", 1,
       "(output ends before the read phase's lines)"},
      {"1 second sample\n" + line("9007199254740992", "write") + "\n", 0,
       line("9007199254740992", "write")},
  };
  for (const Case& c : cases) {
    // The 256 is the bufsize that line() writes, and the 1 the seconds in the "1 second sample"
    // lines. In the last case the rate of 2^53 is too large, so the write line itself is reported
    // and no rate is kept.
    const ParsedOutput parsed = parse_output(c.text, 256, 1);
    // A failure after the read phase leaves 2 rates, and one between the phases leaves 1: what was
    // read before the bad line is not thrown away.
    EXPECT_EQ(parsed.rates.size(), c.rates) << c.text;
    EXPECT_EQ(parsed.bad, c.bad) << c.text;
  }
}

}  // namespace
}  // namespace filerate
