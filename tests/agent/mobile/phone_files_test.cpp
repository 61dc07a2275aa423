// Files both ways through the real listeners: the phone's own and the local
// API, inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/mobile/listener.hpp"
#include "http/support.hpp"
#include "network/support.hpp"
#include "phone_support.hpp"
#include "protocol/ids.hpp"

namespace phone_test {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using namespace std::chrono_literals;

const std::string kBoundary = "PhoneFilesBoundary9";
const std::string kTokenLine = std::string("x-tavorin-token: ") + http::test::kToken;

std::string form(const std::string& filename, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

std::vector<std::string> form_lines(std::size_t length) {
  return {"Content-Type: multipart/form-data; boundary=" + kBoundary,
          "Content-Length: " + std::to_string(length)};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> drafts(const ApiAgent& agent) {
  std::vector<std::string> out;
  for (const auto& dir : {agent.data_dir() / "spool", agent.data_dir() / "downloads"})
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".tavorin-mobile-"))
        out.push_back(entry.path().filename().string());
  return out;
}

// An open session whose phone is approved; `cookie` is its Cookie line.
struct Approved {
  Phone phone;
  std::string cookie;
  std::string record_id;  // when remembered
};

Approved approved_phone(const ApiAgent& agent, bool remember = false) {
  Approved out{open_phone(agent), "", ""};
  const Reply claimed = out.phone.claim();
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  out.cookie = "Cookie: " + cookie_pair(claimed.header("set-cookie").value_or(""));
  const Reply approval = approve(agent, text(parsed(claimed), "code"), remember);
  EXPECT_EQ(approval.status, 200) << approval.body;
  if (remember) {
    const json::Value view = parsed(approval);
    out.record_id = text(member(view, "remembered_browsers")->items.at(0), "id");
  }
  return out;
}

// POST /mobile/files as the phone page sends it, with `extra` header lines.
std::string upload_request(const Phone& phone, const std::string& body,
                           std::vector<std::string> extra) {
  std::vector<std::string> lines = form_lines(body.size());
  lines.insert(lines.begin(), {"Host: " + phone.host(), "Origin: " + phone.origin()});
  lines.insert(lines.end(), extra.begin(), extra.end());
  return Phone::raw("POST", "/mobile/files", lines, body);
}

Reply phone_upload(const Approved& a, const std::string& body, std::vector<std::string> extra) {
  return a.phone.send(upload_request(a.phone, body, std::move(extra)));
}

// Waits until the serving task and every request have let go of the session:
// refused bodies leave connections lingering on the phone's server, which must
// end before the agent goes.
void wait_freed(const std::weak_ptr<mobile::Session>& session) {
  for (int i = 0; i < 500 && !session.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session.expired());
}

// Closes the session and waits until it is freed.
void close_and_wait(ApiAgent& agent) {
  std::weak_ptr<mobile::Session> session = *agent.state().mobile.try_lock().value();
  EXPECT_EQ(agent.call("DELETE", "/api/v1/mobile").status, 200);
  wait_freed(session);
}

Reply stage(const ApiAgent& agent, const std::string& body) {
  return agent.call("POST", "/api/v1/mobile/files", body, form_lines(body.size()));
}

// A connection to the phone listener from `source`, with a small receive buffer,
// that reads only what the test asks for.
class Socket {
 public:
  Socket(const Phone& phone, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int buffer = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(phone.port);
    ::inet_pton(AF_INET, phone.address.c_str(), &to.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Whether nothing more arrives for 300 ms in a row (within 5 s).
  bool stalled() {
    int before = -1;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      int queued = 0;
      ::ioctl(fd_, FIONREAD, &queued);
      if (queued == before && ++still_ >= 3) return true;
      if (queued != before) still_ = 0;
      before = queued;
    }
    return false;
  }
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    const ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
  // How the server ends the connection, within 5 s; what it sent before is dropped.
  http::test::SocketEnd end() const { return http::test::how_it_ends(fd_); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int still_ = 0;
};

// Whether a descriptor of this process still refers to `path`.
bool held_open(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(path.string())) return true;
  }
  return false;
}

// Lets the grace of the phone listener's newest connections run out: until
// then a newcomer's request may be on its way, and it keeps its place.
void past_grace() {
  std::this_thread::sleep_for(http::ServerOptions{}.newcomer_grace + 50ms);
}

// Raises the soft descriptor limit to `count` where the hard one allows it.
void allow_descriptors(rlim_t count) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < count && own.rlim_max >= count) {
    own.rlim_cur = count;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
}

TEST(PhoneFiles, AnEndedSessionCutsADownloadThePhoneStoppedReading) {
  ApiLog log;
  AgentOptions options;
  options.max_file_size = 64 * 1024 * 1024;
  ApiAgent agent(options);
  write_page(agent);
  const Approved a = approved_phone(agent);
  const Reply staged = stage(agent, form("large.bin", std::string(16 * 1024 * 1024, 'L')));
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string id = text(parsed(staged), "id");
  const fs::path spooled =
      agent.data_dir() / "spool" / (".tavorin-mobile-" + agent.id() + "-" + id + ".part");

  Socket phone(a.phone, kAddress);
  ASSERT_TRUE(phone.connected());
  phone.send(a.phone.request("GET", "/mobile/files/" + id, {a.cookie}));
  EXPECT_TRUE(phone.take(300).starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(held_open(spooled));

  // The phone reads no more; the session's end lets go of the file and the session at once.
  // Until the answer stands still: the phone's window is full, the agent's write waits.
  ASSERT_TRUE(phone.stalled());
  close_and_wait(agent);
  EXPECT_FALSE(fs::exists(spooled));
  EXPECT_FALSE(held_open(spooled)) << "the deleted staged file is still allocated";
}

TEST(PhoneFiles, AnotherHostCannotTakeEveryConnection) {
  allow_descriptors(1024);
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  // As many idle connections as the whole listener takes, from one other host.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<Socket>(a.phone, "172.16.77.1"));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto start = std::chrono::steady_clock::now();
  const Reply state = a.phone.state({a.cookie});
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The host keeps what it was given, and at most as many more wait in its
  // line (taking its places in turn, at the pace); the rest are closed.
  const auto kept = [&] {
    std::size_t open = 0;
    for (auto& socket : idle) {
      pollfd p{socket->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  };
  for (int i = 0; i < 100 && kept() > 2 * mobile::kPerAddressLimit; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(kept(), 2 * mobile::kPerAddressLimit);
  EXPECT_GE(kept(), mobile::kPerAddressLimit);
  idle.clear();
  close_and_wait(agent);
}

TEST(PhoneFiles, StrangersOnThePhonesOwnAddressGiveWayToIt) {
  allow_descriptors(1024);
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  // The phone's keep-alive connection, proved by its cookie.
  Client kept(a.phone.address, a.phone.port);
  kept.send(a.phone.request("GET", "/mobile/state", {a.cookie}));
  EXPECT_EQ(kept.read().status, 200);
  // Strangers behind the same address (a NAT) open twice its share, and idle.
  std::vector<std::unique_ptr<Socket>> strangers;
  for (std::size_t i = 0; i < 2 * mobile::kPerAddressLimit; ++i) {
    strangers.push_back(std::make_unique<Socket>(a.phone, kAddress));
    ASSERT_TRUE(strangers.back()->connected());
  }
  past_grace();
  // A fresh connection of the phone is served at once, and so is the kept one.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Reply state = a.phone.state({a.cookie});
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  kept.send(a.phone.request("GET", "/mobile/state", {a.cookie}));
  EXPECT_EQ(kept.read().status, 200);
  strangers.clear();
  close_and_wait(agent);
}

// Neighbours behind the phone's own address (a NAT) that keep opening
// connections hold every place of that address, each within its grace: the
// phone's new connection waits only for the first of those graces to end, and
// then takes the place of the one waited on longest.
TEST(PhoneFiles, ANeighboursGraceHoldsThePhoneBackOnlyUntilItEnds) {
  allow_descriptors(1024);
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Socket>> churners;
    for (std::size_t i = 0; i < mobile::kPerAddressLimit; ++i) {
      churners.push_back(std::make_unique<Socket>(a.phone, kAddress));
      ASSERT_TRUE(churners.back()->connected());
    }
    const auto start = std::chrono::steady_clock::now();
    const Reply state = a.phone.state({a.cookie});
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  close_and_wait(agent);
}

// Strangers from 20 addresses take every place, none at its share, and 2,048
// more queue up behind them: the agent takes them all off the kernel's queue
// into their addresses' lines (and, silent past their grace, through the
// places and out), so the phone, which comes after all of them, waits in a
// line of its own instead of behind them in the backlog, and is answered.
// Counts, not times: how soon the turn comes is the benches' to measure.
TEST(PhoneFiles, AFloodWaitsInTheAgentsLinesNotTheKernelsQueue) {
  allow_descriptors(8192);
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  std::vector<std::string> sources;
  for (int i = 1; i <= 20; ++i) sources.push_back("127.0.1." + std::to_string(i));
  std::vector<std::unique_ptr<Socket>> strangers;
  for (std::size_t i = 0; i < 256; ++i) {
    strangers.push_back(std::make_unique<Socket>(a.phone, sources[i % 20].c_str()));
    ASSERT_TRUE(strangers.back()->connected());
  }
  past_grace();
  for (std::size_t i = 0; i < 2048; ++i) {
    strangers.push_back(std::make_unique<Socket>(a.phone, sources[i % 20].c_str()));
    ASSERT_TRUE(strangers.back()->connected());
  }
  // None left in the kernel's queue, every place held: the rest wait in the
  // agent's lines, or have been through a place already.
  const std::size_t places = http::ServerOptions{}.max_connections;
  network_test::ListenerCounts counts;
  EXPECT_TRUE(network_test::eventually(
      [&] {
        counts = network_test::listener_counts(a.phone.port);
        return counts.queued == 0 && counts.taken() >= places;
      },
      20s))
      << counts.queued << " still in the kernel's queue, " << counts.taken() << " taken";
  for (int i = 0; i < 3; ++i) {
    const Reply state = a.phone.state({a.cookie});
    EXPECT_EQ(state.status, 200) << state.body;
  }
  strangers.clear();
  close_and_wait(agent);
}

// Every state a stranger without the cookie reaches on the phone's own address
// (a shared NAT), beside the phone's idle connections that hold the rest of
// that address's share: a new connection of the phone takes the stranger's
// place, and every one of the phone's is served.
TEST(PhoneFiles, AStrangerGivesItsPlaceToThePhoneInEveryStateItReaches) {
  allow_descriptors(1024);
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  // Large enough that a few answers fill the stranger's window.
  std::ofstream(agent.data_dir() / "web" / "mobile" / "main.js", std::ios::binary)
      << std::string(64 * 1024, '/');
  struct Case {
    std::string name;
    // Brings a fresh connection into its state; false when it did not get there.
    std::function<bool(const Phone&, Socket&)> reach;
    // Answers wait unsent for it: its end is a reset that drops them.
    bool unread = false;
  };
  const std::vector<Case> cases = {
      {"connected, silent", [](const Phone&, Socket&) { return true; }},
      {"half a head sent",
       [](const Phone& p, Socket& c) {
         c.send(p.request("GET", "/mobile/main.js").substr(0, 20));
         return true;
       }},
      {"answered, idle between requests",
       [](const Phone& p, Socket& c) {
         c.send(p.request("GET", "/mobile/style.css"));
         return c.take(4096).starts_with("HTTP/1.1 200 ");
       }},
      {"requests pipelined, answers unread",
       [](const Phone& p, Socket& c) {
         std::string pipelined;
         for (int i = 0; i < 16; ++i) pipelined += p.request("GET", "/mobile/main.js");
         c.send(pipelined);
         return c.stalled();
       },
       true},
      {"a claim whose body is still coming",
       [](const Phone& p, Socket& c) {
         const std::string claim = p.request(
             "POST", "/mobile/claim", {"Content-Type: application/json", "Content-Length: 1024"});
         c.send(claim + std::string(100, ' '));
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Approved a = approved_phone(agent);
    std::vector<std::unique_ptr<Client>> phone;
    for (std::size_t i = 0; i + 1 < mobile::kPerAddressLimit; ++i) {
      phone.push_back(std::make_unique<Client>(a.phone.address, a.phone.port));
      phone.back()->send(a.phone.request("GET", "/mobile/state", {a.cookie}));
      ASSERT_EQ(phone.back()->read().status, 200);
    }
    Socket stranger(a.phone, kAddress);
    ASSERT_TRUE(stranger.connected());
    ASSERT_TRUE(c.reach(a.phone, stranger));
    // Until the stranger has its place, well within its grace: the phone waits
    // for that grace to end, a fraction of its second.
    std::this_thread::sleep_for(50ms);

    const auto start = std::chrono::steady_clock::now();
    const Reply fresh = a.phone.state({a.cookie});
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(stranger.end(),
              c.unread ? http::test::SocketEnd::reset : http::test::SocketEnd::closed);
    for (auto& kept : phone) {
      kept->send(a.phone.request("GET", "/mobile/state", {a.cookie}));
      EXPECT_EQ(kept->read().status, 200);
    }
    phone.clear();
    close_and_wait(agent);
  }
}

TEST(PhoneFiles, AnUploadWithoutTheCookieNeverHoldsTheUploadLock) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  std::shared_ptr<mobile::Session> session = *agent.state().mobile.try_lock().value();
  const std::string body = form("a.txt", "some data");
  // With the session's data held, a stranger's upload comes first and waits for
  // it; then the desktop stages a file (the same upload routine and lock).
  auto data = session->data.try_lock();
  ASSERT_TRUE(data);
  Socket stranger(a.phone, "172.16.77.1");
  ASSERT_TRUE(stranger.connected());
  stranger.send(upload_request(a.phone, body, {}));
  std::this_thread::sleep_for(200ms);
  Reply staged;
  std::thread desktop([&] { staged = stage(agent, body); });
  std::this_thread::sleep_for(200ms);
  data.reset();
  desktop.join();
  EXPECT_EQ(staged.status, 200) << staged.body;
  EXPECT_TRUE(stranger.take(300).starts_with("HTTP/1.1 403 "));
  session.reset();
  close_and_wait(agent);
}

// A stranger's connection keeps the short bound (the server's own tests).
TEST(PhoneFiles, ThePhoneMayPauseLongerThanAStranger) {
  ApiLog log;
  AgentOptions options;
  options.max_file_size = 64 * 1024 * 1024;
  options.timing.phone_progress = 300ms;
  options.timing.phone_pause = 3s;
  ApiAgent agent(options);
  write_page(agent);
  const Approved a = approved_phone(agent);
  // More than the socket buffers take, so the agent's writes wait on the phone.
  const std::string data(16 * 1024 * 1024, 'D');
  const Reply staged = stage(agent, form("large.bin", data));
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string id = text(parsed(staged), "id");

  // A download the phone stops reading for a second, then reads to the end.
  {
    Socket phone(a.phone, kAddress);
    phone.send(a.phone.request("GET", "/mobile/files/" + id, {a.cookie, "Connection: close"}));
    std::string got = phone.take(4096);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 "));
    std::this_thread::sleep_for(1s);
    for (std::string piece = phone.take(65536); !piece.empty(); piece = phone.take(65536))
      got += piece;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + data)) << got.size();
  }
  // An upload whose body stops half-way for a second, then comes whole.
  {
    const std::string body = form("paused.bin", std::string(256 * 1024, 'U'));
    const std::string request = upload_request(a.phone, body, {a.cookie});
    Socket phone(a.phone, kAddress);
    phone.send(request.substr(0, request.size() / 2));
    std::this_thread::sleep_for(1s);
    phone.send(request.substr(request.size() / 2));
    EXPECT_TRUE(phone.take(300).starts_with("HTTP/1.1 200 "));
  }
  close_and_wait(agent);
}

TEST(PhoneFiles, RoundTripThroughBothListeners) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  const std::string bytes = "bytes from the phone\r\n";

  const Reply sent = phone_upload(a, form("Résumé final.pdf", bytes), {a.cookie});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = text(parsed(sent), "id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(text(parsed(sent), "direction"), "to_computer");
  EXPECT_EQ(sent.header("cache-control"), "no-store");
  const fs::path saved = agent.data_dir() / "downloads" / (id + "-Résumé final.pdf");
  EXPECT_EQ(read_file(saved), bytes);
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_TRUE(drafts(agent).empty());

  // The desktop page fetches it from its own page.
  const Reply receipt =
      agent.call("GET", "/api/v1/mobile/files/" + id, "", {"sec-fetch-site: same-origin"});
  ASSERT_EQ(receipt.status, 200) << receipt.body;
  EXPECT_EQ(receipt.body, bytes);
  EXPECT_EQ(receipt.header("content-type"), "application/octet-stream");
  EXPECT_EQ(receipt.header("content-disposition"),
            "attachment; filename=\"download\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20final%2Epdf");
  EXPECT_EQ(
      agent.call("GET", "/api/v1/mobile/files/" + id, "", {"sec-fetch-site: cross-site"}).status,
      403);

  // The desktop stages a file; the phone takes it.
  const Reply staged = stage(agent, form("for phone.txt", "desk"));
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string staged_id = text(parsed(staged), "id");
  const fs::path spooled =
      agent.data_dir() / "spool" / (".tavorin-mobile-" + agent.id() + "-" + staged_id + ".part");
  EXPECT_EQ(read_file(spooled), "desk");
  EXPECT_EQ(mode_of(spooled), 0600u);
  const Reply taken =
      a.phone.send(a.phone.request("GET", "/mobile/files/" + staged_id, {a.cookie}));
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "desk");
  EXPECT_EQ(taken.header("x-frame-options"), "DENY");

  // Each side asks for the other's file, or for no id at all.
  EXPECT_EQ(a.phone.send(a.phone.request("GET", "/mobile/files/" + id, {a.cookie})).status, 404);
  EXPECT_EQ(
      agent.call("GET", "/api/v1/mobile/files/" + staged_id, "", {"sec-fetch-site: same-origin"})
          .status,
      404);
  const Reply not_id = a.phone.send(a.phone.request("GET", "/mobile/files/x", {a.cookie}));
  EXPECT_EQ(not_id.status, 400);
  EXPECT_EQ(not_id.body, R"({"error":"mobile request rejected"})");
  const Reply desktop_not_id =
      agent.call("GET", "/api/v1/mobile/files/x", "", {"sec-fetch-site: same-origin"});
  EXPECT_EQ(desktop_not_id.status, 400);
  EXPECT_EQ(desktop_not_id.body, R"({"error":"request rejected"})");

  // Both views list the two files.
  const json::Value phone_view = parsed(a.phone.state({a.cookie}));
  EXPECT_EQ(member(phone_view, "files")->items.size(), 2u);
  const json::Value desk_view = parsed(desktop(agent));
  EXPECT_EQ(member(*member(desk_view, "session"), "files")->items.size(), 2u);

  // A close: the staged file goes, the saved one stays.
  close_and_wait(agent);
  EXPECT_FALSE(fs::exists(spooled));
  EXPECT_TRUE(fs::exists(saved));
}

TEST(PhoneFiles, OnlyTheApprovedPhoneGetsAnything) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent);
  const Reply staged = stage(agent, form("s.txt", "staged"));
  ASSERT_EQ(staged.status, 200);
  const std::string staged_id = text(parsed(staged), "id");
  const std::string name = a.cookie.substr(8, a.cookie.find('=') - 8);
  const std::string token = a.cookie.substr(a.cookie.find('=') + 1);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no cookie", {}},
      {"made-up token", {"Cookie: " + name + "=" + std::string(64, 'd')}},
      {"real token, other name", {"Cookie: tavorin_mobile_" + std::string(32, 'e') + "=" + token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply up = phone_upload(a, form("x.txt", "x"), c.lines);
    EXPECT_EQ(up.status, 403);
    EXPECT_EQ(up.header("content-security-policy"), std::string(mobile::kPhonePolicy));
    EXPECT_EQ(a.phone.send(a.phone.request("GET", "/mobile/files/" + staged_id, c.lines)).status,
              403);
    EXPECT_EQ(a.phone.state(c.lines).status, 403);
  }
  EXPECT_TRUE(fs::is_empty(agent.data_dir() / "downloads"));
  EXPECT_EQ(member(*member(parsed(desktop(agent)), "session"), "files")->items.size(), 1u);
  close_and_wait(agent);
}

TEST(PhoneFiles, BeforeApprovalAndOverTheLimit) {
  ApiLog log;
  ApiAgent agent(AgentOptions{.max_file_size = 100});
  write_page(agent);
  const Phone phone = open_phone(agent);
  const Reply claimed = phone.claim();
  const std::string cookie = "Cookie: " + cookie_pair(claimed.header("set-cookie").value_or(""));
  const Approved pending{phone, cookie, ""};
  const std::string needs = R"({"error":"desktop approval is required"})";
  EXPECT_EQ(phone_upload(pending, form("a", "a"), {cookie}).body, needs);
  EXPECT_EQ(stage(agent, form("a", "a")).body, needs);

  ASSERT_EQ(approve(agent, text(parsed(claimed), "code"), false).status, 200);
  EXPECT_EQ(phone_upload(pending, form("a", std::string(100, 'a')), {cookie}).status, 200);
  const Reply over = phone_upload(pending, form("b", std::string(101, 'b')), {cookie});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"mobile file or session size limit exceeded"})");
  // A body beyond the route's limit (the file limit and 1 MiB): the same answer.
  const Reply huge = phone_upload(pending, form("c", std::string(1'100'000, 'c')), {cookie});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, R"({"error":"mobile file or session size limit exceeded"})");
  EXPECT_TRUE(drafts(agent).empty());
  close_and_wait(agent);
}

TEST(PhoneFiles, ASecondUploadIsRefusedAndACloseEndsTheFirst) {
  ApiLog log;
  ApiAgent agent(AgentOptions{.max_file_size = 1 << 20});
  write_page(agent);
  const Approved a = approved_phone(agent);
  const std::string body = form("slow.bin", std::string(200'000, 's'));
  // Half the body, and then nothing: the upload waits in the middle.
  Client slow(a.phone.address, a.phone.port);
  const std::string whole = upload_request(a.phone, body, {a.cookie});
  slow.send(whole.substr(0, whole.size() - 100'000));
  for (int i = 0; i < 300 && drafts(agent).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(drafts(agent).size(), 1u);

  const Reply busy = phone_upload(a, form("b", "b"), {a.cookie});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"another mobile upload is in progress"})");
  const Reply desk_busy = stage(agent, form("b", "b"));
  EXPECT_EQ(desk_busy.status, 409);

  // The close ends the upload: 410, no draft, and the close answers after.
  std::weak_ptr<mobile::Session> session = *agent.state().mobile.try_lock().value();
  const Reply closed = agent.call("DELETE", "/api/v1/mobile");
  EXPECT_EQ(closed.status, 200);
  EXPECT_TRUE(drafts(agent).empty());
  const Reply ended = slow.read();
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(ended.body, R"({"error":"mobile session ended"})");
  wait_freed(session);
}

TEST(PhoneFiles, ForgettingThePhoneShutsItOut) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Approved a = approved_phone(agent, true);
  ASSERT_FALSE(a.record_id.empty());

  // Another id, unknown: 200, the session runs.
  const Reply other = agent.call("DELETE", "/api/v1/mobile/browsers/" + protocol::new_uuid());
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(a.phone.state({a.cookie}).status, 200);
  EXPECT_EQ(agent.call("DELETE", "/api/v1/mobile/browsers/x").status, 400);

  std::weak_ptr<mobile::Session> session = *agent.state().mobile.try_lock().value();
  std::string upper = a.record_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Reply gone = agent.call("DELETE", "/api/v1/mobile/browsers/" + upper);
  ASSERT_EQ(gone.status, 200) << gone.body;
  const json::Value view = parsed(gone);
  EXPECT_TRUE(member(view, "remembered_browsers")->items.empty());
  EXPECT_EQ(member(view, "session")->kind, json::Kind::null);
  // The phone's next request fails: 410 while the port still takes it, else refused.
  try {
    Client client(a.phone.address, a.phone.port);
    client.send(a.phone.request("GET", "/mobile/state", {a.cookie}));
    EXPECT_EQ(client.read().status, 410);
  } catch (const std::runtime_error&) {
    // Refused, or closed before it answered: shut out all the same.
  }
  close_and_wait(agent);
  wait_freed(session);
}

}  // namespace
}  // namespace phone_test
