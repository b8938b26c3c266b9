/*
 * Sets a socket's SO_RCVBUF, narrowing the integer handle to a POSIX descriptor.
 */
#include "base/socket.h"

#include <sys/socket.h>

namespace hlsfetch {

bool SetReceiveBuffer(NativeSocket socket, int bytes) {
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace hlsfetch
