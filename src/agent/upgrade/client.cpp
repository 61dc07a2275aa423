/*
 * Performs blocking HTTP GETs with libcurl. get sets up one easy handle per call with no
 * redirects, verified TLS and no content decoding, and hands each received piece to a Body through
 * on_write. The first piece, or the end of an answer without a body, runs accept_status, which
 * turns 3xx and higher statuses into errors and calls Body::begin. A shared stop flag is polled
 * through the progress callback. get_text wraps get with a capped in-memory body.
 */
#include "agent/upgrade/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "protocol/error.hpp"

namespace upgrade {

using tavorin::Error;

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr long buffer_size = 65536;

// Per-call state reached by the callbacks through their user pointer. It lives on get's stack for
// the whole transfer. failure carries an exception out of a callback, since exceptions must not
// unwind through libcurl.
struct Transfer {
  CURL* easy;
  const std::string& url;
  Body& body;
  bool begun = false;
  std::exception_ptr failure;
  const std::atomic<bool>* stop = nullptr;
};

// Any non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<const Transfer*>(user);
  // Registered only when stop is set, so the pointer is never null here.
  return t.stop->load() ? 1 : 0;
}

Error client_error(const std::string& url, std::string cause) {
  return Error("GET " + url + ": " + cause);
}

// libcurl treats every complete answer as success; statuses that are not an
// answer to our request are turned into errors here, before any byte of their
// body is handed on.
void accept_status(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw client_error(t.url, "http status " + std::to_string(status));
  if (status >= 300)
    throw client_error(t.url, "redirect refused (http status " + std::to_string(status) + ")");
  // Set before begin so that later pieces skip the check; a throw from begin still reaches get
  // through failure.
  t.begun = true;
  t.body.begin(status);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    if (!t.begun) accept_status(t);
    t.body.feed({reinterpret_cast<const std::uint8_t*>(data), n});
    return n;
  } catch (...) {
    // get rethrows this after curl_easy_perform returns, so the body's own error reaches the
    // caller instead of libcurl's write error.
    t.failure = std::current_exception();
    return 0;  // anything but n aborts the transfer
  }
}

bool is_tls(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw Error("http client option refused", {curl_easy_strerror(code)});
}

class TextBody : public Body {
 public:
  TextBody(const std::string& url, size_t limit, std::string_view status_error)
      : url_(url), limit_(limit), status_error_(status_error) {}
  void begin(long status) override {
    if (status != 200) throw Error(std::string(status_error_));
  }
  // Capped here rather than by CURLOPT_MAXFILESIZE, which a chunked body passes.
  void feed(std::span<const std::uint8_t> piece) override {
    // text never exceeds limit_, so the subtraction cannot wrap. Example: with limit 1024 and 1000
    // bytes held, a 25-byte piece is refused.
    if (piece.size() > limit_ - text.size())
      throw client_error(url_, "body over " + std::to_string(limit_) + " bytes");
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  std::string text;

 private:
  const std::string& url_;
  size_t limit_;
  std::string_view status_error_;
};

}  // namespace

void global_init() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw Error("could not initialise the http client", {curl_easy_strerror(code)});
}

void Client::get(const std::string& url, const std::vector<std::string>& headers,
                 Body& body) const {
  // Declared before the handle: both must outlive it.
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const std::string& h : headers) {
    // curl_slist_append returns the head of the grown list. release before reset hands that head
    // over without freeing it. On a null result the old list is still owned and is freed by the
    // throw.
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (!grown) throw Error("could not create an http request");
    list.release();
    list.reset(grown);
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw Error("could not create an http request");
  // Points at the flag without taking a share; options_ keeps it alive for the whole call.
  Transfer t{easy.get(), url, body, false, nullptr, options_.stop.get()};
  CURL* e = easy.get();
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_HTTPGET, 1L);
  set(e, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no limit at all.
  set(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(options_.timeout.count())));
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) set(e, CURLOPT_CAINFO, options_.ca_file->c_str());
  // An empty proxy switches off the environment's proxies as well.
  if (!options_.proxies) set(e, CURLOPT_PROXY, "");
  // Bytes arrive exactly as sent: a package is hashed as published.
  set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(e, CURLOPT_BUFFERSIZE, buffer_size);
  set(e, CURLOPT_HTTPHEADER, list.get());
  set(e, CURLOPT_WRITEFUNCTION, &on_write);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(e, CURLOPT_ERRORBUFFER, detail);
  if (t.stop != nullptr) {
    set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(e, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(e, CURLOPT_NOPROGRESS, 0L);
  }

  // A stop set before the request fails at once, without a connection.
  if (t.stop != nullptr && t.stop->load()) throw client_error(url, "stopped");
  const CURLcode code = curl_easy_perform(e);
  // A callback's exception comes first because it explains the abort that libcurl reports.
  if (t.failure) std::rethrow_exception(t.failure);
  if (code == CURLE_ABORTED_BY_CALLBACK && t.stop != nullptr && t.stop->load())
    throw client_error(url, "stopped");
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw client_error(url, "timed out after " + std::to_string(options_.timeout.count()) + " ms");
  }
  if (code != CURLE_OK) {
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    if (is_tls(code)) text = "TLS failure: " + text;
    throw client_error(url, std::move(text));
  }
  // An answer without a body never calls on_write, so its status is checked here; an empty 200
  // still reaches begin.
  if (!t.begun) accept_status(t);
}

std::string Client::get_text(const std::string& url, const std::vector<std::string>& headers,
                             size_t limit, std::string_view status_error) const {
  TextBody body(url, limit, status_error);
  get(url, headers, body);
  return std::move(body.text);
}

}  // namespace upgrade
