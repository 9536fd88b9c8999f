// Inside of the kernel32 stand-in's waitable objects, shared by the thread and event functions
// (kernel32_sync.cpp) and the overlapped device I/O (kernel32_devices.cpp). Not for tests.
// Every state below is read and changed with vxsim::waits::Lock() held.
#pragma once

#include <memory>

#include "platform/sim/handles.h"
#include "platform/win32.h"

namespace vxsim {
namespace kernel {

class Waitable : public handles::Object {
public:
    // Whether a wait by thread `self` would be satisfied now.
    virtual bool Signaled(DWORD self) const = 0;
    // Takes the object for a satisfied wait: WAIT_OBJECT_0 or WAIT_ABANDONED.
    virtual DWORD Acquire(DWORD self) = 0;
};

class Event : public Waitable {
public:
    Event(bool manual, bool signaled) : manualReset(manual), signaled(signaled) {}
    bool Signaled(DWORD) const override { return signaled; }
    DWORD Acquire(DWORD) override {
        if (!manualReset) signaled = false;
        return WAIT_OBJECT_0;
    }
    const bool manualReset;
    bool signaled;
};

// The event behind a handle, or null when the handle is none.
std::shared_ptr<Event> EventOf(HANDLE handle);

}  // namespace kernel
}  // namespace vxsim
