// Where the companion's results go: files named on the command line, or
// standard output for "-", and the stream that the table goes to.
#ifndef FILERATE_CLI_OUTPUT_H_
#define FILERATE_CLI_OUTPUT_H_

#include <cstdio>
#include <string>

#include "env.h"

namespace filerate {

// File names of the outputs, "-" for standard output, "" for none.
struct Outputs {
  std::string json, csv, svg;
};

// Writes text to the output name ({host} and {rank} replaced); false
// after saying why not.  An empty name writes nothing.
bool write_output(const std::string& name, const std::string& text,
                  const Identity& who);

// Where the table goes: standard error when an output takes standard output.
std::FILE* table_stream(const Outputs& out);

}  // namespace filerate

#endif  // FILERATE_CLI_OUTPUT_H_
