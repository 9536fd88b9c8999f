// A small Linux system for the live source's suites: a sysfs tree in a scratch folder laid out
// as the kernel lays it out (devices under /devices, the bus and block views as symlinks, the
// attributes the live source reads), and SCSI generic nodes answered by a fake SG_IO driver
// that behaves like a device: INQUIRY with or without the production marker, the vendor
// date-time command setting a clock, CHECK CONDITION with given sense, transport failures.
#pragma once

#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/live/sg_endpoint.h"

namespace vxtest {

namespace fs = std::filesystem;

struct FakeEndpoint {
    unsigned char address;
    unsigned char attributes;
    unsigned short maxPacket;
    unsigned char interval;
};

struct FakeInterface {
    unsigned char cls = 8;
    bool driver = true;
    std::vector<FakeEndpoint> endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}};
};

struct FakeUsb {
    unsigned short vid = 0x1F3A, pid = 0x1000, bcdDevice = 0x0100, bcdUSB = 0x0200;
    unsigned char deviceClass = 0;
    std::string speed = "480";
    int devnum = 2;
    int maxchild = 0;
    std::string serial;  // empty: no serial attribute
    std::vector<FakeInterface> interfaces = {FakeInterface()};
};

// A device behind a SCSI generic node, as SG_IO meets it.
struct FakeScsiDevice {
    std::string inquiry;  // vendor(8) product(16) revision(4) marker(8)
    bool hasClock = true;
    int errnoOnce = 0;                                     // the next SG_IO fails with this errno
    unsigned short hostStatus = 0;                         // the next command's transport status
    std::optional<std::vector<unsigned char>> checkSense;  // the next command's sense
    int residOnce = 0;  // the next data-in moves this many bytes fewer
    // Commands wait for the answer while this is set (FakeDriver::Release ends the wait; it
    // ends by itself after 10 s), as a slow device keeps SG_IO waiting.
    bool hold = false;
    int inFlight = 0;  // commands waiting now
    // What arrived.
    std::vector<sg_io_hdr_t> requests;
    std::vector<std::vector<unsigned char>> cdbs;
    std::vector<unsigned char> clock;  // the last date-time command's 7 bytes
};

class FakeDriver : public vxlive::SgDriver {
public:
    std::map<std::string, std::shared_ptr<FakeScsiDevice>> nodes;  // by path
    std::map<std::string, std::string> numbers;                    // path -> "major:minor"
    std::map<std::string, int> openErrno;                          // path -> errno on open
    int openCount = 0;
    int openForWriting = 0;

    int Open(const std::string& path, bool write) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto denied = openErrno.find(path);
        if (denied != openErrno.end()) return -denied->second;
        if (!nodes.count(path)) return -ENOENT;
        const int fd = m_next++;
        m_fds[fd] = path;
        ++openCount;
        if (write) ++openForWriting;
        m_writing[fd] = write;
        return fd;
    }
    void Close(int fd) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fds.erase(fd)) --openCount;
        if (m_writing[fd]) --openForWriting;
        m_writing.erase(fd);
    }
    int DeviceNumber(int fd, std::string* number) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_fds.find(fd);
        if (it == m_fds.end()) return -EBADF;
        *number = numbers[it->second];
        return 0;
    }
    int SgIo(int fd, sg_io_hdr_t* r) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_fds.find(fd);
        if (it == m_fds.end()) return -EBADF;
        FakeScsiDevice& d = *nodes[it->second];
        d.requests.push_back(*r);
        d.cdbs.emplace_back(r->cmdp, r->cmdp + r->cmd_len);
        if (d.hold) {
            ++d.inFlight;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !d.hold; });
            --d.inFlight;
        }
        if (d.errnoOnce) {
            const int e = d.errnoOnce;
            d.errnoOnce = 0;
            return -e;
        }
        r->status = 0;
        r->host_status = d.hostStatus;
        r->driver_status = 0;
        r->sb_len_wr = 0;
        r->resid = 0;
        d.hostStatus = 0;
        if (r->host_status != 0) return 0;
        auto check = [&](std::vector<unsigned char> sense) {
            r->status = 0x02;
            r->driver_status = 0x08;
            const size_t n = std::min<size_t>(sense.size(), r->mx_sb_len);
            std::memcpy(r->sbp, sense.data(), n);
            r->sb_len_wr = static_cast<unsigned char>(n);
            r->resid = static_cast<int>(r->dxfer_len);
        };
        if (d.checkSense) {
            check(*d.checkSense);
            d.checkSense.reset();
            return 0;
        }
        const unsigned char* cdb = r->cmdp;
        auto give = [&](const std::vector<unsigned char>& data) {
            const size_t n = std::min<size_t>(data.size(), r->dxfer_len);
            std::memcpy(r->dxferp, data.data(), n);
            r->resid = static_cast<int>(r->dxfer_len - n) + d.residOnce;
            d.residOnce = 0;
        };
        if (cdb[0] == 0x12 && r->dxfer_direction == SG_DXFER_FROM_DEV) {
            std::vector<unsigned char> data(96, 0);
            data[2] = 4;
            data[3] = 2;
            data[4] = 91;
            std::memcpy(data.data() + 8, d.inquiry.data(), std::min<size_t>(d.inquiry.size(), 88));
            give(data);
        } else if (cdb[0] == 0xF0 && d.hasClock && r->cmd_len == 16 && cdb[2] == 1 &&
                   r->dxfer_direction == SG_DXFER_NONE) {
            d.clock.assign(cdb + 3, cdb + 10);
        } else if (cdb[0] == 0x28 && r->dxfer_direction == SG_DXFER_FROM_DEV) {
            give(std::vector<unsigned char>(r->dxfer_len, 0xA5));
        } else {
            check({0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0});
        }
        return 0;
    }

    // The node opens again (from any thread).
    void AllowOpen(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        openErrno.erase(path);
    }
    // Waits up to 10 s until a command of `device` waits for its answer.
    bool WaitInFlight(const FakeScsiDevice& device) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return device.inFlight > 0; });
    }
    // Lets the held commands of `device` answer.
    void Release(FakeScsiDevice& device) {
        std::lock_guard<std::mutex> lock(m_mutex);
        device.hold = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, std::string> m_fds;
    std::map<int, bool> m_writing;
    int m_next = 100;
};

// The INQUIRY fields of a device: vendor, product, revision and the marker at bytes 36 to 43.
inline std::string InquiryFields(const std::string& vendor, const std::string& product,
                                 const std::string& revision, const std::string& marker) {
    auto pad = [](std::string s, size_t n) {
        s.resize(n, ' ');
        return s;
    };
    std::string m = marker;
    m.resize(8, '\0');
    return pad(vendor, 8) + pad(product, 16) + pad(revision, 4) + m;
}

class FakeSystem {
public:
    FakeSystem() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process in the name: two builds' suites may run at once.
        m_base = fs::temp_directory_path() / (std::string("vx-live-") + std::to_string(::getpid()) +
                                              "-" + test->test_suite_name() + "-" + test->name());
        fs::remove_all(m_base);
        fs::create_directories(Sys() / "bus/usb/devices");
        fs::create_directories(Sys() / "bus/pci/devices");
        fs::create_directories(Sys() / "bus/platform");
        fs::create_directories(Sys() / "block");
        fs::create_directories(Dev());
        fs::create_directories(Udev());
        driver = std::make_shared<FakeDriver>();
    }
    ~FakeSystem() {
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }
    fs::path Sys() const { return m_base / "sys"; }
    fs::path Dev() const { return m_base / "dev"; }
    // udev's run-time folder; udev runs when it holds "control".
    fs::path Udev() const { return m_base / "run/udev"; }

    // A PCI USB controller, e.g. ("0000:00:03.0", 0x1b36, 0x000d, 0x1af4, 0x1100, 1, 0x0c0330).
    fs::path AddPciController(const std::string& address, unsigned vendor, unsigned device,
                              unsigned subVendor, unsigned subDevice, unsigned revision,
                              unsigned classCode) {
        const fs::path dir = Sys() / "devices/pci0000:00" / address;
        fs::create_directories(dir);
        Write(dir / "vendor", Hex(vendor, 4, true));
        Write(dir / "device", Hex(device, 4, true));
        Write(dir / "subsystem_vendor", Hex(subVendor, 4, true));
        Write(dir / "subsystem_device", Hex(subDevice, 4, true));
        Write(dir / "revision", Hex(revision, 2, true));
        Write(dir / "class", Hex(classCode, 6, true));
        fs::create_directory_symlink(Sys() / "bus/pci", dir / "subsystem");
        fs::create_directory_symlink(dir, Sys() / "bus/pci/devices" / address);
        return dir;
    }
    fs::path AddPlatformController(const std::string& name) {
        const fs::path dir = Sys() / "devices/platform" / name;
        fs::create_directories(dir);
        fs::create_directory_symlink(Sys() / "bus/platform", dir / "subsystem");
        return dir;
    }
    fs::path AddRootHub(const fs::path& controller, int bus, const std::string& speed, int ports) {
        FakeUsb spec;
        spec.vid = 0x1d6b;
        spec.pid = speed == "5000" ? 3 : 2;
        spec.deviceClass = 9;
        spec.speed = speed;
        spec.devnum = 1;
        spec.maxchild = ports;
        spec.interfaces = {FakeInterface{9, true, {{0x81, 3, 4, 12}}}};
        return AddUsb(controller, "usb" + std::to_string(bus), spec);
    }
    // A device (or hub) named as the kernel names it ("1-1.2") under its parent's directory.
    fs::path AddUsb(const fs::path& parent, const std::string& name, const FakeUsb& spec) {
        const fs::path dir = parent / name;
        fs::create_directories(dir);
        Write(dir / "devnum", std::to_string(spec.devnum));
        Write(dir / "speed", spec.speed);
        Write(dir / "maxchild", std::to_string(spec.maxchild));
        Write(dir / "bConfigurationValue", "1");
        if (!spec.serial.empty()) Write(dir / "serial", spec.serial);
        std::string raw = {18,
                           1,
                           char(spec.bcdUSB & 0xFF),
                           char(spec.bcdUSB >> 8),
                           char(spec.deviceClass),
                           0,
                           0,
                           64,
                           char(spec.vid & 0xFF),
                           char(spec.vid >> 8),
                           char(spec.pid & 0xFF),
                           char(spec.pid >> 8),
                           char(spec.bcdDevice & 0xFF),
                           char(spec.bcdDevice >> 8),
                           1,
                           2,
                           char(spec.serial.empty() ? 0 : 3),
                           1};
        std::string config;
        for (size_t i = 0; i < spec.interfaces.size(); ++i) {
            const FakeInterface& f = spec.interfaces[i];
            config +=
                std::string{9, 4, char(i), 0, char(f.endpoints.size()), char(f.cls), 6, 0x50, 0};
            for (const FakeEndpoint& e : f.endpoints)
                config += std::string{7,
                                      5,
                                      char(e.address),
                                      char(e.attributes),
                                      char(e.maxPacket & 0xFF),
                                      char(e.maxPacket >> 8),
                                      char(e.interval)};
            const fs::path iface = dir / (name + ":1." + std::to_string(i));
            fs::create_directories(iface);
            Write(iface / "bInterfaceNumber", Hex(static_cast<unsigned>(i), 2));
            Write(iface / "bAlternateSetting", " 0");
            Write(iface / "bInterfaceClass", Hex(f.cls, 2));
            if (f.driver) fs::create_directory_symlink(Sys() / "bus/usb", iface / "driver");
        }
        const size_t total = 9 + config.size();
        raw += std::string{
            9,          2, char(total & 0xFF), char(total >> 8), char(spec.interfaces.size()), 1, 0,
            char(0x80), 50};
        raw += config;
        WriteBinary(dir / "descriptors", raw);
        fs::create_directory_symlink(dir, Sys() / "bus/usb/devices" / name);
        return dir;
    }
    // A disk (type 0) or CD-ROM unit (type 5) behind a USB device's first interface, with its
    // block device, its SCSI generic node (sg empty: none) and a fake device behind that node.
    std::shared_ptr<FakeScsiDevice> AddDisk(const fs::path& usbDevice, int host,
                                            const std::string& block, const std::string& sg,
                                            const std::string& inquiry, int type = 0,
                                            unsigned long long sectors = 16384, int lun = 0) {
        const std::string name = usbDevice.filename().string();
        const std::string address = std::to_string(host) + ":0:0:" + std::to_string(lun);
        const fs::path scsi = usbDevice / (name + ":1.0") / ("host" + std::to_string(host)) /
                              ("target" + std::to_string(host) + ":0:0") / address;
        fs::create_directories(scsi);
        Write(scsi / "type", std::to_string(type));
        Write(scsi / "vendor", inquiry.substr(0, 8));
        Write(scsi / "model", inquiry.substr(8, 16));
        Write(scsi / "rev", inquiry.substr(24, 4));
        const fs::path blockDir = scsi / "block" / block;
        fs::create_directories(blockDir);
        Write(blockDir / "size", std::to_string(sectors));
        fs::create_directory_symlink(scsi, blockDir / "device");
        fs::create_directory_symlink(blockDir, Sys() / "block" / block);
        auto device = std::make_shared<FakeScsiDevice>();
        device->inquiry = inquiry;
        if (!sg.empty()) {
            const std::string number = "21:" + sg.substr(2);
            fs::create_directories(scsi / "scsi_generic" / sg);
            Write(scsi / "scsi_generic" / sg / "dev", number);
            WriteBinary(Dev() / sg, "");
            driver->nodes[(Dev() / sg).string()] = device;
            driver->numbers[(Dev() / sg).string()] = number;
        }
        return device;
    }
    // A driver binds to every interface of the device (as usb-storage does once its module
    // is loaded).
    void BindDriver(const fs::path& usbDevice) {
        const std::string prefix = usbDevice.filename().string() + ":";
        for (const auto& entry : fs::directory_iterator(usbDevice))
            if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0 &&
                !fs::exists(entry.path() / "driver"))
                fs::create_directory_symlink(Sys() / "bus/usb", entry.path() / "driver");
    }
    // Unplug: the device's directory and its names in the bus and block views go.
    void Remove(const fs::path& dir) {
        for (const fs::path& view :
             {Sys() / "bus/usb/devices", Sys() / "block", Sys() / "bus/pci/devices"}) {
            for (const auto& entry : fs::directory_iterator(view)) {
                std::error_code ec;
                const fs::path target = fs::canonical(entry.path(), ec);
                const std::string t = target.string(), d = fs::canonical(dir).string();
                if (ec || t.compare(0, d.size(), d) == 0) fs::remove(entry.path());
            }
        }
        fs::remove_all(dir);
    }

    std::shared_ptr<FakeDriver> driver;

private:
    // An attribute: its text and a line end, as sysfs shows it.
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text << (text.empty() ? "" : "\n");
    }
    static void WriteBinary(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // "0x1b36" (PCI attributes) or "08" (USB interface attributes).
    static std::string Hex(unsigned value, int digits, bool prefix = false) {
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), prefix ? "0x%0*x" : "%0*x", digits, value);
        return buffer;
    }
    fs::path m_base;
};

}  // namespace vxtest
