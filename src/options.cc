#include "options.h"

namespace hlsfetch {

const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

std::string flagInput;
std::string flagOutput;
std::string flagTmpDir;
int64_t flagThread = 1;
std::string flagUA = kDefaultUA;
std::string flagBaseURL;
std::string flagKey;
bool flagRaw = false;
bool flagNoMerge = false;
int64_t flagRetry = 3;

std::vector<uint8_t> customKey;

Logger logger(1);
Logger logErr(2);

}  // namespace hlsfetch
