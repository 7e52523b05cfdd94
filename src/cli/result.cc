// Samples and summaries to and from JSON.
#include "result.h"

namespace filerate {

nlohmann::json sample_json(const Sample& s) {
  nlohmann::json j = {{"host", s.host},
                      {"rank", s.rank},
                      {"program", s.program},
                      {"phase", s.phase},
                      {"run", s.run},
                      {"copy", s.copy},
                      {"kbytes_per_sec", s.kbytes_per_sec}};
  if (!s.directory.empty()) j["directory"] = s.directory;
  return j;
}

Sample sample_from_json(const nlohmann::json& j) {
  Sample s;
  s.host = j.at("host").get<std::string>();
  s.rank = j.at("rank").get<int>();
  s.program = j.at("program").get<std::string>();
  s.phase = j.at("phase").get<std::string>();
  s.run = j.at("run").get<int>();
  s.copy = j.at("copy").get<int>();
  s.kbytes_per_sec = j.at("kbytes_per_sec").get<double>();
  s.directory = j.value("directory", std::string());
  return s;
}

nlohmann::json summary_json(const Summary& s) {
  nlohmann::json j = {{"program", s.program}, {"phase", s.phase},
                      {"copies", s.copies},   {"runs", s.runs},
                      {"median", s.median},   {"min", s.min},
                      {"max", s.max},         {"aggregate", s.aggregate},
                      {"cv", s.cv},           {"unsteady", s.unsteady}};
  if (!s.host.empty()) j["host"] = s.host, j["rank"] = s.rank;
  if (!s.directory.empty()) j["directory"] = s.directory;
  return j;
}

}  // namespace filerate
