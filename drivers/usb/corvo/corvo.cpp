// The UsbCorvo and Wolde drivers: Corvo and Wolde loggers on USB or over
// Ethernet through plain exports that each return a status. This one
// source makes both libraries; the build's row of the product table
// (logger_build.h) says which. Every export that takes a unit handle finds
// the unit in the process-wide table and tries its lock (67 at once while
// another call is inside it).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/usb/common/unit_table.h"
#include "drivers/usb/corvo/ethernet_protocol.h"
#include "drivers/usb/corvo/logger_device.h"
#include "drivers/usb/corvo/logger_transport.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/dynlib/dynlib.h"
#include "platform/trace/trace.h"

#ifdef TARVEL_WOLDE_BUILD
#define LOGGER_EXPORT_NAME(name) Wolde##name
TARVEL_VERSION_RECORD(1, 0, 0, 0);
#else
#define LOGGER_EXPORT_NAME(name) UsbCorvo##name
TARVEL_VERSION_RECORD(1, 0, 0, 4);
#endif

namespace {

using namespace usblib;
using namespace corvo;

#ifdef TARVEL_WOLDE_BUILD
const LoggerBuild& build = wolde_build;
#else
const LoggerBuild& build = corvo_build;
#endif

// Units opened over Ethernet get the lowest unused handle from here up to 0xFFFF. Handles from
// 0x8000 up look negative in the caller's int16_t; the exports cast them back to uint16_t before
// the lookup, so they still match.
constexpr uint16_t first_ip_handle = 0x6000;
constexpr size_t address_text_limit = 64;

// An open unit: its device, which owns the transport.
struct UnitRecord : usbdrv::TableUnit {
  // Throws a text when there is no device, which OpenStatus turns into a status as the record is
  // made inside an open. The table searches by the record's handle, so the device's is copied
  // here; an IP unit gets its handle afterwards, from AddAtFreeHandle.
  explicit UnitRecord(std::unique_ptr<GenericLoggerDevice> d) : device(std::move(d)) {
    if (!device) throw "Null argument exception";
    SetHandle(device->Handle());
  }
  std::unique_ptr<GenericLoggerDevice> device;
};

usbdrv::UnitTable units;

// The texts of discovery the opens and the enumeration turn into statuses.
const usbdrv::FailureText discovery_texts[] = {
    {text_send_broadcast, VESK_DISCOVERY_FAILED},  {text_broadcast_failed, VESK_DISCOVERY_FAILED},
    {text_invalid_socket, VESK_DISCOVERY_FAILED},  {text_bind_failed, VESK_DISCOVERY_FAILED},
    {text_startup_socket, VESK_SOCKET_STARTUP_FAILED}, {text_invalid_port, VESK_INVALID_IP_PORT},
    {text_multiple_devices, VESK_NOT_FOUND},
};

std::unique_ptr<OperationManagerUsb> MakeUsbTransport() {
  auto t = std::make_unique<OperationManagerUsb>();
  t->SetTypeText(build.usb_type_text);
  t->SetRequiredFirmware(build.required);
  return t;
}

// A text of at most `limit` characters from a caller's pointer.
std::string Bounded(const char* text, size_t limit) { return text ? std::string(text, strnlen(text, limit)) : ""; }

// The free USB units, each open, claimed and prepared; their serials
// appended to `text` ("USB:" serial, joined by ","), each entry only when
// it fits with its separator and the terminating zero.
std::vector<std::unique_ptr<UsbDevice>> findUsbUnits(char* text, uint16_t* cell, bool stop_at_first) {
  // The back end, once per search: the kernel driver's when it has a unit of this product.
  bool kernel = false;
  {
    // Only decides which back end the whole search uses, and is closed before the loop starts to
    // open units for itself.
    VeskUsbDevice probe;
    kernel = probe.OpenByIdentity(build.product_id, 0, MakerVendorId());
    probe.Close();
  }
  // Without a cell the size of the buffer is unknown and counts as 0, so no entry fits and the
  // text stays untouched.
  const size_t room = cell ? *cell : 0;
  if (text && room) std::memset(text, 0, room);
  size_t written = 0;
  std::vector<std::unique_ptr<UsbDevice>> found;
  // Bounded by the device indices a back end has.
  for (int i = 0; i < 128; ++i) {
    std::unique_ptr<UsbDevice> d;
    if (kernel)
      d = std::make_unique<VeskUsbDevice>();
    else
      d = std::make_unique<WinUsbDevice>();
    d->SetDeviceType(2);
    if (!d->FindFreeDevice(MakerVendorId(), build.product_id)) break;
    if (!prepareUsbUnit(*d, build)) break;
    if (text) {
      uint8_t block[eeprom_size] = {};
      // A fresh mutex is enough for the read, since the device belongs to this search alone and no
      // other thread can reach it yet.
      std::mutex lock;
      readEepromOverUsb(*d, lock, block);
      const std::string entry = std::string(written ? "," : "") + "USB:" + EepromSerial(block);
      // With serials of eight characters the first entry has 12 and needs 13 bytes with the zero;
      // the second has 13 with its comma and needs 12 + 13 + 1 = 26 bytes in all. An entry that
      // does not fit is left out whole, but its unit still goes into the result.
      if (written + entry.size() + 1 <= room) {
        std::memcpy(text + written, entry.data(), entry.size());
        written += entry.size();
        text[written] = 0;
      }
    }
    found.push_back(std::move(d));
    if (stop_at_first) break;
  }
  // The cell gets the length with the terminating zero, or 0 when no entry was written. When no
  // text was asked for, it keeps the value it came with.
  if (text && cell) *cell = uint16_t(written ? written + 1 : 0);
  return found;
}

// Without a serial the search stops at the first free unit; with one, it opens all the free units
// it finds and compares each one's serial from its EEPROM. The chosen unit moves into the device,
// the device into a record and the record into the table.
VeskStatus OpenUsb(int16_t* handle, const char* serial) {
  if (!handle) return VESK_INVALID_HANDLE;
  return usbdrv::OpenStatus([&]() -> VeskStatus {
    auto transport = MakeUsbTransport();
    if (!IsWindowsVersionSupported()) return VESK_OS_NOT_SUPPORTED;
    // A serial longer than the field is cut to the field's size here, unlike in OpenIp, where the
    // extra character is kept so that the comparison fails.
    const std::string wanted = Bounded(serial, serial_field_size);
    auto list = findUsbUnits(nullptr, nullptr, serial == nullptr);
    VeskStatus status = VESK_OK;
    std::unique_ptr<UsbDevice> chosen;
    uint8_t block[eeprom_size] = {};
    for (auto& d : list) {
      // Once a unit is chosen, the others found are destroyed without a read, so that this open
      // does not hold on to them.
      if (chosen) {
        d.reset();
        continue;
      }
      std::mutex lock;
      status = readEepromOverUsb(*d, lock, block);
      if (status != VESK_OK) {
        d.reset();
        continue;
      }
      // Only a type word of 1 is accepted. The status set here is what the caller gets if no later
      // unit changes it and none is chosen.
      if (EepromTypeWord(block) != 1) {
        status = VESK_HARDWARE_VERSION_NOT_SUPPORTED;
        d.reset();
        continue;
      }
      if (serial) {
        // Only the wanted text is put in upper case; the serial from the EEPROM is compared as it
        // was read.
        std::string upper = wanted;
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (upper != EepromSerial(block)) {
          d.reset();
          continue;
        }
      }
      chosen = std::move(d);
    }
    list.clear();
    if (!chosen) {
      *handle = 0;
      return status;
    }
    auto device = MakeDevice(build, std::move(transport));
    // Bytes 53 to 58 of the block are the six that InfoLine prints for information 11.
    std::memcpy(device->mac.data(), block + 53, 6);
    const VeskStatus attached = device->Attach(std::move(chosen), block);
    if (attached != VESK_OK) return attached;
    // The session is cleared and started before the record goes into the table, so no other call
    // can find the unit before it is ready.
    device->ClearSessionData();
    device->Transport().StartSession();
    auto record = std::make_unique<UnitRecord>(std::move(device));
    // Read before the move below, which leaves the record pointer null.
    const uint16_t h = record->Handle();
    units.Add(std::move(record));
    *handle = int16_t(h);
    return VESK_OK;
  }, discovery_texts, 0);
}

// The steps build on each other: discover, choose, bind a socket, get the unit's lock, hand the
// connection to the keep-alive, read the calibration memory, attach, and only then enter the
// table. A failure once a unit has been chosen goes through the fail lambda.
VeskStatus OpenIp(int16_t* handle, const char* serial, const char* address) {
  if (!handle) return VESK_INVALID_HANDLE;
  return usbdrv::OpenStatus([&]() -> VeskStatus {
    auto transport = std::make_unique<OperationManagerIp>();
    transport->SetTypeText(build.ip_type_text);
    transport->SetRequiredFirmware(build.required);
    if (!IsWindowsVersionSupported()) return VESK_OS_NOT_SUPPORTED;
    const std::string where = Bounded(address, address_text_limit);
    UnitList list = filterDiscoveredUnits(address ? where.c_str() : nullptr, build.tag);
    // A serial is compared exactly; one longer than the field matches none.
    const std::string wanted = Bounded(serial, serial_field_size + 1);
    std::unique_ptr<DiscoveredUnit> unit;
    // The first match wins. Moving it out leaves a null entry in the list, so clearing the list
    // destroys only the units not chosen.
    for (auto& u : list) {
      if (!unit && (!serial || u->serial == wanted)) unit = std::move(u);
    }
    list.clear();
    if (!unit) {
      *handle = 0;
      return VESK_NOT_FOUND;
    }
    // The device takes over the transport in the next line; this plain pointer stays usable for
    // the keep-alive as long as the device lives.
    OperationManagerIp* ip = transport.get();
    auto device = MakeDevice(build, std::move(transport));
    // Undoes whatever has been reached so far. Before the keep-alive starts, the unit is still
    // owned here and its socket is closed by hand; afterwards the pointer has been moved from, and
    // destroying the device takes the transport with it.
    auto fail = [&](VeskStatus s) {
      if (unit && unit->socket_open) unit->CloseSocket();
      unit.reset();
      device.reset();
      *handle = 0;
      return s;
    };
    if (bindSessionSocket(*unit) != VESK_OK) return fail(VESK_SOCKET_FAILED);
    bool granted = false;
    if (requestLock(*unit, granted) != VESK_OK) return fail(VESK_NOT_RESPONDING);
    // The unit answered but did not grant the lock, which is reported as not found, while a
    // request that failed is reported as not responding.
    if (!granted) return fail(VESK_NOT_FOUND);
    // Ownership moves to the transport in the next line, but the calibration memory is still read
    // over this connection.
    DiscoveredUnit* connection = unit.get();
    if (!ip->startKeepAlive(std::move(unit))) return fail(VESK_NOT_FOUND);
    uint8_t block[eeprom_size] = {};
    bool valid = false;
    const VeskStatus read = readEepromOverIp(*connection, block, valid);
    // Memory that was read but is not valid does not stop the open: a default block for this
    // product takes its place. Any other failure of the read ends the open as not responding.
    if (read == VESK_INVALID_EEPROM) {
      platform::trace::line("corvo: the unit's calibration memory is not valid: the default one is used");
      setDefaultCalibrationBlock(block, build.product_id);
    } else if (read != VESK_OK) {
      return fail(VESK_NOT_RESPONDING);
    }
    std::memcpy(device->mac.data(), block + 53, 6);
    // The default block has to pass this check as well, so it must carry a type word of 1.
    if (EepromTypeWord(block) != 1) return fail(VESK_HARDWARE_VERSION_NOT_SUPPORTED);
    // There is no USB device to attach, and handle 0 only holds the place until the table gives
    // out a free one.
    const VeskStatus attached = device->AttachWithHandle(nullptr, block, 0);
    if (attached != VESK_OK) return fail(attached);
    device->ClearSessionData();
    device->Transport().StartSession();
    // Kept because the device moves into the record; the record in the table then keeps it alive.
    GenericLoggerDevice* d = device.get();
    const uint16_t h = units.AddAtFreeHandle(std::make_unique<UnitRecord>(std::move(device)), first_ip_handle);
    // With no handle left the record was not added and was destroyed together with its device, so
    // the lambda finds both pointers null and only sets the handle and the status.
    if (!h) return fail(VESK_OPERATION_FAILED);
    // The table gave the handle to the record alone; this brings the device's own into line with
    // it.
    d->SetHandle(h);
    *handle = int16_t(h);
    return VESK_OK;
  }, discovery_texts, std::size(discovery_texts));
}

// Finds the unit, runs f on its device and releases the unit's lock when the Call goes out of
// scope after f has returned. For an unknown handle, or a unit that is busy, f does not run and
// the lookup's status is returned.
template <class F>
VeskStatus OnUnit(int16_t handle, F f) {
  usbdrv::UnitTable::Call c = units.Find(uint16_t(handle), VESK_INVALID_HANDLE);
  if (!c) return c.Status();
  return f(*static_cast<UnitRecord*>(c.Unit())->device);
}

// Must be called with the unit's lock held, as it reads the device and its transport. An unknown
// number clears `known` and gives an empty line, since the buffer starts out zeroed.
std::string InfoLine(GenericLoggerDevice& d, int32_t info, bool& known) {
  known = true;
  char line[64] = {};
  const uint8_t* b = d.Block().data();
  switch (info) {
    case 1:
      std::snprintf(line, sizeof line, "%.1f", double(d.UsbVersion()));
      break;
    case 2:
      std::snprintf(line, sizeof line, "%d", int(EepromTypeWord(b)));
      break;
    case 3:
      return d.TypeText();
    case 4:
      return EepromSerial(b);
    case 5:
      return EepromDate(b);
    case 6: {
      uint32_t major = 0, minor = 0;
      d.Transport().GetDriverVersion(major, minor);
      std::snprintf(line, sizeof line, "%d.%d", int(major), int(minor));
      break;
    }
    case 11:
      std::snprintf(line, sizeof line, "%02X:%02X:%02X:%02X:%02X:%02X", d.mac[0], d.mac[1], d.mac[2], d.mac[3],
                    d.mac[4], d.mac[5]);
      break;
    default:
      known = false;
      break;
  }
  return line;
}

}  // namespace

// C linkage keeps the plain names that callers look up, and default visibility exports them even
// when the library is built with hidden symbols.
#define LOGGER_EXPORT extern "C" __attribute__((visibility("default")))

LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(OpenUnit)(int16_t* handle, char* serial) { return OpenUsb(handle, serial); }

LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(OpenUnitViaIp)(int16_t* handle, char* serial, char* address) {
  return OpenIp(handle, serial, address);
}

LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(CloseUnit)(int16_t handle) {
  {
    // Only asks whether the unit is there and free: a busy one answers at once instead of waiting
    // in Close, and an unknown handle counts as closed. The scope must end before Close, because
    // the Call holds the unit's lock and Close would lock it a second time on the same thread.
    usbdrv::UnitTable::Call c = units.Find(uint16_t(handle));
    if (c.Status() == VESK_CALL_IN_PROGRESS) return VESK_CALL_IN_PROGRESS;
    if (!c) return VESK_OK;
  }
  // The result is not needed: if another caller closed the unit in between, it is closed all the
  // same.
  units.Close(uint16_t(handle));
  return VESK_OK;
}

LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(GetUnitInfo)(int16_t handle, char* string, int16_t stringLength,
                                                       int16_t* requiredSize, int32_t info) {
  if (!requiredSize) return VESK_NULL_PARAMETER;
  // The driver's own version needs no unit, so it is answered before the lookup and for any
  // handle. The address of this very function tells which module to look in.
  if (info == 0) {
    usbdrv::CopyInfoLine(usbdrv::OwnFileVersion(reinterpret_cast<const void*>(&LOGGER_EXPORT_NAME(GetUnitInfo))),
                         string, stringLength, requiredSize);
    return VESK_OK;
  }
  usbdrv::UnitTable::Call c = units.Find(uint16_t(handle), VESK_INVALID_HANDLE);
  if (c.Status() == VESK_CALL_IN_PROGRESS) return VESK_CALL_IN_PROGRESS;
  if (!c) {
    // Without a unit the caller gets an empty text and size 0, and the status depends on the
    // number: 1 to 6 are unavailable, others invalid.
    if (string && stringLength > 0) string[0] = 0;
    *requiredSize = 0;
    return info >= 1 && info <= 6 ? VESK_INFO_UNAVAILABLE : VESK_INVALID_INFO;
  }
  bool known = false;
  const std::string line = InfoLine(*static_cast<UnitRecord*>(c.Unit())->device, info, known);
  // For an unknown number the line is empty, so the caller's text is emptied and the required size
  // is 1, for the zero alone.
  usbdrv::CopyInfoLine(line, string, stringLength, requiredSize);
  return known ? VESK_OK : VESK_INVALID_INFO;
}

#ifdef TARVEL_WOLDE_BUILD
LOGGER_EXPORT uint32_t WoldeSetChannel(int16_t handle, int32_t channel, int32_t type) {
  // This library's export has no wire count to pass on and hands over 0.
  return OnUnit(handle, [&](GenericLoggerDevice& d) { return d.SetChannel(channel, type, 0); });
}
LOGGER_EXPORT uint32_t WoldeGetValue(int16_t handle, int32_t channel, int32_t* value) {
  return OnUnit(handle, [&](GenericLoggerDevice& d) { return d.GetValue(channel, value, false); });
}
#else
LOGGER_EXPORT uint32_t UsbCorvoSetChannel(int16_t handle, int32_t channel, int32_t type, int16_t noOfWires) {
  return OnUnit(handle, [&](GenericLoggerDevice& d) { return d.SetChannel(channel, type, noOfWires); });
}
LOGGER_EXPORT uint32_t UsbCorvoGetValue(int16_t handle, int32_t channel, int32_t* value, int16_t filtered) {
  return OnUnit(handle, [&](GenericLoggerDevice& d) { return d.GetValue(channel, value, filtered != 0); });
}
LOGGER_EXPORT uint32_t UsbCorvoApplyFix(uint32_t, uint32_t) { return 0; }
#endif

// Any nonzero argument selects sixty hertz and is sent as 1.
LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(SetMains)(int16_t handle, int16_t sixtyHertz) {
  return OnUnit(handle,
                [&](GenericLoggerDevice& d) { return d.Transport().SendCommand(command_mains, sixtyHertz ? 1 : 0); });
}

// Bit 1 of `communication` asks for USB units and bit 2 for units on the network, so 3 lists both
// into one text, USB first. `length` brings in the size of the buffer and takes back the length of
// the result.
LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(Enumerate)(char* details, uint32_t* length, int32_t communication) {
  if (!length) return VESK_NULL_PARAMETER;
  // Five of the seven discovery texts apply here; the count leaves out the last two, for an
  // invalid port and for multiple devices.
  return usbdrv::OpenStatus(
      [&]() -> VeskStatus {
        try {
          if (details && *length) std::memset(details, 0, *length);
          uint32_t running = 0;
          bool ip_written = false;
          if (communication & 1) {
            auto transport = MakeUsbTransport();
            if (!IsWindowsVersionSupported()) return VESK_OS_NOT_SUPPORTED;
            uint16_t cell = uint16_t(*length);
            auto found = findUsbUnits(details, &cell, details == nullptr);
            // The search left these units open; destroying them here keeps the listing from
            // holding them.
            found.clear();
            running = cell;
          }
          if (communication & 2) {
            UnitList list = filterDiscoveredUnits(nullptr, build.tag);
            for (auto& u : list) {
              const std::string entry = "IP:" + u->serial.substr(0, serial_field_size) + "[" + u->address_text + ":" +
                                        std::to_string(u->listening_port) + ":" + "]";
              if (!details) continue;
              // The entry goes after what the USB search or earlier entries wrote. With 12
              // characters used and an entry of 20, need is 1 + 20 + 1 = 22: the comma goes to
              // index 12, the entry to 13 to 32 and the zero to 33. An entry that does not fit is
              // skipped, and a shorter one after it may still go in.
              const size_t used = strnlen(details, *length);
              const size_t need = (used ? 1 : 0) + entry.size() + 1;
              if (used + need > *length) continue;
              if (used) details[used] = ',';
              std::memcpy(details + used + (used ? 1 : 0), entry.data(), entry.size());
              details[used + need - 1] = 0;
              ip_written = true;
            }
            if (ip_written) running = uint32_t(strnlen(details, *length));
          }
          if (details)
            *length = running;
          else
            *length = (communication & 1) ? uint32_t(uint16_t(*length)) : 0;
          return VESK_OK;
        } catch (const char*) {
          *length = 0;
          // Thrown on so that OpenStatus can still turn the text into its status; this handler
          // only sets the length to 0.
          throw;
        }
      },
      discovery_texts, std::size(discovery_texts) - 2);
}

LOGGER_EXPORT uint32_t LOGGER_EXPORT_NAME(IpDetails)(int16_t handle, int16_t* enabled, char* ipAddress,
                                                     uint16_t* length, uint16_t* listeningPort, int32_t action) {
  // The handle is checked before the parameters, so a bad handle or a busy unit is reported first.
  // Action 0 reads the settings and may change the length through its pointer; action 1 writes
  // them and passes the length by value.
  return OnUnit(handle, [&](GenericLoggerDevice& d) -> VeskStatus {
    if (!length) return VESK_NULL_PARAMETER;
    if (action < 0 || action > 1) return VESK_INVALID_PARAMETER;
    if (action == 1) return d.Transport().SetIpDetails(enabled, ipAddress, *length, listeningPort);
    return d.Transport().GetIpDetails(enabled, ipAddress, length, listeningPort);
  });
}
