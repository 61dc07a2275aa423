#pragma once
// The route table of the local API and the chain every request passes.
//
//   http::Router router;
//   router.add("GET", "/api/v1/transfers/{id}/download", download);
//   router.add("POST", "/api/v1/updates/apply", apply, {.body_limit = 1024});
//   router.fallback(http::static_files(web_dir));
//   router.layer(http::protect(guard));
//   http::Server server(ex, std::move(listener), router.service());
//
// Routes match the raw path, before any percent-decoding, segment by segment:
// "{name}" takes one non-empty segment, anything else must match byte for byte.
// Where several templates match, the one with a literal segment at the first
// place they differ wins among those that serve the method. A path that some
// template matches but none serves with the method is refused with 405; a path
// that no template matches goes to the fallback. HEAD is served by GET routes.
//
// Handlers are called by reference from the table: a coroutine lambda may keep
// its captures, which live as long as the service.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"
#include "protocol/error.hpp"

namespace http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// Wraps the rest of the chain: gets the request and the next handler.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

struct RouteOptions {
  // Replaces the router-wide limit for bodies read on this route.
  std::optional<std::uint64_t> body_limit;
};

class Router {
 public:
  Router();

  // Registers `handler` for `method` on `path_template`. Throws when the same
  // method is registered twice for one template or the template is malformed.
  Router& add(std::string_view method, std::string_view path_template, Handler handler,
              RouteOptions options = {});
  // Answers every path that no route matches (the static files).
  Router& fallback(Handler handler);
  // The limit for bodies read on routes without one of their own, and on the fallback.
  Router& body_limit(std::uint64_t limit);
  // Wraps everything registered so far and later; the last layer is the outermost.
  Router& layer(Middleware middleware);

  // The finished service. Handler failures are answered here (`Rejection` with its
  // status, any other exception as an `ApiError`, logged at DEBUG with target
  // "tavorin_agent::http"), so layers always see an answer.
  Handler service() const;

  // Method and template of every route, in the order they were added: what a
  // reference of the API must list (the fallback is not a route).
  std::vector<std::pair<std::string, std::string>> routes() const;

  struct Table;  // the routes and settings, opaque outside router.cpp

 private:
  std::shared_ptr<Table> table_;
  std::vector<Middleware> layers_;
};

}  // namespace http
