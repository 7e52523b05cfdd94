// The bar chart of a result, as SVG.
#ifndef FILERATE_CLI_CHART_H_
#define FILERATE_CLI_CHART_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "result.h"

namespace filerate {

std::string to_svg(const std::vector<Summary>& rows, const std::string& title);

// The chart's title: the file system and directory of env, and the hosts.
std::string chart_title(const nlohmann::json& env, const std::string& hosts);

}  // namespace filerate

#endif  // FILERATE_CLI_CHART_H_
