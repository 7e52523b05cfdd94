// Where the companion's results go: files named on the command line, each
// written beside its name and renamed into place when complete, or the
// standard output for "-"; and the stream that the table goes to.
#ifndef FILERATE_CLI_OUTPUT_H_
#define FILERATE_CLI_OUTPUT_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "env.h"
#include "result.h"

namespace filerate {

// File names of the outputs, "-" for standard output, "" for none.
struct Outputs {
  std::string json, csv, svg;
  std::string timeline{};  // the series, as CSV
};

enum class Output { json, csv, svg, timeline };
inline constexpr int kOutputs = 4;

// The outputs of one command, made ready before its work starts: each named
// file gets a new temporary file in its directory (created exclusively, so
// nothing planted there is written through), which is renamed over the
// name once complete.  A rename never follows a link at the name and never
// leaves half a result there; a name that is a directory, a device, a FIFO
// or a socket, or a link to one of them or to a process's descriptor
// (/dev/stdout), is refused before anything runs.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();  // removes the temporary files of outputs not written

  // Checks the names ({host} and {rank} replaced) and creates the
  // temporary files; false after saying why.  An output that is one of
  // the inputs is refused: the rename would replace what is being read.
  bool open(const Outputs& names, const Identity& who,
            const std::vector<std::string>& inputs = {});

  // Writes an output with fill and puts it in place: flushed, synced and
  // renamed, every step checked.  True when the output was not asked for;
  // false after saying why it could not be written.
  bool write(Output which, const std::function<void(Sink&)>& fill);

  // The same for a file that is written again later (a result after every
  // round), each time through a temporary file of its own.  Standard
  // output is written once, by write: it does nothing for "-".
  bool write_again(Output which, const std::function<void(Sink&)>& fill);

  // Removes the temporary files that open made, once they have shown that
  // the outputs can be made: each write then makes its own, so that a
  // command killed at once (SIGKILL) between its writes leaves none.  For
  // a command that runs long before it writes.
  void drop_temporaries();

 private:
  struct File {
    std::string option;  // "--json"
    std::string path;    // final name, or "-", or "" when not asked for
    std::string temp;    // the temporary file beside it
    std::FILE* stream = nullptr;
    int slot = -1;  // its place among the pending temporaries
  };
  bool open_one(File& f);
  bool open_temp(File& f);
  void discard(File& f);
  File files_[kOutputs];
};

// Removes the temporary files of every output not yet written.  Only
// async-signal-safe calls: it runs at exit, and first in every end by a
// stop signal (see clean_up_on_stop).
void remove_pending_outputs();

// Where the table goes: standard error when an output takes standard output.
std::FILE* table_stream(const Outputs& out);

// A broken pipe is then a failed write, told and reflected in the exit
// status, not a death that takes the outputs not yet written with it.
void ignore_broken_pipes();

// Flushes the table's stream; false after saying why it could not be
// written (unless the stream is standard error, where nothing can be said).
bool table_written(std::FILE* table);

}  // namespace filerate

#endif  // FILERATE_CLI_OUTPUT_H_
