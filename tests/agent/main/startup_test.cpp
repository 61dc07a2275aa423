// The whole agent process: ready line, listeners, start-up failures and the
// graceful stop on a signal.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "agent_child.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "store/store.hpp"
#include "support/small_fs.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Holds the two ports read back from the ready line. The tests pass port 0 for both listeners, so
// the agent picks free ports and this line is the only place the tests learn them.
struct Ready {
  uint16_t http_port = 0;
  uint16_t tcp_port = 0;
};

// Parses "Tavorin 0.2.0-preview.5 ready at http://127.0.0.1:<port> (TCP <port>)".
std::optional<Ready> parse_ready(const std::string& line) {
  // The prefix must match exactly, version text included. Any other line, such as an error or an
  // empty string, gives nullopt.
  const std::string head = "Tavorin 0.2.0-preview.5 ready at http://127.0.0.1:";
  if (!line.starts_with(head)) return std::nullopt;
  size_t pos = head.size();
  // Reads the run of decimal digits that starts at pos and moves pos past it. For "…:8080 (TCP
  // 38762)" the first call stores 8080 and leaves pos on the space before "(TCP".
  auto number = [&](uint16_t& out) {
    size_t end = pos;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    // An empty run is rejected before stoul, which would throw on it. A run longer than five
    // digits is also rejected.
    if (end == pos || end - pos > 5) return false;
    out = static_cast<uint16_t>(std::stoul(line.substr(pos, end - pos)));
    pos = end;
    return true;
  };
  Ready r;
  // The six characters right after the HTTP port must be exactly " (TCP ". Anything else between
  // the two ports rejects the line.
  if (!number(r.http_port) || line.compare(pos, 6, " (TCP ") != 0) return std::nullopt;
  pos += 6;
  // The remainder after the TCP port must be exactly ")", so trailing text also gives nullopt.
  if (!number(r.tcp_port) || line.substr(pos) != ")") return std::nullopt;
  return r;
}

// A socket holding a port, bound the way the agent binds (address reuse on).
class PortHolder {
 public:
  // Binds port 0 so the kernel picks a free port, then listens so the port stays taken for the
  // holder's lifetime. On Linux, a listening socket keeps the port even from another binder that
  // sets address reuse.
  explicit PortHolder(in_addr_t address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = 0;
    // Bind or listen failure throws, so a test never goes on with an unknown port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname reports the port the kernel chose, in network order.
    port_ = ntohs(a.sin_port);
  }
  // Closing the descriptor frees the port again.
  ~PortHolder() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Sends the request in one call. MSG_NOSIGNAL turns a peer that has closed into an error return
// instead of a SIGPIPE that would end the test process. Reading stops once the header terminator
// has arrived, so a body may be only partly read.
std::string round_trip(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Enough for the short answers these tests read.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream or an error ends the loop with whatever arrived, possibly nothing. The test
    // then fails on its check instead of hanging.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// The agent's log file is named "agent." plus today's UTC date as YYYY-MM-DD. Ten characters and
// the terminator fit in the 16-byte buffer.
std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One outgoing 100-byte transfer with a fixed ID and the status the caller picks. It is used to
// seed the store before an agent starts.
protocol::Transfer outgoing_transfer(protocol::TransferStatus status) {
  protocol::Transfer t;
  t.id = "323e4567-e89b-42d3-a456-426614174000";
  t.peer_id = std::string(64, 'a');
  t.direction = protocol::Direction::outgoing;
  t.name = "report.pdf";
  t.size = 100;
  t.sha256 = std::string(64, 'c');
  t.status = status;
  return t;
}

// A row as stored, whatever its JSON holds.
void insert_transfer_row(const fs::path& data, const std::string& id, const std::string& json) {
  // Writes the row through a raw three-column INSERT (ID, peer ID, JSON) instead of the store's
  // own serialisation. This way truncated or hostile JSON can reach the agent's start-up recovery.
  // The statement depends on the table's column order.
  store::Store::open(data / "tavorin.sqlite3").run([&](store::Session& s) {
    s.db()
        .prepare("INSERT INTO transfers VALUES (?,?,?)")
        .bind(1, id)
        .bind(2, std::string(64, 'a'))
        .bind(3, json)
        .run();
  });
}

// Each test gets a fresh temporary directory. data_ is only a path inside it: the agent creates it
// unless the test does so first.
class Startup : public testing::Test {
 protected:
  // Tests overwrite entries by index: 1 is the data directory, 4 the HTTP port, 6 the TCP port.
  // Reordering these entries breaks them. The web folder is not created here, which the
  // missing-web-folder test relies on. Extra arguments go after the fixed ones.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"--data-dir",
                               data_.string(),
                               "--no-mdns",
                               "--http-port",
                               "0",
                               "--tcp-port",
                               "0",
                               "--web-dir",
                               (dir_.path() / "web").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The same with another data directory.
  std::vector<std::string> args_in(const fs::path& data) const {
    // Index 1 is the value following --data-dir.
    auto a = args();
    a[1] = data.string();
    return a;
  }

  // Declared before data_ because data_'s initialiser reads dir_, and members are initialised in
  // declaration order.
  TempDir dir_{"agent-startup"};
  const fs::path data_ = dir_.path() / "data";
};

}  // namespace

TEST_F(Startup, ReadyLineThenCleanStopOnSigterm) {
  AgentChild agent(args());
  auto line = agent.ready_line();
  ASSERT_TRUE(line) << agent.err();
  const auto ready = parse_ready(*line);
  ASSERT_TRUE(ready) << *line;
  const uint16_t http_port = ready->http_port;

  // A keep-alive connection left open, and a request served on it, do not hold the stop.
  const int idle = connect_loopback(http_port);
  // A request served on the connection makes it a kept-alive connection that the agent has already
  // answered, not one still waiting for its first request.
  const std::string answer = round_trip(
      idle, "GET /missing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port) + "\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 404"));

  // The idle connection is still open here, so a zero status shows the stop did not wait for it to
  // close.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  ::close(idle);
  // Nothing else may reach stdout, whether before or after the ready line.
  EXPECT_EQ(agent.out(), *line + "\n");  // exactly one line
  EXPECT_EQ(agent.err(), "");
  const std::string log = slurp(data_ / "logs" / ("agent." + utc_date()));
  EXPECT_THAT(
      log, HasSubstr("INFO tavorin_agent: agent started origin=http://127.0.0.1:" +
                     std::to_string(http_port) + " tcp_port=" + std::to_string(ready->tcp_port)));
}

TEST_F(Startup, SigintStopsToo) {
  AgentChild agent(args());
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(Startup, TakenPeerPortFallsBackToAnEphemeralOne) {
  // The port is held on every interface so that the agent's peer listener cannot bind it.
  PortHolder taken(htonl(INADDR_ANY));
  auto a = args();
  // Index 6 is the value following --tcp-port.
  a[6] = std::to_string(taken.port());  // --tcp-port
  AgentChild agent(a);
  auto line = agent.ready_line();
  ASSERT_TRUE(line) << agent.err();
  const auto ready = parse_ready(*line);
  ASSERT_TRUE(ready) << *line;
  // The agent started anyway, on a port other than the taken one.
  EXPECT_NE(ready->tcp_port, taken.port());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  // Peers given the first port will not reach it: the log says so.
  EXPECT_THAT(slurp(data_ / "logs" / ("agent." + utc_date())),
              HasSubstr(" WARN tavorin_agent: peer port in use; listening on another that peers "
                        "configured for it will not reach requested=" +
                        std::to_string(taken.port()) +
                        " tcp_port=" + std::to_string(ready->tcp_port) + "\n"));
}

TEST_F(Startup, TakenHttpPortEndsStartUp) {
  // Held on loopback, where the ready line shows the HTTP listener lives.
  PortHolder taken(htonl(INADDR_LOOPBACK));
  auto a = args();
  a[4] = std::to_string(taken.port());  // --http-port
  AgentChild agent(a);
  // Start-up ends with status 1 before any ready line, so stdout stays empty.
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_EQ(agent.out(), "");
  EXPECT_THAT(agent.err(), StartsWith("Error: local HTTP port is unavailable\n\nCaused by:\n    "));
  EXPECT_THAT(agent.err(), HasSubstr("Address already in use"));
}

// Each mistake keeps its fixed text and status, and ends with the value at
// fault and what to do next. Bad --peer values end start-up before serving;
// with several, a later bad one still does.
TEST_F(Startup, StartUpMistakesNameTheValueAndWhatToDo) {
  const fs::path held = dir_.path() / "held";
  // A running agent whose data directory is "held". It must print its ready line before the cases
  // run, so its hold on the directory is in place for the first case. It is stopped only after all
  // cases.
  AgentChild holder(args_in(held));
  ASSERT_TRUE(holder.ready_line()) << holder.err();
  PortHolder taken(htonl(INADDR_LOOPBACK));
  auto http_taken = args();
  http_taken[4] = std::to_string(taken.port());  // --http-port
  // A regular file, so a data directory below it cannot be created.
  std::ofstream(dir_.path() / "file").put('x');
  fs::create_directory(dir_.path() / "spooled");
  // A file named "spool" sits where the agent expects one of its folders inside the data
  // directory.
  std::ofstream(dir_.path() / "spooled" / "spool").put('x');
  const std::string id(64, 'a');
  const std::string peer_form =
      "; expected --peer <64 hex digits>@192.168.1.20:38762 (the other agent's device ID, IP "
      "address and TCP port)\n";
  const std::string not_a_directory = "Error: Not a directory (os error 20)\nhint: ";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {"data directory in use", args_in(held),
       "Error: another Tavorin agent uses this data directory\n\nCaused by:\n    Resource "
       "temporarily unavailable (os error 11)\nhint: " +
           held.string() + " is in use; stop the other agent or pass another --data-dir\n"},
      {"HTTP port taken", http_taken,
       "Error: local HTTP port is unavailable\n\nCaused by:\n    Address already in use (os "
       "error 98)\nhint: 127.0.0.1:" +
           std::to_string(taken.port()) +
           " is in use; pass --http-port with another port, or 0 for a free one\n"},
      {"data directory inside a file", args_in(dir_.path() / "file" / "data"),
       not_a_directory + "cannot create " + (dir_.path() / "file" / "data").string() + ": " +
           (dir_.path() / "file").string() +
           " is a file, not a folder; move it away or pass another --data-dir\n"},
      {"a file where a folder of the data directory goes", args_in(dir_.path() / "spooled"),
       not_a_directory + (dir_.path() / "spooled" / "spool").string() +
           " is a file, not a folder; move it away or pass another --data-dir\n"},
      {"peer without @", args({"--peer", "x"}),
       "Error: --peer requires id@ip:port\nhint: got --peer x" + peer_form},
      {"a later peer with a bad ID",
       args({"--peer", id + "@10.0.0.1:1", "--peer", "ABC@10.0.0.1:1"}),
       "Error: invalid peer ID\nhint: got --peer ABC@10.0.0.1:1" + peer_form},
      {"peer without a port", args({"--peer", id + "@192.168.1.20"}),
       "Error: invalid socket address syntax\nhint: got --peer " + id + "@192.168.1.20" +
           peer_form},
      {"peer with a host name", args({"--peer", id + "@laptop.local:38762"}),
       "Error: invalid socket address syntax\nhint: got --peer " + id + "@laptop.local:38762" +
           peer_form},
  };
  // Each case runs in a child of its own. Every case must end with status 1, empty stdout, and
  // exactly the expected stderr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentChild agent(c.args);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), c.err);
  }
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(Startup, AReadOnlyDataDirectoryNamesThePath) {
  const fs::path ro = dir_.path() / "ro";
  TAVORIN_SMALL_FS(disk, ro, 1 << 20);
  // Created before the file system turns read-only, so this case covers a directory that exists
  // but cannot be written.
  fs::create_directory(ro / "existing");
  disk.read_only();
  const std::string error = "Error: Read-only file system (os error 30)\nhint: ";
  const std::string next = " is on a read-only file system; pass a --data-dir on a writable one\n";
  struct Case {
    fs::path data;
    std::string err;
  } const cases[] = {
      // Cannot be made.
      {ro / "data", error + "cannot create " + (ro / "data").string() + ": " + ro.string() + next},
      // Exists, but cannot be set to its mode or written.
      {ro / "existing", error + (ro / "existing").string() + next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    AgentChild agent(args_in(c.data));
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(agent.err(), c.err);
  }
}

// The ready line invites the user to the page; without its folder the log says
// where the agent looked.
TEST_F(Startup, AMissingWebFolderIsLogged) {
  // The expected WARN line names the folder that was tried, including the line's end.
  const std::string line =
      " WARN tavorin_agent: web folder not found; the page will answer 404 "
      "tried=" +
      (dir_.path() / "web").string() + "\n";
  // The first run has no web folder. The folder is made after it stops, so the second run must
  // find it.
  for (int run = 0; run < 2; ++run) {
    AgentChild agent(args());
    ASSERT_TRUE(agent.ready_line()) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    fs::create_directory(dir_.path() / "web");
  }
  // Once: the second run found the folder.
  const std::string log = slurp(data_ / "logs" / ("agent." + utc_date()));
  size_t seen = 0;
  // Each search restarts one character past the last match, so each logged line is counted once.
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << log;
}

TEST_F(Startup, StaleUploadReservationsAreGone) {
  {
    // This first run creates the database, so the reservation below has a store to go into.
    AgentChild first(args());
    ASSERT_TRUE(first.ready_line()) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0);
  }
  {
    auto store = store::Store::open(data_ / "tavorin.sqlite3");
    // A 1024-byte upload reservation is left in the store while no agent runs.
    store.reserve_upload("123e4567-e89b-42d3-a456-426614174000", 1024);
  }
  AgentChild agent(args());
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  {
    // 8ull << 30 is 8 GiB. The whole amount must be granted, which it is only when the 1024 bytes
    // reserved earlier were cleared at start.
    auto store = store::Store::open(data_ / "tavorin.sqlite3");
    // A fresh reservation of the full quota fits only when the stale one is gone.
    EXPECT_EQ(
        store.reserve_upload_up_to("223e4567-e89b-42d3-a456-426614174000", 8ull << 30, 8ull << 30),
        8ull << 30);
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(Startup, RecoveryRunsBeforeTheReadyLine) {
  fs::create_directories(data_);
  // The transfer is marked transferring, but no snapshot of its source file exists on disk.
  const protocol::Transfer t = outgoing_transfer(protocol::TransferStatus::transferring);
  store::Store::open(data_ / "tavorin.sqlite3").reserve(t);

  AgentChild agent(args());
  // The store is read right after the ready line, so the failed status proves recovery finished
  // before that line.
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  // Its snapshot was never written.
  const auto after = store::Store::open(data_ / "tavorin.sqlite3").transfer(t.id);
  EXPECT_EQ(after.status, protocol::TransferStatus::failed);
  EXPECT_EQ(after.error,
            "Source snapshot is unavailable; upload the file again. source snapshot is missing");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(Startup, FatalRecoveryErrorEndsStartUp) {
  fs::create_directories(data_);
  // Truncated JSON that cannot be parsed. Recovery meets this row at start and the agent ends with
  // status 1.
  insert_transfer_row(data_, "423e4567-e89b-42d3-a456-426614174000", "{\"id\":");
  AgentChild agent(args());
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_EQ(agent.out(), "");
  EXPECT_THAT(agent.err(), StartsWith("Error: "));
}

TEST_F(Startup, ADataDirectoryPathMustBeUtf8) {
  // Not UTF-8: refused before anything is created.
  const fs::path latin1 = dir_.path() / "caf\xe9";
  AgentChild refused(args_in(latin1));
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.out(), "");
  // The message shows the bad byte escaped as the four characters \xe9, not as a raw byte.
  EXPECT_EQ(refused.err(), "Error: data directory path is not valid UTF-8: " +
                               (dir_.path() / "caf\\xe9").string() + "\n");
  EXPECT_FALSE(fs::exists(latin1));

  // The same reached through a link is refused before anything is written inside.
  fs::create_directory(latin1);
  // The link's own name is valid UTF-8, but it resolves to the refused directory, so the check
  // applies to the resolved path.
  fs::create_directory_symlink(latin1, dir_.path() / "link");
  AgentChild linked(args_in(dir_.path() / "link"));
  EXPECT_EQ(linked.wait(), 1);
  EXPECT_EQ(linked.err(), "Error: data directory path is not valid UTF-8: " +
                              (dir_.path() / "caf\\xe9").string() + "\n");
  // The directory behind the link stays empty, so nothing was written before the refusal.
  EXPECT_TRUE(fs::is_empty(latin1));

  // Valid non-ASCII names start, and the download folder is stored exactly.
  const fs::path utf8 = dir_.path() / "café";
  AgentChild agent(args_in(utf8));
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  const auto settings =
      store::Store::open(utf8 / "tavorin.sqlite3").get<protocol::Settings>("settings");
  ASSERT_TRUE(settings);
  // With no settings stored, the download folder defaults to "downloads" inside the data
  // directory.
  EXPECT_EQ(settings->download_dir, (utf8 / "downloads").string());
  EXPECT_TRUE(fs::is_directory(settings->download_dir));
}

// The download folder the agent publishes to is not there: a link to a disk
// that is not mounted, or a folder chosen in the settings on such a disk. The
// agent starts and serves, one WARN names the folder and what is wrong with
// it, and nothing is made behind the link or beside the mount point.
TEST_F(Startup, ADownloadFolderThatIsNotThereLeavesStartUpGoing) {
  // Neither path nor its parent is ever created. The checks at the end rely on that to show the
  // agent made nothing there.
  const fs::path usb = dir_.path() / "usb" / "Downloads";
  const fs::path mnt = dir_.path() / "mnt" / "Downloads";
  struct Case {
    const char* label;
    bool link;                       // the default folder a link to `usb`
    std::optional<fs::path> chosen;  // a download folder stored in the settings
    std::string problem;
  } cases[] = {
      {"the default folder a link to a disk not mounted", true, std::nullopt,
       " is a link to " + usb.string() + ", which is missing"},
      {"a chosen folder on a disk not mounted", false, mnt, " is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty data directory, so no settings or logs carry over between
    // cases.
    fs::remove_all(data_);
    fs::create_directories(data_);
    // The link dangles: its target's parent does not exist.
    if (c.link) fs::create_directory_symlink(usb, data_ / "downloads");
    if (c.chosen) {
      store::Store::open(data_ / "tavorin.sqlite3")
          .put("settings", protocol::Settings{c.chosen->string(), 1ull << 31});
    }
    AgentChild agent(args());
    const auto line = agent.ready_line();
    ASSERT_TRUE(line) << agent.err();
    const auto ready = parse_ready(*line);
    ASSERT_TRUE(ready) << *line;
    const int fd = connect_loopback(ready->http_port);
    // A 200 from the health route shows the agent is serving despite the unusable folder.
    EXPECT_THAT(round_trip(fd, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(ready->http_port) + "\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
    ::close(fd);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.err(), "");

    // For the default folder, the expected path is built from the resolved data directory, so
    // links in the temporary path do not change the text.
    const fs::path folder = c.chosen ? *c.chosen : fs::canonical(data_) / "downloads";
    const std::string log = slurp(data_ / "logs" / ("agent." + utc_date()));
    EXPECT_THAT(log, HasSubstr("WARN tavorin_agent::files: download folder unusable; received "
                               "files wait until it is back folder=" +
                               folder.string()));
    EXPECT_THAT(log, HasSubstr("download folder " + folder.string() + c.problem));
    // Neither missing parent was created, so nothing was made behind the link or beside the mount
    // point.
    EXPECT_FALSE(fs::exists(usb.parent_path()));
    EXPECT_FALSE(fs::exists(mnt.parent_path()));
  }
}

TEST_F(Startup, AFailureReportShowsADamagedRowWithoutTerminalControls) {
  fs::create_directories(data_);
  const protocol::Transfer t = outgoing_transfer(protocol::TransferStatus::paused);
  std::string row = protocol::to_json(t);
  // Replaces the 8-character token "paused", quotes included, with a JSON string. It carries
  // escaped ESC and BEL control characters and a right-to-left override before "paused".
  row.replace(row.find("\"paused\""), 8, "\"\\u001b]0;owned\\u0007\\u202epaused\"");
  insert_transfer_row(data_, t.id, row);
  AgentChild agent(args());
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_THAT(agent.err(), StartsWith("Error: "));
  // The report spells each control character as an escape instead of writing it.
  EXPECT_THAT(agent.err(), HasSubstr("unknown variant `\\u{1b}]0;owned\\u{7}\\u{202e}paused`"));
  // The raw control bytes and the override must not appear anywhere in stderr.
  for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(agent.err().find(raw), std::string::npos);
  EXPECT_EQ(agent.err().find("\u202e"), std::string::npos);
}

TEST_F(Startup, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A hard limit of 256 or less leaves no room to set a lower soft limit, so the test is skipped.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The child inherits the lowered soft limit. The limit is restored right after the spawn, so the
  // rest of the test process keeps its own.
  AgentChild agent(args());  // inherits the lowered limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  rlimit seen{};
  // prlimit reads the running child's limit without changing it.
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}
