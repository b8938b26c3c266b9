#pragma once

#include <cstdint>

namespace hlsfetch {

// A socket of the system as the network library hands it over: a
// descriptor on POSIX, a SOCKET on Windows, in an integer wide enough for
// both.
using NativeSocket = std::intptr_t;

// Asks the system for a receive buffer of `bytes` on `socket`; false when
// it refuses (the socket keeps the size it had).
bool SetReceiveBuffer(NativeSocket socket, int bytes);

}  // namespace hlsfetch
