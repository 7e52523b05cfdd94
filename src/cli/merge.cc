// filerate merge: reading results, checking that they can be summed, and
// the merged result with its per-host rows and totals.
#include "merge.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <utility>

#include "chart.h"
#include "env.h"
#include "report.h"
#include "result.h"
#include "stats.h"

namespace filerate {

bool read_result(const std::string& path, nlohmann::json* j) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "filerate: cannot read %s\n", path.c_str());
    return false;
  }
  try {
    *j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "filerate: %s: not JSON: %s\n", path.c_str(),
                 e.what());
    return false;
  }
  if (!j->is_object() || j->value("schema", std::string()) != kSchema) {
    std::fprintf(stderr, "filerate: %s: not a result of schema %s\n",
                 path.c_str(), kSchema);
    return false;
  }
  return true;
}

int merge_command(const std::vector<std::string>& files, const Outputs& out) {
  std::vector<nlohmann::json> results;
  for (const std::string& f : files) {
    nlohmann::json j;
    if (!read_result(f, &j)) return 1;
    results.push_back(std::move(j));
  }
  // Comparable runs: the same programs and the same seconds as the first.
  bool comparable = true;
  for (const char* key : {"programs", "seconds"}) {
    const nlohmann::json& want = results[0]["settings"][key];
    for (size_t i = 1; i < results.size(); i++)
      if (results[i]["settings"][key] != want) {
        std::fprintf(stderr, "filerate: %s differs from %s in %s: %s, not %s\n",
                     files[i].c_str(), files[0].c_str(), key,
                     results[i]["settings"][key].dump().c_str(),
                     want.dump().c_str());
        comparable = false;
      }
  }
  if (!comparable) return 1;

  std::vector<Sample> samples;
  std::map<std::pair<std::string, int>, std::string> seen;
  try {
    for (size_t i = 0; i < results.size(); i++) {
      const auto key = std::make_pair(results[i].at("host").get<std::string>(),
                                      results[i].at("rank").get<int>());
      if (const auto it = seen.find(key); it != seen.end()) {
        std::fprintf(stderr, "filerate: %s and %s are both host %s rank %d\n",
                     it->second.c_str(), files[i].c_str(), key.first.c_str(),
                     key.second);
        return 1;
      }
      seen[key] = files[i];
      for (const auto& s : results[i].at("samples"))
        samples.push_back(sample_from_json(s));
    }
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "filerate: malformed result: %s\n", e.what());
    return 1;
  }
  const std::vector<Summary> per_host = summarize(samples, true);
  const std::vector<Summary> total = totals(per_host, samples);
  std::FILE* table = table_stream(out);
  std::vector<Summary> rows = per_host;
  rows.insert(rows.end(), total.begin(), total.end());
  print_table(table, rows, true);

  nlohmann::json merged = {{"schema", kSchema},
                           {"merged", files},
                           {"host", "(total)"},
                           {"rank", 0},
                           {"settings", results[0]["settings"]},
                           {"environment", results[0]["environment"]},
                           {"hosts", nlohmann::json::array()},
                           {"samples", nlohmann::json::array()},
                           {"results", nlohmann::json::array()},
                           {"complete", true}};
  for (const auto& r : results) {
    merged["hosts"].push_back({{"host", r["host"]},
                               {"rank", r["rank"]},
                               {"environment", r["environment"]},
                               {"complete", r.value("complete", false)}});
    if (!r.value("complete", false)) merged["complete"] = false;
  }
  for (const Sample& s : samples) merged["samples"].push_back(sample_json(s));
  for (const Summary& s : per_host)
    merged["results"].push_back(summary_json(s));
  merged["totals"] = nlohmann::json::array();
  for (const Summary& s : total) merged["totals"].push_back(summary_json(s));
  const Identity who = identity();
  bool written = write_output(out.json, merged.dump(2) + "\n", who);
  written &= write_output(out.csv, to_csv(samples), who);
  if (!out.svg.empty())
    written &= write_output(
        out.svg,
        to_svg(merge_chart(samples,
                           chart_text(results[0]["settings"],
                                      results[0]["environment"], samples))),
        who);
  return written ? 0 : 1;
}

}  // namespace filerate
