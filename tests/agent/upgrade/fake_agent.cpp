// Stands in for the agent that the update helper starts. It reads "behaviour"
// beside its executable: one line "<mode> <port> <service> <version>", mode
// being "serve" (answer GET /api/v1/health on 127.0.0.1:<port> with
// {"service":...,"status":"ok","version":...}), "exit" (end at once),
// "silent" (run without answering), "decoy" (start a child in its own
// process group that serves as "serve" does and holds the lock, and hang) or
// "escaped-decoy" (the same, the child in a session of its own). As the
// agent does, it takes "agent.lock" in its --data-dir, when given, before it
// serves; it runs on without the lock when another holds it. It appends its
// pid (and a decoy's), its arguments and whether TAVORIN_UPGRADE_START is set
// to the file FAKE_AGENT_RECORD, each line led by the bundle's
// "Contents/label", and ends by itself after 60 s so that nothing outlives a
// broken test. With FAKE_AGENT_UNDUMPABLE set it makes itself non-dumpable
// first, as a hardened build would be: its /proc entries are then root's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void take_lock(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--data-dir") continue;
    const std::string lock = std::string(argv[i + 1]) + "/agent.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FAKE_AGENT_UNDUMPABLE")) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::filesystem::path dir = std::filesystem::path(argv[0]).parent_path();
  std::string mode, service, version;
  int port = 0;
  std::ifstream(dir / "behaviour") >> mode >> port >> service >> version;
  if (const char* record = std::getenv("FAKE_AGENT_RECORD")) {
    std::string label;
    std::ifstream(dir.parent_path() / "label") >> label;
    std::ofstream out(record, std::ios::app);
    out << label << " pid=" << ::getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << label << " arg=" << argv[i] << "\n";
    out << label << " mark=" << (std::getenv("TAVORIN_UPGRADE_START") ? "set" : "unset") << "\n";
  }
  if (mode == "exit") return 3;
  ::alarm(60);
  if (mode == "decoy" || mode == "escaped-decoy") {
    const pid_t decoy = ::fork();
    if (decoy != 0) {
      if (const char* record = std::getenv("FAKE_AGENT_RECORD")) {
        std::string label;
        std::ifstream(dir.parent_path() / "label") >> label;
        std::ofstream(record, std::ios::app) << label << " decoy=" << decoy << "\n";
      }
      ::pause();
      return 0;
    }
    if (mode == "escaped-decoy") ::setsid();
  }
  take_lock(argc, argv);
  if (mode == "silent") {
    ::pause();
    return 0;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  ::listen(listener, 16);
  const std::string body =
      R"({"service":")" + service + R"(","status":"ok","version":")" + version + R"("})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (::write(c, answer.data(), answer.size()) < 0) {
    }
    ::close(c);
  }
}
