/*
 * Copies argv after the program's name into strings, bytes unchanged.
 */
#include "base/args.h"

namespace hlsfetch {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace hlsfetch
