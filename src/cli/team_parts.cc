// The parts of a round that the members of a team send to the leader, as
// bytes, and the round they make there.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "team.h"

namespace filerate {

std::vector<std::uint8_t> part_bytes(const Result& part) {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  if (!f) throw std::runtime_error("open_memstream failed");
  Sink sink(f);
  put_result(sink, part, {}, {});
  // The close comes before the copy because open_memstream brings text and length up to date only
  // on a flush or close; the buffer then belongs to this function, which frees it.
  std::fclose(f);
  std::vector<std::uint8_t> bytes(text, text + length);
  std::free(text);
  return bytes;
}

void add_parts(std::vector<std::vector<std::uint8_t>>& parts,
               const std::vector<ClockOffset>& offsets, Result* round) {
  // The leader's own part is among the parts too, so round is emptied before the loop, or its
  // samples would count twice.
  const nlohmann::json settings = round->settings;
  *round = Result{};
  round->settings = settings;
  for (size_t i = 0; i < parts.size(); i++) {
    Result part;
    std::string why = "unreadable";
    std::FILE* f = fmemopen(parts[i].data(), parts[i].size(), "r");
    const bool read = f && read_result(f, &part, &why);
    if (f) std::fclose(f);
    // Tested only after the stream is closed, so that the throw leaves no file open.
    if (!read)
      throw std::runtime_error("the part of rank " + std::to_string(i) + ": " +
                               why);
    std::vector<std::uint8_t>().swap(parts[i]);  // held once
    // With an offset of 0.5, a window from 10.5 to 12.5 becomes 10 to 12. A rank without an offset
    // keeps its own times.
    const double offset = i < offsets.size() ? offsets[i].offset : 0;
    for (Sample& s : part.samples) {
      if (s.window)
        s.window = Window{s.window->start - offset, s.window->end - offset};
      round->samples.push_back(std::move(s));
    }
    std::move(part.rounds.begin(), part.rounds.end(),
              std::back_inserter(round->rounds));
    std::move(part.hosts.begin(), part.hosts.end(),
              std::back_inserter(round->hosts));
  }
}

}  // namespace filerate
