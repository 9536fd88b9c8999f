// Inside of the endpoint table, shared by platform/sim/endpoint.cpp and the kernel32 device
// functions (platform/posix/kernel32_devices.cpp). Not for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/endpoint.h"

namespace vxsim {
namespace endpoints {

struct FaultRule {
    DWORD code = 0;  // 0: any request
    DWORD error = 0;
    int remaining = -1;  // < 0: forever
};

struct Binding {
    std::mutex mutex;  // guards everything below but the endpoint itself
    std::string path;
    std::shared_ptr<Endpoint> endpoint;
    bool bound = true;
    std::vector<FaultRule> faults;
    std::vector<EndpointRequest> requests;
    size_t recordedBytes = 0;  // input bytes held in `requests`

    // Records the request and returns the error of the first fault rule that takes it, or
    // ERROR_SUCCESS.
    DWORD Admit(const EndpointRequest& request);
};

// The binding a path opens, or null.
std::shared_ptr<Binding> Find(const std::string& path);

}  // namespace endpoints
}  // namespace vxsim
