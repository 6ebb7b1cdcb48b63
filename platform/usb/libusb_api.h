// The libusb-1.0 calls the libusb backend makes, as one table: the real
// library's by default, a double's in tests. Only functions the backend
// uses are here; everything it does goes through them.
#pragma once
#include <libusb-1.0/libusb.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

namespace platform::usb {

struct libusb_api {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref);
  int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* out);
  uint8_t (*get_bus_number)(libusb_device* dev);
  uint8_t (*get_device_address)(libusb_device* dev);
  int (*get_port_numbers)(libusb_device* dev, uint8_t* ports, int capacity);
  int (*open)(libusb_device* dev, libusb_device_handle** out);
  void (*close)(libusb_device_handle* h);
  libusb_device* (*get_device)(libusb_device_handle* h);
  int (*get_active_config_descriptor)(libusb_device* dev, libusb_config_descriptor** out);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  int (*set_auto_detach_kernel_driver)(libusb_device_handle* h, int on);
  int (*claim_interface)(libusb_device_handle* h, int number);
  int (*release_interface)(libusb_device_handle* h, int number);
  int (*set_interface_alt_setting)(libusb_device_handle* h, int number, int alternate);
  int (*clear_halt)(libusb_device_handle* h, unsigned char endpoint);
  int (*control_transfer)(libusb_device_handle* h, uint8_t request_type, uint8_t request, uint16_t value,
                          uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout_ms);
  libusb_transfer* (*alloc_transfer)(int iso_packets);
  void (*free_transfer)(libusb_transfer* t);
  int (*submit_transfer)(libusb_transfer* t);
  int (*cancel_transfer)(libusb_transfer* t);
  int (*handle_events_timeout_completed)(libusb_context* ctx, timeval* tv, int* completed);
  const char* (*error_name)(int code);
  const char* (*strerror)(int code);
};

// The table of the real library.
const libusb_api& real_libusb();

}  // namespace platform::usb
