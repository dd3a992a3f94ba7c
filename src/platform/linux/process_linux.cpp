#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace brivo::platform {

std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

namespace {
std::vector<char*> cargv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}
}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  if (argv.empty()) return Error("commande vide");
  std::string prog = findInPath(argv[0]);
  if (prog.empty()) return errorf("exec: \"{}\": programme introuvable", argv[0]);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errorf("pipe : {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The child gets its three standard streams and nothing else: no socket
  // (RTMP listener, OBS or Twitch connections) and no log file may outlive
  // Brivo in it, whatever flags they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opt.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = cargv(argv);
  pid_t pid = 0;
  int rc = 0;
  auto spawn = [&] { rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), environ); };
  if (opt.background) {
    // A child starts with the scheduling of the thread that spawns it, and
    // every thread it makes inherits it: a thread of its own, lowered (as
    // anyone may) and never raised again, spawns it. posix_spawn cannot set
    // SCHED_IDLE itself.
    std::thread([&] {
      sched_param sp{};
      sched_setscheduler(0, SCHED_IDLE, &sp);
      setpriority(PRIO_PROCESS, 0, 19);
      spawn();
    }).join();
  } else {
    spawn();
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return errorf("exec: \"{}\": {}", argv[0], std::strerror(rc));
  }
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  char buf[16384];
  for (;;) {
    if (opt.cancel.stop_requested()) {
      res.cancelled = true;
      kill(-pid, SIGKILL);
      break;
    }
    int waitMs = opt.cancel.stop_possible() ? 250 : -1;
    if (opt.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timedOut = true;
        kill(-pid, SIGKILL);
        break;
      }
      waitMs = waitMs < 0 ? int(left.count()) : std::min(waitMs, int(left.count()));
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = poll(&p, 1, waitMs);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (res.output.size() < opt.maxOutput)
      res.output.append(buf, std::min<size_t>(size_t(n), opt.maxOutput - res.output.size()));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  res.exitCode = (!res.timedOut && !res.cancelled && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return res;
}

void keepInheritedFromChildren() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, from the list of open ones.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long n = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && n > 2 && n != ::dirfd(d)) fds.push_back(int(n));
    }
    ::closedir(d);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("commande vide");
  std::string prog = findInPath(argv[0]);
  if (prog.empty()) return errorf("exec: \"{}\": programme introuvable", argv[0]);
  // Double fork so the child is reparented and never left as a zombie.
  pid_t pid = fork();
  if (pid < 0) return errorf("fork : {}", std::strerror(errno));
  if (pid == 0) {
    setsid();
    pid_t g = fork();
    if (g != 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    closefrom(3);
    auto args = cargv(argv);
    execv(prog.c_str(), args.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace brivo::platform
