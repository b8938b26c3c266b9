/*
 * Supplies the Windows build's platform line, a fixed text without newline.
 */
#include "base/platform.h"

namespace hlsfetch {

std::string PlatformLine() {
  return "Windows x86-64: the system's certificate store, FFmpeg as LGPL DLLs";
}

}  // namespace hlsfetch
