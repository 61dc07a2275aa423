// docs/api.md against the routes the two routers register: every route the
// code serves is written there as a "### METHOD /path" heading under its
// listener, and every such heading names a route the code serves.
#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/api/api.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/mobile/session.hpp"
#include "agent/updates/updater.hpp"
#include "api_fixture.hpp"

namespace api_test {
namespace {

// The section of docs/api.md that holds the phone listener's routes; every
// other section is the loopback listener's.
constexpr std::string_view kPhoneSection = "## Phone listener";

using Route = std::pair<std::string, std::string>;  // method, path template

constexpr std::array<std::string_view, 7> kMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "OPTIONS"};

// The route a "### METHOD /path" heading names, or nothing for any other line.
std::optional<Route> route_heading(std::string_view line) {
  if (!line.starts_with("### ")) return std::nullopt;
  line.remove_prefix(4);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, space);
  const std::string_view path = line.substr(space + 1);
  if (std::ranges::find(kMethods, method) == kMethods.end() || !path.starts_with('/') ||
      path.find_first_of(" \t") != std::string_view::npos)
    return std::nullopt;
  return Route{std::string(method), std::string(path)};
}

struct Documented {
  std::set<Route> loopback;
  std::set<Route> phone;
};

Documented read_reference(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Documented out;
  bool phone = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) phone = line == kPhoneSection;
    if (auto route = route_heading(line)) (phone ? out.phone : out.loopback).insert(*route);
  }
  return out;
}

std::set<Route> as_set(const std::vector<Route>& routes) {
  return {routes.begin(), routes.end()};
}

struct Listener {
  std::string name;
  std::set<Route> registered;
  std::set<Route> documented;
};

class ApiReference : public ::testing::Test {
 protected:
  ApiReference() {
    const Documented doc = read_reference(TAVORIN_API_DOC);
    const auto updater = updates::Updater::for_install(std::nullopt, upgrade::Config{});
    const auto loopback = api::routes(agent_.shared_state(), agent_.data_dir() / "web", updater);
    const auto phone = mobile::phone_routes(std::make_shared<mobile::Session>());
    listeners_ = {{"loopback API", as_set(loopback.routes()), doc.loopback},
                  {"phone listener", as_set(phone.routes()), doc.phone}};
  }

  ApiAgent agent_;
  std::vector<Listener> listeners_;
};

TEST_F(ApiReference, EveryRegisteredRouteIsDocumented) {
  for (const Listener& l : listeners_) {
    ASSERT_FALSE(l.registered.empty()) << l.name;
    for (const auto& [method, path] : l.registered) {
      EXPECT_TRUE(l.documented.contains({method, path}))
          << l.name << " serves " << method << " " << path << ", but " << TAVORIN_API_DOC
          << " has no heading \"### " << method << " " << path << "\" in its section";
    }
  }
}

TEST_F(ApiReference, EveryDocumentedRouteIsRegistered) {
  for (const Listener& l : listeners_) {
    for (const auto& [method, path] : l.documented) {
      EXPECT_TRUE(l.registered.contains({method, path}))
          << TAVORIN_API_DOC << " documents " << method << " " << path << " on the " << l.name
          << ", which serves no such route";
    }
  }
}

}  // namespace
}  // namespace api_test
