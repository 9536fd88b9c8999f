// Shared by the library suites on the simulated machine: one host controller with a USB
// storage gadget, the device record the mass-storage enumerator would make for it, and a
// scratch folder for command logs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QXUsbDeviceInfo.h"
#include "QXUsbDeviceTopology.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace vxtest {

// The record of a gadget as enumeration makes it: path, IDs, serial, driver key; hub, port
// and revision left for the topology.
inline C_QXUsbDeviceInfo RecordFor(const vxsim::StorageDevice& dev) {
    C_QXUsbDeviceInfo info;
    info.SetVid(dev.wVendorId);
    info.SetPid(dev.wProductId);
    info.SetDevicePath(dev.devicePath.c_str());
    info.SetHardwareId(dev.hardwareId.c_str());
    info.SetSerialNumber(dev.instance.substr(0, 16).c_str());
    info.SetDriverKeyName(dev.usb.driverKey.c_str());
    info.SetDeviceType(QXUSB_DEVTYPE_MASS_STORAGE);
    return info;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A machine with one controller (root hub of 4 ports) and one gadget on port 2.
class StorageMachine : public ::testing::Test {
protected:
    void SetUp() override {
        m_hc = vxsim::AddHostController();
        m_dev = vxsim::AddStorageDevice(m_hc.rootHub, 2, m_spec);
        // The process-wide topology may hold an earlier test's machine.
        GetUsbDeviceTopology()->Invalidate();

        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_logDir = std::filesystem::temp_directory_path() /
                   (std::string("vx-lib-") + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(m_logDir);
        std::filesystem::create_directories(m_logDir);
        m_logFolder = m_logDir.string() + "/";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_logDir, ec);
    }

    C_QXUsbDeviceInfo Record() const { return RecordFor(m_dev); }

    // Lines of the gadget's log file, each without its CR LF.
    std::vector<std::string> LogLines(const std::string& fileName) const {
        const std::string bytes = ReadBytes(m_logDir / fileName);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(bytes.substr(start, end - start));
        return lines;
    }

    vxsim::StorageSpec m_spec;
    vxsim::HostController m_hc;
    vxsim::StorageDevice m_dev;
    std::filesystem::path m_logDir;
    std::string m_logFolder;
};

}  // namespace vxtest
