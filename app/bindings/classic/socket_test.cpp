/*
 * Runs both ends of the UDP text protocol inside one process, over real loopback sockets. Requests
 * go to the server's answer function directly or through its socket, while the client connects
 * either to this same process or to a small scripted server that can send malformed or oversized
 * replies. A connect waits on the calling thread, so a test that needs live answers first starts
 * the server step on a second thread. The fixture restarts the service around preference changes
 * and stops that thread before it closes the sockets. Polling is driven by hand, with row 0 as the
 * client under test.
 */
#include "app/bindings/classic/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/convtable.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/frame.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace net = platform::net;
namespace ui = platform::ui;
using namespace std::chrono_literals;

// A port on loopback that nothing holds now.
uint16_t free_port(int attempt = 0) {
  // The start depends on the process id, so test processes running side by side tend to probe
  // different ports: id 1000 gives 13000 % 9000 = 4000 and starts at 25000, and attempt 1 starts
  // at 25101. Staying below 31000 also keeps the port within an int16_t, the type it is later
  // stored as.
  for (uint16_t p = uint16_t(21000 + (getpid() * 13 + attempt * 101) % 9000); p < 31000; p += 7) {
    net::udp_socket s;
    if (s.open() && s.bind({0, p})) return p;
  }
  // Zero means that no candidate could be bound. The port found is only a hint, since the probe
  // socket lives no longer than its loop pass.
  return 0;
}

// Resident memory of this process in kB. The six characters of "VmRSS:" are cut off, then stol
// skips the blanks and stops before the unit. Without such a line the result is 0.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The socket service started in recorder mode with the server and the
// client on a free loopback port, a short time-out, and the core's data-
// file set-up (per-user folder, language module, parameter table).
class Socket : public datafile_testing::DataFileTest {
 protected:
  // The preferences are set before socket_startup, and tests that need others shut the service
  // down, change them and start it again. The 300 ms time-out keeps connects that fail short.
  void SetUp() override {
    DataFileTest::SetUp();
    recorder_mode = 1;
    prefs.socket_timeout = 300;
    prefs.socket_server = true;
    prefs.socket_client = true;
    prefs.minimise_traffic = false;
    // Another test process may take a free port first: try another.
    for (int attempt = 0; attempt < 20 && !socket_server_bound(); ++attempt) {
      // Each attempt moves the start of the search by 101, so a retry does not probe the same
      // sequence from the same place.
      prefs.socket_port = int16_t(free_port(attempt));
      socket_startup();
    }
    // A fatal failure here makes the framework skip the test body but still run TearDown.
    ASSERT_TRUE(socket_server_bound());
  }
  // The server thread is joined first because it keeps calling the step on the socket that
  // socket_shutdown closes. Resetting the resolver here also covers a test that left early through
  // an ASSERT while its own resolver was installed.
  void TearDown() override {
    stop_serving();
    ui::driver::stop();
    device_close_all();
    socket_shutdown();
    net::set_resolver_for_test(nullptr);
    param_table_clear();
    DataFileTest::TearDown();
  }

  // Returns the number param_define wrote through its reference. In an empty table the first
  // parameter defined is the one "param 1\n" describes, so the order of the calls fixes the
  // numbers used in the requests.
  static int define(const char* name, const char* units, int width, int places, float min, float max) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", units);
    r.width = width;
    r.places = places;
    r.min = min;
    r.max = max;
    int n = 0;
    EXPECT_EQ(param_define(r, 0, name, n), 1);
    return n;
  }

  static std::string answer(const std::string& request) {
    std::string reply;
    return socket_server_answer(request.data(), request.size(), reply) ? reply : "<none>";
  }

  // The server's per-tick step on a thread of its own, as the per-tick
  // work runs it while this thread waits in a connect.
  void serve() {
    // Set before the thread starts, otherwise its loop could see false and end at once.
    serving_ = true;
    // Assigning to a std::thread that is still joinable terminates the process, so stop_serving
    // must come between two calls of serve.
    server_thread_ = std::thread([this] {
      while (serving_) {
        socket_server_step();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // Can be called repeatedly, or without a serve before it: the joinable test turns those calls
  // into no-ops. TearDown relies on this.
  void stop_serving() {
    serving_ = false;
    if (server_thread_.joinable()) server_thread_.join();
  }

  // A type-19 row 0 naming the server.
  socket_settings* open_row(const char* host = "127.0.0.1") {
    // The row must be counted before it is opened. The result may be null when the open failed, so
    // callers that go on to use the record should check it. The host is written straight into the
    // record, cut to 49 characters.
    converter_count = 1;
    EXPECT_EQ(device_open(0, socket_type_code, 0), 1);
    socket_settings* s = socket_record(0);
    if (s) std::snprintf(s->server, sizeof s->server, "%s", host);
    return s;
  }

  // Connects row 0; a failure shows the status dialog, which the script
  // closes.
  bool connect_answering_status() {
    return platform::testing::with_script("dialog 2064 press 1\n", [] { return socket_connect(0); });
  }

  // Polls until `done` or the time is up.
  static bool poll_until(std::function<bool()> done, int ms = 3000) {
    // The request step runs before each check, so `done` sees what that step stored. A `done` that
    // never holds turns this into polling for a fixed time, which the traffic test uses to show
    // that nothing more is sent.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      socket_device_request(0);
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::atomic<bool> serving_{false};
  std::thread server_thread_;
};

// ---- the server ----

TEST_F(Socket, ServerAnswersOnlyWellFormedRequests) {
  // With an empty table "current\n" is still a valid request and gets an empty reply, while "param
  // 1\n" is out of range and gets none.
  EXPECT_EQ(answer("version\n"), "1.0\n");
  EXPECT_EQ(answer("params\n"), "0\n");
  EXPECT_EQ(answer("current\n"), "");
  EXPECT_EQ(answer("param 1\n"), "<none>");

  // The literal is split because a hex escape takes every hex digit that follows: "\xB0C" would be
  // read as one character code.
  const int t = define("Temp", "\xB0" "C", 7, 2, 0, 70);
  // Width 7 and 2 places turn 21.5 into five characters with two blanks in front, and the bounds
  // below are padded in the same way.
  param_store_reading(t, 21.5f, 0);
  EXPECT_EQ(answer("params\n"), "1\n");
  EXPECT_EQ(answer("param 1\n"), "1,\"Temp\",\"\xB0" "C\",7,2,   0.00,  70.00\n");
  EXPECT_EQ(answer("current\n"), "  21.50\n");

  // Requests must match exactly. The list varies the line end, the letter case, blanks and signs,
  // and adds a number too large for a 32-bit int. "param 2\n" is well formed but lies beyond the
  // one parameter defined.
  const char* refused[] = {"",          "version",    "version\n\n", "Version\n", "params",
                           "param 0\n", "param 2\n",  "param 1",     "param -1\n", "param 1 \n",
                           "param \n",  "param x\n",  "param 1x\n",  "param 9999999999\n",
                           "current",   "current\n ", "param  1\n"};
  for (const char* r : refused) EXPECT_EQ(answer(r), "<none>") << '"' << r << '"';
  // The explicit length of 9 keeps the zero byte after the line end in the string. Comparing as C
  // text would stop there and accept the request.
  EXPECT_EQ(answer(std::string("version\n\0", 9)), "<none>") << "a datagram is its whole length";
  // One byte more than socket_text_max.
  EXPECT_EQ(answer(std::string(1024, 'x')), "<none>");
  // 1108 bytes that start with a valid request: an overlong datagram is refused whole, not cut
  // down to its valid start.
  EXPECT_EQ(answer(std::string("param 1\n") + std::string(1100, ' ')), "<none>");
}

TEST_F(Socket, ServerWritesBoundsWithPointsSentinelsAsTextsAndKeepsRepliesInTheirBuffers) {
  prefs.decimal_separator = ',';
  const int t = define("Temp", "C", 7, 2, -1.5f, 70);
  const int d = define("Gone", "V", 7, 2, 0, 1);
  const int o = define("Over", "V", 7, 2, 0, 1);
  const int i = define("Bad", "V", 7, 2, 0, 1);
  param_store_reading(t, 12.5f, 0);
  param_store_reading(d, READING_DISCONNECTED, 0);
  param_store_reading(o, READING_OVER_RANGE, 0);
  param_store_reading(i, READING_INVALID, 0);
  // The bounds keep their points under a comma preference because commas separate the fields of a
  // description. A current value has a line to itself, so it follows the preference.
  EXPECT_EQ(answer("param 1\n"), "1,\"Temp\",\"C\",7,2,  -1.50,  70.00\n");
  EXPECT_EQ(answer("current\n"), "  12,50\nDisconnected\nOver Voltage\n******\n");

  // 50 wide parameters: the padding goes so that every reply fits.
  param_table_clear();
  // Ten more than the limit of 50. At full width the 50 lines would need 50 x 31 = 1550 bytes,
  // over the 1023 allowed; without padding "-12345,68" and its line end take 10 bytes each, 500 in
  // all.
  for (int k = 0; k < 60; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "A parameter with a long name %d", k);
    param_store_reading(define(name, "units", 30, 2, -99999, 99999), -12345.678f, 0);
  }
  EXPECT_EQ(answer("params\n"), "50\n");
  const std::string current = answer("current\n");
  EXPECT_LE(current.size(), socket_text_max);
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 50);
  EXPECT_EQ(current.substr(0, current.find('\n')), "-12345,68");
  // Padded to 30 characters each, the two bounds would leave 19 of the 79 bytes for the rest, and
  // the name alone has 31. Dropping the padding must still leave a reply that parses with its
  // values intact.
  const std::string desc = answer("param 50\n");
  EXPECT_LE(desc.size(), socket_description_max) << desc;
  socket_channel c;
  EXPECT_TRUE(socket_parse_description(desc.data(), desc.size(), 50, c)) << desc;
  EXPECT_FLOAT_EQ(c.range.min, -99999);
}

// A flood of requests, well-formed and not, from one sender: the server
// keeps answering the well-formed ones and holds no memory for the others.
TEST_F(Socket, ServerSurvivesAFloodAndKeepsAnswering) {
  define("Temp", "C", 7, 2, 0, 70);
  net::udp_socket client;
  // Non-blocking, so that the draining loops below end with a negative result once no reply is
  // waiting. An empty datagram would give 0 and does not stop them.
  ASSERT_TRUE(client.open() && client.bind({net::loopback_ip, 0}) && client.set_nonblocking(true));
  const net::address server{net::loopback_ip, uint16_t(prefs.socket_port)};
  // With one parameter defined only "current\n" and "version\n" deserve an answer, two of every
  // eight requests. The last entry is as long as a text may be, 1023 bytes, and consists of line
  // ends alone.
  const std::string requests[] = {"current\n", "", std::string(2000, 'z'), "param 1", "param 99\n",
                                  "version\n", "params", std::string(1023, '\n')};
  serve();
  // Measured after serve(), so that creating the thread comes before the baseline.
  const long before = rss_kb();
  const auto end = std::chrono::steady_clock::now() + 10s;
  int sent = 0;
  char buf[2048];
  net::address from;
  for (; sent < 100000 && std::chrono::steady_clock::now() < end; ++sent) {
    const std::string& r = requests[sent % 8];
    // The result is ignored because UDP may drop datagrams under load. Replies are drained after
    // each send so that they do not pile up in the client's receive buffer.
    client.send_to(r.data(), r.size(), server);
    while (client.receive_from(buf, sizeof buf, from) >= 0) {
    }
  }
  std::this_thread::sleep_for(50ms);
  while (client.receive_from(buf, sizeof buf, from) >= 0) {
  }
  // Shows that the time limit did not end the loop before a real flood had been sent.
  EXPECT_GT(sent, 10000);
  EXPECT_LT(rss_kb() - before, 4096) << "memory stays flat";
  const socket_server_counts counts = socket_server_counts_get();
  EXPECT_GT(counts.answered, 0u);
  EXPECT_GT(counts.ignored, 0u);

  // Answers to the flood may still be on their way on a loaded machine:
  // the version answer is the one that says "1.0".
  ASSERT_TRUE(client.send_to("version\n", server));
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (reply != "1.0\n" && std::chrono::steady_clock::now() < deadline && client.wait_readable(2000)) {
    const long n = client.receive_from(buf, sizeof buf, from);
    // A failed receive returns a negative count, which would become a huge size_t without the
    // clamp to 0.
    reply.assign(buf, size_t(std::max(0L, n)));
  }
  EXPECT_EQ(reply, "1.0\n");
  EXPECT_EQ(from, server);
}

// One tick takes the whole queue (up to its bound): a client's request
// queued behind a flood is answered in the same tick.
TEST_F(Socket, OneTickAnswersARequestQueuedBehindAFlood) {
  define("Temp", "C", 7, 2, 0, 70);
  net::udp_socket flood, client;
  ASSERT_TRUE(flood.open() && flood.bind({net::loopback_ip, 0}));
  ASSERT_TRUE(client.open() && client.bind({net::loopback_ip, 0}) && client.set_nonblocking(true));
  const net::address server{net::loopback_ip, uint16_t(prefs.socket_port)};
  // 62 requests without an answer plus the client's one make 63, just inside the bound of 64, so a
  // single step can reach the last. No server thread runs here; the test makes that one step
  // itself.
  for (int i = 0; i < socket_server_requests_per_tick - 2; ++i) ASSERT_TRUE(flood.send_to("nonsense\n", server));
  ASSERT_TRUE(client.send_to("version\n", server));
  // Gives the datagrams time to reach the server's queue before the step.
  std::this_thread::sleep_for(20ms);
  const socket_server_counts before = socket_server_counts_get();
  socket_server_step();
  const socket_server_counts after = socket_server_counts_get();
  // The counters are compared as differences, so requests counted earlier do not matter.
  EXPECT_EQ(after.ignored - before.ignored, uint64_t(socket_server_requests_per_tick - 2));
  EXPECT_EQ(after.answered - before.answered, 1u);
  char buf[64];
  net::address from;
  ASSERT_TRUE(client.wait_readable(2000));
  const long n = client.receive_from(buf, sizeof buf, from);
  EXPECT_EQ(std::string(buf, size_t(std::max(0L, n))), "1.0\n");
}

// ---- client replies ----

TEST(SocketReplies, DescriptionsParseWithTheirNumberAndTolerateOldServers) {
  // Refused cases give just the reply, the number and false; their remaining fields keep defaults
  // that are not looked at. In the decimal-comma case four fields follow the places instead of
  // two, and they join in pairs to -1.5 and 70.25. The bound 1e999 looks like a number but exceeds
  // the range of a float, so the reply is refused.
  struct Case {
    std::string reply;
    int number;
    bool ok;
    const char* name = "";
    const char* units = "";
    int width = 0, places = 0;
    float min = 0, max = 0;
  } cases[] = {
      {"1,\"Temp\",\"\xB0" "C\",7,2,   0.00,  70.00\n", 1, true, "Temp", "\xB0" "C", 7, 2, 0, 70},
      {"3,\"Temp\",\"C\",7,2,-5,5\n", 3, true, "Temp", "C", 7, 2, -5, 5},
      // A server writing decimal commas: each bound comes in two fields.
      {"2,\"P\",\"V\",7,2,  -1,50,  70,25\n", 2, true, "P", "V", 7, 2, -1.5f, 70.25f},
      // The name and units are cut to their fields.
      {"1,\"A name longer than thirty characters\",\"verylongunits\",8,1,0,1\n", 1, true,
       "A name longer than thirty char", "verylongun", 8, 1, 0, 1},
      {"1,Plain,V,7,2,0,1\n", 1, true, "Plain", "V", 7, 2, 0, 1},
      // A late reply to another request, and replies that do not parse.
      {"2,\"Temp\",\"C\",7,2,0,70\n", 1, false},
      {"1,\"Temp\",\"C\",7,2,0\n", 1, false},
      {"1,\"Temp\",\"C\",x,2,0,70\n", 1, false},
      {"1,\"Temp\",\"C\",7,2,0,seventy\n", 1, false},
      {"1,\"Temp", 1, false},
      {"", 1, false},
      {"\n", 1, false},
      {",,,,,,\n", 1, false},
      {"1,\"T\",\"C\",7,2,1e999,2\n", 1, false},
  };
  for (const Case& c : cases) {
    socket_channel ch;
    // A name set beforehand tells a channel left alone from one that was cleared before the parse
    // failed.
    std::snprintf(ch.name, sizeof ch.name, "old");
    EXPECT_EQ(socket_parse_description(c.reply.data(), c.reply.size(), c.number, ch), c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_STREQ(ch.name, "old") << "a refused reply changes nothing";
      continue;
    }
    EXPECT_STREQ(ch.name, c.name);
    EXPECT_STREQ(ch.range.units, c.units);
    EXPECT_EQ(ch.range.width, c.width);
    EXPECT_EQ(ch.range.places, c.places);
    EXPECT_FLOAT_EQ(ch.range.min, c.min);
    EXPECT_FLOAT_EQ(ch.range.max, c.max);
  }

  // A boolean's range arrives as its texts, which its values then use.
  socket_channel b;
  // The lower bound carries the off text and the upper bound the on text. The numeric range then
  // becomes that of a boolean, with maximum 1.
  const std::string r = "1,\"Pump\",\"\",4,0,Off,On\n";
  ASSERT_TRUE(socket_parse_description(r.data(), r.size(), 1, b));
  EXPECT_STREQ(b.off_text, "Off");
  EXPECT_STREQ(b.on_text, "On");
  EXPECT_FLOAT_EQ(b.range.max, 1);
  // Blanks in front of a value's text are skipped before it is compared with the channel's texts.
  EXPECT_EQ(socket_value_from_text("  On", b), 1.0f);
  EXPECT_EQ(socket_value_from_text(" Off", b), 0.0f);
}

TEST(SocketReplies, ValuesTextsAndCountsMapAsTheServerMeantThem) {
  // This channel has no boolean texts, so "On" matches nothing and becomes READING_INVALID. Text
  // after a number spoils the whole line, and "nan" and "inf", which the C number parsers accept,
  // are not taken as readings.
  socket_channel c;
  const struct {
    const char* line;
    float value;
  } values[] = {{"  21.50", 21.5f},         {"12.5", 12.5f},        {"-3", -3.0f},
                {"Disconnected", READING_DISCONNECTED}, {"Over Voltage", READING_OVER_RANGE},
                {"******", READING_INVALID}, {"On", READING_INVALID}, {"", READING_INVALID},
                {"12.5abc", READING_INVALID}, {"nan", READING_INVALID}, {"inf", READING_INVALID}};
  for (const auto& v : values) EXPECT_EQ(socket_value_from_text(v.line, c), v.value) << v.line;

  int n = -1;
  EXPECT_TRUE(socket_parse_count("7\n", 2, n));
  EXPECT_EQ(n, 7);
  // A count outside the range is limited, not refused: 900 gives 50 and -4 gives 0. The limit
  // matters because the count is used with an array of 50 channels.
  EXPECT_TRUE(socket_parse_count("900\n", 4, n));
  EXPECT_EQ(n, 50);
  EXPECT_TRUE(socket_parse_count("-4\n", 3, n));
  EXPECT_EQ(n, 0);
  for (const char* bad : {"", "7", "x\n", "\n", "7 8\n"}) EXPECT_FALSE(socket_parse_count(bad, strlen(bad), n)) << bad;
  socket_settings s;
  EXPECT_TRUE(socket_store_current(s, "", 0)) << "no parameter offered: no line";
  EXPECT_FALSE(socket_store_current(s, "1.5", 3));
  // The five bytes do end in a line end, so it is the zero byte inside that makes the reply
  // unacceptable. The temporary string lives until the end of the full expression, which keeps its
  // data pointer valid for the call.
  EXPECT_FALSE(socket_store_current(s, std::string("1.5\0\n", 5).data(), 5));
  int v = 0;
  EXPECT_TRUE(socket_parse_version("1.0\n", 4, v));
  // 1 x 256 + 0; version 1.1 gives 1 x 256 + 1 = 257.
  EXPECT_EQ(v, 256);
  EXPECT_TRUE(socket_parse_version("1.1\n", 4, v));
  EXPECT_EQ(v, 257);
  EXPECT_FALSE(socket_parse_version("hello\n", 6, v));
}

// ---- the client against this process's own server, on loopback ----

TEST_F(Socket, ClientLearnsTheServerParametersAndStoresTheirValuesSentinelsIncluded) {
  const int t = define("Temp", "C", 7, 2, 0, 70);
  const int d = define("Gone", "V", 7, 2, 0, 1);
  const int o = define("Over", "V", 7, 2, 0, 1);
  const int i = define("Bad", "V", 7, 2, 0, 1);
  param_range br;
  br.is_boolean = 1;
  br.width = 4;
  br.max = 1;
  // These texts travel in place of the numeric bounds, and the client later needs them to turn
  // "On" back into 1.
  std::snprintf(br.high_text, sizeof br.high_text, "On");
  std::snprintf(br.low_text, sizeof br.low_text, "Off");
  int pump = 0;
  ASSERT_EQ(param_define(br, 0, "Pump", pump), 1);
  param_set_range(pump, range_input, br);
  prefs.decimal_separator = ',';  // the server's values come with commas
  param_store_reading(t, 12.5f, 0);
  param_store_reading(d, READING_DISCONNECTED, 0);
  param_store_reading(o, READING_OVER_RANGE, 0);
  param_store_reading(i, READING_INVALID, 0);
  param_store_reading(pump, 1.0f, 0);

  // Has to run before the connect, which waits on this thread for the version answer.
  serve();
  socket_settings* s = open_row();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(socket_connect(0)) << converter_table[0].status_text;
  EXPECT_EQ(s->version, 256);
  socket_fetch_params(0);
  ASSERT_EQ(s->channel_count, 5);
  EXPECT_STREQ(s->channels[0].name, "Temp");
  EXPECT_FLOAT_EQ(s->channels[0].range.max, 70);
  EXPECT_STREQ(s->channels[4].on_text, "On");

  // Local parameters for every channel (they are offered by the server
  // too, after the five it had).
  int local[5];
  // After this loop the server offers ten parameters and sends ten lines, while the client still
  // has five channels. The first five lines keep their positions, so the channels still get the
  // right values.
  for (int k = 0; k < 5; ++k) {
    local[k] = 0;
    char name[32];
    std::snprintf(name, sizeof name, "Copy %d", k);
    ASSERT_EQ(param_define(s->channels[k].range, 0, name, local[k]), 1);
    s->channels[k].param = local[k];
    s->channels[k].enabled = 1;
  }
  // Waiting for the first parameter is enough, as one reply is stored for all enabled channels
  // within the same request step.
  ASSERT_TRUE(poll_until([&] { return param_slot(local[0])->reading_count > 0; }));
  EXPECT_FLOAT_EQ(param_current_value(local[0]), 12.5f);
  EXPECT_EQ(param_current_value(local[1]), READING_DISCONNECTED);
  EXPECT_EQ(param_current_value(local[2]), READING_OVER_RANGE);
  EXPECT_EQ(param_current_value(local[3]), READING_INVALID);
  EXPECT_FLOAT_EQ(param_current_value(local[4]), 1.0f);
}

TEST_F(Socket, ClientTakesRepliesOnlyFromItsServer) {
  const int t = define("Temp", "C", 7, 2, 0, 70);
  param_store_reading(t, 5.0f, 0);
  serve();
  socket_settings* s = open_row();
  ASSERT_TRUE(socket_connect(0));
  socket_fetch_params(0);
  ASSERT_EQ(s->channel_count, 1);
  int local = 0;
  ASSERT_EQ(param_define(s->channels[0].range, 0, "Copy", local), 1);
  s->channels[0].param = local;
  s->channels[0].enabled = 1;
  // With the thread stopped, the request sent below stays unanswered in the server's queue, so the
  // injected datagram is the first to reach the client.
  stop_serving();

  // Another sender on this host injects a reading at the client's port
  // while a request is out; the server's own reply is then taken.
  net::udp_socket intruder;
  ASSERT_TRUE(intruder.open() && intruder.bind({net::loopback_ip, 0}));
  const net::address client{net::loopback_ip, s->client.local().port};
  // Makes the last request look long past, so that the next step sends a new one.
  s->last_request = 0;
  socket_device_request(0);  // sends "current"
  ASSERT_TRUE(intruder.send_to("99.0\n", client));
  std::this_thread::sleep_for(20ms);
  socket_device_request(0);
  // Both senders have the loopback address and differ only in port, so this shows that the port is
  // part of the comparison.
  EXPECT_EQ(s->dropped_foreign, 1u);
  EXPECT_EQ(param_slot(local)->reading_count, 0) << "the injected value was not stored";
  serve();
  ASSERT_TRUE(poll_until([&] { return param_slot(local)->reading_count > 0; }));
  EXPECT_FLOAT_EQ(param_current_value(local), 5.0f);
}

TEST_F(Socket, ConnectFailuresLeaveTheirStatusTexts) {
  // No server answering (its socket is closed).
  socket_shutdown();
  prefs.socket_server = false;
  socket_startup();
  // The client preference is still set, and that alone is enough to start the service.
  ASSERT_TRUE(socket_library_started());
  open_row();
  EXPECT_FALSE(connect_answering_status());
  EXPECT_STREQ(converter_table[0].status_text, "The server does not answer.");

  // A host that is not found: link state 8, never polled.
  net::set_resolver_for_test([](const std::string&, uint32_t&) { return false; });
  std::snprintf(socket_record(0)->server, 50, "nowhere");
  EXPECT_FALSE(connect_answering_status());
  EXPECT_STREQ(converter_table[0].status_text, "nowhere not found");
  EXPECT_EQ(converter_table[0].link_state, link_host_not_found);
  net::set_resolver_for_test(nullptr);

  // A server answering another version.
  std::snprintf(socket_record(0)->server, 50, "127.0.0.1");
  net::udp_socket fake;
  // The port is free because the service was restarted without its server.
  ASSERT_TRUE(fake.open() && fake.bind({net::loopback_ip, uint16_t(prefs.socket_port)}));
  // Runs on its own thread since socket_connect blocks this one. The wait is limited to 2 seconds,
  // so the join below ends even if no request comes.
  std::thread answer([&] {
    char buf[64];
    net::address from;
    if (fake.wait_readable(2000) && fake.receive_from(buf, sizeof buf, from) > 0) fake.send_to("1.1\n", from);
  });
  EXPECT_FALSE(connect_answering_status());
  answer.join();
  EXPECT_STREQ(converter_table[0].status_text, "The server's version of the protocol is not supported.");
  // A wrong version leaves the link state normal, unlike a host that is not found.
  EXPECT_EQ(converter_table[0].link_state, link_normal);

  // Without the socket service the open already fails.
  socket_shutdown();
  prefs.socket_server = prefs.socket_client = false;
  socket_startup();
  converter_count = 1;
  // The row is still open from the cases above and is closed so that device_open starts afresh.
  device_close(0);
  EXPECT_EQ(platform::testing::with_script("dialog 2064 press 1\n", [] { return device_open(0, socket_type_code, 0); }), 0);
  EXPECT_STREQ(converter_table[0].status_text, "wsock32.dll not found");
}

// A scripted server on the client's port: it answers "version" and counts
// the "current" requests, answering them with `values`.
struct scripted_server {
  // The socket is bound before the thread starts, so a request sent right after construction waits
  // in the queue. EXPECT is used because the framework's fatal ASSERT cannot be used in a
  // constructor.
  explicit scripted_server(uint16_t port, std::string values) : values_(std::move(values)) {
    EXPECT_TRUE(sock.open() && sock.bind({net::loopback_ip, port}));
    thread = std::thread([this] {
      char buf[1100];
      net::address from;
      while (running) {
        // The short wait lets the loop look at `running` again about every 20 ms, so destruction
        // is not held up when no traffic comes.
        if (!sock.wait_readable(20)) continue;
        const long n = sock.receive_from(buf, sizeof buf, from);
        if (n <= 0) continue;
        const std::string r(buf, size_t(n));
        if (r == "version\n") sock.send_to("1.0\n", from);
        if (r == "current\n") {
          ++currents;
          sock.send_to(values_, from);
        }
      }
    });
  }
  // The thread uses the socket and the other members, so it must have ended before they are
  // destroyed.
  ~scripted_server() {
    running = false;
    thread.join();
  }
  net::udp_socket sock;
  std::string values_;
  std::atomic<bool> running{true};
  std::atomic<int> currents{0};
  std::thread thread;
};

TEST_F(Socket, MinimisedTrafficAsksOnceUntilSamplesAreTakenAndUnterminatedRepliesAreDropped) {
  socket_shutdown();
  prefs.socket_server = false;
  prefs.minimise_traffic = true;
  prefs.socket_timeout = 100;
  socket_startup();
  socket_settings* s = nullptr;
  {
    // The inner scope ends this server and releases its port, which the second scripted server
    // then binds.
    scripted_server server(uint16_t(prefs.socket_port), "1.5\n");
    s = open_row();
    ASSERT_TRUE(socket_connect(0));
    // The channel is set up by hand because the scripted server does not answer "params\n".
    s->channel_count = 1;
    s->channels[0].enabled = 1;
    ASSERT_EQ(param_define(s->channels[0].range, 0, "Copy", s->channels[0].param), 1);
    // The condition never holds, so this polls for the full 600 ms. That is six time-outs of 100
    // ms, long enough for a repeated request to show up in the count.
    poll_until([&] { return false; }, 600);
    EXPECT_EQ(server.currents, 1) << "no recording: one request after connecting, then none";
    EXPECT_FLOAT_EQ(param_current_value(s->channels[0].param), 1.5f);
  }
  // Samples taken since the last reply: asked again. A reply without its
  // last line end is dropped and counted, and nothing is stored.
  scripted_server cut(uint16_t(prefs.socket_port), "2.5\n3.5");
  // A value different from the local sample count stands for samples taken since the last reply,
  // which makes the next request due.
  s->last_reply_count = 5;
  const int before = param_slot(s->channels[0].param)->reading_count;
  ASSERT_TRUE(poll_until([&] { return s->dropped_unparsed > 0; }, 1000));
  // The line "2.5" was complete, yet it was not stored either: a reply is taken whole or not at
  // all.
  EXPECT_EQ(param_slot(s->channels[0].param)->reading_count, before);
}

TEST_F(Socket, RepliesLongerThanTheirBufferAreDroppedAndCounted) {
  socket_shutdown();
  prefs.socket_server = false;
  prefs.socket_timeout = 100;
  socket_startup();
  // 1101 bytes with a proper line end, so it is the length and not the ending that gets the reply
  // dropped.
  scripted_server server(uint16_t(prefs.socket_port), std::string(1100, '7') + "\n");
  socket_settings* s = open_row();
  ASSERT_TRUE(socket_connect(0));
  s->channel_count = 1;
  s->channels[0].enabled = 1;
  ASSERT_EQ(param_define(s->channels[0].range, 0, "Copy", s->channels[0].param), 1);
  ASSERT_TRUE(poll_until([&] { return s->dropped_unparsed > 0; }, 1000));
  EXPECT_EQ(param_slot(s->channels[0].param)->reading_count, 0);
}

// ---- dialogs ----

TEST_F(Socket, TheChannelListConnectsAndTheDetailsDefineTheLocalParameter) {
  define("Temp", "C", 7, 2, 0, 70);
  define("Flow", "l/h", 7, 1, 0, 500);
  serve();
  socket_settings* s = open_row("");
  // The server thread must be running, as the connect happens inside the dialog. List entries
  // count from 0, so the double click on entry 1 opens the details of channels[1], "Flow".
  EXPECT_EQ(platform::testing::with_script("dialog 2076 set 901 127.0.0.1\n"
                                           "dialog 2076 press 904\n"
                                           "dialog 2076 dblclick 903 1\n"
                                           "dialog 2078 set 901 Local flow\n"
                                           "dialog 2078 press 1\n"
                                           "dialog 2076 press 1\n",
                                           [] { return socket_device_setup(nullptr, 0); }),
            1);
  EXPECT_STREQ(s->server, "127.0.0.1");
  ASSERT_EQ(s->channel_count, 2);
  EXPECT_FALSE(s->channels[0].enabled);
  ASSERT_TRUE(s->channels[1].enabled);
  const int local = s->channels[1].param;
  // The name comes from the details dialog, the units from the server's description.
  EXPECT_STREQ(param_name(local), "Local flow");
  EXPECT_STREQ(param_units(local), "l/h");

  // The parameter's own edit reaches the channel's details.
  EXPECT_EQ(platform::testing::with_script("dialog 2078 set 901 Renamed\ndialog 2078 press 1\n",
                                           [&] { return socket_device_edit_param(nullptr, local); }),
            1);
  EXPECT_STREQ(param_name(local), "Renamed");
  EXPECT_EQ(socket_device_edit_param(nullptr, local + 100), 0) << "no channel has that parameter";

  // Removing the channel deletes its parameter.
  platform::testing::with_script("dialog 2076 select 903 1\ndialog 2076 press 902\ndialog 2076 press 2\n",
                                 [] { return socket_device_setup(nullptr, 0); });
  EXPECT_FALSE(s->channels[1].enabled);
  EXPECT_EQ(s->channels[1].param, 0);
  EXPECT_FALSE(param_slot(local)->enabled);
}

// ---- settings ----

TEST_F(Socket, SettingsKeepTheirChannelsAndDropTheSectionsOfRemovedOnes) {
  socket_settings* s = open_row();
  s->channel_count = 5;
  for (int k = 0; k < 5; ++k) std::snprintf(s->channels[k].name, 32, "C%d", k);
  s->channels[1].enabled = 1;
  s->channels[1].param = 7;
  s->channels[1].range.width = 9;
  s->channels[1].range.places = 3;
  s->channels[1].range.min = -2.5f;
  s->channels[1].range.max = 12.25f;
  std::snprintf(s->channels[1].range.units, 12, "mV");
  socket_device_save_settings();
  // Rows and channels are numbered from 1 in the section names, so this is channels[4] of row 0.
  // The default "-" shows when a section or key is missing.
  EXPECT_EQ(profile_read_text("Unit 1 Channel 5", "Name", "-"), "C4");
  s->channel_count = 3;
  socket_device_save_settings();
  // The loop goes up to the channel limit, because a section left behind would come back if the
  // count grew again.
  for (int k = 4; k <= 50; ++k) {
    char sec[32];
    std::snprintf(sec, sizeof sec, "Unit 1 Channel %d", k);
    EXPECT_EQ(profile_read_text(sec, "Name", "-"), "-") << sec;
  }
  // Written with six decimals, so -2.5 reads "-2.500000".
  EXPECT_EQ(profile_read_text("Unit 1 Channel 2", "MinValue", ""), "-2.500000");
  EXPECT_EQ(profile_read_text("Unit 1 Channel 2", "Enabled", ""), "Yes");

  // Out-of-range values from a damaged file are held to their limits; the
  // load then connects (no server: the status dialog).
  profile_write_int("Unit 1", "NoOfChannels", 900);
  profile_write_int("Unit 1 Channel 2", "ParamNo", 4000);
  profile_write_int("Unit 1 Channel 2", "Width", -3);
  // The fixture's server socket is bound but no thread serves it, so the connect made by the load
  // has to run into its time-out.
  prefs.socket_timeout = 100;
  platform::testing::with_script("dialog 2064 press 1\n", [] { socket_device_load_settings(); });
  // 900 channels are cut to 50, parameter 4000 to param_max and width -3 to 0. The units and host
  // name, which were not damaged, come through unchanged.
  EXPECT_EQ(s->channel_count, 50);
  EXPECT_EQ(s->channels[1].param, param_max);
  EXPECT_EQ(s->channels[1].range.width, 0);
  EXPECT_STREQ(s->channels[1].range.units, "mV");
  EXPECT_STREQ(s->server, "127.0.0.1");
}

}  // namespace
