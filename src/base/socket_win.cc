#include "base/socket.h"

#include <winsock2.h>

namespace hlsfetch {

bool SetReceiveBuffer(NativeSocket socket, int bytes) {
  // Winsock takes the option's value as bytes.
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

}  // namespace hlsfetch
