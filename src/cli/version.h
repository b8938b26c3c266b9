#pragma once

// The tool's version and the libraries it runs with, for -version.

#include <string>

namespace hlsfetch {

// The version of this build ("0.1.0"), the project version the build
// system was given.
extern const char* const kVersion;

// What -version prints: "hlsfetch <version>", then the libcurl, the
// OpenSSL and the libavformat the process runs with, one line each.
std::string VersionText();

}  // namespace hlsfetch
