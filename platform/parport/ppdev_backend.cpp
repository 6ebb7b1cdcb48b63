// The real parallel ports of this machine through Linux's ppdev: LPT n is
// /dev/parport<n-1>, claimed while the kernel driver's device is open, its
// data, status and control registers read and written with the ppdev
// requests. Conversions run the layer's register routines on them in user
// space.
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/parport/parport.h"
#include "platform/trace/trace.h"

namespace platform::parport {

namespace {

// The usual base addresses of LPT1..LPT3.
constexpr uint16_t usual_base[lpt_count] = {0x378, 0x278, 0x3BC};

class ppdev_port : public port {
 public:
  ppdev_port(int lpt, const std::string& path) : lpt_(lpt) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      trace::linef("parport: LPT%d: %s does not open", lpt, path.c_str());
      return;
    }
    if (::ioctl(fd_, PPCLAIM) != 0) {
      trace::linef("parport: LPT%d: %s is not a parallel port that can be claimed", lpt, path.c_str());
      ::close(fd_);
      fd_ = -1;
      return;
    }
    base_ = system_base(lpt - 1);
  }
  ~ppdev_port() override {
    if (fd_ >= 0) {
      ::ioctl(fd_, PPRELEASE);
      ::close(fd_);
    }
  }

  uint16_t base_address() override { return fd_ >= 0 ? base_ : 0; }

  uint8_t read(uint16_t address) override {
    std::lock_guard<std::mutex> g(m_);
    unsigned char v = 0xFF;
    if (fd_ < 0) return v;
    const int reg = address - base_;
    const unsigned long req = reg == 0 ? PPRDATA : reg == 1 ? PPRSTATUS : reg == 2 ? PPRCONTROL : 0;
    if (!req || ::ioctl(fd_, req, &v) != 0) return 0xFF;
    return v;
  }

  void write(uint16_t address, uint8_t value) override {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) return;
    unsigned char v = value;
    const int reg = address - base_;
    if (reg == 0) ::ioctl(fd_, PPWDATA, &v);
    else if (reg == 2) ::ioctl(fd_, PPWCONTROL, &v);
  }

  uint32_t counter() override { return counter_.now(); }
  uint32_t frequency() override { return default_counter_frequency; }

 private:
  // The base address the system gives the port, else the usual one.
  uint16_t system_base(int index) const {
    std::ifstream f("/proc/sys/dev/parport/parport" + std::to_string(index) + "/base-addr");
    unsigned long b = 0;
    if (f >> b && b > 0 && b < 0x10000) return uint16_t(b);
    return index < lpt_count ? usual_base[index] : 0;
  }

  int lpt_;
  int fd_ = -1;
  uint16_t base_ = 0;
  std::mutex m_;
  realtime_counter counter_;
};

class ppdev_backend : public backend {
 public:
  explicit ppdev_backend(std::string pattern) : pattern_(std::move(pattern)) {}
  std::shared_ptr<port> open(int lpt) override {
    if (lpt < 1 || lpt > lpt_count) return nullptr;
    char path[256];
    std::snprintf(path, sizeof path, pattern_.c_str(), lpt - 1);
    return std::make_shared<ppdev_port>(lpt, path);
  }
  // The ports are this layer's own: it reports version 1.0.
  uint16_t driver_version() override { return 0x0100; }
  // No "\\.\PELLAR<n>" here: PELLAR.sys is the Pellar maker's own kernel
  // driver, which clocks the unit's controller bit by bit on the data lines
  // with calibrated busy waits at raised priority (the Pellar driver's direct
  // protocol) and whose inner working is not documented. Performed here in
  // user space it would be one ppdev ioctl per line change, thousands per
  // operation (an 11968-byte configuration alone is some 200000), with no
  // timing the unit's controller could rely on, and nothing on this machine
  // to try it against. So on Linux the device is absent, as on a PC without the
  // driver installed: the Pellar driver reports the port as not found
  // (status 1) and the unit is reached through the USB adapter instead.
  std::shared_ptr<pellar_device> open_pellar(int) override { return nullptr; }

 private:
  std::string pattern_;
};

// A pattern with at most one "%d" and no other conversion.
std::string safe_pattern(const std::string& p) {
  std::string out;
  bool seen = false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 1 < p.size() && p[i + 1] == 'd' && !seen) {
      out += "%d";
      seen = true;
      ++i;
    } else {
      out += "%%";
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<backend> make_ppdev_backend(const std::string& pattern) {
  return std::make_shared<ppdev_backend>(safe_pattern(pattern));
}

}  // namespace platform::parport
