// The environment record: file system, kernel, CPU, memory and versions,
// read from statfs, mountinfo, uname and /proc.
#include "env.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "runner.h"

namespace filerate {

namespace {

// The first line of a file that starts with key, without the key.
std::string field(const char* path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(key.size());
      const auto start = v.find_first_not_of(" \t:");
      return start == std::string::npos ? "" : v.substr(start);
    }
  return "";
}

std::uint64_t kib_field(const char* path, const std::string& key) {
  return std::strtoull(field(path, key).c_str(), nullptr, 10) * 1024;
}

// The mount that holds dir: its mount point, source and options, from
// /proc/self/mountinfo by device number, the deepest one on dir's path.
nlohmann::json mount_of(const std::string& dir) {
  struct stat st;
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
    while (words >> w && w != "-") {
    }
    std::string type, source, super;
    words >> type >> source >> super;
    const bool under = path.rfind(point, 0) == 0 &&
                       (path.size() == point.size() || point == "/" ||
                        path[point.size()] == '/');
    if (under && point.size() >= best_len) {
      best_len = point.size();
      if (!super.empty()) options.append(",").append(super);
      best = {{"mount_point", point}, {"source", source}, {"options", options}};
    }
  }
  return best;
}

std::string version_of(const std::string& program) {
  const std::string line = first_line_of({program, "--version"});
  const auto blank = line.rfind(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace

Identity identity() {
  Identity who;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0)
    std::snprintf(name, sizeof name, "localhost");
  for (const char* p = name; *p; p++) {
    const auto c = static_cast<unsigned char>(*p);
    who.host += std::isalnum(c) || c == '.' || c == '-' || c == '_'
                    ? static_cast<char>(c)
                    : '_';
  }
  if (who.host.empty()) who.host = "localhost";
  for (const char* var : {"SLURM_PROCID", "OMPI_COMM_WORLD_RANK", "PMI_RANK"}) {
    const char* v = std::getenv(var);
    char* end = nullptr;
    if (!v || !*v) continue;
    const long rank = std::strtol(v, &end, 10);
    if (*end == '\0' && rank >= 0 && rank < 1 << 30) {
      who.rank = static_cast<int>(rank);
      who.rank_from = var;
      break;
    }
  }
  return who;
}

std::string fs_type_name(long magic) {
  switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x6969:
      return "nfs";
    case 0x794C7630:
      return "overlayfs";
    case 0x2FC12FC1:
      return "zfs";
    case 0x0BD00BD0:
      return "lustre";
    case 0x47504653:
      return "gpfs";
    case 0xFF534D42:
      return "cifs";
    case 0xFE534D42:
      return "smb2";
    case 0x65735546:
      return "fuse";
    case 0x00C36400:
      return "ceph";
    case 0xF2F52010:
      return "f2fs";
    case 0x01021997:
      return "9p";
    case 0x858458F6:
      return "ramfs";
    case 0x4D44:
      return "vfat";
    case 0x5346544E:
      return "ntfs";
    case 0x73717368:
      return "squashfs";
    default:
      return "unknown";
  }
}

std::uint64_t memory_available() {
  return kib_field("/proc/meminfo", "MemAvailable:");
}

std::string expand_name(std::string path, const Identity& who) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{host}", who.host},
        {"{rank}", std::to_string(who.rank)}})
    for (size_t at; (at = path.find(key)) != std::string::npos;)
      path.replace(at, key.size(), value);
  return path;
}

nlohmann::json environment(const std::string& dir,
                           const std::vector<std::string>& programs,
                           const std::vector<std::string>& argv) {
  nlohmann::json fs = {{"directory", dir}};
  struct statfs sf;
  if (statfs(dir.c_str(), &sf) == 0) {
    char magic[32];
    std::snprintf(magic, sizeof magic, "0x%lx",
                  static_cast<unsigned long>(sf.f_type) & 0xffffffffUL);
    fs["type"] = fs_type_name(static_cast<long>(sf.f_type));
    fs["magic"] = magic;
  }
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) == 0)
    fs["free_bytes"] = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (const nlohmann::json m = mount_of(dir); !m.is_null()) fs.update(m);

  struct utsname u;
  nlohmann::json kernel = nullptr;
  if (uname(&u) == 0)
    kernel = {{"system", u.sysname},
              {"release", u.release},
              {"version", u.version},
              {"machine", u.machine}};
  nlohmann::json versions = nlohmann::json::object();
  for (const std::string& p : programs) {
    const auto slash = p.rfind('/');
    versions[slash == std::string::npos ? p : p.substr(slash + 1)] =
        version_of(p);
  }
  char date[32];
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  const Identity who = identity();
  return {{"filesystem", fs},
          {"kernel", kernel},
          {"cpu",
           {{"model", field("/proc/cpuinfo", "model name")},
            {"count", sysconf(_SC_NPROCESSORS_ONLN)}}},
          {"memory",
           {{"total_bytes", kib_field("/proc/meminfo", "MemTotal:")},
            {"available_bytes", memory_available()}}},
          {"host", who.host},
          {"rank", who.rank},
          {"rank_from", who.rank_from},
          {"versions", versions},
          {"date", date},
          {"arguments", argv}};
}

}  // namespace filerate
