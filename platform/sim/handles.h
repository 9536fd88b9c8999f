// The stand-in's kernel handle table: every HANDLE that CloseHandle closes (device files now;
// events, threads and the like may register here too). Values look like Windows' (multiples of
// four, never 0 or INVALID_HANDLE_VALUE) and are not reused until Reset.
#pragma once

#include <memory>

#include "platform/win32.h"

namespace vxsim {
namespace handles {

// What a handle refers to. Its destructor runs when the last handle to it is closed (or at Reset).
class Object {
public:
    virtual ~Object() = default;
    // Called once when CloseHandle closes the handle (not at Reset).
    virtual void OnClose() {}
};

HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(Lookup(handle));
}
// Removes the handle and calls OnClose; false when it is not a valid handle.
bool Close(HANDLE handle);
// Handles open now.
int Count();
// Forgets every handle without calling OnClose.
void Reset();

}  // namespace handles
}  // namespace vxsim
