// The environment record: file system, kernel, CPU, memory and versions,
// read from statfs, mountinfo, uname and /proc.
#include "env.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace filerate {

namespace {

// The first line of a file that starts with key, without the key.
std::string field(const char* path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(key.size());
      // Skips what separates key and value: "model name\t: X" gives "X". A value of separators
      // alone gives "".
      const auto start = v.find_first_not_of(" \t:");
      return start == std::string::npos ? "" : v.substr(start);
    }
  return "";
}

// Gives 0 for a missing field, as strtoull reads "" as 0. Parsing stops at the unit: "16384 kB"
// gives 16384 * 1024 = 16777216.
std::uint64_t kib_field(const char* path, const std::string& key) {
  return std::strtoull(field(path, key).c_str(), nullptr, 10) * 1024;
}

// The mount that holds dir: its mount point, source, type, and the
// options of the mount and of the file system apart, from
// /proc/self/mountinfo by device number, the deepest one on dir's path.
nlohmann::json mount_of(const std::string& dir) {
  struct stat st;
  // realpath allocates its result, which is freed once copied. Links must be resolved because the
  // mount points below are compared with path as text. If it fails, dir is used as given.
  char* real = realpath(dir.c_str(), nullptr);
  const std::string path = real ? real : dir;
  std::free(real);
  nlohmann::json best = nullptr;
  if (stat(dir.c_str(), &st) != 0) return best;
  const std::string dev =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream in("/proc/self/mountinfo");
  size_t best_len = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, parent, devno, root, point, options, w;
    words >> id >> parent >> devno >> root >> point >> options;
    if (devno != dev) continue;
    // The number of optional fields varies from line to line; a lone "-" ends them, and the type,
    // source and super options follow.
    while (words >> w && w != "-") {
    }
    std::string type, source, super;
    words >> type >> source >> super;
    point = mountinfo_unescape(point);
    // A prefix counts only where a path component ends: /data holds /data/x but not /database,
    // where path[5] is 'b'. The root needs its own case, as its slash is already the end of the
    // prefix.
    const bool under = path.rfind(point, 0) == 0 &&
                       (path.size() == point.size() || point == "/" ||
                        path[point.size()] == '/');
    // With >=, the later of two lines with the same mount point wins, as a later mount covers the
    // earlier one.
    if (under && point.size() >= best_len) {
      best_len = point.size();
      best = {{"mount_point", point},
              {"source", mountinfo_unescape(source)},
              {"type", mountinfo_unescape(type)},
              {"options", mountinfo_unescape(options)},
              {"super_options", mountinfo_unescape(super)}};
    }
  }
  return best;
}

// A whole decimal number from 0 to 2^30 - 1 in variable var, else -1.
int number_in(const char* var) {
  const char* v = std::getenv(var);
  // strtol would accept leading blanks, a sign, or no digits at all; requiring a digit first
  // refuses "", " 3" and "-1". The test of *end below refuses "12a".
  if (!v || *v < '0' || *v > '9') return -1;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || n >= 1L << 30) return -1;
  return static_cast<int>(n);
}

}  // namespace

Identity identity() {
  Identity who;
  char name[256] = "";
  // The call gets one byte less than the buffer, which starts as zeros, so a name cut to fit still
  // ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0)
    std::snprintf(name, sizeof name, "localhost");
  // Works byte by byte: "db 1/x" becomes "db_1_x". The cast to unsigned char is needed because
  // isalnum is undefined for negative values other than EOF.
  for (const char* p = name; *p; p++) {
    const auto c = static_cast<unsigned char>(*p);
    who.host += std::isalnum(c) || c == '.' || c == '-' || c == '_'
                    ? static_cast<char>(c)
                    : '_';
  }
  if (who.host.empty()) who.host = "localhost";
  // Each launcher's rank, with the variable that gives its number of
  // ranks; Slurm's inside a job step only, as a batch script runs alone.
  struct Launcher {
    const char* rank;
    const char* ranks;
  };
  constexpr Launcher kLaunchers[] = {
      {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"},
      {"PMIX_RANK", nullptr},
      {"PMI_RANK", "PMI_SIZE"},
      {"SLURM_PROCID", "SLURM_STEP_NUM_TASKS"}};
  for (const Launcher& l : kLaunchers) {
    const int rank = number_in(l.rank);
    if (rank < 0) continue;
    who.rank = rank;
    who.rank_from = l.rank;
    if (l.ranks) who.ranks = std::max(0, number_in(l.ranks));
    // A rank without a count takes the first count above 0 in table order: with only PMIX_RANK=3
    // and SLURM_STEP_NUM_TASKS=8 set, rank is 3 and ranks is 8.
    for (const Launcher& other : kLaunchers)
      if (who.ranks == 0 && other.ranks)
        who.ranks = std::max(0, number_in(other.ranks));
    break;
  }
  return who;
}

const FileSystemType* file_system_type(long magic) {
  // The shared ones: NFS, SMB, CIFS, Lustre, GPFS, CephFS, 9p, BeeGFS, AFS,
  // GFS2, OCFS2.
  static constexpr FileSystemType kTypes[] = {
      {"ext2/3/4", 0xEF53, false},     {"tmpfs", 0x01021994, false},
      {"xfs", 0x58465342, false},      {"btrfs", 0x9123683E, false},
      {"nfs", 0x6969, true},           {"overlayfs", 0x794C7630, false},
      {"zfs", 0x2FC12FC1, false},      {"lustre", 0x0BD00BD0, true},
      {"gpfs", 0x47504653, true},      {"cifs", 0xFF534D42, true},
      {"smb2", 0xFE534D42, true},      {"fuse", 0x65735546, false},
      {"ceph", 0x00C36400, true},      {"f2fs", 0xF2F52010, false},
      {"9p", 0x01021997, true},        {"ramfs", 0x858458F6, false},
      {"vfat", 0x4D44, false},         {"ntfs", 0x5346544E, false},
      {"squashfs", 0x73717368, false}, {"beegfs", 0x19830326, true},
      {"afs", 0x5346414F, true},       {"gfs2", 0x01161970, true},
      {"ocfs2", 0x7461636F, true},
  };
  // Keeps the low 32 bits: where f_type is signed and 32 bits wide, a magic with its top bit set,
  // such as that of btrfs, arrives negative and would not match otherwise.
  const auto type =
      static_cast<std::uint32_t>(static_cast<unsigned long>(magic));
  for (const FileSystemType& t : kTypes)
    if (t.magic == type) return &t;
  return nullptr;
}

std::string mountinfo_unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    const auto octal = [&](size_t k) {
      return k < field.size() && field[k] >= '0' && field[k] <= '7';
    };
    // \011 gives 0 * 64 + 1 * 8 + 1 = 9, a tab. A backslash without three octal digits after it is
    // copied as it stands, also at the end of the field, since octal checks the bounds.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 +
                               (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

int usable_cpus() {
  // A set as large as the kernel's: sched_getaffinity refuses a smaller one.
  for (int n = 1024; n <= 1 << 22; n *= 8) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(n);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0 || errno != EINVAL) return count;
  }
  return 0;
}

std::uint64_t memory_available() {
  return kib_field("/proc/meminfo", "MemAvailable:");
}

std::string expand_name(std::string path, const Identity& who) {
  // Each search starts anew at the front, so a value that held its own key would keep the loop
  // going forever; identity() lets no brace into the host. "{host}-{rank}" with node1 and 3 gives
  // "node1-3".
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{host}", who.host},
        {"{rank}", std::to_string(who.rank)}})
    for (size_t at; (at = path.find(key)) != std::string::npos;)
      path.replace(at, key.size(), value);
  return path;
}

nlohmann::json filesystem_of(const std::string& dir) {
  nlohmann::json fs = {{"directory", dir}};
  struct statfs sf;
  if (statfs(dir.c_str(), &sf) == 0) {
    char magic[32];
    std::snprintf(magic, sizeof magic, "0x%lx",
                  static_cast<unsigned long>(sf.f_type) & 0xffffffffUL);
    // Unless mountinfo says better, as "ext4" where this says ext2/3/4.
    const FileSystemType* type = file_system_type(static_cast<long>(sf.f_type));
    fs["type"] = type ? type->name : "unknown";
    fs["magic"] = magic;
  }
  struct statvfs sv;
  // f_bavail counts blocks of f_frsize bytes, and only those open to unprivileged users. It is
  // widened first so that the product is formed in 64 bits.
  if (statvfs(dir.c_str(), &sv) == 0)
    fs["free_bytes"] = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (const nlohmann::json m = mount_of(dir); !m.is_null()) fs.update(m);
  return fs;
}

nlohmann::json environment(const std::string& dir,
                           const std::map<std::string, std::string>& versions,
                           const std::vector<std::string>& argv) {
  // What could not be read is left out: an absent member was not measured.
  nlohmann::json env = {{"filesystem", filesystem_of(dir)}};
  if (struct utsname u; uname(&u) == 0)
    env["kernel"] = {{"system", u.sysname},
                     {"release", u.release},
                     {"version", u.version},
                     {"machine", u.machine}};
  nlohmann::json cpu = nlohmann::json::object();
  if (const std::string model = field("/proc/cpuinfo", "model name");
      !model.empty())
    cpu["model"] = model;
  if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0)
    cpu["count"] = online;
  if (const int usable = usable_cpus(); usable > 0) cpu["usable"] = usable;
  env["cpu"] = cpu;
  nlohmann::json memory = nlohmann::json::object();
  // kib_field gives 0 for unknown, so a 0 leaves the member out.
  if (const std::uint64_t total = kib_field("/proc/meminfo", "MemTotal:"))
    memory["total_bytes"] = total;
  if (const std::uint64_t available = memory_available())
    memory["available_bytes"] = available;
  env["memory"] = memory;
  // A copy, so the caller's map stays unchanged; an entry named filerate in it is replaced by this
  // command's own version.
  nlohmann::json all_versions = versions;
  all_versions["filerate"] = FILERATE_VERSION;
  char date[32];
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  const Identity who = identity();
  env["host"] = who.host;
  env["rank"] = who.rank;
  env["rank_from"] = who.rank_from;
  env["versions"] = all_versions;
  env["date"] = date;
  env["arguments"] = argv;
  return env;
}

}  // namespace filerate
