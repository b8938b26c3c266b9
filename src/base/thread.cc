/*
 * Turns a thread-start exception into an error value naming the thread.
 */
#include "base/thread.h"

#include <string>

namespace hlsfetch {

Error ThreadStartError(std::string_view what, const std::exception& e) {
  return Error::Wrap("start " + std::string(what), Error::New(e.what()));
}

}  // namespace hlsfetch
