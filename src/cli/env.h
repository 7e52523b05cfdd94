// Where and on what a run measured: the record that makes results from
// different machines and file systems comparable later.
#ifndef FILERATE_CLI_ENV_H_
#define FILERATE_CLI_ENV_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace filerate {

// Host and rank of this process: the rank from the job launcher (Slurm,
// Open MPI, PMI), else 0; the host name kept to letters, digits, '.', '-'
// and '_' so that it can name files and directories.
struct Identity {
  std::string host;
  int rank = 0;
  std::string rank_from;  // the variable the rank came from, or ""
};
Identity identity();

// The environment of a run in dir: file system, kernel, CPU, memory, the
// programs' versions, the date and the command line.
nlohmann::json environment(const std::string& dir,
                           const std::vector<std::string>& programs,
                           const std::vector<std::string>& argv);

// Bytes of memory available now, from /proc/meminfo; 0 if unknown.
std::uint64_t memory_available();

// The name of a file system type, as statfs reports it.
std::string fs_type_name(long magic);

// path with {host} and {rank} replaced.
std::string expand_name(std::string path, const Identity& who);

}  // namespace filerate

#endif  // FILERATE_CLI_ENV_H_
