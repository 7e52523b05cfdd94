// The children: started with posix_spawnp, read through pipes, waited for.
#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace filerate {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

void on_stop(int sig) { stop_signal = sig; }

// Starts argv, found on PATH unless it names a path, with standard output
// on out_fd and standard error on err_fd; the pid, or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Removes a copy's directory and the scratch files a failed child left in
// it; anything else there is left alone, and said.
void remove_directory(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("dummy0-", 0) == 0 || name.rfind("dummy1-", 0) == 0) {
        std::string path = dir;
        path.append("/").append(name);
        (void)unlink(path.c_str());
      }
    }
    closedir(d);
  }
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "filerate: cannot remove %s: %s\n", dir.c_str(),
                 std::strerror(errno));
}

bool start(Child& c, const std::string& program, int seconds) {
  if (mkdir(c.directory.c_str(), 0700) != 0) {
    c.failure = "mkdir " + c.directory + ": " + std::strerror(errno);
    c.directory.clear();  // not ours: nothing to remove afterwards
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    c.failure = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  c.pid = spawn({program, std::to_string(seconds), c.directory}, null, fds[1]);
  const int saved = errno;
  close(null);
  close(fds[1]);
  if (c.pid == -1) {
    close(fds[0]);
    c.failure = program + ": " + std::strerror(saved);
    return false;
  }
  c.err = fds[0];
  return true;
}

}  // namespace

void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;  // no SA_RESTART: poll returns to look at it
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
      continue;  // ignored from the start (nohup, a background job)
    sigaction(sig, &sa, nullptr);
  }
}

std::vector<Child> run_copies(const std::string& program, int seconds,
                              int copies, const std::string& dir,
                              const Identity& who,
                              const std::function<void()>& tick) {
  std::vector<Child> children(static_cast<size_t>(copies));
  for (int i = 0; i < copies; i++) {
    Child& c = children[static_cast<size_t>(i)];
    c.copy = i + 1;
    c.directory = dir + "/filerate-" + who.host + "-" +
                  std::to_string(who.rank) + "-" + std::to_string(c.copy) +
                  "." + std::to_string(getpid());
    if (!stop_signal) start(c, program, seconds);
  }
  bool forwarded = false;
  for (;;) {
    std::vector<pollfd> fds;
    for (const Child& c : children)
      if (c.err != -1) fds.push_back({c.err, POLLIN, 0});
    if (fds.empty()) break;
    if (stop_signal && !forwarded) {
      for (const Child& c : children)
        if (c.pid > 0) kill(c.pid, stop_signal);
      forwarded = true;
    }
    const int n = poll(fds.data(), fds.size(), 500);
    if (n <= 0) {
      if (tick) tick();
      continue;
    }
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (Child& c : children) {
        if (c.err != p.fd) continue;
        char chunk[4096];
        const ssize_t got = read(c.err, chunk, sizeof chunk);
        if (got > 0) {
          c.output.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(c.err);
          c.err = -1;
        }
      }
    }
  }
  for (Child& c : children) {
    if (c.pid > 0)
      while (waitpid(c.pid, &c.status, 0) == -1 && errno == EINTR) {
      }
    if (!c.directory.empty()) remove_directory(c.directory);
  }
  return children;
}

std::string first_line_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, fds[1], null);
  close(fds[1]);
  close(null);
  std::string out;
  char chunk[256];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (got > 0)
      out.append(chunk, static_cast<size_t>(got));
    else if (errno != EINTR)
      break;
  }
  close(fds[0]);
  if (pid > 0)
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  return out.substr(0, out.find('\n'));
}

}  // namespace filerate
