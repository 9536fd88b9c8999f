// The template lives in its header; the mass-storage instance is compiled here once so that
// the template is checked in every build even before a family uses it.
#include "QXUsbDevice.h"

template class T_QXUsbDevice<I_QXMassStorageDevice>;
