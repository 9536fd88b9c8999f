// The Windows version the simulated machine reports through GetVersionExA.
#pragma once

#include "platform/win32.h"

namespace vxsim {
namespace version {

struct Version {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    const char* servicePack = "";
};

Version Current();
void Set(DWORD major);
void Reset();

}  // namespace version
}  // namespace vxsim
