// T_QXUsbDevice: what every device object shares, whatever its family: the reference count,
// the interface query, its own copy of the device record, its command log, the device handle
// and the face the agent reaches it through. A family class derives from its instance and
// supplies Open, Close, IsOpen and the family operations; its destructor calls Close.
#pragma once

#include "QXUSBDeviceLog.h"
#include "QXUsbDeviceInfo.h"
#include "VexonUSBLibEx.h"

template <class TInterface>
class T_QXUsbDevice : public TInterface, public I_QXUsbDeviceInternal {
public:
    explicit T_QXUsbDevice(const C_QXUsbDeviceInfo& devInfo)
        : m_nRefCount(1), m_DevInfo(devInfo), m_Log(&m_DevInfo), m_hDev(INVALID_HANDLE_VALUE) {}
    T_QXUsbDevice(const T_QXUsbDevice&) = delete;
    T_QXUsbDevice& operator=(const T_QXUsbDevice&) = delete;

    // ---- I_QXUsbDevice ----
    int AddRef() override { return ++m_nRefCount; }

    int Release() override {
        int nCount = --m_nRefCount;
        if (nCount == 0) delete this;
        return nCount;
    }

    HRESULT QueryInterface(int nType, void** ppOut) override {
        void* pFace = nullptr;
        switch (nType) {
            case QXUSB_IID_USB_DEVICE:
                pFace = static_cast<I_QXUsbDevice*>(static_cast<TInterface*>(this));
                break;
            // The family codes: this object's own family answers, the others fail.
            case QXUSB_IID_MASS_STORAGE:
                pFace = dynamic_cast<I_QXMassStorageDevice*>(static_cast<TInterface*>(this));
                break;
            case QXUSB_IID_HID:
                pFace = dynamic_cast<I_QXHidDeviceEx*>(static_cast<TInterface*>(this));
                break;
            case QXUSB_IID_STD_DISK:
                pFace = dynamic_cast<I_QXStdDiskRWDevice*>(static_cast<TInterface*>(this));
                break;
            case QXUSB_IID_INTERNAL:
                pFace = static_cast<I_QXUsbDeviceInternal*>(this);
                break;
            default:
                break;
        }
        if (pFace == nullptr || ppOut == nullptr) return E_FAIL;
        *ppOut = pFace;
        return 0;
    }

    I_QXUsbDeviceInfo* GetDeviceInfo() override { return &m_DevInfo; }

    int SetLogOptions(int nLogLevel, const char* pszFolder) override {
        return m_Log.SetOptions(nLogLevel, pszFolder);
    }

    // Declared before the internal face's overriders so that it takes the slot after the
    // family interface's.
    virtual ~T_QXUsbDevice() = default;

    // ---- I_QXUsbDeviceInternal ----
    I_QXUsbDevice* GetDevice() override {
        return static_cast<I_QXUsbDevice*>(static_cast<TInterface*>(this));
    }

    int OpenInternal() override { return this->Open(); }

    int IsOpen() override { return m_hDev != INVALID_HANDLE_VALUE ? 1 : 0; }

protected:
    int m_nRefCount;
    C_QXUsbDeviceInfo m_DevInfo;
    C_QXUSBDeviceLog m_Log;
    HANDLE m_hDev;
};
