#include "app/core/devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/ui.h"

// ---- recording spies for every binding operation ----

namespace spy {
std::vector<std::string> log;
int open_result = 1;
std::map<std::string, int> edit_results;  // by model; 0 for the others
int sennet_requests = 0;
int sennet_requests_until_clear = 1;  // the request clears the stop flag on this call
const hwnd owner = reinterpret_cast<hwnd>(uintptr_t(0x5150));

std::string arg(int v) { return std::to_string(v); }
std::string arg(hwnd w) { return w == owner ? "owner" : w == nullptr ? "null" : "other"; }
std::string arg(const char* text) { return text ? text : "null"; }
std::string arg(ethernet_unit_list* list) { return list ? "list" : "null"; }
std::string arg(converter_row* table) { return table == converter_table ? "table" : "other"; }

template <typename... A>
void record(const char* name, A... args) {
  std::string text = std::string(name) + "(";
  [[maybe_unused]] const char* sep = "";
  ((text += sep + arg(args), sep = ","), ...);
  log.push_back(text + ")");
}
void write(char* out, int size, const std::string& text) {
  if (out != nullptr && size > 0) std::snprintf(out, size_t(size), "%s", text.c_str());
}
}  // namespace spy

// Every spy must match a declaration of bindings.h.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-declarations"

#define SPY_V(m, op, ...) spy::record(#m "_device_" #op __VA_OPT__(, ) __VA_ARGS__)

#define SPY_COMMON(m)                                                                       \
  void m##_device_close(int row) { SPY_V(m, close, row); }                                 \
  void m##_device_reset(int row) { SPY_V(m, reset, row); }                                 \
  int m##_device_setup(hwnd owner, int row) { return SPY_V(m, setup, owner, row), 11; }    \
  void m##_device_request(int row) { SPY_V(m, request, row); }                             \
  void m##_device_load_settings() { SPY_V(m, load_settings); }                             \
  void m##_device_save_settings() { SPY_V(m, save_settings); }
#define SPY_COMMON_NO_REQUEST(m)                                                            \
  void m##_device_close(int row) { SPY_V(m, close, row); }                                 \
  void m##_device_reset(int row) { SPY_V(m, reset, row); }                                 \
  int m##_device_setup(hwnd owner, int row) { return SPY_V(m, setup, owner, row), 11; }    \
  void m##_device_load_settings() { SPY_V(m, load_settings); }                             \
  void m##_device_save_settings() { SPY_V(m, save_settings); }
#define SPY_EDIT(m) \
  int m##_device_edit_param(hwnd owner, int param) { return SPY_V(m, edit_param, owner, param), spy::edit_results[#m]; }
#define SPY_CLASSIC(m)                                                             \
  SPY_COMMON(m)                                                                    \
  SPY_EDIT(m)                                                                      \
  int m##_device_open(int row) { return SPY_V(m, open, row), spy::open_result; }  \
  int m##_device_status(int row) { return SPY_V(m, status, row), 0; }
#define SPY_STREAMING(m)                                              \
  void m##_device_collect(int row) { SPY_V(m, collect, row); }        \
  void m##_device_stop_streaming(int row) { SPY_V(m, stop_streaming, row); }
#define SPY_COLLECT(m) void m##_device_collect(int row) { SPY_V(m, collect, row); }
#define SPY_BLOCK(m) void m##_device_block_capture(hwnd owner) { SPY_V(m, block_capture, owner); }
#define SPY_UNITS(m) void m##_device_update_units() { SPY_V(m, update_units); }

// The unit operations of an enumerated binding. The results are markers
// that the dispatchers must hand back.
#define SPY_ENUMERATED(m)                                                                       \
  int m##_device_count_units() { return SPY_V(m, count_units), 5; }                            \
  int m##_device_unit_serial(int index, char* out, int size) {                                 \
    SPY_V(m, unit_serial, index, size);                                                        \
    spy::write(out, size, "S-" #m);                                                             \
    return 1;                                                                                  \
  }                                                                                            \
  int m##_device_variant_name(int variant, char* out) {                                        \
    SPY_V(m, variant_name, variant);                                                           \
    spy::write(out, 256, "N-" #m);                                                              \
    return 1;                                                                                  \
  }                                                                                            \
  int m##_device_open_unit(int index, int row, int drop_rest) {                                \
    return SPY_V(m, open_unit, index, row, drop_rest), 1;                                      \
  }                                                                                            \
  void m##_device_keep_units(uint8_t drop_now) { SPY_V(m, keep_units, int(drop_now)); }        \
  void m##_device_drop_units() { SPY_V(m, drop_units); }
#define SPY_ENUM_STEP(m)                                                 \
  int m##_device_enum_step(int16_t* progress, int32_t* count) {          \
    SPY_V(m, enum_step);                                                 \
    *progress = 40;                                                      \
    *count = 3;                                                          \
    return 1;                                                            \
  }
#define SPY_UNIT_VARIANT(m)                                  \
  int m##_device_unit_variant(int index, char* out, int size) { \
    SPY_V(m, unit_variant, index, size);                     \
    spy::write(out, size, "V-" #m);                          \
    return 104;                                              \
  }
#define SPY_UNIT_INFO_ROW(m) \
  int m##_device_unit_info(hwnd owner, int index, int row) { return SPY_V(m, unit_info, owner, index, row), 0; }
#define SPY_RECONNECTION(m)                                                              \
  SPY_EDIT(m)                                                                            \
  void m##_device_disconnect(int row) { SPY_V(m, disconnect, row); }                     \
  int32_t m##_device_reconnect(converter_row* table, int row, hwnd progress, int id) {   \
    return SPY_V(m, reconnect, table, row, progress, id), 0;                             \
  }
#define SPY_CREATE_OFFLINE(m) \
  void* m##_device_create_offline(int variant) { return SPY_V(m, create_offline, variant), nullptr; }
#define SPY_ETHERNET(m)                                                                        \
  int m##_device_open_ethernet(int index, int row, int flag) {                                 \
    return SPY_V(m, open_ethernet, index, row, flag), 1;                                       \
  }                                                                                            \
  int m##_device_list_ethernet(ethernet_unit_list* list) {                                     \
    SPY_V(m, list_ethernet, list);                                                             \
    list->push_back(ethernet_unit{});                                                          \
    return 1;                                                                                  \
  }                                                                                            \
  int m##_device_add_ethernet(const char* address, int port, ethernet_unit_list* list) {       \
    return SPY_V(m, add_ethernet, address, port, list), 1;                                     \
  }

SPY_CLASSIC(demo) SPY_BLOCK(demo)
SPY_CLASSIC(ivrel) SPY_UNITS(ivrel)
SPY_CLASSIC(hulst) SPY_UNITS(hulst)
SPY_CLASSIC(frell) SPY_UNITS(frell)
SPY_CLASSIC(quarn) SPY_STREAMING(quarn) SPY_BLOCK(quarn)
SPY_CLASSIC(telva) SPY_STREAMING(telva) SPY_BLOCK(telva)
SPY_CLASSIC(morsk)
SPY_CLASSIC(dravo) SPY_STREAMING(dravo) SPY_BLOCK(dravo)
SPY_CLASSIC(pellar) SPY_BLOCK(pellar)
SPY_CLASSIC(socket)
SPY_CLASSIC(ebbla) SPY_STREAMING(ebbla) SPY_BLOCK(ebbla) SPY_UNITS(ebbla)
SPY_CLASSIC(corvo) SPY_UNITS(corvo)

SPY_COMMON(orrin) SPY_ENUMERATED(orrin) SPY_ENUM_STEP(orrin) SPY_UNIT_VARIANT(orrin) SPY_UNIT_INFO_ROW(orrin)
SPY_RECONNECTION(orrin) SPY_CREATE_OFFLINE(orrin) SPY_COLLECT(orrin) SPY_BLOCK(orrin)
void orrin_read_single_values(int row) { spy::record("orrin_read_single_values", row); }
void orrin_collect_quick(int row) { spy::record("orrin_collect_quick", row); }

SPY_COMMON(usbtelva) SPY_ENUMERATED(usbtelva) SPY_ENUM_STEP(usbtelva) SPY_UNIT_VARIANT(usbtelva)
SPY_UNIT_INFO_ROW(usbtelva) SPY_COLLECT(usbtelva) SPY_BLOCK(usbtelva)

SPY_COMMON(nardob) SPY_ENUMERATED(nardob) SPY_ENUM_STEP(nardob) SPY_UNIT_VARIANT(nardob) SPY_UNIT_INFO_ROW(nardob)
SPY_RECONNECTION(nardob) SPY_CREATE_OFFLINE(nardob) SPY_COLLECT(nardob) SPY_BLOCK(nardob)
void nardob_read_block_params() { spy::record("nardob_read_block_params"); }

SPY_COMMON(nardoa) SPY_ENUMERATED(nardoa) SPY_ENUM_STEP(nardoa) SPY_UNIT_VARIANT(nardoa) SPY_UNIT_INFO_ROW(nardoa)
SPY_RECONNECTION(nardoa) SPY_CREATE_OFFLINE(nardoa) SPY_COLLECT(nardoa) SPY_BLOCK(nardoa)
void nardoa_read_block_params() { spy::record("nardoa_read_block_params"); }

SPY_COMMON(usbfrell) SPY_ENUMERATED(usbfrell) SPY_ENUM_STEP(usbfrell) SPY_UNIT_VARIANT(usbfrell)
SPY_UNIT_INFO_ROW(usbfrell) SPY_RECONNECTION(usbfrell) SPY_CREATE_OFFLINE(usbfrell) SPY_UNITS(usbfrell)

SPY_COMMON(zibel) SPY_ENUMERATED(zibel) SPY_ENUM_STEP(zibel) SPY_UNIT_INFO_ROW(zibel) SPY_RECONNECTION(zibel)
SPY_UNITS(zibel)
int zibel_device_unit_variant(int index, char* out) {
  spy::record("zibel_device_unit_variant", index);
  spy::write(out, 256, "V-zibel");
  return 104;
}
void* zibel_device_create_offline() { return spy::record("zibel_device_create_offline"), nullptr; }

SPY_COMMON_NO_REQUEST(sennet) SPY_ENUMERATED(sennet) SPY_ENUM_STEP(sennet) SPY_UNIT_VARIANT(sennet)
SPY_UNIT_INFO_ROW(sennet) SPY_RECONNECTION(sennet) SPY_CREATE_OFFLINE(sennet) SPY_COLLECT(sennet)
void sennet_device_request(int row, int* stop, int skip) {
  spy::record("sennet_device_request", row, *stop, skip);
  if (++spy::sennet_requests >= spy::sennet_requests_until_clear) *stop = 0;
}

SPY_COMMON(usbcorvo) SPY_ENUMERATED(usbcorvo) SPY_UNIT_VARIANT(usbcorvo) SPY_UNIT_INFO_ROW(usbcorvo)
SPY_RECONNECTION(usbcorvo) SPY_CREATE_OFFLINE(usbcorvo) SPY_ETHERNET(usbcorvo)

SPY_COMMON(usbebbla) SPY_ENUMERATED(usbebbla) SPY_ENUM_STEP(usbebbla) SPY_UNIT_VARIANT(usbebbla)
SPY_UNIT_INFO_ROW(usbebbla) SPY_RECONNECTION(usbebbla) SPY_CREATE_OFFLINE(usbebbla) SPY_COLLECT(usbebbla)
SPY_BLOCK(usbebbla) SPY_UNITS(usbebbla)
void usbebbla_read_single_values(int row) { spy::record("usbebbla_read_single_values", row); }
void usbebbla_collect_quick(int row) { spy::record("usbebbla_collect_quick", row); }

SPY_COMMON(wolde) SPY_ENUMERATED(wolde) SPY_UNIT_VARIANT(wolde) SPY_UNIT_INFO_ROW(wolde) SPY_RECONNECTION(wolde)
SPY_CREATE_OFFLINE(wolde) SPY_ETHERNET(wolde)

#pragma GCC diagnostic pop

namespace {

namespace ui = platform::ui;
using calls = std::vector<std::string>;

// The binding model of each type code 1..31.
const char* model(int t) {
  static const char* const models[32] = {
      nullptr,  "demo",   "ivrel",  "hulst",  "frell",    "quarn",    "orrin",    "usbtelva",
      "telva",  "quarn",  "morsk",  "telva",  "quarn",    "quarn",    "dravo",    "dravo",
      "pellar", "pellar", "pellar", "socket", "ebbla",    "corvo",    "nardob",   "nardoa",
      "usbfrell", "zibel", "sennet", "usbcorvo", "usbcorvo", "usbebbla", "wolde", "wolde"};
  return t >= 1 && t <= 31 ? models[t] : nullptr;
}
bool in(int t, std::initializer_list<int> set) {
  for (int v : set)
    if (v == t) return true;
  return false;
}
bool classic(int t) { return (t >= 1 && t <= 5) || (t >= 8 && t <= 21); }
bool unit_type(int t) { return in(t, {6, 7, 22, 23, 24, 25, 26, 27, 29, 30}); }
bool any_unit_type(int t) { return t == 6 || t == 7 || (t >= 22 && t <= 31); }
bool streaming_type(int t) { return in(t, {5, 8, 9, 11, 12, 13, 14, 15, 20}); }
// "<model>_device_<op>(<args>)", or no call.
calls one(bool reached, int t, const std::string& op, const std::string& args) {
  if (!reached) return {};
  return {std::string(model(t)) + "_device_" + op + "(" + args + ")"};
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    for (int row = 0; row < converter_rows; ++row) converter_row_clear(row);
    converter_count = 0;
    converter_current = 0;
    converter_dialog_busy = false;
    sampling.mode = 1;
    recording = false;
    spy::log.clear();
    spy::open_result = 1;
    spy::edit_results.clear();
    spy::sennet_requests = 0;
    spy::sennet_requests_until_clear = 1;
    ui::clear_shown_boxes();
  }
  // Row 7 (of 8 in use) holds type t at port 3.
  static void place(int t, bool open = true, int port = 3) {
    converter_table[7].type_code = t;
    converter_table[7].port = port;
    converter_table[7].is_open = open ? 1 : 0;
    converter_count = 8;
  }
  static void put(int row, int t, bool open) {
    converter_table[row].type_code = t;
    converter_table[row].is_open = open ? 1 : 0;
  }
};

// Each dispatcher, for every type code (and codes no type has): it reaches
// exactly the binding operation of the type with the caller's arguments,
// and hands back the binding's result (or its own when there is no case).
TEST_F(Devices, EveryDispatcherReachesExactlyTheBindingOfTheType) {
  struct outcome {
    calls log;
    int result;
  };
  struct op_case {
    const char* name;
    std::function<int(int t)> run;
    std::function<outcome(int t)> expect;
  };
  // A text the binding wrote back (or, with no case, the emptied text).
  char text[40];
  const auto text_is = [&](int t, const char* prefix) {
    const std::string want = any_unit_type(t) ? std::string(prefix) + model(t) : "";
    return std::string(text) == want ? 1 : 0;
  };
  const std::vector<op_case> cases = {
      {"open",
       [](int t) { place(0, false, 0); return device_open(7, t, 3); },
       [](int t) { return outcome{one(classic(t), t, "open", "7"), classic(t) ? 1 : 0}; }},
      {"open failing",
       [](int t) { place(0, false, 0); spy::open_result = 0; return device_open(7, t, 3); },
       [](int t) {
         calls c = one(classic(t), t, "open", "7");
         if (classic(t) && t != 1) c.push_back(std::string(model(t)) + "_device_status(7)");
         return outcome{c, 0};
       }},
      {"open again, same port",
       [](int t) { place(t); return device_open(7, t, 3); },
       [](int t) { return outcome{{}, model(t) ? 1 : 0}; }},
      {"open again, another port",
       [](int t) { place(t); return device_open(7, t, 4); },
       [](int t) {
         calls c = one(model(t) != nullptr, t, "close", "7");
         const calls o = one(classic(t), t, "open", "7");
         c.insert(c.end(), o.begin(), o.end());
         return outcome{c, classic(t) ? 1 : 0};
       }},
      {"status",
       [](int t) { place(t); device_status(nullptr, 7); return 0; },
       [](int t) { return outcome{one(classic(t), t, "status", "7"), 0}; }},
      {"close",
       [](int t) { place(t); device_close(7); return 0; },
       [](int t) { return outcome{one(model(t) != nullptr, t, "close", "7"), 0}; }},
      {"reset all",
       [](int t) { place(t, false); device_reset_all(); return converter_count; },
       [](int t) { return outcome{one(model(t) != nullptr, t, "reset", "7"), 0}; }},
      {"setup",
       [](int t) { place(t); converter_current = 7; return device_setup(spy::owner); },
       [](int t) { return outcome{one(model(t) != nullptr, t, "setup", "owner,7"), model(t) ? 11 : 0}; }},
      {"request",
       [](int t) { place(t); device_request(); return 0; },
       [](int t) { return outcome{one(model(t) != nullptr, t, "request", t == 26 ? "7,0,0" : "7"), 0}; }},
      {"stop streaming",
       [](int t) { place(t); device_stop_streaming(); return 0; },
       [](int t) { return outcome{one(streaming_type(t), t, "stop_streaming", "7"), 0}; }},
      {"count units",
       [](int t) { return device_count_units(t); },
       [](int t) { return outcome{one(unit_type(t), t, "count_units", ""), unit_type(t) ? 5 : -1}; }},
      {"enumeration step",
       [](int t) {
         int16_t progress = 0;
         int32_t count = 0;
         const int r = device_enum_step(t, &progress, &count);
         return progress == 40 && count == 3 ? r * 10 : r;
       },
       [](int t) {
         const bool reached = in(t, {6, 7, 22, 23, 24, 25, 26, 29});
         return outcome{one(reached, t, "enum_step", ""), reached ? 10 : -1};
       }},
      {"unit serial",
       [&](int t) {
         std::snprintf(text, sizeof text, "old");
         const int found = device_unit_serial(t, 2, text, 40);
         return found * 10 + (std::string(text) == (unit_type(t) ? std::string("S-") + model(t) : "") ? 1 : 0);
       },
       [](int t) { return outcome{one(unit_type(t), t, "unit_serial", "2,40"), unit_type(t) ? 11 : 1}; }},
      {"open unit",
       [](int t) { return device_open_unit(t, 2, 7, 0); },
       [](int t) { return outcome{one(unit_type(t), t, "open_unit", "2,7,0"), unit_type(t) ? 1 : 0}; }},
      {"open unit, drop the rest",
       [](int t) { return device_open_unit_drop_rest(t, 2, 7); },
       [](int t) { return outcome{one(unit_type(t), t, "open_unit", "2,7,1"), unit_type(t) ? 1 : 0}; }},
      {"open Ethernet unit",
       [](int t) { return device_open_ethernet(t, 2, 7, 1); },
       [](int t) { return outcome{one(in(t, {28, 31}), t, "open_ethernet", "2,7,1"), in(t, {28, 31}) ? 1 : 0}; }},
      {"keep units",
       [](int t) { device_keep_units(t, 256); return 0; },
       [](int t) { return outcome{one(any_unit_type(t), t, "keep_units", "1"), 0}; }},
      {"drop units",
       [](int t) { device_drop_units(t); return 0; },
       [](int t) { return outcome{one(unit_type(t), t, "drop_units", ""), 0}; }},
      {"unit info",
       [](int t) { device_unit_info(spy::owner, t, 2, 7); return 0; },
       [](int t) {
         return outcome{one(any_unit_type(t), t, "unit_info", "owner,2,7"), 0};
       }},
      {"unit variant",
       [&](int t) {
         std::snprintf(text, sizeof text, "old");
         const int v = device_unit_variant(t, 2, text, 40);
         return v * 10 + text_is(t, "V-");
       },
       [](int t) {
         return outcome{one(any_unit_type(t), t, "unit_variant", t == 25 ? "2" : "2,40"), any_unit_type(t) ? 1041 : 1};
       }},
      {"variant name",
       [&](int t) {
         std::snprintf(text, sizeof text, "old");
         const int known = device_variant_name(t, 105, text, 40);
         return known * 10 + text_is(t, "N-");
       },
       [](int t) { return outcome{one(any_unit_type(t), t, "variant_name", "105"), any_unit_type(t) ? 11 : 1}; }},
      {"list Ethernet units",
       [](int t) {
         ethernet_unit_list list;
         return device_list_ethernet(t, &list) * 10 + int(list.size());
       },
       [](int t) { return outcome{one(in(t, {28, 31}), t, "list_ethernet", "list"), in(t, {28, 31}) ? 11 : 0}; }},
      {"add an Ethernet unit",
       [](int t) {
         ethernet_unit_list list;
         return device_add_ethernet(t, "10.0.0.5", 1234, &list);
       },
       [](int t) {
         return outcome{one(in(t, {28, 31}), t, "add_ethernet", "10.0.0.5,1234,list"), in(t, {28, 31}) ? 1 : 0};
       }},
  };
  for (const op_case& c : cases) {
    for (int t = -1; t <= 33; ++t) {
      reset();
      const int result = c.run(t);
      const outcome want = c.expect(t);
      EXPECT_EQ(spy::log, want.log) << c.name << ", type " << t;
      EXPECT_EQ(result, want.result) << c.name << ", type " << t;
    }
  }
}

// The collection of streamed readings depends on the sampling mode and on
// whether a recording runs.
TEST_F(Devices, CollectReachesEachTypesCollectionForTheModeAndRecordingState) {
  for (int mode : {1, 2}) {
    for (bool recording_runs : {false, true}) {
      for (int t = 0; t <= 32; ++t) {
        reset();
        sampling.mode = mode;
        recording = recording_runs;
        place(t);
        device_collect();
        calls want;
        const std::string m = model(t) ? model(t) : "";
        if (t == 1) {
          want = {"demo_device_request(7)"};
        } else if (streaming_type(t) || t == 7) {
          want = {m + "_device_collect(7)"};
        } else if (t == 6 || t == 29) {
          if (mode != 2) want = {m + "_collect_quick(7)"};
          else if (recording_runs) want = {m + "_device_collect(7)"};
          else want = {m + "_device_collect(7)", m + "_read_single_values(7)"};
        } else if (t == 22 || t == 23) {
          want = {m + "_device_collect(7)"};
          if (!recording_runs) want.push_back(m + "_read_block_params()");
        } else if (t == 26) {
          want = {recording_runs ? "sennet_device_request(7,1,0)" : "sennet_device_request(7,0,0)",
                  "sennet_device_collect(7)"};
        }
        EXPECT_EQ(spy::log, want) << "mode " << mode << ", recording " << recording_runs << ", type " << t;
      }
    }
  }
}

TEST_F(Devices, CollectRequestsSennetReadingsUntilTheBindingClearsTheFlag) {
  recording = true;
  spy::sennet_requests_until_clear = 3;
  place(26);
  device_collect();
  EXPECT_EQ(spy::log, (calls{"sennet_device_request(7,1,0)", "sennet_device_request(7,1,0)",
                             "sennet_device_request(7,1,0)", "sennet_device_collect(7)"}));
}

// The operations that ask every binding do so in their fixed order.
TEST_F(Devices, OperationsOnEveryBindingFollowTheirOrder) {
  struct sequence_case {
    const char* name;
    std::function<void()> run;
    calls want;
  };
  const std::vector<sequence_case> cases = {
      {"edit param", [] { device_edit_param(spy::owner, 42); },
       {"dravo_device_edit_param(owner,42)", "pellar_device_edit_param(owner,42)",
        "demo_device_edit_param(owner,42)", "ebbla_device_edit_param(owner,42)",
        "telva_device_edit_param(owner,42)", "morsk_device_edit_param(owner,42)",
        "hulst_device_edit_param(owner,42)", "ivrel_device_edit_param(owner,42)",
        "frell_device_edit_param(owner,42)", "corvo_device_edit_param(owner,42)",
        "quarn_device_edit_param(owner,42)", "socket_device_edit_param(owner,42)",
        "nardob_device_edit_param(owner,42)", "nardoa_device_edit_param(owner,42)",
        "usbfrell_device_edit_param(owner,42)", "sennet_device_edit_param(owner,42)",
        "zibel_device_edit_param(owner,42)", "orrin_device_edit_param(owner,42)",
        "usbebbla_device_edit_param(owner,42)", "usbcorvo_device_edit_param(owner,42)",
        "wolde_device_edit_param(owner,42)"}},
      {"block capture", [] { device_block_capture(spy::owner); },
       {"quarn_device_block_capture(owner)", "telva_device_block_capture(owner)",
        "dravo_device_block_capture(owner)", "pellar_device_block_capture(owner)",
        "nardob_device_block_capture(owner)", "nardoa_device_block_capture(owner)",
        "usbtelva_device_block_capture(owner)", "usbebbla_device_block_capture(owner)",
        "ebbla_device_block_capture(owner)", "orrin_device_block_capture(owner)",
        "demo_device_block_capture(owner)"}},
      {"update units", [] { device_update_units(); },
       {"usbfrell_device_update_units()", "ivrel_device_update_units()", "zibel_device_update_units()",
        "hulst_device_update_units()", "frell_device_update_units()", "corvo_device_update_units()",
        "ebbla_device_update_units()", "usbebbla_device_update_units()"}},
      {"drop all units", [] { device_drop_all_units(); },
       {"nardob_device_drop_units()", "usbfrell_device_drop_units()", "zibel_device_drop_units()",
        "sennet_device_drop_units()", "usbcorvo_device_drop_units()", "usbebbla_device_drop_units()",
        "wolde_device_drop_units()"}},
  };
  for (const sequence_case& c : cases) {
    spy::log.clear();
    c.run();
    EXPECT_EQ(spy::log, c.want) << c.name;
  }
}

TEST_F(Devices, EditParamOrsEveryResultAndRefusesReentry) {
  spy::edit_results = {{"pellar", 1}, {"wolde", 2}};
  EXPECT_EQ(device_edit_param(spy::owner, 5), 3);
  EXPECT_FALSE(converter_dialog_busy);
  spy::log.clear();
  converter_dialog_busy = true;
  EXPECT_EQ(device_edit_param(spy::owner, 5), 0);
  EXPECT_TRUE(spy::log.empty());
  EXPECT_TRUE(converter_dialog_busy);
}

// ---- walks over the rows ----

TEST_F(Devices, RequestVisitsTheFirstCountOpenRowsInOrder) {
  put(0, 1, true);
  put(2, 8, false);
  put(5, 14, true);
  put(6, 3, true);
  converter_count = 2;
  device_request();
  EXPECT_EQ(spy::log, (calls{"demo_device_request(0)", "dravo_device_request(5)"}));

  // A count above 20 visits every open row once and stops at row 19.
  reset();
  for (int row = 0; row < converter_rows; ++row) put(row, 1, true);
  converter_count = 25;
  device_request();
  ASSERT_EQ(spy::log.size(), 20u);
  EXPECT_EQ(spy::log.back(), "demo_device_request(19)");
}

TEST_F(Devices, PassesOverRowsInUseVisitOnlyTheOpenOnes) {
  put(0, 5, true);
  put(1, 8, false);
  put(2, 14, true);
  put(3, 20, true);  // beyond the rows in use
  converter_count = 3;
  device_collect();
  EXPECT_EQ(spy::log, (calls{"quarn_device_collect(0)", "dravo_device_collect(2)"}));
  spy::log.clear();
  device_stop_streaming();
  EXPECT_EQ(spy::log, (calls{"quarn_device_stop_streaming(0)", "dravo_device_stop_streaming(2)"}));
}

TEST_F(Devices, ResetAllResetsEveryRowInUseWithAType) {
  put(0, 2, false);
  put(2, 26, true);
  put(3, 10, true);  // beyond the rows in use
  converter_count = 3;
  device_reset_all();
  EXPECT_EQ(spy::log, (calls{"ivrel_device_reset(0)", "sennet_device_reset(2)"}));
  EXPECT_EQ(converter_count, 0);
}

TEST_F(Devices, CloseEmptiesTheRowButKeepsItsSettings) {
  void* block = mem_alloc(16);
  put(4, 19, true);
  converter_table[4].port = 7;
  converter_table[4].settings = block;
  device_close(4);
  EXPECT_EQ(spy::log, (calls{"socket_device_close(4)"}));
  EXPECT_EQ(converter_table[4].type_code, 0);
  EXPECT_EQ(converter_table[4].port, 0);
  EXPECT_EQ(converter_table[4].is_open, 0);
  EXPECT_EQ(converter_table[4].settings, block);
  mem_free(block);
  converter_table[4].settings = nullptr;
}

TEST_F(Devices, CloseAllClosesTheOpenRowsAndFreesEverySettingsBlock) {
  put(1, 1, true);
  converter_table[1].settings = mem_alloc(16);
  put(4, 22, false);  // an offline row keeps a settings block
  converter_table[4].settings = mem_alloc(16);
  put(6, 8, true);
  converter_count = 7;
  device_close_all();
  EXPECT_EQ(spy::log, (calls{"demo_device_close(1)", "telva_device_close(6)"}));
  for (int row = 0; row < converter_rows; ++row) {
    EXPECT_EQ(converter_table[row].settings, nullptr) << row;
    EXPECT_EQ(converter_table[row].type_code, 0) << row;
    EXPECT_EQ(converter_table[row].is_open, 0) << row;
  }
  EXPECT_EQ(converter_count, 0);
}

TEST_F(Devices, CloseEnumeratedClosesEveryEnumeratedRowThenDropsTheUnits) {
  put(2, 6, false);
  put(5, 14, true);
  put(9, 28, true);
  device_close_enumerated();
  const calls want = {"orrin_device_close(2)",         "usbcorvo_device_close(9)",   "nardob_device_drop_units()",
                      "usbfrell_device_drop_units()",  "zibel_device_drop_units()",  "sennet_device_drop_units()",
                      "usbcorvo_device_drop_units()",  "usbebbla_device_drop_units()", "wolde_device_drop_units()"};
  EXPECT_EQ(spy::log, want);
  EXPECT_EQ(converter_table[2].type_code, 6) << "the rows keep their contents";
  EXPECT_EQ(converter_table[9].is_open, 1);
}

TEST_F(Devices, OpenPreparesTheRowBeforeTheBindingOpensIt) {
  converter_table[3].is_streaming = 1;
  std::snprintf(converter_table[3].status_text, 80, "old failure");
  EXPECT_EQ(device_open(3, 16, 102), 1);
  EXPECT_EQ(converter_current, 3);
  EXPECT_EQ(converter_table[3].type_code, 16);
  EXPECT_EQ(converter_table[3].port, 102);
  EXPECT_EQ(converter_table[3].is_streaming, 0);
  EXPECT_STREQ(converter_table[3].status_text, "");
}

TEST_F(Devices, UsbEbblaHasNoOpenOrStatusOfItsOwn) {
  EXPECT_EQ(device_open(0, 29, 0), 0);
  converter_table[0].type_code = 29;
  device_status(nullptr, 0);
  EXPECT_TRUE(spy::log.empty());
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "No function for USB Ebbla in device_open()");
  EXPECT_EQ(boxes[1].text, "No function for USB Ebbla in device_status()");
  EXPECT_EQ(boxes[0].caption, "Tarvel Development");
  EXPECT_EQ(boxes[0].flags & 0xF0u, ui::mb_iconwarning);
}

// The bindings write variant texts of up to 256 characters; the caller's
// buffer takes what fits.
TEST_F(Devices, VariantTextsFitTheCallersBuffer) {
  char small[4] = "old";
  EXPECT_EQ(device_variant_name(6, 104, small, sizeof small), 1);
  EXPECT_STREQ(small, "N-o");
  EXPECT_EQ(device_unit_variant(25, 0, small, sizeof small), 104);
  EXPECT_STREQ(small, "V-z");
}

// Row indexes from outside (settings files, dialogs) are checked before any
// row is touched.
TEST_F(Devices, RowIndexesOutsideTheTableAreRefused) {
  for (int row : {-1, 20, 1000}) {
    converter_current = 2;
    EXPECT_EQ(device_open(row, 1, 0), 0) << row;
    EXPECT_EQ(converter_current, 2) << row;
    device_close(row);
    device_status(nullptr, row);
    EXPECT_EQ(device_open_unit(6, 0, row, 0), 0) << row;
    EXPECT_EQ(device_open_ethernet(28, 0, row, 0), 0) << row;
    device_unit_info(spy::owner, 6, 0, row);
    converter_current = row;
    EXPECT_EQ(device_setup(spy::owner), 0) << row;
  }
  EXPECT_TRUE(spy::log.empty());
  EXPECT_EQ(device_list_ethernet(28, nullptr), 0);
  EXPECT_EQ(device_add_ethernet(31, "1.2.3.4", 5, nullptr), 0);
  EXPECT_TRUE(spy::log.empty());
}

TEST_F(Devices, CountsOutsideTheTableAreBounded) {
  for (int row = 0; row < converter_rows; ++row) put(row, 5, true);
  for (int count : {-4, 21, 1 << 30}) {
    spy::log.clear();
    converter_count = count;
    device_collect();
    device_stop_streaming();
    const size_t want = count < 0 ? 0 : 40;
    EXPECT_EQ(spy::log.size(), want) << count;
    spy::log.clear();
    converter_count = count;
    device_reset_all();
    EXPECT_EQ(spy::log.size(), want / 2) << count;
    EXPECT_EQ(converter_count, 0);
  }
}

}  // namespace
