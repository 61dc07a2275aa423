/*
 * Matches requests against templates split into literal and parameter segments, chooses the most
 * specific route whose method serves the request, and runs its handler with path parameters and
 * the route's body limit set. add, fallback, body_limit and layer fill a shared Table; service()
 * copies it into a snapshot, so routes registered later never reach a handler already built.
 * dispatch turns a Rejection into its own answer and other failures into a logged ApiError answer.
 * Middleware wraps in registration order, so the last layer added is outermost and runs first.
 */
#include "agent/http/router.hpp"

#include <utility>

#include "agent/http/answers.hpp"
#include "agent/log/logging.hpp"

namespace http {

namespace {

struct Segment {
  bool param = false;
  std::string text;  // the literal, or the parameter's name
};

struct Route {
  std::string method;
  std::string path_template;
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;
};

// "/a/b" -> {"a", "b"}; "/" -> {""}. The caller has checked the leading "/".
std::vector<std::string_view> split_path(std::string_view path) {
  // Empty segments are kept: "/a//b" gives {"a", "", "b"} and "/a/" gives {"a", ""}.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> parse_template(std::string_view path_template) {
  if (path_template.empty() || path_template.front() != '/')
    throw tavorin::Error("route template must start with a slash");
  std::vector<Segment> out;
  for (std::string_view s : split_path(path_template)) {
    // "{}" has an empty name and is refused, as is a brace anywhere in a literal segment.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      const auto name = s.substr(1, s.size() - 2);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos)
        throw tavorin::Error("malformed route parameter");
      out.push_back({true, std::string(name)});
    } else {
      if (s.find_first_of("{}") != std::string_view::npos)
        throw tavorin::Error("malformed route parameter");
      out.push_back({false, std::string(s)});
    }
  }
  return out;
}

bool matches(const Route& route, const std::vector<std::string_view>& path) {
  // Segment counts must be equal; a parameter matches any nonempty segment, a literal only its
  // exact text.
  if (route.segments.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.param ? path[i].empty() : s.text != path[i]) return false;
  }
  return true;
}

// A literal segment beats a parameter at the first place two templates differ.
bool more_specific(const Route& a, const Route& b) {
  // Example: "/a/{id}" beats "/{x}/b" because they first differ at segment 0, where the former is
  // literal; the same shape gives false both ways.
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
  Handler fallback;
  std::uint64_t body_limit = kDefaultBodyLimit;
};

namespace {

Response method_not_allowed(std::string allow) {
  Response r = Rejection(405).answer();
  r.headers.add("allow", std::move(allow));
  return r;
}

asio::awaitable<Response> route(const Router::Table& table, Request& request);

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}

Router& Router::add(std::string_view method, std::string_view path_template, Handler handler,
                    RouteOptions options) {
  // parse_template throws before the duplicate check, so a malformed template is never stored.
  Route r{std::string(method), std::string(path_template), parse_template(path_template),
          std::move(handler), options};
  for (const Route& existing : table_->routes) {
    // Templates compare as exact text, so "/a/{x}" and "/a/{y}" both register.
    if (existing.method == r.method && existing.path_template == r.path_template)
      throw tavorin::Error("route registered twice: " + r.method + " " + r.path_template);
  }
  table_->routes.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::body_limit(std::uint64_t limit) {
  table_->body_limit = limit;
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

namespace {

asio::awaitable<Response> route(const Router::Table& table, Request& request) {
  const std::string_view path = request.path();
  if (path.empty() || path.front() != '/') throw Rejection(404);
  const auto segments = split_path(path);
  const bool head = request.method == "HEAD";

  const Route* best = nullptr;
  std::string allow;
  for (const Route& r : table.routes) {
    if (!matches(r, segments)) continue;
    // Allow lists the method of every route whose path matches, in registration order, for a 405
    // answer.
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    const bool serves = r.method == request.method || (head && r.method == "GET");
    // Specificity wins first; between equally specific routes, an exact method beats GET serving a
    // HEAD, so with GET and HEAD on "/a/{id}" a HEAD request takes the HEAD route.
    if (serves && (!best || more_specific(r, *best) ||
                   (!more_specific(*best, r) && best->method != request.method &&
                    r.method == request.method)))
      best = &r;
  }

  if (!best) {
    // A path that matches under other methods answers 405 and the fallback is not consulted.
    if (!allow.empty()) co_return method_not_allowed(std::move(allow));
    if (!table.fallback) co_return Rejection(404).answer();
    // The fallback gets the router-wide limit.
    request.body_limit = table.body_limit;
    co_return co_await table.fallback(request);
  }

  // Params are replaced by this match's values; segments and best->segments have equal size, as
  // matches checked.
  request.params.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].param)
      request.params.emplace_back(best->segments[i].text, std::string(segments[i]));
  }
  // A route's own limit overrides the router-wide one.
  request.body_limit = best->options.body_limit.value_or(table.body_limit);
  co_return co_await best->handler(request);
}

asio::awaitable<Response> dispatch(std::shared_ptr<const Router::Table> table, Request& request) {
  // An ApiError is unwrapped to its inner error and a standard exception converted, so each case
  // is logged at debug and answered through ApiError; exceptions outside std::exception pass on.
  std::optional<tavorin::Error> failure;
  try {
    co_return co_await route(*table, request);
  } catch (const Rejection& r) {
    co_return r.answer();
  } catch (const ApiError& e) {
    failure = e.error();
  } catch (const tavorin::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = tavorin::as_error(e);
  }
  logging::debug("tavorin_agent::http", "API request failed", {{"error", *failure}});
  co_return ApiError(std::move(*failure)).answer();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(table_->routes.size());
  for (const Route& r : table_->routes) out.emplace_back(r.method, r.path_template);
  return out;
}

Handler Router::service() const {
  // The snapshot freezes the routes, fallback and limit for this handler; later registration
  // changes only the router.
  auto table = std::make_shared<const Table>(*table_);
  Handler h = [table](Request& r) { return dispatch(table, r); };
  for (const Middleware& m : layers_) {
    h = [m, inner = std::move(h)](Request& r) { return m(r, inner); };
  }
  return h;
}

}  // namespace http
