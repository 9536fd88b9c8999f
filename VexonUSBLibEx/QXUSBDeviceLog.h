// C_QXUSBDeviceLog: a device's command log, one text file per hub and port, written line by
// line while a log level other than 0 is set. Only mass-storage devices ever write.
#pragma once

#include <cstdio>

#include "VexonUSBLibEx.h"

// One command as the log shows it.
struct tagQXScsiCmdLogRecord {
    const char* pszLabel;  // the operation that sent it
    const BYTE* pCdb;
    int nCdbLength;
    int bWrite;  // data-out (1) or data-in (0)
    int nResult;
    DWORD dwTimeOut;  // seconds
    int nRetry;       // successful attempt less one, or the attempts asked when all failed
    DWORD dwIOErr;
    DWORD dwSenseKey;
};

class C_QXUSBDeviceLog {
public:
    // The record is the owning device's and outlives the log.
    explicit C_QXUSBDeviceLog(I_QXUsbDeviceInfo* piDevInfo);
    C_QXUSBDeviceLog(const C_QXUSBDeviceLog&) = delete;
    C_QXUSBDeviceLog& operator=(const C_QXUSBDeviceLog&) = delete;

    virtual ~C_QXUSBDeviceLog();
    virtual int LogText(const char* pszText);               // 1 written, 0 not
    virtual int LogScsiCmd(tagQXScsiCmdLogRecord sRecord);  // 1 written, 0 not
    // Switching on from off creates or empties the file; 0 when it cannot be created or the
    // folder is null. The folder is put in front of the file name as given.
    virtual int SetOptions(int nLogLevel, const char* pszFolder);

    int WriteLine(const char* pszBody);
    int OpenFile(const char* pszMode);
    void CloseFile();

private:
    I_QXUsbDeviceInfo* m_piDevInfo;
    FILE* m_pFile;
    int m_nLogLevel;
    char m_szFolder[260];
};
