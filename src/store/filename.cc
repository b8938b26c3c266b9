/*
 * Builds the names a run gives its files and directories, and turns such names back into a type
 * and a number. TempFileName and ParseFileName are two halves of one format, so a change to a
 * prefix, the suffix or the signed form in one has to be made in the other. The names that sit
 * beside the output are derived from its path as text, several of them through stemOf. No state is
 * kept between calls.
 */
#include "store/filename.h"

#include "base/file.h"

namespace hlsfetch {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kMapPrefix = "map-";

// `digits` read as a decimal number, wrapping past 64 bits; false unless
// it is one or more digits.
bool readDigits(std::string_view digits, uint64_t* number) {
  if (digits.empty()) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *number = n;
  return true;
}

// `output` without its extension: the last "." of its file name, not a
// leading one.
std::string stemOf(std::string_view output) {
  // Index where the file name begins, so that a dot in a directory is not taken for an extension:
  // in "out.d/show" the last dot is at 3 and the name starts at 6, and the path stays whole.
  const size_t nameStart = output.size() - BaseName(output).size();
  const size_t dot = output.rfind('.');
  std::string out(output);
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string_view::npos && dot > nameStart) out.resize(dot);
  return out;
}

}  // namespace

std::string JournalNewPath(std::string_view journalPath) {
  return std::string(journalPath) + ".new";
}

std::string TempFileName(JobKind kind, uint64_t id) {
  if (kind == JobKind::kMap) return std::string(kMapPrefix) + std::to_string(id) + ".tmp";
  return std::to_string(static_cast<int64_t>(id)) + ".tmp";
}

// On false neither result is written; for the lock and journal names only `type` is, so `number`
// keeps the caller's value.
bool ParseFileName(std::string_view name, uint64_t* number, FileType* type) {
  if (name == kLockName) {
    *type = FileType::kLock;
    return true;
  }
  if (name == kJournalFileName) {
    *type = FileType::kJournal;
    return true;
  }
  if (name == JournalNewPath(kJournalFileName)) {
    *type = FileType::kJournalNew;
    return true;
  }
  if (!name.ends_with(kTempSuffix)) return false;
  std::string_view stem = name.substr(0, name.size() - kTempSuffix.size());
  uint64_t n = 0;
  if (stem.starts_with(kMapPrefix)) {
    if (!readDigits(stem.substr(kMapPrefix.size()), &n)) return false;
    *type = FileType::kMap;
  } else {
    // A segment's id is written as a signed number: "-1" is the largest.
    const bool negative = stem.starts_with('-');
    if (!readDigits(negative ? stem.substr(1) : stem, &n)) return false;
    // Unsigned wrap-around undoes the signed cast in TempFileName: "-1" gives 0 - 1, the largest
    // 64-bit id.
    if (negative) n = 0 - n;
    *type = FileType::kSegment;
  }
  *number = n;
  return true;
}

std::string RunDirName(std::string_view output) {
  constexpr std::string_view kPrefix = ".hlsfetch-";
  if (output == "-") return std::string(kPrefix) + "stdout";
  // The stem only makes the name readable; the hash tells outputs apart.
  const std::string base = BaseName(output);
  std::string_view name = base;
  while (name.starts_with('.')) name.remove_prefix(1);
  std::string stem;
  for (char c : name.substr(0, kRunDirStemMax)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+';
    stem += kept ? c : '_';
  }
  uint32_t hash = 2166136261u;
  for (char c : output) {
    // Without the cast, bytes above 0x7f would be sign-extended where char is signed, and the
    // directory name would differ between platforms.
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string digits(8, '0');
  // Filled from the last digit back, lowest four bits first; leading zeros stay, so the hash
  // always takes eight characters.
  for (int i = 7; i >= 0; --i, hash >>= 4) digits[static_cast<size_t>(i)] = kHex[hash & 0xf];
  return std::string(kPrefix) + (stem.empty() ? "" : stem + "-") + digits;
}

std::string RenditionDirName(RenditionKind kind, size_t index) {
  std::string name = kind == RenditionKind::kAudio ? "audio" : "subs";
  // The first has no number and the second gets 2: "audio", "audio2", "audio3".
  if (index > 0) name += std::to_string(index + 1);
  return name;
}

std::string JoinedName(std::string_view extension) {
  return "joined" + std::string(extension);
}

std::string PartPath(const std::string& output) { return output + ".part"; }

std::string PartName(const std::string& output) {
  return PartPath(BaseName(output));
}

std::string RemuxPartPath(const std::string& output) { return output + ".remux.part"; }

std::string AudioOutputPath(std::string_view output, std::string_view extension) {
  return stemOf(output) + ".audio" + std::string(extension);
}

std::string StretchPath(std::string_view output, size_t n) {
  const std::string stem = stemOf(output);
  // The stem is a prefix of `output`, so the rest is the extension or empty: for n = 2, "show.ts"
  // gives "show.2.ts" and "show" gives "show.2".
  return stem + "." + std::to_string(n) + std::string(output.substr(stem.size()));
}

std::string SubtitlesPath(std::string_view output, std::string_view tag) {
  return stemOf(output) + "." + std::string(tag) + ".vtt";
}

}  // namespace hlsfetch
