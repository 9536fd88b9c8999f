// A storage interface of the live machine bound to a real device: the SCSI generic node of a
// USB disk or CD-ROM unit. It answers IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT
// as the storage port driver would, carrying each request to the kernel with the SG_IO ioctl:
// CDB, direction, time-out, data, SCSI status, sense and residue mapped both ways, and the
// kernel's failures turned into the errors Windows reports for them.
#pragma once

#include <scsi/sg.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/endpoint.h"

namespace vxlive {

// The system calls a node is reached through; tests put a fake device behind them. Each returns
// 0 (or the descriptor) on success and -errno on failure.
class SgDriver {
public:
    virtual ~SgDriver() = default;
    virtual int Open(const std::string& path, bool write);
    virtual void Close(int fd);
    // The node's device number, "major:minor" as sysfs writes it.
    virtual int DeviceNumber(int fd, std::string* majorMinor);
    // Carries one request to the device and waits for its answer. The request reaches the
    // device once: a signal that interrupts the wait does not send it again (the SG_IO ioctl,
    // interrupted, leaves its request running and would send a second one when repeated).
    virtual int SgIo(int fd, sg_io_hdr_t* request);
};

// The Windows error a failed SG_IO (or open) reports, by errno.
DWORD ErrorFromErrno(int error);
// The Windows error of a request the kernel carried out but the transport failed (host and
// driver status of sg_io_hdr); ERROR_SUCCESS when the device answered.
DWORD ErrorFromTransport(unsigned short hostStatus, unsigned short driverStatus);

class SgEndpoint : public vxsim::Endpoint {
public:
    // `node` is the path of the SCSI generic node, empty when the device has none; `sgDev` its
    // device number as sysfs reported it (checked after each open, so a node whose name was
    // given to another device meanwhile is not used); `what` names the device in messages;
    // `ruleCovers`: the udev rule hands this node over (the disk could be the gadget), so a
    // refused open is told with the advice to install it, a missing node with the sg module's.
    // `settle` (may be null) waits until udev has applied its rules to new nodes, false when there
    // is no udev: an open refused for lack of access is tried once more after it.
    SgEndpoint(std::shared_ptr<SgDriver> driver, std::string node, std::string sgDev,
               std::string what, bool ruleCovers, std::function<bool()> settle,
               std::function<void(const std::string&)> notice);
    ~SgEndpoint() override;

    // Each handle opens a descriptor of its own, for writing when the handle may write.
    DWORD HandleOpen(const vxsim::HandleContext& handle) override;
    void HandleClose(const vxsim::HandleContext& handle) override;
    DWORD HandleIoControl(const vxsim::HandleContext& handle, DWORD code, const void* in,
                          DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) override;
    bool KeepsRecord() const override { return false; }

private:
    // A handle's descriptor. Its requests run one at a time, as Windows runs the requests of a
    // handle opened for synchronous I/O; it is closed when the handle is closed and no request
    // of it is still in flight.
    struct Descriptor {
        Descriptor(std::shared_ptr<SgDriver> driver, int fd) : driver(std::move(driver)), fd(fd) {}
        ~Descriptor() { driver->Close(fd); }
        const std::shared_ptr<SgDriver> driver;
        const int fd;
        std::mutex request;
    };

    std::shared_ptr<SgDriver> m_driver;
    std::string m_node;
    std::string m_sgDev;
    std::string m_what;
    bool m_ruleCovers = false;
    std::function<bool()> m_settle;
    std::function<void(const std::string&)> m_notice;
    // Guards the handles' descriptors and the two flags, never a request: a command that takes its
    // whole time-out must not hold up the opening and closing of other handles.
    std::mutex m_mutex;
    std::map<ULONGLONG, std::shared_ptr<Descriptor>> m_fds;  // by the handle's serial
    bool m_told = false;                                     // the missing-access message was given
    bool m_waitedForUdev = false;                            // a refused open waited for udev once
};

}  // namespace vxlive
