// Writing the outputs.
#include "output.h"

#include <fstream>

namespace filerate {

bool write_output(const std::string& name, const std::string& text,
                  const Identity& who) {
  if (name.empty()) return true;
  if (name == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  const std::string path = expand_name(name, who);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "filerate: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::FILE* table_stream(const Outputs& out) {
  return out.json == "-" || out.csv == "-" || out.svg == "-" ? stderr : stdout;
}

}  // namespace filerate
