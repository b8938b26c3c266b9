
/*
 * Joins the build's version and the line each library wrapper reports into one newline-terminated
 * text.
 */
#include "cli/version.h"

#include "base/cbcio/writer.h"
#include "base/platform.h"
#include "media/remux.h"
#include "net/client.h"

// The build system defines it from its one project version.
#ifndef HLSFETCH_VERSION
#error "HLSFETCH_VERSION must be defined by the build"
#endif

namespace hlsfetch {

const char* const kVersion = HLSFETCH_VERSION;

std::string VersionText() {
  std::string text = "hlsfetch ";
  text += kVersion;
  text += '\n';
  text += HttpLibraryVersion();
  text += '\n';
  text += cbcio::CryptoLibraryVersion();
  text += '\n';
  text += MediaLibraryVersion();
  text += '\n';
  // The platform line can be empty; skipping it then avoids a blank line at the end.
  if (std::string platform = PlatformLine(); !platform.empty()) text += platform + '\n';
  return text;
}

}  // namespace hlsfetch
