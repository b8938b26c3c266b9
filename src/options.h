#pragma once

// The process-wide values that the command line sets and every stage reads.
// They are written only before the download starts (by the run sequence)
// and only read afterwards, so nothing locks them.

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace hlsfetch {

extern std::string flagInput;    // -i: playlist location
extern std::string flagOutput;   // -o: output file
extern std::string flagTmpDir;   // -t: directory of temporary files
extern int64_t flagThread;       // -thread: number of segment workers
extern std::string flagUA;       // -UA: User-Agent of every request
extern std::string flagBaseURL;  // -baseurl: empty or ending in "/"
extern std::string flagKey;      // -key: 32 hex digits
extern bool flagRaw;             // -raw: ignore the playlist's keys
extern bool flagNoMerge;         // -nomerge: keep the temporary files
extern int64_t flagRetry;        // -retry: further attempts per segment

// The default of -UA.
extern const char* const kDefaultUA;

// The key decoded from -key: empty, or exactly 16 bytes.
extern std::vector<uint8_t> customKey;

// Progress on standard output, problems on standard error.
extern Logger logger;
extern Logger logErr;

}  // namespace hlsfetch
