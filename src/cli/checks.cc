// The checks before a run starts, and the notes and advice of what they
// found.
#include "checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "paired.h"
#include "program.h"
#include "report.h"
#include "runner.h"
#include "status.h"
#include "text.h"

namespace filerate {

namespace {

// The descriptors this process holds now below limit (-1 for none), the
// room that new ones take from; those above it, inherited, take none.  3
// if they cannot be counted.
long open_now(long limit) {
  DIR* d = opendir("/proc/self/fd");
  // Without /proc the caller still needs a figure, so the three standard streams stand in for the
  // count.
  if (!d) return 3;
  long n = 0;
  // The entries are named by descriptor number, apart from "." and "..", which the test of the
  // first character drops.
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
  // A dot counts as the start of an extension only inside the last path component and not as its
  // first character: "out/run.json" gives "out/run-{rank}.json", while "a.d/out" and "out/.json"
  // get "-{rank}" at their end.
  const bool ext = dot != std::string::npos && dot > 0 &&
                   (slash == std::string::npos || dot > slash + 1);
  return ext ? name.substr(0, dot) + "-{rank}" + name.substr(dot)
             : name + "-{rank}";
}

}  // namespace

std::uint64_t scratch_bytes(int block, int copies) {
  const std::uint64_t files = phase_count(block) == 3 ? 2 : 1;
  // Widened before the first multiplication, so the product is formed in 64 bits and not in int.
  return static_cast<std::uint64_t>(copies) * files *
         static_cast<std::uint64_t>(kBlocksPerPass) *
         static_cast<std::uint64_t>(block);
}

std::string check_open_files(int copies, bool sampled) {
  // The limit must be raised before anything is counted: open_now takes the raised value as its
  // bound, and the comparison below is against it.
  const long limit = raise_open_files_limit();
  const long need = open_now(limit) + files_of_copies(copies, sampled);
  // A negative limit means there is none. Needing exactly the limit still passes: with 4
  // descriptors open and 20 to come, a limit of 24 is enough and 23 is not.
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
    // mkdtemp writes the name it chose over the X's in probe, so the rmdir below and its message
    // use the real path.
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
  // Programs are ranked by the bytes they need, not by block size, since a program with a second
  // file can outweigh one with larger blocks: 600 in two files comes to 1200 a block, against 1000
  // in one. One copy is enough to rank them, as the number of copies scales all alike.
  for (int b : o.blocks)
    if (largest == 0 || scratch_bytes(b, 1) > scratch_bytes(largest, 1))
      largest = b;
  const std::uint64_t need = scratch_bytes(largest, o.copies);
  // A round runs in one directory at a time: each needs room for one.
  for (const std::string& dir : o.dirs) {
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0 || sv.f_blocks == 0)
      continue;  // a file system without figures: the run will tell
    // f_bavail is what an unprivileged user may still take, without the reserved blocks, and it is
    // counted in units of f_frsize, not f_bsize.
    const std::uint64_t avail =
        static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    // With no programs largest stays 0 and no directory is refused. Space that matches the need
    // exactly is accepted.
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
  // A rank above 0 shows that there are others even where their number is not known, so only rank
  // 0 of at most one rank is let through.
  if (who.ranks <= 1 && who.rank == 0) return "";
  const std::string ranks = who.ranks > 1
                                ? "the " + std::to_string(who.ranks) + " ranks"
                                : "the ranks";
  // The pairs hold references to the names in out, so nothing is copied. The first offending
  // option in this order is the one reported.
  for (const auto& [option, name] :
       {std::pair<const char*, const std::string&>{"--json", out.json},
        {"--csv", out.csv},
        {"--svg", out.svg},
        {"--timeline-csv", out.timeline}})
    if (!name.empty() && name != "-" &&
        name.find("{rank}") == std::string::npos) {
      // For --json out.json and 4 ranks the text becomes "--json out.json: the 4 ranks of this job
      // would all write it; put {rank} in the name, as in out-{rank}.json".
      std::string why = option;
      why.append(" ").append(name).append(": ");
      // {host} sets the hosts apart, not the ranks that one host runs.
      if (name.find("{host}") != std::string::npos)
        why.append("ranks of this job on one host may share it");
      else
        why.append(ranks).append(" of this job would all write it");
      why.append("; put {rank} in the name, ");
      return why.append("as in ").append(with_rank(name));
    }
  return "";
}

std::string cpu_note(int copies, int usable) {
  // A count of usable CPUs of 0 or less is taken as unknown and gives no note.
  if (usable <= 0 || copies <= usable) return "";
  return counted(copies, "copy", "copies") + " run at once on " +
         counted(usable, "usable CPU", "usable CPUs") + ": they take turns on " +
         (usable == 1 ? "it" : "them") + ", which spreads their rates";
}

std::uint64_t space_key(const std::string& host, const std::string& dir) {
  std::string key;
  struct statfs fs {};
  struct stat st {};
  // A directory that cannot be examined is keyed by host and path. The prefixes "?", "net" and
  // "dev" keep the three kinds of key from being mistaken for one another.
  if (statfs(dir.c_str(), &fs) != 0 || stat(dir.c_str(), &st) != 0)
    return std::hash<std::string>{}(
        key.append("? ").append(host).append(" ").append(dir));
  // A type that the table does not list comes back null and is treated as local, keyed by host and
  // device.
  const FileSystemType* type = file_system_type(static_cast<long>(fs.f_type));
  if (type && type->shared)
    key.append("net ").append(dir);
  else
    key.append("dev ").append(host).append(" ").append(
        std::to_string(st.st_dev));
  return std::hash<std::string>{}(key);
}

int refusal(const RunOptions& o, const Identity& who, bool many,
            const std::vector<int>& on_fs) {
  const std::string where =
      many ? "rank " + std::to_string(who.rank) + " (host " + who.host + "): "
           : "";
  if (const std::string why = many ? "" : check_output_names(o.out, who);
      !why.empty()) {
    std::fprintf(stderr, "filerate: %s\n", printable(why).c_str());
    return kUsage;
  }
  std::string space;
  // Each directory is checked alone, because on_fs may differ between them: 2 copies with on_fs[i]
  // of 4 are checked as 8. on_fs must hold an entry for each directory, and the first reason found
  // ends the loop.
  for (size_t i = 0; i < o.dirs.size() && space.empty(); i++) {
    RunOptions all = o;
    all.dirs = {o.dirs[i]};
    all.copies = o.copies * on_fs[i];
    space = check_space(all);
  }
  // The list is built before the loop starts, so all the checks have run, and the open-files limit
  // has been raised, even when the first one fails. Only the first reason is printed: directories,
  // then open files, then space.
  for (const std::string& why :
       {check_directories(o), check_open_files(o.copies, o.interval > 0), space})
    if (!why.empty()) {
      std::fprintf(stderr, "filerate: %s\n", printable(where + why).c_str());
      return kFailed;
    }
  return kSucceeded;
}

std::vector<std::string> run_notes(const RunOptions& o, int usable, bool say,
                                   int on_host) {
  std::vector<std::string> warnings;
  // The memory is the host's: so are the files of every member on it.
  const int members = std::max(on_host, 1);
  std::uint64_t scratch = 0;
  for (int b : o.blocks)
    scratch = std::max(scratch, scratch_bytes(b, o.copies * members));
  // Scratch files count as fitting easily below a quarter of the available memory: 1 GiB is noted
  // with 8 GiB available, but not with 4. If the available memory is reported as 0, the test
  // cannot hold.
  if (const std::uint64_t avail = memory_available(); scratch * 4 < avail) {
    warnings.push_back(
        "the scratch files" +
        (members > 1
             ? " of the " + std::to_string(members) + " ranks on this host"
             : std::string()) +
        " (" + size_text(scratch) +
        " at most at once) fit easily in memory (" + size_text(avail) +
        " available): the rates measure the page cache, " +
        (o.dirs.size() > 1
             ? "unless the file systems of " + o.dirs.front() +
                   " and the others bypass it"
             : "unless the file system of " + o.dirs.front() +
                   " bypasses it"));
  }
  if (const std::string cpus = cpu_note(o.copies * on_host, usable);
      !cpus.empty())
    warnings.push_back(cpus);
  // Silence affects only the printing; the warnings are returned either way.
  if (say && !o.quiet) {
    for (const std::string& w : warnings)
      std::fprintf(stderr, "filerate: note: %s\n", printable(w).c_str());
    // Of the settings, not the machine: said, not kept with the result.
    if (const int least = runs_for_verdict(o); o.runs < least) {
      const std::size_t m = comparisons_of(o);
      char alpha[32], gate[32];
      std::snprintf(alpha, sizeof alpha, "%.3g", kAlpha);
      std::snprintf(gate, sizeof gate, "%.3g", gate_alpha(m));
      const std::size_t table = min_pairs_for(kAlpha, Sided::two);
      const std::string over =
          "over " +
          counted(static_cast<long long>(m), "comparison", "comparisons");
      const std::string needs = " at least " + std::to_string(least) +
                                " runs (one-sided p below " + gate + ")";
      // Below table no comparison can be significant. Otherwise only the gate is out of reach,
      // which takes --fail-if-slower: if the table needed 6 runs and the gate 8, 5 runs would come
      // here and 7 would go to the other branch.
      if (static_cast<std::size_t>(o.runs) < table) {
        std::string why = "comparing directories run by run takes at least " +
                          std::to_string(table) + " runs (two-sided p below " +
                          alpha + ")";
        if (o.fail_if_slower >= 0)
          why += ", and --fail-if-slower " + over + " takes" + needs;
        std::fprintf(stderr,
                     "filerate: note: %s cannot give a significant result: "
                     "%s\n",
                     counted(o.runs, "run", "runs").c_str(), why.c_str());
      } else {
        // Enough for the table, not for the gate's stricter threshold.
        std::fprintf(stderr,
                     "filerate: note: %s cannot give --fail-if-slower a "
                     "verdict: %s it takes%s\n",
                     counted(o.runs, "run", "runs").c_str(), over.c_str(),
                     needs.c_str());
      }
    }
  }
  return warnings;
}

std::size_t comparisons_of(const RunOptions& o) {
  std::size_t phases = 0;
  for (const int b : o.blocks)
    phases += static_cast<std::size_t>(phase_count(b));
  // Three directories and programs of 3 and 2 phases make 2 * 5 = 10 comparisons. The test for no
  // directories keeps the unsigned subtraction from wrapping round.
  return o.dirs.empty() ? 0 : (o.dirs.size() - 1) * phases;
}

int runs_for_verdict(const RunOptions& o) {
  if (o.dirs.size() < 2) return 0;
  std::size_t least = min_pairs_for(kAlpha, Sided::two);
  // A negative fail_if_slower means the option is off; 0 is a threshold like any other. The larger
  // of the two minimums satisfies both tests.
  if (o.fail_if_slower >= 0)
    least = std::max(least,
                     min_pairs_for(gate_alpha(comparisons_of(o)), Sided::one));
  return static_cast<int>(least);
}

std::string spread_advice(int copies, int usable) {
  // An unknown number of CPUs falls through to the general advice, as no number of copies could be
  // recommended.
  if (usable > 0 && copies > usable)
    return std::to_string(copies) + " copies shared " +
           counted(usable, "usable CPU", "usable CPUs") + ": run at most " +
           counted(usable, "copy", "copies");
  return kQuieterMachine;
}

}  // namespace filerate
