// The IP-socket converter (type 19): copies of the program share their
// live values over UDP. A copy whose preferences enable the server answers
// other copies' requests on the [Socket] port; a converter of type 19 names
// such a server, learns its parameters and polls their current values into
// local parameters. This module owns the text protocol at both ends:
//
//   "version\n"  ->  "1.0\n"
//   "params\n"   ->  "%d\n", the number n of parameters offered (at most 50)
//   "param N\n"  ->  'N,"name","units",width,places,min,max\n' for 1 <= N <= n
//   "current\n"  ->  n lines, each one current value and "\n"
//
// Anything else gets no answer. Every message is one datagram; at most 1023
// bytes of one are taken as text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/core/params.h"
#include "platform/net/net.h"

constexpr int socket_type_code = 19;
constexpr int socket_max_channels = 50;
constexpr size_t socket_text_max = 1023;  // bytes of a datagram taken as text
constexpr size_t socket_description_max = 79;  // a description fits an 80-byte buffer
// Requests the server takes from its queue in one tick at most.
constexpr int socket_server_requests_per_tick = 64;

// One server parameter as the client sees it.
struct socket_channel {
  int32_t enabled = 0;
  char name[32] = {};        // the server parameter's name, at most 31 characters
  param_range range;         // units, width, places, minimum and maximum
  int32_t param = 0;         // the local parameter, 0 for none
  char on_text[10] = {};     // a boolean's texts, when its range came as texts
  char off_text[10] = {};
};

// The settings of one type-19 row.
struct socket_settings {
  int32_t link_open = 0;     // the client socket exists
  char server[50] = {};      // host name, at most 49 characters
  platform::net::udp_socket client;
  uint32_t last_request = 0;     // tick of the last request
  int32_t last_reply_count = 0;  // local sample count at the last reply
  platform::net::address server_address;
  int16_t version = 0;           // major x 256 + minor
  int32_t channel_count = 0;     // 0..50
  socket_channel channels[socket_max_channels];
  // Datagrams dropped: from another sender than the server, or not parsed.
  uint32_t dropped_foreign = 0;
  uint32_t dropped_unparsed = 0;
};

socket_settings* socket_record(int row);

// ---- the server ----

// Whether the socket service was started (Server or Client set in recorder
// mode) and whether the server socket is bound.
bool socket_library_started();
bool socket_server_bound();
// The server's local address (for tests: port 0 in [Socket] Socket is not
// allowed, so tests read the bound port back).
platform::net::address socket_server_address();

// The answer to one request of `size` bytes; false when it gets none.
bool socket_server_answer(const char* data, size_t size, std::string& reply);

struct socket_server_counts {
  uint64_t answered = 0;
  uint64_t ignored = 0;
};
socket_server_counts socket_server_counts_get();

// ---- client replies ----

// "1.0\n" -> 256; false for a text that is no version.
bool socket_parse_version(const char* text, size_t size, int& version);
// The count reply, limited to 0..50; false for a text that is no count.
bool socket_parse_count(const char* text, size_t size, int& count);
// A description reply for parameter `number`: fills the channel's name,
// units, width, places, minimum and maximum; false (channel untouched) when
// the reply does not parse or is for another parameter.
bool socket_parse_description(const char* text, size_t size, int number, socket_channel& channel);
// One line of a current-values reply (commas already points): a number, or
// the sentinel or boolean value its text stands for.
float socket_value_from_text(const std::string& line, const socket_channel& channel);
// Stores the lines of a current-values reply into the enabled channels'
// parameters; false when it does not parse (not ended by a line end). An
// empty reply (a server offering no parameter) stores nothing.
bool socket_store_current(socket_settings& s, const char* text, size_t size);

// Internal steps, reached by the dialogs and the settings loader.
bool socket_connect(int row);
void socket_fetch_params(int row);
void socket_close_link(int row);
