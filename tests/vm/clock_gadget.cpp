// Firmware of a clock gadget, for the VM rig: a USB mass-storage function in user space on
// FunctionFS (a configfs gadget on dummy_hcd makes it a real USB device of the VM's kernel).
// It speaks the Bulk-Only Transport (CBW, data, CSW; Get Max LUN and Bulk-Only Mass Storage Reset
// on the control pipe) and a small SCSI command set on an in-memory disk image:
//   TEST UNIT READY, REQUEST SENSE, INQUIRY (the production marker at bytes 36 to 43),
//   MODE SENSE(6)/(10), READ CAPACITY(10), READ(10), WRITE(10), PREVENT ALLOW MEDIUM REMOVAL,
//   START STOP UNIT, SYNCHRONIZE CACHE(10), VERIFY(10), and the makers' vendor commands:
//   F0 FF 01 <year hi> <year lo> <month> <day> <hour> <minute> <second> 0 0 0 0 'Q' 'X' sets the
//   clock (no data); F0 FF 02 ... 'Q' 'X' reads it back (12 bytes: the same seven date bytes as
//   the clock now stands, a zero byte, the number of times it was set, big-endian; a host that
//   asks for more gets, from byte 12, the number of date-time records kept (big-endian, 4 bytes)
//   and then the records from the index in bytes 3 to 6 of the command (big-endian) on, 16 bytes
//   each: the time carried, seconds since 1970 as the date bytes read in UTC, and the moment the
//   command arrived, CLOCK_REALTIME in microseconds, both big-endian and 8 bytes;
//   the first 65536 accepted are kept);
//   F0 FF 03 <ms hi> <ms lo> 0 ... 'Q' 'X' holds the answer to the next command for that many
//   milliseconds (a slow device, for checks of what happens while a command is in flight).
// Anything else ends in CHECK CONDITION with ILLEGAL REQUEST sense, fetched by the host with
// REQUEST SENSE as the transport defines.
//
// Usage: vx_clock_gadget <FunctionFS mount> [vendor product revision marker]
// It writes its descriptors to ep0, then serves until killed. With VX_CLOCK_RECORDS naming a
// file, it also appends each date-time record to it as it takes it, a line of two decimal
// numbers: the time carried (seconds since 1970) and the arrival (microseconds), so that a
// script can see the clock being set without a SCSI command of its own.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kBlockSize = 512;
constexpr size_t kBlocks = 2048;  // a 1 MiB disk
constexpr uint32_t kMaxTransfer = 1 << 20;
constexpr size_t kMaxRecords = 65536;  // date-time records kept (1 MiB)

// Little-endian helpers for the descriptor blobs.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
void PutBe(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
// This machine's wall clock (the host program's too), in microseconds since 1970.
int64_t RealtimeMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One bulk-only interface: SCSI transparent command set, bulk IN 0x81 and OUT 0x02.
void PutInterface(std::vector<uint8_t>& v, uint16_t maxPacket) {
    const uint8_t iface[9] = {9, USB_DT_INTERFACE, 0, 0, 2, 0x08, 0x06, 0x50, 1};
    v.insert(v.end(), iface, iface + 9);
    for (uint8_t address : {uint8_t(0x81), uint8_t(0x02)}) {
        const uint8_t ep[7] = {7,
                               USB_DT_ENDPOINT,
                               address,
                               USB_ENDPOINT_XFER_BULK,
                               uint8_t(maxPacket & 0xFF),
                               uint8_t(maxPacket >> 8),
                               0};
        v.insert(v.end(), ep, ep + 7);
    }
}

std::vector<uint8_t> Descriptors() {
    std::vector<uint8_t> body;
    Put32(body, 3);  // full-speed descriptors
    Put32(body, 3);  // high-speed descriptors
    PutInterface(body, 64);
    PutInterface(body, 512);
    std::vector<uint8_t> v;
    Put32(v, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    Put32(v, static_cast<uint32_t>(12 + body.size()));
    Put32(v, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

std::vector<uint8_t> Strings() {
    const char name[] = "Clock gadget";
    std::vector<uint8_t> v;
    Put32(v, FUNCTIONFS_STRINGS_MAGIC);
    Put32(v, static_cast<uint32_t>(16 + 2 + sizeof(name)));
    Put32(v, 1);  // strings
    Put32(v, 1);  // languages
    Put16(v, 0x0409);
    v.insert(v.end(), name, name + sizeof(name));
    return v;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes (a transfer may come in several packets' worth of reads).
bool ReadAll(int fd, void* data, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class Gadget {
public:
    Gadget(std::string dir, std::string vendor, std::string product, std::string revision,
           std::string marker)
        : m_dir(std::move(dir)), m_image(kBlocks * kBlockSize, 0) {
        m_inquiry.assign(96, 0);
        m_inquiry[0] = 0x00;  // direct-access device
        m_inquiry[1] = 0x80;  // removable medium
        m_inquiry[2] = 0x04;  // SPC-2
        m_inquiry[3] = 0x02;  // response data format
        m_inquiry[4] = 96 - 5;
        auto put = [&](size_t at, const std::string& text, size_t width, char pad) {
            for (size_t i = 0; i < width; ++i) m_inquiry[at + i] = i < text.size() ? text[i] : pad;
        };
        put(8, vendor, 8, ' ');
        put(16, product, 16, ' ');
        put(32, revision, 4, ' ');
        put(36, marker, 8, '\0');
        const char* records = std::getenv("VX_CLOCK_RECORDS");
        if (records != nullptr && *records != '\0') {
            m_recordsFile = std::fopen(records, "a");
            if (m_recordsFile == nullptr)
                std::fprintf(stderr, "clock gadget: %s: %s\n", records, std::strerror(errno));
        }
    }

    int Run() {
        m_ep0 = ::open((m_dir + "/ep0").c_str(), O_RDWR);
        if (m_ep0 < 0) return Fail("open ep0");
        const std::vector<uint8_t> descriptors = Descriptors();
        const std::vector<uint8_t> strings = Strings();
        if (!WriteAll(m_ep0, descriptors.data(), descriptors.size())) return Fail("descriptors");
        if (!WriteAll(m_ep0, strings.data(), strings.size())) return Fail("strings");
        std::fprintf(stderr, "clock gadget: descriptors written\n");
        std::thread transport([this] { Serve(); });
        transport.detach();
        Control();
        return 0;
    }

private:
    static int Fail(const char* what) {
        std::fprintf(stderr, "clock gadget: %s: %s\n", what, std::strerror(errno));
        return 1;
    }

    // The control pipe: enable/disable, and the two class requests of the transport. The
    // function waits for an event with poll, not inside read: a read that waits keeps ep0 busy,
    // and unbinding the gadget (its UDC unbound) would wait for that read for ever.
    void Control() {
        for (;;) {
            pollfd ready = {m_ep0, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                Fail("poll ep0");
                ::sleep(1);
                continue;
            }
            if (!(ready.revents & POLLIN)) continue;
            usb_functionfs_event event;
            const ssize_t n = ::read(m_ep0, &event, sizeof(event));
            if (n < 0 && errno == EINTR) continue;
            if (n < static_cast<ssize_t>(sizeof(event))) {
                Fail("read ep0");
                ::sleep(1);
                continue;
            }
            switch (event.type) {
                case FUNCTIONFS_ENABLE: {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_enabled = true;
                    ++m_generation;
                    m_changed.notify_all();
                    break;
                }
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND: {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_enabled = false;
                    m_changed.notify_all();
                    break;
                }
                case FUNCTIONFS_SETUP:
                    Setup(event.u.setup);
                    break;
                default:
                    break;
            }
        }
    }

    void Setup(const usb_ctrlrequest& setup) {
        const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
        const bool classToInterface = (setup.bRequestType & (USB_TYPE_MASK | USB_RECIP_MASK)) ==
                                      (USB_TYPE_CLASS | USB_RECIP_INTERFACE);
        uint8_t buffer[64] = {};
        if (classToInterface && setup.bRequest == 0xFE && in && setup.wLength >= 1) {
            // Get Max LUN: one logical unit, number 0.
            if (::write(m_ep0, buffer, 1) < 0) Fail("Get Max LUN");
            return;
        }
        if (classToInterface && setup.bRequest == 0xFF && !in && setup.wLength == 0) {
            // Bulk-Only Mass Storage Reset: ready for the next CBW.
            if (::read(m_ep0, buffer, 0) < 0) Fail("reset");
            return;
        }
        // Anything else: stall, by doing the data stage in the wrong direction.
        if (in) {
            if (::read(m_ep0, buffer, 0) < 0) {
            }
        } else if (::write(m_ep0, buffer, 0) < 0) {
        }
    }

    // The bulk pipes: one command at a time, reopened after each disconnect.
    void Serve() {
        for (;;) {
            int generation = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_enabled; });
                generation = m_generation;
            }
            const int in = ::open((m_dir + "/ep1").c_str(), O_RDWR);
            const int out = ::open((m_dir + "/ep2").c_str(), O_RDWR);
            if (in >= 0 && out >= 0) {
                while (Command(in, out)) {
                }
            }
            if (in >= 0) ::close(in);
            if (out >= 0) ::close(out);
            // Wait for the next enable, not for this one again.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(1),
                               [&] { return m_generation != generation; });
        }
    }

    struct Outcome {
        uint8_t status = 0;  // CSW status: 0 passed, 1 failed, 2 phase error
        std::vector<uint8_t> dataIn;
        uint32_t residueHint = 0;
    };

    void SetSense(uint8_t key, uint8_t asc, uint8_t ascq) {
        m_sense.assign(18, 0);
        m_sense[0] = 0x70;
        m_sense[2] = key;
        m_sense[7] = 10;
        m_sense[12] = asc;
        m_sense[13] = ascq;
    }

    Outcome Check(uint8_t key, uint8_t asc, uint8_t ascq) {
        SetSense(key, asc, ascq);
        Outcome o;
        o.status = 1;
        return o;
    }

    // One CBW, its data stage and its CSW. False when the pipes went away.
    bool Command(int in, int out) {
        uint8_t cbw[31];
        const ssize_t got = ::read(out, cbw, sizeof(cbw));
        m_arrivalUs = RealtimeMicroseconds();
        if (got < 0) return errno == EINTR;
        if (got != 31 || Le32(cbw) != kCbwSignature || cbw[14] == 0 || cbw[14] > 16) {
            std::fprintf(stderr, "clock gadget: invalid CBW (%zd bytes) ignored\n", got);
            return true;
        }
        const uint32_t tag = Le32(cbw + 4);
        const uint32_t length = Le32(cbw + 8);
        const bool dataIn = (cbw[12] & 0x80) != 0;
        const uint8_t* cdb = cbw + 15;
        const uint8_t cdbLength = cbw[14];
        if (length > kMaxTransfer) return false;

        std::vector<uint8_t> dataOut;
        if (!dataIn && length > 0) {
            dataOut.resize(length);
            if (!ReadAll(out, dataOut.data(), length)) return false;
        }
        const unsigned hold = m_holdNextMs;
        m_holdNextMs = 0;
        if (hold != 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        Outcome o = Execute(cdb, cdbLength, dataIn, length, dataOut);
        uint32_t residue = length;
        if (dataIn && length > 0) {
            // The host reads exactly what it asked for: the answer, padded.
            std::vector<uint8_t> data(length, 0);
            const size_t n = std::min<size_t>(o.dataIn.size(), length);
            std::copy(o.dataIn.begin(), o.dataIn.begin() + n, data.begin());
            if (!WriteAll(in, data.data(), data.size())) return false;
            residue = length - static_cast<uint32_t>(n);
        } else if (!dataIn && length > 0) {
            residue = o.status == 0 ? o.residueHint : length;
        } else {
            residue = 0;
        }
        uint8_t csw[13];
        const uint32_t fields[3] = {kCswSignature, tag, residue};
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < 4; ++i) csw[4 * f + i] = (fields[f] >> (8 * i)) & 0xFF;
        csw[12] = o.status;
        return WriteAll(in, csw, sizeof(csw));
    }

    Outcome Execute(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, uint32_t length,
                    const std::vector<uint8_t>& dataOut) {
        Outcome o;
        const bool noData = length == 0;
        switch (cdb[0]) {
            case 0x00:  // TEST UNIT READY
            case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
            case 0x1B:  // START STOP UNIT
            case 0x35:  // SYNCHRONIZE CACHE(10)
            case 0x2F:  // VERIFY(10)
                m_sense.clear();
                return o;
            case 0x03: {  // REQUEST SENSE: what the last command left, then nothing pending
                std::vector<uint8_t> sense = m_sense;
                if (sense.empty()) {
                    sense.assign(18, 0);
                    sense[0] = 0x70;
                    sense[7] = 10;
                }
                m_sense.clear();
                sense.resize(std::min<size_t>(sense.size(), cdbLength >= 5 ? cdb[4] : 18));
                o.dataIn = sense;
                return o;
            }
            case 0x12: {                                            // INQUIRY
                if (cdb[1] & 0x01) return Check(0x05, 0x24, 0x00);  // no VPD pages
                const size_t allocation = (cdb[3] << 8) | cdb[4];
                o.dataIn.assign(m_inquiry.begin(),
                                m_inquiry.begin() + std::min(allocation, m_inquiry.size()));
                m_sense.clear();
                return o;
            }
            case 0x1A:  // MODE SENSE(6): header only, not write-protected, no block descriptor
                o.dataIn = {3, 0, 0, 0};
                o.dataIn.resize(std::min<size_t>(4, cdb[4]));
                m_sense.clear();
                return o;
            case 0x5A:  // MODE SENSE(10)
                o.dataIn = {0, 6, 0, 0, 0, 0, 0, 0};
                o.dataIn.resize(std::min<size_t>(8, (cdb[7] << 8) | cdb[8]));
                m_sense.clear();
                return o;
            case 0x25: {  // READ CAPACITY(10)
                const uint32_t last = kBlocks - 1;
                o.dataIn = {uint8_t(last >> 24),
                            uint8_t(last >> 16),
                            uint8_t(last >> 8),
                            uint8_t(last),
                            0,
                            0,
                            uint8_t(kBlockSize >> 8),
                            uint8_t(kBlockSize & 0xFF)};
                m_sense.clear();
                return o;
            }
            case 0x28:    // READ(10)
            case 0x2A: {  // WRITE(10)
                if (cdbLength < 10) return Check(0x05, 0x24, 0x00);
                const uint32_t lba = Be32(cdb + 2);
                const uint32_t blocks = (cdb[7] << 8) | cdb[8];
                if (lba > kBlocks || blocks > kBlocks - lba) return Check(0x05, 0x21, 0x00);
                const size_t offset = size_t(lba) * kBlockSize, bytes = size_t(blocks) * kBlockSize;
                if (cdb[0] == 0x28) {
                    if (!dataIn && !noData) return Check(0x05, 0x24, 0x00);
                    o.dataIn.assign(m_image.begin() + offset, m_image.begin() + offset + bytes);
                } else {
                    if (dataIn) return Check(0x05, 0x24, 0x00);
                    const size_t n = std::min(bytes, dataOut.size());
                    std::copy(dataOut.begin(), dataOut.begin() + n, m_image.begin() + offset);
                    o.residueHint = static_cast<uint32_t>(dataOut.size() - n);
                }
                m_sense.clear();
                return o;
            }
            case 0xF0:  // the makers' vendor commands
                return Vendor(cdb, cdbLength, dataIn, length);
            default:
                return Check(0x05, 0x20, 0x00);
        }
    }

    Outcome Vendor(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, uint32_t length) {
        if (cdbLength != 16 || cdb[1] != 0xFF || cdb[14] != 'Q' || cdb[15] != 'X')
            return Check(0x05, 0x24, 0x00);
        Outcome o;
        if (cdb[2] == 0x01) {
            // Set the clock: no data, in either direction.
            if (length != 0) return Check(0x05, 0x24, 0x00);
            std::tm t{};
            t.tm_year = ((cdb[3] << 8) | cdb[4]) - 1900;
            t.tm_mon = cdb[5] - 1;
            t.tm_mday = cdb[6];
            t.tm_hour = cdb[7];
            t.tm_min = cdb[8];
            t.tm_sec = cdb[9];
            static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            if (t.tm_year < 0 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
                t.tm_mday > days[t.tm_mon] || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
                return Check(0x05, 0x24, 0x00);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clockBase = ::timegm(&t);
            if (m_records.size() < kMaxRecords)
                m_records.push_back({int64_t(m_clockBase), m_arrivalUs});
            if (m_recordsFile != nullptr) {
                std::fprintf(m_recordsFile, "%lld %lld\n", static_cast<long long>(m_clockBase),
                             static_cast<long long>(m_arrivalUs));
                std::fflush(m_recordsFile);
            }
            m_clockSetAt = std::chrono::steady_clock::now();
            ++m_clockSets;
            m_sense.clear();
            return o;
        }
        if (cdb[2] == 0x02) {
            // Read it back.
            if (!dataIn || length == 0) return Check(0x05, 0x24, 0x00);
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - m_clockSetAt);
            const time_t now = m_clockBase + static_cast<time_t>(elapsed.count());
            std::tm t{};
            ::gmtime_r(&now, &t);
            const int year = t.tm_year + 1900;
            o.dataIn = {uint8_t(year >> 8),         uint8_t(year & 0xFF),
                        uint8_t(t.tm_mon + 1),      uint8_t(t.tm_mday),
                        uint8_t(t.tm_hour),         uint8_t(t.tm_min),
                        uint8_t(t.tm_sec),          0,
                        uint8_t(m_clockSets >> 24), uint8_t(m_clockSets >> 16),
                        uint8_t(m_clockSets >> 8),  uint8_t(m_clockSets)};
            if (length > o.dataIn.size()) {
                PutBe(o.dataIn, m_records.size(), 4);
                const size_t wanted = (length - o.dataIn.size()) / 16;
                const size_t first = std::min<size_t>(Be32(cdb + 3), m_records.size());
                const size_t last = first + std::min(wanted, m_records.size() - first);
                for (size_t i = first; i < last; ++i) {
                    PutBe(o.dataIn, uint64_t(m_records[i].carried), 8);
                    PutBe(o.dataIn, uint64_t(m_records[i].arrivalUs), 8);
                }
            }
            m_sense.clear();
            return o;
        }
        if (cdb[2] == 0x03) {
            // Hold the next answer.
            if (length != 0) return Check(0x05, 0x24, 0x00);
            m_holdNextMs = static_cast<unsigned>((cdb[3] << 8) | cdb[4]);
            m_sense.clear();
            return o;
        }
        return Check(0x05, 0x24, 0x00);
    }

    std::string m_dir;
    int m_ep0 = -1;
    std::vector<uint8_t> m_inquiry;
    std::vector<uint8_t> m_image;
    std::vector<uint8_t> m_sense;  // touched by the transport thread only
    unsigned m_holdNextMs = 0;     // likewise
    int64_t m_arrivalUs = 0;       // when the command being served arrived; likewise
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_enabled = false;
    int m_generation = 0;
    // The clock: the time last set (2000-01-01 until then) and when, on the gadget's own timer.
    time_t m_clockBase = 946684800;
    std::chrono::steady_clock::time_point m_clockSetAt = std::chrono::steady_clock::now();
    uint32_t m_clockSets = 0;
    // Every date-time command accepted: the time it carried (seconds) and when it arrived
    // (CLOCK_REALTIME, microseconds). Its phase error is carried minus arrival.
    struct Record {
        int64_t carried;
        int64_t arrivalUs;
    };
    std::vector<Record> m_records;
    std::FILE* m_recordsFile = nullptr;  // VX_CLOCK_RECORDS, when set
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: %s <FunctionFS mount> [vendor product revision marker]\n",
                     argv[0]);
        return 2;
    }
    Gadget gadget(argv[1], argc == 6 ? argv[2] : "ZEPHARO", argc == 6 ? argv[3] : "USB-MSDC DISK A",
                  argc == 6 ? argv[4] : "1.00", argc == 6 ? argv[5] : "QX-PROD.");
    return gadget.Run();
}
