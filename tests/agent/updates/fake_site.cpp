#include "fake_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace fake {

namespace {

// Every setup failure in this file ends up here, as a runtime_error whose message starts with
// "fake site: ".
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake site: " + what);
}

// The memory BIO owns the PEM bytes, so they are copied into the string before the BIO is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Written with no cipher and no passphrase, so the key PEM is unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names both issuer and subject so that values such as "hash" can be computed from the
// certificate; a bad value, or a failed add, throws.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA certificate, and the caller then passes the certificate's
// own key as issuer_key. A non-null issuer makes a leaf for 127.0.0.1.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                long serial) {
  X509* cert = X509_new();
  // Versions are zero-based, so 2 marks an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago to 24 hours ahead, so a verifier whose clock is a little behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // The public key is set before the extensions are added, because "hash" for the subject key
  // identifier is computed from it.
  X509_set_pubkey(cert, key);
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  }
  // A return of 0 means the signature failed.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("certificate signature");
  return cert;
}

// Lengths are compared first, so strncasecmp never reads past the shorter view.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Only the text of the status line uses this. Unlisted codes get "Status", so 500 is sent as
// "HTTP/1.1 500 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Returns the first header whose name matches without regard to case, in the order the headers
// were sent.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Makes two fresh keys, gives the CA serial 1 and the server serial 2, and frees all OpenSSL
// objects once their PEM text is taken.
TestPki TestPki::make() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) fail("key generation");
  X509* ca = make_cert(ca_key, "Tavorin Test CA", nullptr, ca_key, 1);
  X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, 2);
  TestPki out{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// A null tls means plain HTTP; base() and serve() branch on it.
struct Site::Impl {
  SSL_CTX* tls = nullptr;
  ~Impl() {
    if (tls) SSL_CTX_free(tls);
  }
};

// When pki is given, the certificate and key are parsed from PEM into a server context. The
// context keeps its own references, so the local ones are freed afterwards.
Site::Site(const TestPki* pki) : impl_(std::make_unique<Impl>()) {
  if (pki) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(pki->cert_pem.data(), static_cast<int>(pki->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(pki->key_pem.data(), static_cast<int>(pki->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (!cert || !key || SSL_CTX_use_certificate(impl_->tls, cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->tls, key) != 1)
      fail("server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // SOCK_CLOEXEC keeps the listener out of any program this process starts, such as the fake
  // helper, which reports its open descriptors.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the zero-initialized address, so the kernel picks a free port, and
  // getsockname reads that port back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("listen");
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ is known and the listener is ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Under the lock, stopping_ is set and each live connection is shut down, so reads blocked in
// exchange return. The notify wakes held answers and any waiters. Shutting the listener down makes
// the blocked accept4 return so accept_loop sees stopping_.
Site::~Site() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined before threads_, so no thread is added to threads_ while they are
  // joined.
  acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
}

std::string Site::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier answer for the same path; it applies to requests looked up afterwards.
void Site::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

// Returns a copy taken under the lock, so callers may read it while serving threads keep
// appending.
std::vector<Request> Site::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> Site::paths() const {
  std::vector<std::string> out;
  for (const Request& r : requests()) out.push_back(r.path);
  return out;
}

// The flag is never cleared, so held answers waiting now and any held later all go.
void Site::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Requests are logged before any hold, so a held request counts here. Returns false when limit
// passes first.
bool Site::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

// stopping_ is checked under the lock after every accept, so a connection accepted during teardown
// is closed rather than served. EINTR and ECONNABORTED are retried; any other accept error ends
// the loop.
void Site::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The descriptor is recorded so the destructor can shut it down. Each thread is joined only by
    // the destructor.
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Site::serve(int fd) {
  SSL* ssl = nullptr;
  if (impl_->tls) {
    ssl = SSL_new(impl_->tls);
    SSL_set_fd(ssl, fd);
  }
  // A client that refuses the certificate ends the handshake; nothing is logged.
  if (!ssl || SSL_accept(ssl) == 1) exchange(fd, ssl);
  // Clears this thread's OpenSSL error queue, left by a failed handshake or read.
  ERR_clear_error();
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Close and removal share one lock with the destructor, so it never shuts down a descriptor
  // number that has been closed and reused.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(connections_, fd);
}

// Reads only the request head; any request body is neither read nor logged. One request is
// answered per connection.
void Site::exchange(int fd, SSL* ssl) {
  auto receive = [&](char* buf, size_t n) -> long {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  };
  // Loops over partial writes and reports false at the first failed one. MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      const long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  std::string head;
  char buf[4096];
  // Stops at the blank line, at end of stream or on error, or once 65,536 bytes have been read.
  // Bytes after the blank line are ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const long n = receive(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  // A head with no blank line is neither logged nor answered; the connection is just closed.
  if (end != std::string::npos) {
    Request request;
    size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = request.target;
    if (const size_t scheme = request.path.find("://"); scheme != std::string::npos) {
      const size_t slash = request.path.find('/', scheme + 3);
      request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    // Each header line is split at its first colon, and leading spaces are trimmed from the value.
    size_t pos = line_end + 2;
    while (pos < end) {
      const size_t next = head.find("\r\n", pos);
      const std::string h = head.substr(pos, next - pos);
      const size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(h.substr(0, colon), value);
      pos = next + 2;
    }

    Answer answer{.status = 404};
    bool go = true;
    {
      std::unique_lock lock(mutex_);
      // The request is logged and waiters are notified before any hold, so a test can see a
      // stalled request arrive.
      log_.push_back(request);
      if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
      changed_.notify_all();
      // The wait releases the mutex, so other connections are served meanwhile.
      if (answer.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
      // A site that is stopping sends nothing, not even a held answer.
      go = !stopping_;
    }
    if (go) {
      std::string out =
          "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
      for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
      // For 204 and 304 no Content-Length is announced and the body loop is skipped.
      const bool bodiless = answer.status == 204 || answer.status == 304;
      if (answer.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!bodiless) {
        // The announced length covers every repetition: a 10-byte body repeated 3 times announces
        // 30.
        out += "Content-Length: " + std::to_string(answer.body.size() * answer.repeat) + "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      bool ok = send_all(out);
      // Stops at the first failed write, so a client that hangs up ends the repetitions.
      for (uint64_t i = 0; ok && !bodiless && i < answer.repeat; ++i) {
        if (answer.chunked) {
          char size[32];
          // The chunk size is in hexadecimal: a 4096-byte body gives "1000".
          std::snprintf(size, sizeof size, "%zx\r\n", answer.body.size());
          ok = send_all(size) && send_all(answer.body) && send_all("\r\n");
        } else {
          ok = send_all(answer.body);
        }
      }
      // The zero-size chunk ends a chunked body, and is sent only if every chunk went out.
      if (ok && answer.chunked) send_all("0\r\n\r\n");
    }
  }
}

// Unsets each proxy variable in both lower and upper case.
void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// Both the release base and the API base point at the site, with the API under "/api".
upgrade::Config config_for(const Site& site) {
  upgrade::Config config;
  config.release_base = site.base();
  config.api_base = site.base() + "/api";
  config.account = "tavorin";
  config.repository = "agent";
  return config;
}

}  // namespace fake
