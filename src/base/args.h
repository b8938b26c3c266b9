#pragma once

// The command line's arguments as the program reads them: UTF-8 text.

#include <string>
#include <vector>

namespace hlsfetch {

// The arguments after the program's name, in UTF-8. On POSIX they are
// argv's bytes as they came; on Windows argv is in the system's ANSI code
// page, which loses every character outside it (a file name in Cyrillic on
// a Western system), so they are read again from the wide command line.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace hlsfetch
