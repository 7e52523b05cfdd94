// Where and on what a run measured: the record that makes results from
// different machines and file systems comparable later.
#ifndef FILERATE_CLI_ENV_H_
#define FILERATE_CLI_ENV_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace filerate {

// Host and rank of this process: the rank from the job launcher, the most
// specific first (Open MPI, PMIx, PMI, then Slurm, whose variables stay
// set for an mpirun inside an allocation), else 0; the host name kept to
// letters, digits, '.', '-' and '_' so that it can name files and
// directories.
struct Identity {
  std::string host;
  int rank = 0;
  std::string rank_from;  // the variable the rank came from, or ""
  int ranks = 0;  // the ranks the same launcher started, 0 if it does not say
};
Identity identity();

// The environment of a run in dir: file system, kernel, CPU, memory, the
// versions of the programs (by name, as versions gives them) and of this
// command, the date and the command line.
nlohmann::json environment(const std::string& dir,
                           const std::map<std::string, std::string>& versions,
                           const std::vector<std::string>& argv);

// The file system that holds dir: its type and magic number, free space,
// and its mount (point, source, options) where mountinfo names it.
nlohmann::json filesystem_of(const std::string& dir);

// Bytes of memory available now, from /proc/meminfo; 0 if unknown.
std::uint64_t memory_available();

// A file system type by the magic number that statfs reports, or nullptr
// for one not known here.  A shared one (a network or cluster file
// system) is the same file system for every host that mounts it.
struct FileSystemType {
  const char* name;
  std::uint32_t magic;
  bool shared;
};
const FileSystemType* file_system_type(long magic);

// A field of /proc/self/mountinfo with its octal escapes (\040 for a
// blank, \134 for a backslash) decoded.
std::string mountinfo_unescape(const std::string& field);

// The CPUs this process may run on (its affinity), 0 if unknown.
int usable_cpus();

// path with {host} and {rank} replaced.
std::string expand_name(std::string path, const Identity& who);

}  // namespace filerate

#endif  // FILERATE_CLI_ENV_H_
