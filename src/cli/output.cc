// Writing the outputs: checked up front, written to temporary files beside
// their names, renamed into place when complete.
#include "output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "signals.h"
#include "text.h"

namespace filerate {

namespace {

// The temporary files not yet renamed, where a signal handler can reach
// them: fixed storage, each slot's name complete before it is marked used.
constexpr int kSlots = 8;
char pending_name[kSlots][PATH_MAX];
volatile std::sig_atomic_t pending_used[kSlots];

int take_slot(const std::string& name) {
  // Removed at exit, and by every end of a stop signal, which runs no
  // exit handler.
  static const bool registered = [] {
    clean_up_on_stop(remove_pending_outputs);
    return std::atexit(remove_pending_outputs) == 0;
  }();
  (void)registered;
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; i++)
    if (!pending_used[i]) {
      std::memcpy(pending_name[i], name.c_str(), name.size() + 1);
      pending_used[i] = 1;
      return i;
    }
  return -1;
}

void free_slot(int slot) {
  if (slot >= 0) pending_used[slot] = 0;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the link at path leads, at some step, into /proc: a process's
// descriptor, as /dev/stdout and /dev/fd/N are, which names whatever the
// process has open there, a regular file included.
bool through_proc(std::string path) {
  for (int hop = 0; hop < 40; hop++) {  // the kernel's own limit of links
    struct statfs fs;
    if (statfs(directory_of(path).c_str(), &fs) == 0 &&
        fs.f_type == PROC_SUPER_MAGIC)
      return true;
    struct stat st;
    char to[PATH_MAX];
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof to)) return false;
    const std::string next(to, static_cast<size_t>(n));
    path = next[0] == '/' ? next : directory_of(path).append("/").append(next);
  }
  return false;
}

// Why the link at path must not be replaced, or "" when it may: the rename
// replaces a link to a file (or to nothing) and never follows it, but a
// link to a stream is how the system names one (/dev/stdout), and putting
// a file in its place would break it for everyone.
std::string link_refusal(const std::string& path) {
  struct stat target;
  const bool reached = stat(path.c_str(), &target) == 0;
  if (reached && S_ISDIR(target.st_mode))
    return "a link to a directory, not a file";
  if (through_proc(path) || (reached && !S_ISREG(target.st_mode)))
    return "a link to a stream, not to a regular file (- names the standard "
           "output)";
  return "";
}

// Why the name cannot be replaced by a file of ours, or "" when it can: a
// name that holds something other than a file or a link (a directory, a
// device, a FIFO) is never replaced, nor a link to one, nor, in a sticky
// directory, another user's file, which the rename at the end could not
// replace.
std::string refusal(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::strerror(errno);
    return base_of(path).empty() ? "not a file name" : "";
  }
  if (S_ISDIR(st.st_mode)) return "a directory, not a file";
  if (S_ISLNK(st.st_mode)) {
    if (std::string why = link_refusal(path); !why.empty()) return why;
  } else if (!S_ISREG(st.st_mode)) {
    return "not a regular file";
  }
  struct stat dir;
  const uid_t me = geteuid();
  if (me != 0 && st.st_uid != me &&
      stat(directory_of(path).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
      dir.st_uid != me)
    return "another user's file in a sticky directory";
  return "";
}

// The name without its directory's links, to tell two names of one file.
std::string canonical(const std::string& path) {
  char* real = realpath(directory_of(path).c_str(), nullptr);
  if (!real) return path;
  std::string name = std::string(real) + "/" + base_of(path);
  std::free(real);
  return name;
}

// The umask, read by setting and restoring it once, before main and so
// before any thread (Open MPI starts some) could create a file in between.
const mode_t kUmask = [] {
  const mode_t mask = umask(0);
  (void)umask(mask);
  return mask;
}();

// The permissions of the file that is to be at path: those of the file it
// replaces, so that a result kept private stays so, else what a new file
// gets (0666 less the umask).  Another user's file there (which root, or
// anyone where the directory is not sticky, may replace) gives no more
// than a new file would: a mode planted at the name, 0666, is not to
// become the result's, and a private one stays private.  A link there is
// replaced, not followed: its target is no file of ours.
mode_t file_mode(const std::string& path) {
  const mode_t fresh = 0666 & ~kUmask;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fresh;
  if (st.st_uid == geteuid()) return st.st_mode & 0777;
  return (st.st_mode & 0777 & fresh) | (fresh & 0600);
}

// The input that the output at path is, or nullptr: the same file by
// device and inode, whatever names lead to it.
const std::string* input_at(const std::string& path,
                            const std::vector<std::string>& inputs) {
  struct stat out;
  if (stat(path.c_str(), &out) != 0) return nullptr;
  for (const std::string& in : inputs) {
    struct stat st;
    if (in != "-" && stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev &&
        st.st_ino == out.st_ino)
      return &in;
  }
  return nullptr;
}

}  // namespace

void remove_pending_outputs() {
  for (int i = 0; i < kSlots; i++)
    if (pending_used[i]) {
      (void)unlink(pending_name[i]);
      pending_used[i] = 0;
    }
}

OutputFiles::~OutputFiles() {
  for (File& f : files_) discard(f);
}

void OutputFiles::discard(File& f) {
  if (f.stream) std::fclose(f.stream);
  f.stream = nullptr;
  if (!f.temp.empty()) (void)unlink(f.temp.c_str());
  f.temp.clear();
  free_slot(f.slot);
  f.slot = -1;
}

bool OutputFiles::open(const Outputs& names, const Identity& who,
                       const std::vector<std::string>& inputs) {
  const std::string given[] = {names.json, names.csv, names.svg,
                               names.timeline};
  const char* options[] = {"--json", "--csv", "--svg", "--timeline-csv"};
  for (int i = 0; i < kOutputs; i++) {
    files_[i].option = options[i];
    files_[i].path = given[i] == "-" ? "-" : expand_name(given[i], who);
  }
  for (int i = 0; i < kOutputs; i++)
    for (int k = 0; k < i; k++)
      if (!files_[i].path.empty() &&
          (files_[i].path == "-"
               ? files_[k].path == "-"
               : canonical(files_[i].path) == canonical(files_[k].path))) {
        std::fprintf(stderr, "filerate: %s and %s both name %s\n", options[k],
                     options[i],
                     files_[i].path == "-" ? "the standard output"
                                           : printable(files_[i].path).c_str());
        return false;
      }
  for (const File& f : files_)
    if (!f.path.empty() && f.path != "-")
      if (const std::string* in = input_at(f.path, inputs)) {
        std::fprintf(stderr, "filerate: %s %s is the input %s\n",
                     f.option.c_str(), printable(f.path).c_str(),
                     printable(*in).c_str());
        return false;
      }
  for (File& f : files_)
    if (!f.path.empty() && f.path != "-" && !open_one(f)) return false;
  return true;
}

bool OutputFiles::open_one(File& f) {
  const std::string why = refusal(f.path);
  if (!why.empty()) {
    std::fprintf(stderr, "filerate: %s: %s\n", printable(f.path).c_str(),
                 why.c_str());
    return false;
  }
  return open_temp(f);
}

bool OutputFiles::open_temp(File& f) {
  std::string temp = directory_of(f.path) + "/." + base_of(f.path) + ".XXXXXX";
  // Close-on-exec: the children must not hold the result open.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd == -1) {
    std::fprintf(stderr, "filerate: %s: cannot create a file in %s: %s\n",
                 printable(f.path).c_str(),
                 printable(directory_of(f.path)).c_str(), std::strerror(errno));
    return false;
  }
  f.temp = temp;
  f.slot = take_slot(temp);
  f.stream = fdopen(fd, "w");
  // Its permissions are set when it is complete: until then it keeps
  // mkostemp's, which let no one else read what may be kept private.
  if (!f.stream) {
    std::fprintf(stderr, "filerate: %s: %s\n", printable(temp).c_str(),
                 std::strerror(errno));
    (void)close(fd);
    discard(f);
    return false;
  }
  return true;
}

bool OutputFiles::write_again(Output which,
                              const std::function<void(Sink&)>& fill) {
  File& f = files_[static_cast<int>(which)];
  if (f.path.empty() || f.path == "-") return true;
  if (!f.stream && !open_temp(f)) return false;
  return write(which, fill);
}

void OutputFiles::drop_temporaries() {
  for (File& f : files_) discard(f);
}

bool OutputFiles::write(Output which, const std::function<void(Sink&)>& fill) {
  File& f = files_[static_cast<int>(which)];
  if (f.path.empty()) return true;
  if (f.path != "-" && !f.stream && !open_temp(f)) return false;
  if (f.path == "-") {
    Sink out(stdout);
    fill(out);
    int err = out.error();
    if (err == 0 && std::fflush(stdout) != 0) err = errno;
    if (err == 0) return true;
    std::fprintf(stderr, "filerate: %s: standard output: %s\n",
                 f.option.c_str(), std::strerror(err));
    // Told once: what could not be written is dropped, not tried again.
    __fpurge(stdout);
    std::clearerr(stdout);
    return false;
  }
  Sink out(f.stream);
  fill(out);
  int err = out.error();
  if (err == 0 && std::fflush(f.stream) != 0) err = errno;
  if (err == 0 && fchmod(fileno(f.stream), file_mode(f.path)) != 0) err = errno;
  // Synced before the rename, so that a crash leaves the old result or the
  // new one at the name, never an empty file.
  if (err == 0 && fsync(fileno(f.stream)) != 0 && errno != EINVAL) err = errno;
  if (std::fclose(f.stream) != 0 && err == 0) err = errno;
  f.stream = nullptr;
  std::string why = err != 0 ? std::strerror(err) : refusal(f.path);
  if (why.empty() && rename(f.temp.c_str(), f.path.c_str()) != 0)
    why = std::strerror(errno);
  if (why.empty()) {
    f.temp.clear();
    free_slot(f.slot);
    f.slot = -1;
    return true;
  }
  std::fprintf(stderr, "filerate: %s: %s\n", printable(f.path).c_str(),
               why.c_str());
  discard(f);
  return false;
}

std::FILE* table_stream(const Outputs& out) {
  return out.json == "-" || out.csv == "-" || out.svg == "-" ||
                 out.timeline == "-"
             ? stderr
             : stdout;
}

void ignore_broken_pipes() { (void)std::signal(SIGPIPE, SIG_IGN); }

bool table_written(std::FILE* table) {
  if (std::fflush(table) == 0 && !std::ferror(table)) return true;
  const int err = errno != 0 ? errno : EIO;
  if (table != stderr)
    std::fprintf(stderr, "filerate: standard output: %s\n", std::strerror(err));
  // Told once: what could not be written is dropped, not tried again.
  __fpurge(table);
  std::clearerr(table);
  return false;
}

}  // namespace filerate
