#include "QXUsbDeviceAuthorize.h"

C_QXUsbDeviceAuthorize::~C_QXUsbDeviceAuthorize() = default;
