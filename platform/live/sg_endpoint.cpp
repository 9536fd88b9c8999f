#include "platform/live/sg_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/sim/pass_through.h"

namespace vxlive {

namespace {

// Host (transport) status values of sg_io_hdr, from the kernel's SCSI mid-layer ABI.
constexpr unsigned short kDidOk = 0x00;
constexpr unsigned short kDidNoConnect = 0x01;
constexpr unsigned short kDidBusBusy = 0x02;
constexpr unsigned short kDidTimeOut = 0x03;
constexpr unsigned short kDidBadTarget = 0x04;
constexpr unsigned short kDidAbort = 0x05;
constexpr unsigned short kDidReset = 0x08;
constexpr unsigned short kDidTransportDisrupted = 0x0E;
constexpr unsigned short kDidTransportFailfast = 0x0F;
// Driver status: the low nibble; DRIVER_SENSE (0x08) only says sense data came back.
constexpr unsigned short kDriverTimeout = 0x06;
constexpr unsigned short kDriverSense = 0x08;

constexpr DWORD kErrorBusy = 170;       // ERROR_BUSY
constexpr DWORD kErrorBusReset = 1111;  // ERROR_BUS_RESET

constexpr size_t kSenseBuffer = 252;  // as much sense as a request block can ask for

}  // namespace

int SgDriver::Open(const std::string& path, bool write) {
    const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    return fd < 0 ? -errno : fd;
}

void SgDriver::Close(int fd) {
    ::close(fd);
}

int SgDriver::DeviceNumber(int fd, std::string* majorMinor) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    if (!S_ISCHR(st.st_mode)) return -ENODEV;
    *majorMinor = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return 0;
}

int SgDriver::SgIo(int fd, sg_io_hdr_t* request) {
    // Submitted with write() and collected with read(), the generic driver's asynchronous
    // form: a signal may interrupt the wait, never the request, which is sent once. (SG_IO
    // interrupted returns EINTR, or is restarted by the kernel under SA_RESTART, and either way
    // a repeated SG_IO sends the command again while the first is still in flight.)
    static std::atomic<int> nextPackId{1};
    request->pack_id = nextPackId.fetch_add(1) & 0x7FFFFFFF;
    while (::write(fd, request, sizeof(*request)) < 0)
        if (errno != EINTR) return -errno;  // interrupted before it was taken: not sent
    // The kernel answers every request it took: the device's answer, the transport's time-out
    // (the request's own), or the device's removal. Until then the buffers stay in use.
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        sg_io_hdr_t answer = *request;
        if (::read(fd, &answer, sizeof(answer)) < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -errno;
        }
        // One request at a time per descriptor (the endpoint sees to it): the answer is ours.
        if (answer.pack_id != request->pack_id) return -EIO;
        *request = answer;
        return 0;
    }
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENODEV:
        case ENXIO:
        case ENOENT:
            return ERROR_DEVICE_NOT_CONNECTED;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EINVAL:
        case EFAULT:
        case EOVERFLOW:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY:
        case EAGAIN:
            return kErrorBusy;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case EIO:
            return ERROR_IO_DEVICE;
        case ENOTTY:
        case ENOSYS:
            return ERROR_INVALID_FUNCTION;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD ErrorFromTransport(unsigned short hostStatus, unsigned short driverStatus) {
    switch (hostStatus) {
        case kDidOk:
            break;
        case kDidNoConnect:
        case kDidBadTarget:
        case kDidTransportFailfast:
            return ERROR_DEVICE_NOT_CONNECTED;
        case kDidBusBusy:
            return kErrorBusy;
        case kDidTimeOut:
        case kDidAbort:
            return ERROR_SEM_TIMEOUT;
        case kDidReset:
        case kDidTransportDisrupted:
            return kErrorBusReset;
        default:
            return ERROR_IO_DEVICE;
    }
    const unsigned short driver = driverStatus & 0x0F;
    if (driver == kDriverTimeout) return ERROR_SEM_TIMEOUT;
    if (driver != 0 && driver != kDriverSense) return ERROR_IO_DEVICE;
    return ERROR_SUCCESS;
}

SgEndpoint::SgEndpoint(std::shared_ptr<SgDriver> driver, std::string node, std::string sgDev,
                       std::string what, bool ruleCovers, std::function<bool()> settle,
                       std::function<void(const std::string&)> notice)
    : m_driver(std::move(driver)),
      m_node(std::move(node)),
      m_sgDev(std::move(sgDev)),
      m_what(std::move(what)),
      m_ruleCovers(ruleCovers),
      m_settle(std::move(settle)),
      m_notice(std::move(notice)) {}

SgEndpoint::~SgEndpoint() = default;

DWORD SgEndpoint::HandleOpen(const vxsim::HandleContext& handle) {
    if (m_node.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_told && m_notice && m_ruleCovers)
            m_notice("vellumark: " + m_what +
                     " has no SCSI generic node, so no command can reach it: load the sg module "
                     "(modprobe sg)");
        m_told = true;
        return ERROR_FILE_NOT_FOUND;
    }
    // A handle that may write the device's data has a descriptor opened for writing.
    const bool write = vxsim::WritesData(handle.access);
    int fd = m_driver->Open(m_node, write);
    // A node just made may not have the permissions udev's rules give it yet (the kernel
    // announces it before udev has run them): once udev has nothing left to do, once more.
    // Only for the first refusal of this node: a refusal that stands is not waited for again
    // at every refresh.
    if (fd == -EACCES || fd == -EPERM) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            first = !m_waitedForUdev;
            m_waitedForUdev = true;
        }
        if (first && m_settle && m_settle()) fd = m_driver->Open(m_node, write);
    }
    if (fd < 0) {
        const DWORD error = ErrorFromErrno(-fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The rule helps only a disk it hands over; someone else's disk is none of its business.
        if (error == ERROR_ACCESS_DENIED && m_ruleCovers) {
            if (!m_told && m_notice)
                m_notice("vellumark: no access to " + m_node + " (" + m_what +
                         "): the program needs read and write access to it; install the udev "
                         "rule platform/live/70-vellumark.rules (see README) and plug the "
                         "device in again");
            m_told = true;
        }
        return error == ERROR_DEVICE_NOT_CONNECTED ? ERROR_FILE_NOT_FOUND : error;
    }
    // The name may have been given to another device since the machine was read.
    std::string number;
    if (!m_sgDev.empty() && (m_driver->DeviceNumber(fd, &number) != 0 || number != m_sgDev)) {
        m_driver->Close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds[handle.serial] = std::make_shared<Descriptor>(m_driver, fd);
    return ERROR_SUCCESS;
}

void SgEndpoint::HandleClose(const vxsim::HandleContext& handle) {
    std::shared_ptr<Descriptor> closing;  // closed here, or by a request still in flight
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fds.find(handle.serial);
    if (it == m_fds.end()) return;
    closing = std::move(it->second);
    m_fds.erase(it);
}

DWORD SgEndpoint::HandleIoControl(const vxsim::HandleContext& handle, DWORD code, const void* in,
                                  DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) {
    *bytesReturned = 0;
    vxsim::PassThrough pt;
    if (!vxsim::ReadPassThrough(code, in, inSize, &pt)) return ERROR_INVALID_FUNCTION;
    const DWORD check = vxsim::CheckPassThrough(&pt, in, inSize, out, outSize);
    if (check != ERROR_SUCCESS) return check;

    std::shared_ptr<Descriptor> descriptor;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A handle without read and write access never gets here: both control codes name
        // that access, and DeviceIoControl refuses them on such a handle.
        auto it = m_fds.find(handle.serial);
        if (it == m_fds.end()) return ERROR_INVALID_HANDLE;
        descriptor = it->second;
    }
    std::lock_guard<std::mutex> one(descriptor->request);
    const int fd = descriptor->fd;

    const DWORD length = pt.dataTransferLength;
    std::vector<BYTE> data(pt.dataOut);
    if (data.size() < length) data.resize(length, 0);
    BYTE sense[kSenseBuffer] = {};

    sg_io_hdr_t request;
    std::memset(&request, 0, sizeof(request));
    request.interface_id = 'S';
    if (length == 0)
        request.dxfer_direction = SG_DXFER_NONE;
    else if (pt.dataIn == SCSI_IOCTL_DATA_IN)
        request.dxfer_direction = SG_DXFER_FROM_DEV;
    else if (pt.dataIn == SCSI_IOCTL_DATA_OUT)
        request.dxfer_direction = SG_DXFER_TO_DEV;
    else
        request.dxfer_direction = SG_DXFER_TO_FROM_DEV;
    request.cmd_len = pt.cdbLength;
    request.cmdp = pt.cdb;
    request.mx_sb_len =
        static_cast<unsigned char>(std::min<size_t>(pt.senseInfoLength, sizeof(sense)));
    request.sbp = sense;
    request.dxfer_len = length;
    request.dxferp = length != 0 ? data.data() : nullptr;
    // Seconds on Windows, milliseconds here; a time-out of 0 is the driver's default there.
    const unsigned long long ms = static_cast<unsigned long long>(pt.timeOutValue) * 1000u;
    request.timeout = pt.timeOutValue == 0
                          ? 60000u
                          : static_cast<unsigned int>(std::min<unsigned long long>(ms, UINT_MAX));

    const int rc = m_driver->SgIo(fd, &request);
    if (rc != 0) return ErrorFromErrno(-rc);
    const DWORD transport = ErrorFromTransport(request.host_status, request.driver_status);
    if (transport != ERROR_SUCCESS) return transport;

    const int resid = std::max(0, std::min(request.resid, static_cast<int>(length)));
    const DWORD transferred = length - static_cast<DWORD>(resid);
    if (pt.dataIn != SCSI_IOCTL_DATA_OUT && transferred != 0 && pt.data != nullptr)
        std::memcpy(pt.data, data.data(), transferred);
    const size_t senseLength = std::min<size_t>(request.sb_len_wr, request.mx_sb_len);
    vxsim::CompletePassThrough(pt, request.status, sense, senseLength, transferred, out, outSize,
                               bytesReturned);
    return ERROR_SUCCESS;
}

}  // namespace vxlive
