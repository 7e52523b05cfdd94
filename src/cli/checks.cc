// The checks before a run starts.
#include "checks.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "program.h"
#include "runner.h"
#include "text.h"

namespace filerate {

namespace {

// The descriptors this process holds now below limit (-1 for none), the
// room that new ones take from; those above it, inherited, take none.  3
// if they cannot be counted.
long open_now(long limit) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 3;
  long n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.' &&
        (limit < 0 || std::strtol(e->d_name, nullptr, 10) < limit))
      n++;
  closedir(d);
  return n - 1;  // the one that reads the list
}

// name with {rank} before its extension, as an example to follow.
std::string with_rank(const std::string& name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0 &&
                   (slash == std::string::npos || dot > slash + 1);
  return ext ? name.substr(0, dot) + "-{rank}" + name.substr(dot)
             : name + "-{rank}";
}

}  // namespace

std::uint64_t scratch_bytes(int block, int copies) {
  const std::uint64_t files = phase_count(block) == 3 ? 2 : 1;
  return static_cast<std::uint64_t>(copies) * files *
         static_cast<std::uint64_t>(kBlocksPerPass) *
         static_cast<std::uint64_t>(block);
}

std::string check_open_files(int copies) {
  const long limit = raise_open_files_limit();
  const long need = open_now(limit) +
                    static_cast<long>(copies) * kFilesPerCopy +
                    kFilesToStartOne;
  if (limit < 0 || need <= limit) return "";
  return "--copies " + std::to_string(copies) + " needs " +
         std::to_string(need) + " open files at once, more than the limit of " +
         std::to_string(limit) + " (ulimit -n)";
}

std::string check_directories(const RunOptions& o) {
  for (const std::string& dir : o.dirs) {
    // Made and removed as a copy's own is: permissions, ACLs, a read-only
    // mount and a full inode table all show, whoever runs it.
    std::string probe = dir + "/filerate-check.XXXXXX";
    if (mkdtemp(probe.data()) == nullptr)
      return dir + ": cannot make the copies' directories there: " +
             std::strerror(errno);
    if (rmdir(probe.c_str()) != 0)
      return probe + ": cannot remove it: " + std::strerror(errno);
  }
  return "";
}

std::string check_space(const RunOptions& o) {
  if (!o.space_check) return "";
  int largest = 0;
  for (int b : o.blocks)
    if (largest == 0 || scratch_bytes(b, 1) > scratch_bytes(largest, 1))
      largest = b;
  const std::uint64_t need = scratch_bytes(largest, o.copies);
  // A round runs in one directory at a time: each needs room for one.
  for (const std::string& dir : o.dirs) {
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0 || sv.f_blocks == 0)
      continue;  // a file system without figures: the run will tell
    const std::uint64_t avail =
        static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    if (largest == 0 || avail >= need) continue;
    return dir + " has " + size_text(avail) +
           " free, but the scratch files of " +
           counted(o.copies, "copy", "copies") + " of filerate-" +
           std::to_string(largest) + " need " + size_text(need) +
           " (--no-space-check starts anyway)";
  }
  return "";
}

std::string check_output_names(const Outputs& out, const Identity& who) {
  if (who.ranks <= 1 && who.rank == 0) return "";
  const std::string ranks = who.ranks > 1
                                ? "the " + std::to_string(who.ranks) + " ranks"
                                : "the ranks";
  for (const auto& [option, name] :
       {std::pair<const char*, const std::string&>{"--json", out.json},
        {"--csv", out.csv},
        {"--svg", out.svg}})
    if (!name.empty() && name != "-" &&
        name.find("{rank}") == std::string::npos) {
      std::string why = option;
      why.append(" ").append(name).append(": ").append(ranks);
      why.append(" of this job would all write it; put {rank} in the name, ");
      return why.append("as in ").append(with_rank(name));
    }
  return "";
}

std::string cpu_note(int copies, int usable) {
  if (usable <= 0 || copies <= usable) return "";
  return counted(copies, "copy", "copies") + " run at once on " +
         counted(usable, "usable CPU", "usable CPUs") +
         ": they take turns on them, which spreads their rates";
}

}  // namespace filerate
