// VexonUSBLibEx: the device library's public face. Callers include this header only.
#pragma once

#include "platform/win32.h"

// ---- codes ----------------------------------------------------------------------------------
// Status codes of the whole library: signed 32-bit, 0 is success. Device operations produce
// 1 to 4 and the agent passes them on unchanged.
enum : int {
    USBDEV_OK = 0,
    USBDEV_ERR_IO = 1,                  // the I/O request failed on every attempt
    USBDEV_ERR_NOT_OPEN = 2,            // the device is not open
    USBDEV_ERR_OPEN = 3,                // opening the device failed
    USBDEV_ERR_DEVICE_STATUS = 4,       // the device answered with a non-zero command status
    USBDEV_ERR_NO_DEVICE = 6,           // no such device, or no identification object
    USBDEV_ERR_FAILED = 9,              // the operation failed
    USBDEV_ERR_NO_AGENT = 16,           // no agent can be created
    USBDEV_ERR_BAD_INDEX = 17,          // index out of range or no device held there
    USBDEV_ERR_DISK_UNAUTHORIZED = 19,  // a removable disk failed identification
    USBDEV_ERR_UNAUTHORIZED = 20,       // a mass-storage or HID device failed identification
    USBDEV_ERR_NO_ENUMERATOR = 257,     // the family enumerator cannot be created
    USBDEV_ERR_LOG_SETUP = 259,         // a device refused the log options
    USBDEV_WARN_DRIVER_PENDING = 768,   // refresh done; a matching device's driver is not installed
    USBDEV_WARN_ACCESS_DENIED = 769,    // refresh done; a device that could be a wanted one (its
                                        // IDs say so) could not be opened: the process is not
                                        // elevated, or a policy forbids it
};

// Device-type codes: UsbAgentConfig::nDeviceType and the device type of a device record.
enum : int {
    QXUSB_DEVTYPE_MASS_STORAGE = 1,
    QXUSB_DEVTYPE_STD_DISK = 2,
    QXUSB_DEVTYPE_HID = 3,
};

// Interface codes of I_QXUsbDevice::QueryInterface. Not the device-type codes: here 2 is HID
// and 3 the removable disk.
enum : int {
    QXUSB_IID_USB_DEVICE = 0,
    QXUSB_IID_MASS_STORAGE = 1,
    QXUSB_IID_HID = 2,
    QXUSB_IID_STD_DISK = 3,
    QXUSB_IID_INTERNAL = 0xFFFF,
};

// ---- search configuration -------------------------------------------------------------------
// Handed by the caller to RefreshDevices and only read by the library.
struct UsbAgentConfig {
    int nDeviceType;   // QXUSB_DEVTYPE_*
    int nSearchParam;  // selects how identification runs
    void* pFilter;     // the family's filter block (MassStorageFilter for type 1)
};

// Filter block of device type 1. The agent copies and compares it as 128 bytes, so the unused
// tail must be zero.
struct MassStorageFilter {
    int nOption1;        // carried into every found device's record
    int nOption2;        // likewise
    int bMatchIdentity;  // vendor and product identification must match the two strings
    char szVendor[32];   // compared with the vendor field of the storage hardware ID
    char szProduct[32];  // compared with the product field
    int bMatchUsbId;     // the three USB ids below must match
    WORD wVendorId;
    WORD wProductId;
    WORD wBcdDevice;
    BYTE abReserved[42];
};
static_assert(sizeof(MassStorageFilter) == 128, "the filter block is 128 bytes");

// Filter block of device type 2 (removable disks): what the disk's stored records must say.
// The agent copies and compares it as 70 bytes.
struct StdDiskFilter {
    char szVendor[32];   // vendor identification of the inquiry-style block (terminated text)
    char szProduct[32];  // product identification
    WORD wVendorId;      // USB ids of the stored device descriptor
    WORD wProductId;
    WORD wBcdDevice;
};
static_assert(sizeof(StdDiskFilter) == 70, "the filter block is 70 bytes");

// ---- devices --------------------------------------------------------------------------------
// What the library knows about one device before it is opened. Hub, port and revision are
// looked up in the USB topology on first use; -1 while the topology cannot place the device.
// Records are destroyed as C_QXUsbDeviceInfo, never through this interface.
class I_QXUsbDeviceInfo {
public:
    virtual const char* GetSerialNumber() = 0;  // the device's identity within the library
    virtual WORD GetVid() = 0;
    virtual WORD GetPid() = 0;
    virtual const char* GetVendorString() = 0;
    virtual const char* GetProductString() = 0;
    virtual int GetDeviceType() = 0;
    virtual int GetOption2() = 0;
    virtual int GetSearchParam() = 0;
    virtual int GetOption1() = 0;
    virtual int GetMatchIdentity() = 0;
    virtual short GetHubNumber() = 0;
    virtual short GetPortNumber() = 0;
    virtual short GetDeviceRevision() = 0;

protected:
    ~I_QXUsbDeviceInfo() = default;
};

// The system path a device of this library opens on (its interface path, or its volume for a
// removable disk), from its record; null for a null record. What a program needs to ask for
// the device's own notices (RegisterDeviceNotificationA with a handle of it) and let it go when
// the user removes it safely.
const char* GetUsbDevicePath(I_QXUsbDeviceInfo* piInfo);

// Every device object: reference-counted (1 at creation, destroyed by the last Release).
class I_QXUsbDevice {
public:
    virtual int AddRef() = 0;   // the new count
    virtual int Release() = 0;  // the new count; the object is gone at 0
    // 0 and the face for nType (QXUSB_IID_*) through ppOut, or E_FAIL with ppOut untouched.
    // No reference is added: the face lives as long as the object.
    virtual HRESULT QueryInterface(int nType, void** ppOut) = 0;
    virtual int Open() = 0;                                               // status
    virtual int Close() = 0;                                              // 0
    virtual I_QXUsbDeviceInfo* GetDeviceInfo() = 0;                       // the device's own record
    virtual int SetLogOptions(int nLogLevel, const char* pszFolder) = 0;  // 1 done, 0 failed

protected:
    ~I_QXUsbDevice() = default;
};

// The face through which the agent reaches a new device.
class I_QXUsbDeviceInternal {
public:
    virtual I_QXUsbDevice* GetDevice() = 0;  // the same object, no reference added
    virtual int OpenInternal() = 0;          // status
    virtual int IsOpen() = 0;                // 1 while the device handle is valid

protected:
    ~I_QXUsbDeviceInternal() = default;
};

// A USB storage device driven by SCSI pass-through. CDB lengths run from 1 to 16; commands on
// a closed device return USBDEV_ERR_NOT_OPEN and send nothing.
class I_QXMassStorageDevice : public I_QXUsbDevice {
public:
    // Data in; the length actually read is not reported (ScsiCmdReadEx reports it).
    virtual int ScsiCmdRead(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer, DWORD dwLength,
                            DWORD dwTimeOut, WORD wAttempts) = 0;
    // Data out; pBuffer may be null when dwLength is 0.
    virtual int ScsiCmdWrite(const BYTE* pCdb, WORD wCdbLength, const BYTE* pBuffer, DWORD dwLength,
                             DWORD dwTimeOut, WORD wAttempts) = 0;
    // Data in; *pdwLength is the buffer size on entry and the bytes read on success.
    virtual int ScsiCmdReadEx(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer, DWORD* pdwLength,
                              DWORD dwTimeOut, WORD wAttempts) = 0;
    // System error code of the last command whose every attempt failed.
    virtual DWORD GetLastIOErr() = 0;
    // Packed sense of the last command with a non-zero SCSI status: sense key in bits 16-19,
    // additional sense code in bits 8-15, its qualifier in bits 0-7.
    virtual DWORD GetLastSenseKey() = 0;

protected:
    ~I_QXMassStorageDevice() = default;
};

// A HID device driven by reports, with an input-report reader. Reports go out and come in as
// output/input reports, or as feature reports once SetUseFeatureReport(1) is set; every report
// starts with its report ID. Operations on a closed device return USBDEV_ERR_BAD_INDEX.
class I_QXHidDeviceEx : public I_QXUsbDevice {
public:
    virtual void SetUseFeatureReport(int bFeature) = 0;
    // Starts the reader thread (a running one is stopped first); it keeps the latest input
    // report, and ends by itself when the collection has no input reports or its capabilities
    // cannot be read. StopRead returns once the reader has ended.
    virtual int StartRead() = 0;
    virtual int StopRead() = 0;
    // The latest report (at most 32 bytes; a longer one is cut) and the length kept, 0 before
    // the first. The reader may change them at any moment: while it runs, take a report with
    // CopyReadReport, which also tells whether it was cut.
    virtual BYTE* GetReadBuffer() = 0;
    virtual int GetReadLength() = 0;
    // The report goes out (and comes in) in a buffer of the collection's report length: the
    // report ID, the data, then zeros. USBDEV_OK; USBDEV_ERR_IO when the system refused the
    // report; USBDEV_ERR_FAILED when the data do not fit the collection's report (nothing is
    // exchanged).
    virtual int WriteReport(BYTE bReportId, const BYTE* pData, WORD wLength) = 0;
    virtual int ReadReport(BYTE bReportId, BYTE* pData, WORD wLength) = 0;
    // The latest report as one consistent copy, also while the reader runs: up to nSize of its
    // bytes into pData, the length kept (what GetReadLength says) into *pnLength, into
    // *pdwCount (when given) the number of reports stored since the device was made, which
    // tells a new report from a repeated one, and into *pnReportLength (when given) the length
    // of the report as the device sent it, more than *pnLength when it was cut. USBDEV_OK, or
    // USBDEV_ERR_FAILED (nothing copied) without pnLength, with a negative nSize or with no
    // pData for a non-zero nSize.
    virtual int CopyReadReport(BYTE* pData, int nSize, int* pnLength, DWORD* pdwCount,
                               int* pnReportLength) = 0;

protected:
    ~I_QXHidDeviceEx() = default;
};

// A removable disk reached by raw 512-byte sectors. Open dismounts the volume's file system and
// holds the volume exclusively. Sector numbers reach the first 2 GiB of the volume (below
// 4,194,304); the data-sector operations add the data start sector first. Statuses: 0, 1 (I/O
// or dismount failed, or a sector beyond reach: nothing transferred; GetLastIOErr tells the
// system error), 3 (open failed), 6 (length refused: nothing transferred).
class I_QXStdDiskRWDevice : public I_QXUsbDevice {
public:
    virtual void SetDataStartSector(DWORD dwSector) = 0;
    virtual int ReadDataSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) = 0;
    virtual int WriteDataSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) = 0;
    virtual int ReadSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) = 0;
    virtual int WriteSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) = 0;
    virtual DWORD GetLastIOErr() = 0;

protected:
    ~I_QXStdDiskRWDevice() = default;
};

// ---- agents ---------------------------------------------------------------------------------
// The owner of the identified devices of one family, in the order they were found. Created by
// a factory below and ended with Release; the agent serialises itself (one lock for every agent
// of the process).
class I_QXUsbDeviceAgent {
public:
    virtual void Release() = 0;
    // Enumerates the family again: keeps known devices still present and accepted, adds new
    // accepted ones, drops the rest. A configuration that differs from the last one accepted
    // starts from an empty list. USBDEV_OK, USBDEV_WARN_DRIVER_PENDING or (when nothing else
    // is to be said) USBDEV_WARN_ACCESS_DENIED on success.
    virtual int RefreshDevices(const UsbAgentConfig* pConfig) = 0;
    virtual int GetDeviceCount() = 0;
    // Owned by the device; null for an index out of range.
    virtual I_QXUsbDeviceInfo* GetDeviceInfo(int nIndex) = 0;
    // Index of the first device with this serial number (letter case ignored), -1 if none.
    virtual int FindDevice(const char* pszSerialNumber) = 0;
    // With bOpen the device is opened first (its status returned when that fails). On 0 the
    // device is in *ppiDevice with a reference for the caller.
    virtual int OpenDevice(int nIndex, int bOpen, I_QXUsbDevice** ppiDevice) = 0;
    // Identifies the device at the index again.
    virtual int VerifyDevice(int nIndex) = 0;
    // Asks for HID interface arrival and removal notices for the window (one registration per
    // agent, the latest replaces the earlier). Always 1.
    virtual int RegisterDeviceNotify(HWND hRecipient) = 0;
    virtual int UnregisterDeviceNotify() = 0;
    // Log level and folder (null: "C:\") for every device held now and found later.
    virtual int SetLogOptions(int nLogLevel, const char* pszFolder) = 0;

protected:
    ~I_QXUsbDeviceAgent() = default;
};

// A new mass-storage agent (device type 1), or null when out of memory.
I_QXUsbDeviceAgent* CreateMassStorageDeviceAgent();
// A new agent of removable disks on drive letters (device type 2), or null when out of memory.
I_QXUsbDeviceAgent* CreateStdDiskRWDeviceAgent();
// A new HID agent (device type 3: refreshed with a configuration of that type, no filter
// block), or null when out of memory.
I_QXUsbDeviceAgent* CreateHidDeviceAgent();

// Whether a USB storage hardware ID ("USBSTOR\Disk" or "USBSTOR\CdRom" + vendor field of 8 +
// product field of 16, '_' for blanks and padding) names this vendor and product identification
// in full, as the mass-storage identification compares them before it asks the device anything:
// from the ID alone, whether a disk could be the one looked for. Blanks and '_' count the same,
// letter case matters. 0 for a null or empty vendor or product.
int MassStorageHardwareIdNames(const char* pszHardwareId, const char* pszVendor,
                               const char* pszProduct);

// ---- survey of the USB storage devices ------------------------------------------------------
// What a survey says of one USB storage device: one of the wanted devices, or why not.
enum : int {
    QXUSB_SURVEY_ACCEPTED = 0,   // the configuration's identification accepts it
    QXUSB_SURVEY_IDS = 1,        // it carries the production marker, but its vendor or product
                                 // identification is not the wanted one
    QXUSB_SURVEY_MARKER = 2,     // its INQUIRY data carries no production marker (or it gave none)
    QXUSB_SURVEY_NO_ACCESS = 3,  // this process may not open it (not elevated, or a policy)
    QXUSB_SURVEY_NO_OPEN = 4,    // it could not be opened for another reason
};

// One surveyed device, valid during the callback only.
struct tagQXUsbStorageSurvey {
    I_QXUsbDeviceInfo* piInfo;  // serial number, USB ids, hub and port
    char szVendor[9];           // its own vendor and product identification, the fields of its
    char szProduct[17];         // storage hardware ID without their '_' padding ("" if none)
    int nVerdict;               // QXUSB_SURVEY_*
};
typedef void (*PFN_QXUSBSURVEY)(void* pContext, const tagQXUsbStorageSurvey* psSurvey);

// Every USB storage device present that passes the configuration's USB-id filter (device type
// 1, as for RefreshDevices), each opened in turn, identified as a refresh would and closed
// again, and handed to pfnFound with the verdict. USBDEV_OK, USBDEV_WARN_DRIVER_PENDING, or the
// refresh's failures (USBDEV_ERR_FAILED for a null or other configuration, an enumeration that
// cannot begin or end; USBDEV_ERR_NO_ENUMERATOR; USBDEV_ERR_NO_DEVICE).
int SurveyMassStorageDevices(const UsbAgentConfig* pConfig, PFN_QXUSBSURVEY pfnFound,
                             void* pContext);

class I_QXUsbDeviceTopologyHub;

// ---- USB topology ---------------------------------------------------------------------------
// The interfaces carry no data and no virtual destructor: objects behind them are owned by the
// topology tree (or, for the topology itself, ended with Release).

// One port of a hub. Every getter answers "nothing attached" unless the port is connected.
class I_QXUsbDeviceTopologyPort {
public:
    virtual BOOL IsHub() = 0;
    virtual BOOL IsConnected() = 0;
    virtual const char* GetDescription() = 0;
    virtual WORD GetVid() = 0;
    virtual WORD GetPid() = 0;
    virtual I_QXUsbDeviceTopologyHub* GetHub() = 0;

protected:
    ~I_QXUsbDeviceTopologyPort() = default;
};

// One USB hub, a root hub or an external one. Ports are indexed from 0 here; on the wire and in
// hub/port answers they count from 1.
class I_QXUsbDeviceTopologyHub {
public:
    virtual const char* GetName() = 0;
    virtual const char* GetDescription() = 0;
    virtual WORD GetHubNumber() = 0;
    virtual BYTE GetNumberOfPorts() = 0;
    virtual WORD GetVid() = 0;
    virtual WORD GetPid() = 0;
    virtual I_QXUsbDeviceTopologyPort* GetPort(int index) = 0;

protected:
    ~I_QXUsbDeviceTopologyHub() = default;
};

// The machine's host controllers, each with its root hub.
class I_QXUsbDeviceTopology {
public:
    virtual void Release() = 0;
    virtual int Refresh() = 0;
    virtual int GetHostControllerCount() = 0;
    virtual I_QXUsbDeviceTopologyHub* GetRootHub(int index) = 0;

protected:
    ~I_QXUsbDeviceTopology() = default;
};

class C_QXUsbDeviceTopology;

// The process-wide topology, owned by the library until the process ends. Built on the first
// lookup, rebuilt on the first lookup after Invalidate. Its lookups:
//   BOOL FindHubPort(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD* pwHub, WORD*
//   pwPort); BOOL FindDeviceRevision(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD*
//   pwRevision); void Invalidate();
C_QXUsbDeviceTopology* GetUsbDeviceTopology();

// A topology of its own, independent of the process-wide one; null when out of memory. End it
// with Release.
C_QXUsbDeviceTopology* CreateUsbDeviceTopology();

// The full declaration of C_QXUsbDeviceTopology, so that callers reach its lookups. (The
// topology's own headers include this one first and declare the classes themselves.)
#ifndef QX_DECLARING_TOPOLOGY
#include "QXUsbDeviceTopology.h"
#endif
