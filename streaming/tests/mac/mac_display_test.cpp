// Display switch requests from viewers: what the desktop layer asks of the hub.
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "hub/hub.h"
#include "mac/display.h"
#include "platform/fake/fake.h"
#include "support/hub_peer.h"
#include "support/mac_fixture.h"

namespace qorl {
namespace {

using testsupport::display;
using testsupport::Mac;

TEST_F(Mac, RequestDisplayOutcomes) {
  two_displays();
  set_display(1);
  auto hub = hub::Hub::create();
  auto [tx, rx] = chan::unbounded<mac::input::InputEvent>();
  hub->set_input(tx);
  auto viewer = hub->add_client(std::make_shared<hub::OutQueue>());

  EXPECT_EQ(mac::request_display(*hub, 9, viewer->id), (std::variant<bool, std::string>("display is no longer connected")));
  EXPECT_EQ(mac::request_display(*hub, 1, viewer->id), (std::variant<bool, std::string>(false)));
  EXPECT_FALSE(hub->pending_display_switch());
  EXPECT_TRUE(hub->has_input());

  EXPECT_EQ(mac::request_display(*hub, 2, viewer->id), (std::variant<bool, std::string>(true)));
  EXPECT_EQ(hub->pending_display_switch(), 2u);
  EXPECT_FALSE(hub->has_input());
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<mac::input::InputEvent::Pause>(event->value));
  EXPECT_TRUE(hub->clients_snapshot().empty());
  char byte = 0;
  EXPECT_EQ(::read(hub->wake_fd(), &byte, 1), 1);
  EXPECT_EQ(byte, 1);

  // A second request while the first is pending leaves the stored one alone.
  auto late = hub->add_client(std::make_shared<hub::OutQueue>());
  EXPECT_EQ(mac::request_display(*hub, 2, late->id),
            (std::variant<bool, std::string>("display switch already in progress")));
  EXPECT_EQ(hub->pending_display_switch(), 2u);
}

TEST_F(Mac, RequestDisplayRefusesClientsBelowTheFloor) {
  two_displays();
  set_display(1);
  auto hub = hub::Hub::create();
  auto [tx, rx] = chan::unbounded<mac::input::InputEvent>();
  hub->set_input(tx);
  hub::TestPeer::set_input_floor(*hub, 5);
  EXPECT_EQ(mac::request_display(*hub, 2, 4), (std::variant<bool, std::string>("display switch already in progress")));
  EXPECT_TRUE(hub->has_input());
  EXPECT_FALSE(hub->pending_display_switch());
}

}  // namespace
}  // namespace qorl
