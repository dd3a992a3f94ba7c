#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/testsupport.h"

namespace brivo::test {
namespace fs = std::filesystem;

Child::Child(const std::vector<std::string>& argv, const fs::path& logFile,
             const std::vector<std::string>& extraEnv) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (!logFile.empty()) {
      int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
    }
    for (auto& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

bool Child::listensOn(int port) {
  if (!running()) return false;
  // The process's sockets, by inode...
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  // ...against the system's table of TCP sockets: "sl local rem st ... inode".
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && state == "0A" && inodes.count(inode)) return true;
  }
  return false;
}

void Child::kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

bool VirtualDisplay::installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

VirtualDisplay::VirtualDisplay(const fs::path& logFile, const std::string& screen) {
  if (!installed()) return;
  // Tests started together may pick the same number: the display is ours
  // only once its lock file names our Xvfb; otherwise the next number.
  int n = 300 + getpid() % 300;
  for (int attempt = 0; attempt < 20 && !ready_; ++attempt, ++n) {
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      ++n;
    name_ = ":" + std::to_string(n);
    xvfb_ = Child({"/usr/bin/Xvfb", name_, "-screen", "0", screen, "-nolisten", "tcp"}, logFile);
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    auto ours = [&] {
      std::string pid = readText(lock);
      pid.erase(0, pid.find_first_not_of(' '));
      return std::atoi(pid.c_str()) == xvfb_.pid();
    };
    eventually([&] { return !xvfb_.running() || (fs::exists(socket) && ours()); },
               std::chrono::seconds(20));
    ready_ = xvfb_.running() && fs::exists(socket) && ours();
  }
}

}  // namespace brivo::test
