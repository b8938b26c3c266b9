#pragma once

// What -o names, decided once for the whole run: the process's standard
// output, a device or FIFO written as it is, or a regular file written as a
// part file beside it and renamed over it when complete; and the lock that
// keeps two runs from writing one output.

#include <expected>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace hlsfetch {

enum class OutputKind {
  kStdout,  // bytes to descriptor 1, every log line to standard error
  kDirect,  // a device or a FIFO: opened and written as it is
  kFile,    // a regular file, or nothing yet: written through a part file
};

struct OutputTarget {
  OutputKind kind = OutputKind::kFile;
  // kDirect and kFile: where the bytes go. For kFile, the name after every
  // symbolic link at its last component has been followed, so that the
  // part file and the rename happen beside the real file and the links
  // stay; a link to nothing gives the name the file will be created under.
  std::string path;
  // kFile: the name the output is written under until it is complete.
  std::string part;
};

// Decides what `output` (the text of -o) is. "-" is standard output, and so
// is any name of the very file (device and inode) that descriptor 1 or 2
// refers to, whatever links lead there: writing it as a file would replace
// it, or mix the log lines into the media. A directory is a kFile, which
// the output checks then refuse. Errors: "output file <output>: too many
// levels of symbolic links" for a loop; the system's when a link cannot be
// read.
[[nodiscard]] std::expected<OutputTarget, Error> ResolveOutput(const std::string& output);

// The run's hold on a kFile output: an advisory lock on its part file,
// taken before anything is downloaded and held until Release or the end of
// the process (the kernel lets it go however the process ends).
class OutputLock {
 public:
  OutputLock() = default;
  OutputLock(OutputLock&&) = default;
  OutputLock& operator=(OutputLock&&) = default;
  ~OutputLock() { Release(); }

  // Locks target.part, creating it empty when missing (never through a
  // symbolic link); nothing to lock for other kinds. `shown` is the output
  // as the user gave it. Fails at once, with an error that Is ErrLocked,
  // "another run is writing output file <shown>", when another run holds
  // it.
  [[nodiscard]] static std::expected<OutputLock, Error> Take(const OutputTarget& target,
                                                             const std::string& shown);

  // Removes the part file when it is still the one locked and empty (a
  // part file with joined bytes that a failed merge kept stays), then lets
  // the lock go. Harmless when nothing is held.
  void Release();

 private:
  File lock_;
};

}  // namespace hlsfetch
