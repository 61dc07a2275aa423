#include "agent/network/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/support.hpp"

namespace network_test {
namespace {

using protocol::Control;

TEST(Session, PairedAgentsRegisterOneTokenAndNotifyOnce) {
  Agent a("alpha");
  Agent b("bravo");
  pair_directly(a, b);
  // The dialler knows B only by its address; the session fills in the rest.
  a.observe(b.id(), {"127.0.0.1"}, b.port());
  const auto a_before = a.notices();
  const auto b_before = b.notices();

  a.dial_detached(b.id());
  ASSERT_TRUE(eventually([&] { return a.active_token(b.id()) && b.active_token(a.id()); }));
  EXPECT_EQ(a.active_token(b.id()), b.active_token(a.id()));
  EXPECT_TRUE(
      eventually([&] { return a.notices() == a_before + 1 && b.notices() == b_before + 1; }));

  const auto seen = a.observation(b.id());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device, b.device());
  EXPECT_EQ(seen->addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(seen->port, b.port());
  EXPECT_FALSE(b.observation(a.id())) << "the accepting side creates no observation";
}

}  // namespace
}  // namespace network_test
