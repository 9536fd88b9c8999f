#include "platform/live/live.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sim/desktop.h"

namespace vxlive {

namespace {

// A burst of events (a device with its interfaces, SCSI host, disk and generic node) is
// followed by one reading of sysfs once the kernel has been quiet this long.
constexpr int kQuietMs = 150;
// Without uevents the machine is read again this often.
constexpr int kPollMs = 2000;

struct Live {
    std::mutex mutex;  // guards everything but the model (which has its own lock)
    LiveOptions options;
    std::unique_ptr<LiveModel> model;
    std::set<std::string> told;
    std::thread watcher;
    int netlink = -1;
    int stopPipe[2] = {-1, -1};
};

Live& TheLive() {
    static Live* live = new Live;  // never destroyed: the program's statics outlive main
    return *live;
}

void Notice(const std::string& text) {
    Live& l = TheLive();
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.told.insert(text).second) return;
        sink = l.options.notice;
    }
    if (sink) {
        sink(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
}

// udev's events (group 2) come once its rules have run, the permissions they give included;
// the kernel's (group 1) before that. Without udev the kernel's are all there are.
int OpenNetlink(bool udev) {
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address;
    std::memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    address.nl_groups = udev ? 2 : 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Room for the burst a hub full of devices makes.
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

void Watch(int netlink, int stop) {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point due;
    for (;;) {
        int timeout = -1;
        if (netlink < 0) timeout = kPollMs;
        if (pending)
            timeout = static_cast<int>(std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
        pollfd fds[2] = {{stop, POLLIN, 0}, {netlink, POLLIN, 0}};
        const int n = ::poll(fds, netlink < 0 ? 1 : 2, timeout);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) break;
        if (n > 0 && netlink >= 0 && (fds[1].revents & POLLIN)) {
            char buffer[8192];
            for (;;) {
                const ssize_t got = ::recv(netlink, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got < 0) {
                    // Lost events (the buffer overflowed): read everything again.
                    if (errno == ENOBUFS) {
                        pending = true;
                        due = Clock::now();
                        continue;
                    }
                    break;
                }
                Uevent event;
                if (ParseUevent(buffer, static_cast<size_t>(got), &event) && UeventMatters(event)) {
                    pending = true;
                    due = Clock::now() + std::chrono::milliseconds(kQuietMs);
                }
            }
        }
        if ((pending && Clock::now() >= due) || (netlink < 0 && n == 0)) {
            pending = false;
            RescanLive();
        }
    }
}

}  // namespace

namespace {

// The KEY=VALUE strings of an event, each terminated, from `pos` to the end.
void ReadProperties(const std::string& message, size_t pos, Uevent* e) {
    while (pos < message.size()) {
        size_t end = message.find('\0', pos);
        if (end == std::string::npos) end = message.size();
        const std::string field = message.substr(pos, end - pos);
        if (field.compare(0, 10, "SUBSYSTEM=") == 0) e->subsystem = field.substr(10);
        if (field.compare(0, 7, "ACTION=") == 0 && e->action.empty()) e->action = field.substr(7);
        if (field.compare(0, 8, "DEVPATH=") == 0 && e->devpath.empty())
            e->devpath = field.substr(8);
        pos = end + 1;
    }
}

}  // namespace

bool ParseUevent(const char* data, size_t size, Uevent* out) {
    if (data == nullptr || size == 0) return false;
    const std::string message(data, size);
    Uevent e;
    // udev's: "libudev" and its terminator, the magic 0xfeedcafe in network order, then (in
    // the host's order) the header's size and where the properties are, how many bytes.
    constexpr size_t kUdevHeader = 40;
    if (size >= 8 && std::memcmp(data, "libudev", 8) == 0) {
        if (size < kUdevHeader) return false;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
        if (b[8] != 0xfe || b[9] != 0xed || b[10] != 0xca || b[11] != 0xfe) return false;
        uint32_t headerSize = 0, offset = 0, length = 0;
        std::memcpy(&headerSize, data + 12, 4);
        std::memcpy(&offset, data + 16, 4);
        std::memcpy(&length, data + 20, 4);
        if (headerSize < kUdevHeader || offset < headerSize || offset > size ||
            length > size - offset)
            return false;
        ReadProperties(message.substr(0, offset + length), offset, &e);
        if (e.action.empty() || e.devpath.empty()) return false;
        *out = e;
        return true;
    }
    // The kernel's: "ACTION@DEVPATH" and its terminator, then the properties.
    const size_t headerEnd = message.find('\0');
    if (headerEnd == std::string::npos) return false;
    const std::string header = message.substr(0, headerEnd);
    const size_t at = header.find('@');
    if (at == std::string::npos || at == 0) return false;
    e.action = header.substr(0, at);
    e.devpath = header.substr(at + 1);
    ReadProperties(message, headerEnd + 1, &e);
    *out = e;
    return true;
}

bool UeventMatters(const Uevent& event) {
    static const char* const kSubsystems[] = {"usb",          "block",       "scsi",
                                              "scsi_generic", "scsi_device", "scsi_disk"};
    for (const char* s : kSubsystems)
        if (event.subsystem == s) return true;
    return false;
}

bool StartLive(const LiveOptions& options, std::string* error) {
    StopLive();
    Live& l = TheLive();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.options = options;
        l.told.clear();
        LiveModel::Options modelOptions;
        modelOptions.devRoot = options.devRoot;
        modelOptions.udevRoot = options.udevRoot;
        modelOptions.driver = options.driver;
        modelOptions.notice = Notice;
        l.model.reset(new LiveModel(modelOptions));
    }
    if (::access(options.sysRoot.c_str(), R_OK | X_OK) != 0) {
        if (error != nullptr) *error = options.sysRoot + " cannot be read: " + std::strerror(errno);
        return false;
    }
    // No USB yet (usbcore not loaded): an empty machine, until devices come.
    if (::access((options.sysRoot + "/bus/usb/devices").c_str(), R_OK | X_OK) != 0)
        Notice("vellumark: this system shows no USB devices (" + options.sysRoot +
               "/bus/usb/devices: " + std::strerror(errno) + ")");
    // Listen first, so nothing that happens while sysfs is read goes unseen.
    int netlink = -1;
    if (options.watch) {
        netlink = OpenNetlink(UdevRunning(options.udevRoot));
        if (netlink < 0)
            Notice(std::string("vellumark: kernel uevents cannot be followed (") +
                   std::strerror(errno) + "); the machine is read again every 2 seconds");
    }
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // The devices present at start are there as at boot on Windows: no notices.
        l.model->Apply(ReadSnapshot(options.sysRoot));
    }
    for (const LiveStorage& s : LiveStorageUnits()) {
        // Say at once what keeps a device out of reach, not only when the program tries it.
        if (!RuleCovers(s.vendor, s.product)) continue;  // someone else's disk
        if (s.node.empty()) {
            Notice("vellumark: " + s.vendor + " " + s.product + ", " + s.block + " on USB " +
                   s.usbDevice +
                   " has no SCSI generic node, so no command can reach it: load the sg module "
                   "(modprobe sg)");
        } else if (::access(s.node.c_str(), R_OK | W_OK) != 0 &&
                   (errno == EACCES || errno == EPERM)) {
            Notice("vellumark: no access to " + s.node + " (" + s.vendor + " " + s.product + ", " +
                   s.block + " on USB " + s.usbDevice +
                   "): the program needs read and write access to it; install the udev rule "
                   "platform/live/70-vellumark.rules (see README) and plug the device in again");
        }
    }
    if (!options.watch) return true;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (::pipe2(l.stopPipe, O_CLOEXEC) != 0) {
        if (netlink >= 0) ::close(netlink);
        if (error != nullptr) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    l.netlink = netlink;
    l.watcher = std::thread(Watch, netlink, l.stopPipe[0]);
    return true;
}

void RescanLive() {
    Live& l = TheLive();
    std::string sysRoot;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.model) return;
        sysRoot = l.options.sysRoot;
    }
    const Snapshot snapshot = ReadSnapshot(sysRoot);
    std::vector<VolumeChange> changes;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.model) return;
        changes = l.model->Apply(snapshot);
    }
    // Windows sends these to the windows' threads; the program's loop runs them.
    for (const VolumeChange& c : changes) {
        vxsim::ScheduleEvent(0, [c] {
            vxsim::BroadcastVolumeChange(c.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                         c.unitMask);
        });
    }
}

void StopLive() {
    Live& l = TheLive();
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.stopPipe[1] >= 0) {
            const char byte = 1;
            if (::write(l.stopPipe[1], &byte, 1) < 0) {
                // The reader end is ours; a full pipe means a stop is on its way anyway.
            }
        }
        watcher = std::move(l.watcher);
    }
    if (watcher.joinable()) watcher.join();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (int& fd : l.stopPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (l.netlink >= 0) ::close(l.netlink);
    l.netlink = -1;
}

std::vector<LiveStorage> LiveStorageUnits() {
    Live& l = TheLive();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.model ? l.model->Storage() : std::vector<LiveStorage>();
}

}  // namespace vxlive
