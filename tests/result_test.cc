// Results read back field by field, with every refusal naming its field
// and value, and written and read again as they were.
#include "result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis.h"

namespace filerate {
namespace {

// A result of one host that ran filerate-4096 once with one copy.
nlohmann::json base_result() {
  // Stands both at the top and in the one host's entry. Its figures set the bounds the tests below
  // run into: with 1 copy, a sample of copy 2 is refused and so is a round that started 2.
  const nlohmann::json settings = {{"seconds", 1},
                                   {"runs", 1},
                                   {"copies", 1},
                                   {"programs", {"filerate-4096"}},
                                   {"directory", "/tmp"}};
  // Names no directory, which is accepted because the settings name just one: the sample takes
  // that one. With two directories in the host's settings the same sample is refused.
  auto sample = [](const char* phase, int rate) {
    return nlohmann::json{
        {"host", "h"},           {"rank", 0}, {"program", "filerate-4096"},
        {"phase", phase},        {"run", 1},  {"copy", 1},
        {"kbytes_per_sec", rate}};
  };
  // Both counts must agree with the rest of the document: started with the copies in the settings,
  // contributed with the samples that belong to the round.
  auto round = [](const char* phase) {
    return nlohmann::json{
        {"host", "h"},     {"rank", 0}, {"program", "filerate-4096"},
        {"phase", phase},  {"run", 1},  {"started", 1},
        {"contributed", 1}};
  };
  // Brace depth decides the type here: nlohmann::json makes an object of a list whose elements are
  // all pairs starting with a string, and an array of any other list. The extra pair of braces
  // after "hosts" is therefore the array around its one object.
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
  // Takes the result when the caller only wants the reason.
  Result ignored;
  // fmemopen wants a non-const buffer, but a stream opened with "r" never writes to it, so the
  // cast leaves text as it was.
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::string why;
  const bool ok = read_result(in, r ? r : &ignored, &why);
  std::fclose(in);
  return ok ? "" : why;
}

// What put_result writes of r, analysed as the commands analyse it; the
// sink's error, when asked for.
std::string written_result(const Result& r, int* error = nullptr) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  Sink sink(out);
  // The results and totals written come from this analysis, not from the document read:
  // base_result() leaves both arrays empty, yet what is written of it has a median of 200.
  const Analysis a = analyze(r);
  put_result(sink, r, a.per_host, a.totals);
  // open_memstream sets text and size only on a flush or close, so the copy below has to come
  // after this. The buffer is then the caller's to free.
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  if (error) *error = sink.error();
  return written;
}

TEST(ReadResult, TakesARunResult) {
  Result r;
  nlohmann::json doc = base_result();
  // Members it does not know, as a later version may write, are passed over.
  doc["samples"][0]["window"] = {{"start", 1.5}, {"marks", {1, {{"x", 2}}}}};
  doc["hosts"][0]["mpi"] = {{"ranks", 4}};
  // Schema 3: the series as text, with what was judged of it.
  doc["schema"] = "filerate-result/3";
  // The number before the colon may be negative in the first pair, as here. The next test has a
  // series refused whose second pair starts with a negative one.
  doc["samples"][1]["series"] = "-20:0 120:4096 100:0";
  // The two ends of a stall go together: a start alone is refused with "stall_end: missing".
  doc["samples"][1]["stall_start"] = 0.1;
  doc["samples"][1]["stall_end"] = 0.2;
  doc["samples"][1]["first_half_bytes"] = 4096;
  doc["samples"][1]["second_half_bytes"] = 0;
  ASSERT_EQ(why_refused(doc.dump(), &r), "");
  EXPECT_EQ(r.samples[1].series, "-20:0 120:4096 100:0");
  // An assertion that stops the test, because the lines below dereference both members.
  ASSERT_TRUE(r.samples[1].stall && r.samples[1].halves);
  EXPECT_DOUBLE_EQ(r.samples[1].stall->end, 0.2);
  EXPECT_DOUBLE_EQ(r.samples[1].halves->first, 4096);
  // The first sample was given neither member, so nothing may spill over to it from the second.
  EXPECT_TRUE(r.samples[0].series.empty() && !r.samples[0].stall);
  ASSERT_EQ(r.hosts.size(), 1u);
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[1].phase, "read");
  EXPECT_EQ(r.samples[1].kbytes_per_sec, 200);
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_EQ(r.rounds[0].contributed, 1);
}

// Each case spoils one place of a document that is otherwise accepted, so the reason returned can
// only come from that place. The whole message is compared, path and value included.
TEST(ReadResult, NamesTheFieldAndTheValueItRefuses) {
  using J = nlohmann::json;
  struct Case {
    const char* pointer;  // where to put the value; "" to remove `removed`
    J value;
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
      {"/schema", "filerate-result/5",
       "schema: not filerate-result/1, filerate-result/2, filerate-result/3 or "
       "filerate-result/4: \"filerate-result/5\""},
      {"/samples/0/series", "0:0 -100:5",
       "samples[0].series: not a series: \"0:0 -100:5\""},
      {"/samples/0/series", 5, "samples[0].series: not a series: 5"},
      {"/samples/0/stall_start", 1.5, "samples[0].stall_end: missing"},
      {"/samples/0/first_half_bytes", -1,
       "samples[0].first_half_bytes: not a number of bytes: -1"},
      {"/hosts/0/settings/interval_ms", -1,
       "hosts[0].settings.interval_ms: not an interval in milliseconds (0 to "
       "60000): -1"},
      {"/schema", 5,
       "schema: not filerate-result/1, filerate-result/2, filerate-result/3 or "
       "filerate-result/4: 5"},
  };
  for (const Case& c : cases) {
    J doc = base_result();
    // Indexing by a JSON pointer creates what is not there: an index equal to the array's length
    // appends. So "/hosts/1" adds a second host to the array of one, and "/samples/0/stall_start"
    // adds a member, while "/samples/0/run" replaces a value.
    doc[J::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(why_refused(doc.dump()), c.why) << c.pointer;
  }
  J doc = base_result();
  // The table above can only set values, so the cases that take a member away are written out
  // here.
  doc["hosts"][0].erase("environment");
  EXPECT_EQ(why_refused(doc.dump()), "hosts[0].environment: missing");
  doc = base_result();
  // Leaves only the write round, so the read sample, samples[1], belongs to none.
  doc["rounds"].erase(1);
  EXPECT_EQ(why_refused(doc.dump()), "samples[1]: no round holds it");
  // Given as text because a nlohmann::json object cannot hold one key twice. The first "hosts" is
  // not even an array, yet the repeat is the reason reported.
  EXPECT_EQ(why_refused(R"({"schema": "filerate-result/2", "hosts": 1,)"
                        R"( "hosts": 2})"),
            "hosts: repeated");
  EXPECT_EQ(why_refused("[1]"), "(the document): not an object: [1]");
  doc = base_result();
  // The object put here has a member, but the message shows it as {}.
  doc["samples"][0]["kbytes_per_sec"] = {{"a", 1}};
  EXPECT_EQ(why_refused(doc.dump()),
            "samples[0].kbytes_per_sec: not a rate: {}");
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(why_refused("{\"samples\": [").rfind("not JSON: ", 0), 0u);
}

// base_result() as text, with the first `find` replaced by `put`.
std::string edited(const std::string& find, const std::string& put) {
  // dump() writes an object's keys in alphabetical order, and the choice of `find` relies on it.
  // The text starts with {"complete", and the first "runs":1 is the one in hosts[0].settings,
  // since "hosts" sorts before the top-level "settings".
  std::string text = base_result().dump();
  const size_t at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  // EXPECT_NE does not end the function, and replace() throws on npos, so text that was not found
  // is returned unedited.
  return at == std::string::npos ? text : text.replace(at, find.size(), put);
}

TEST(ReadResult, RefusesRepeatedKeysAndDeepNestingAtEveryLevel) {
  // The brackets count together with what encloses them. Inside environment there are already 4
  // levels (document, hosts, host, environment), so cutting 4 brackets from each end leaves 60 and
  // reaches the limit of 64 exactly. Under "later", directly in the document, the full 64 make 65,
  // one too many.
  const std::string deep =
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  // Repeats are refused even in members the reader otherwise passes over, such as "x" in a round
  // or the "k" under "later".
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
    // The edit is made on the text, as a parsed document would already have dropped the repeated
    // key.
    const std::string text = edited(c.find, c.put);
    EXPECT_EQ(why_refused(text), c.why) << text.substr(0, 200);
  }
}

// A result of schema 1: one host at the top, rates written as decimals,
// no rounds.
nlohmann::json v1_result() {
  // Schema 1 has the members of a host entry at the top of the document, so a copy of that entry
  // is the starting point.
  nlohmann::json v2 = base_result(), v1 = v2["hosts"][0];
  v1["schema"] = "filerate-result/1";
  // Two copies but samples of copy 1 only: copy 2 is accounted for by the failure below.
  v1["settings"]["copies"] = 2;
  v1["samples"] = v2["samples"];
  // A double is dumped with its decimal point, as 100.0, which is the form wanted here. Both
  // samples get this rate, the read one too.
  for (auto& s : v1["samples"]) s["kbytes_per_sec"] = 100.0;
  v1["failures"] = {{{"program", "filerate-4096"},
                     {"run", 1},
                     {"copy", 2},
                     {"message", "filerate: write: No space left on device"}}};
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
  // Started comes from the 2 copies in the settings and contributed from the 1 sample found for
  // the phase, as this schema states neither.
  EXPECT_EQ(r.rounds[0].started, 2);
  EXPECT_EQ(r.rounds[0].contributed, 1);
  nlohmann::json doc = v1_result();
  // The host at the top has rank 0, so a sample of any other rank cannot be its own.
  doc["samples"][0]["rank"] = 3;
  EXPECT_EQ(why_refused(doc.dump()),
            "samples[0]: host h rank 3 is not the result's own");
  doc = v1_result();
  // A merge is recognised in two ways, by this host name and by a "merged" member, and both get
  // the same refusal.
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
  // 2^53 - 1 is accepted on reading, while the next whole number, 9007199254740992, is refused in
  // the test above. The comma in the text searched for below rules out a trailing ".0" or an
  // exponent.
  r.samples[0].kbytes_per_sec = 9007199254740991.0;
  // Starts at a value other than 0, so that the check below shows it was set.
  int error = -1;
  const std::string written = written_result(r, &error);
  EXPECT_EQ(error, 0);
  EXPECT_NE(written.find("\"kbytes_per_sec\":9007199254740991,"),
            std::string::npos);
  EXPECT_NE(written.find("\"median\":200,"), std::string::npos);
  Result again;
  ASSERT_EQ(why_refused(written, &again), "");
  ASSERT_EQ(again.samples.size(), 2u);
  EXPECT_EQ(again.samples[0].kbytes_per_sec, 9007199254740991.0);
  EXPECT_EQ(again.rounds.size(), 2u);
  EXPECT_EQ(again.hosts[0].settings, r.hosts[0].settings);
  // A rate that is not whole keeps its fraction; only whole ones turn into integers.
  EXPECT_EQ(rate_json(2.5).dump(), "2.5");
  EXPECT_EQ(rate_json(3.0).dump(), "3");
}

// Names of any bytes, in every place a result holds them, are written in
// their stored form and read back exactly; two names that differ only in
// bytes that are not UTF-8 stay two.
TEST(PutResult, KeepsNamesOfAnyBytes) {
  using J = nlohmann::json;
  // The first two end in a single byte that is not UTF-8. The third ends in four plain characters,
  // a backslash and "xff", which must not be confused with the byte 0xff.
  const std::string ff = "/t/\xff", fe = "/t/\xfe", esc = "/t/\x1b[2J\\xff";
  J doc = base_result();
  doc["schema"] = "filerate-result/4";
  // In the stored form the byte 0xff is written as the four characters \xff, and a real backslash
  // is doubled. The C++ literals double each backslash once more, hence the four in the last name.
  const J settings = {
      {"seconds", 1},
      {"runs", 1},
      {"copies", 1},
      {"programs", {"filerate-4096"}},
      {"directory", "/t/\\xff"},
      {"directories", {"/t/\\xff", "/t/\\xfe", "/t/\x1b[2J\\\\xff"}}};
  doc["settings"] = doc["hosts"][0]["settings"] = settings;
  doc["hosts"][0]["environment"] = {
      {"filesystems", {{{"directory", "/t/\\xfe"}, {"type", "tmpfs"}}}}};
  doc["hosts"][0]["failures"] = {{{"program", "filerate-4096"},
                                  {"run", 1},
                                  {"copy", 1},
                                  {"directory", "/t/\x1b[2J\\\\xff"},
                                  {"message", "/t/\\xff: no space"}}};
  // A sample and its round have to name the same directory, or no round would hold the sample.
  doc["samples"][0]["directory"] = doc["rounds"][0]["directory"] = "/t/\\xff";
  doc["samples"][1]["directory"] = doc["rounds"][1]["directory"] = "/t/\\xfe";
  // Makes the two samples alike in all but their directory. If 0xff and 0xfe were ever read as one
  // name, the second would be refused as repeated.
  doc["samples"][1]["phase"] = doc["rounds"][1]["phase"] = "write";
  Result r;
  ASSERT_EQ(why_refused(doc.dump(), &r), "");
  EXPECT_EQ(r.hosts[0].asked.directories,
            (std::vector<std::string>{ff, fe, esc}));
  EXPECT_EQ(r.samples[0].directory, ff);
  EXPECT_EQ(r.samples[1].directory, fe);
  EXPECT_EQ(r.rounds[1].directory, fe);
  EXPECT_EQ(r.hosts[0].failures[0].directory, esc);
  EXPECT_EQ(r.hosts[0].failures[0].message, ff + ": no space");
  // Names inside the environment are decoded as well, although it is otherwise kept as JSON.
  EXPECT_EQ(r.hosts[0].environment["filesystems"][0]["directory"], fe);

  const std::string written = written_result(r);
  // Replacing invalid bytes by U+FFFD would turn both /t/\xff and /t/\xfe into one and the same
  // name.
  EXPECT_EQ(written.find("\xef\xbf\xbd"), std::string::npos);  // no U+FFFD
  EXPECT_NE(written.find(R"("directory":"/t/\\xfe")"), std::string::npos);
  EXPECT_NE(written.find(R"("/t/\u001b[2J\\\\xff")"), std::string::npos);
  Result again;
  ASSERT_EQ(why_refused(written, &again), "");
  EXPECT_EQ(again.hosts[0].asked.directories, r.hosts[0].asked.directories);
  EXPECT_EQ(again.hosts[0].settings, r.hosts[0].settings);
  EXPECT_EQ(again.hosts[0].environment, r.hosts[0].environment);
  EXPECT_EQ(again.hosts[0].failures[0].message, ff + ": no space");
  EXPECT_EQ(again.samples[0].directory, ff);
  EXPECT_EQ(again.rounds[1].directory, fe);

  // A result of schema 3 held no escapes: its names are what they say.
  J old = base_result();
  old["schema"] = "filerate-result/3";
  // The samples name no directory and so take this one. The same characters that mean a byte in
  // schema 4 stay a backslash and "xff" here.
  old["settings"]["directory"] = old["hosts"][0]["settings"]["directory"] =
      "/t/\\xff";
  ASSERT_EQ(why_refused(old.dump(), &r), "");
  EXPECT_EQ(r.samples[0].directory, "/t/\\xff");
  // In schema 4 a backslash that starts no escape is refused.
  old["schema"] = "filerate-result/4";
  old["samples"][0]["directory"] = "/t/\\q";
  EXPECT_EQ(why_refused(old.dump()),
            "samples[0].directory: not a name in its stored form: \"/t/\\q\"");
  // Takes the bad name out again, so that the warning below is the only thing to refuse.
  old["samples"][0].erase("directory");
  // These two bytes are the UTF-8 of one character. Escapes are only for bytes that are not UTF-8,
  // otherwise the same name could be stored in two ways.
  old["hosts"][0]["warnings"] = {"a \\xc3\\xa9"};
  EXPECT_EQ(why_refused(old.dump()),
            "hosts[0].warnings[0]: not a name in its stored form: "
            "\"a \\xc3\\xa9\"");
}

TEST(PutResult, RemembersWhyAWriteFailed) {
  // On Linux every write to this device fails with ENOSPC.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the first put fails at once. With one, these few bytes would wait until
  // fclose, after the sink's last write. setvbuf has to come before any output.
  std::setvbuf(full, nullptr, _IONBF, 0);
  Sink sink(full);
  sink.put("{}");
  // A further put after the failure must not clear or replace the error. It is read only after
  // fclose, so the sink has to keep it itself and not rely on errno.
  sink.put("more");
  std::fclose(full);
  EXPECT_EQ(sink.error(), ENOSPC);
}

}  // namespace
}  // namespace filerate
