/*
 * Gives the identification root its destructor and a default MayBeWanted answering yes.
 */
#include "QXUsbDeviceAuthorize.h"

C_QXUsbDeviceAuthorize::~C_QXUsbDeviceAuthorize() = default;

int C_QXUsbDeviceAuthorize::MayBeWanted(I_QXUsbDevice*) {
    return 1;
}
