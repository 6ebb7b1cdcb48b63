#include "app/core/dde.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/core/params.h"
#include "app/core/prefs.h"
#include "platform/clock/clock.h"
#include "platform/dde/client.h"
#include "platform/dde/dde.h"
#include "platform/testing/pump.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"

namespace {

namespace ui = platform::ui;
using platform::dde::cf_text;
using platform::dde::client;

// The server started on this thread in a runtime folder of the test's own,
// with a fresh parameter table and a hand-driven clock.
class DdeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::reset();
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    platform::clock::set_source(&clock_);
    prefs.decimal_separator = '.';
    param_table_create();
    param_table_clear();
    dde_start(nullptr);
    ASSERT_TRUE(dde_is_started());
  }
  void TearDown() override {
    dde_stop();
    param_table_clear();
    platform::clock::set_source(nullptr);
    unsetenv("XDG_RUNTIME_DIR");
    ui::reset();
  }
  static int define(const char* name, const char* units) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", units);
    r.width = 8;
    r.places = 2;
    r.max = 100;
    int n = 0;
    EXPECT_EQ(param_define(r, 0, name, n), 1);
    return n;
  }
  // A client connected to the service and topic, on a thread of its own
  // while this thread takes its messages, as the program's loop does.
  static void with_client(const std::function<void(client&)>& body) {
    platform::testing::while_pumping([&] {
      client c;
      if (c.connect("DQX", "Current", 2000)) body(c);
      else ADD_FAILURE() << c.error();
    });
  }

  platform::testing::temp_folder folder_;
  platform::clock::manual_clock clock_{500000};
};

// Another program holding the service's name: the live values are not
// offered, and the program says so.
TEST(DdeService, ATakenNameIsSaidAndNotTakenOver) {
  ui::reset();
  platform::testing::temp_folder folder;
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  platform::dde::server other([](platform::dde::transaction, uint32_t, uint64_t, const std::string&,
                                 const std::string&) { return platform::dde::answer{}; });
  ASSERT_TRUE(other.register_service("DQX"));
  testing::internal::CaptureStderr();
  dde_start(nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dde_is_started());
  EXPECT_NE(said.find("Tarvel: the live-value service DQX is not offered: its name " +
                      platform::dde::service_path("DQX") + " is taken by another program"),
            std::string::npos)
      << said;
  dde_stop();
  unsetenv("XDG_RUNTIME_DIR");
  ui::reset();
}

TEST_F(DdeServer, ConnectsOnlyToItsServiceAndTopicAndGivesTextOnly) {
  platform::testing::while_pumping([] {
    client c;
    EXPECT_FALSE(c.connect("DQX", "current", 2000));
    EXPECT_FALSE(c.connect("dqx", "Current", 2000));
    ASSERT_TRUE(c.connect("DQX", "Current", 2000));
    EXPECT_FALSE(c.request("Value", 2).has_value());
    EXPECT_FALSE(c.advise_start("Value", 2));
    EXPECT_FALSE(c.request("Other").has_value());
    EXPECT_EQ(c.request("Value").value_or("<none>"), std::string(1, '\0')) << "no parameter: an empty text";
  });
}

TEST_F(DdeServer, ItemsHoldOneLinePerParameterInUse) {
  const int t1 = define("T1", "\xB0" "C");
  const int p2 = define("P2", "bar");
  param_store_reading(t1, 21.5f, 0);
  param_store_reading(p2, READING_DISCONNECTED, 0);
  param_slot(t1)->alarm_state = param_alarm_on;
  param_slot(p2)->alarm_state = param_alarm_normal;
  with_client([](client& c) {
    EXPECT_EQ(c.request("Name").value_or(""), std::string("T1\r\nP2\r\n\0", 9));
    EXPECT_EQ(c.request("Alarm").value_or(""), std::string("2\r\n0\r\n\0", 7));
    EXPECT_EQ(c.request("Units").value_or(""), std::string("\xB0" "C\r\nbar\r\n\0", 10));
    EXPECT_EQ(c.request("Value").value_or(""), std::string("21.50\r\nDisconnected\r\n\0", 22));
  });
  EXPECT_EQ(dde_item_text("Value").back(), '\0');
}

TEST_F(DdeServer, AdvisesReachASubscriberAtMostOnceASecond) {
  const int t1 = define("T1", "V");
  with_client([&](client& c) {
    ASSERT_TRUE(c.advise_start("Value"));
    std::string item, data;
    ASSERT_TRUE(c.next_advise(item, data, 2000)) << "the first comes when the loop starts";
    // Three seconds of 50-ms passes, each ending with an advise call.
    int advises = 0;
    for (int pass = 0; pass < 60; ++pass) {
      param_store_reading(t1, float(pass), 0);
      dde_advise();
      clock_.advance(50);
      while (c.next_advise(item, data, pass == 59 ? 300 : 5)) {
        EXPECT_EQ(item, "Value");
        ++advises;
      }
    }
    EXPECT_GE(advises, 2);
    EXPECT_LE(advises, 3);
    EXPECT_NE(data.find("\r\n"), std::string::npos);
  });
}

}  // namespace
