// Stands in for the update helper in preparation tests. It appends what it
// was started with to the file named by FAKE_HELPER_RECORD, one "key=value"
// a line: its pid and process group, argv, working directory, open
// descriptors and where 2 leads, and its blocked and ignored signal masks.
// FAKE_HELPER_MODE says what it does then:
//   "ready"  creates "ready" in its working directory, then lives 30 s
//   "exit"   exits at once with status 1
//   "never"  lives 30 s without creating "ready"
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string status_line(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return line.substr(key.size() + 2);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_HELPER_RECORD");
  const char* mode_env = std::getenv("FAKE_HELPER_MODE");
  const std::string mode = mode_env ? mode_env : "ready";
  if (record) {
    // Listed before the record file is opened.
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        fds += (fds.empty() ? "" : ",") + name;
      }
      ::closedir(d);
    }
    std::ofstream out(record, std::ios::app);
    out << "pid=" << ::getpid() << "\npgrp=" << ::getpgrp() << "\n";
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    char cwd[4096];
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "fds=" << fds << "\n";
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    out << "fd2=" << std::string(target, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
    out << "sigblk=" << status_line("SigBlk") << "\nsigign=" << status_line("SigIgn") << "\n";
    out << "mark=" << (std::getenv("TAVORIN_UPGRADE_START") ? "set" : "unset") << "\n";
  }
  if (mode == "exit") return 1;
  if (mode == "ready") std::ofstream("ready");
  ::sleep(30);
  return 0;
}
