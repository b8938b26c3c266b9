/*
 * Writes the record of a run's complete temporary files as lines of text and reads it back. Start
 * puts a whole new journal in place; Add and SetPart then gather lines under mu_, and writeLocked
 * sends them to the file that Start opened. ReadJournal loads the file and hands its text to
 * ParseJournal. The two sides meet only in that text, so line and partLine must stay in step with
 * parseEntry and parsePart.
 */
#include "store/journal.h"

#include <charconv>
#include <cstdio>

#include "base/log.h"

namespace hlsfetch {

const Error ErrNoJournal = Error::New("no journal");

namespace {

constexpr std::string_view kHeader = "hlsfetch journal 1";
constexpr std::string_view kStream = "stream ";

std::string line(const StoredFile& f) {
  std::string out = f.kind == JobKind::kMap ? "map " : "seg ";
  out += std::to_string(f.id);
  out += ' ';
  out += std::to_string(f.size);
  out += '\n';
  return out;
}

// Takes a decimal number off the front of s, leaving what follows for the caller to check. A sign,
// a space or a value over 64 bits fails, with s unchanged.
bool readNumber(std::string_view& s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

std::string partLine(const PartState& p) {
  std::string out = "part " + std::to_string(p.next) + " " + std::to_string(p.length) + " " +
                    (p.lastMap < 0 ? std::string("-") : std::to_string(p.lastMap)) + " " +
                    std::to_string(p.segments);
  if (p.check) {
    char hex[17];
    // Padded to 16 digits because parsePart takes a check of no other length: 255 becomes
    // 00000000000000ff.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*p.check));
    out += ' ';
    out += hex;
  }
  return out + "\n";
}

std::expected<PartState, Error> parsePart(std::string_view s) {
  PartState p;
  s.remove_prefix(5);
  uint64_t map = 0;
  if (!readNumber(s, p.next) || !s.starts_with(' ')) return std::unexpected(Error::New("bad place"));
  s.remove_prefix(1);
  if (!readNumber(s, p.length) || !s.starts_with(' ')) {
    return std::unexpected(Error::New("bad length"));
  }
  s.remove_prefix(1);
  if (s.starts_with("- ")) {
    // Only the dash goes: the space after it stays for the test that both branches share, and
    // lastMap keeps its -1.
    s.remove_prefix(1);
  } else if (readNumber(s, map) && map < (uint64_t{1} << 62)) {
    // Below 2^62 the value fits int64_t, so no map's number can turn negative and read as none.
    p.lastMap = static_cast<int64_t>(map);
  } else {
    return std::unexpected(Error::New("bad map"));
  }
  if (!s.starts_with(' ')) return std::unexpected(Error::New("bad map"));
  s.remove_prefix(1);
  if (!readNumber(s, p.segments)) return std::unexpected(Error::New("bad count"));
  if (s.empty()) return p;  // an older journal's line: no check
  uint64_t check = 0;
  // A space and 16 digits are all that may be left. from_chars stops at the first character that
  // is not hex, so "0123456789abcdeg" ends one short and fails; 16 digits cannot overflow 64 bits.
  if (s.size() != 17 || s[0] != ' ' ||
      std::from_chars(s.data() + 1, s.data() + s.size(), check, 16).ptr != s.data() + s.size()) {
    return std::unexpected(Error::New("bad check"));
  }
  p.check = check;
  return p;
}

std::expected<StoredFile, Error> parseEntry(std::string_view s) {
  StoredFile f;
  if (s.starts_with("seg ")) {
    f.kind = JobKind::kSegment;
  } else if (s.starts_with("map ")) {
    f.kind = JobKind::kMap;
  } else {
    return std::unexpected(Error::New("not a file's line"));
  }
  s.remove_prefix(4);
  if (!readNumber(s, f.id) || !s.starts_with(' ')) {
    return std::unexpected(Error::New("bad number"));
  }
  s.remove_prefix(1);
  if (!readNumber(s, f.size) || !s.empty()) return std::unexpected(Error::New("bad size"));
  return f;
}

}  // namespace

// A whole line that cannot be read fails the entire journal, while an unfinished last one is
// dropped. Repeated lines for one file are all returned, in order.
std::expected<JournalContents, Error> ParseJournal(std::string_view text) {
  JournalContents out;
  size_t number = 0;
  size_t pos = 0;
  // Only whole lines count: what follows the last line end is torn.
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view l = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++number;
    if (number == 1) {
      if (l != kHeader) return std::unexpected(Error::New("no header"));
      continue;
    }
    if (number == 2) {
      if (!l.starts_with(kStream)) return std::unexpected(Error::New("line 2: no stream"));
      out.stream = std::string(l.substr(kStream.size()));
      continue;
    }
    if (l.starts_with("part ")) {
      auto p = parsePart(l);
      if (!p) return std::unexpected(Error::Wrap("line " + std::to_string(number), p.error()));
      out.part = *p;
      continue;
    }
    auto f = parseEntry(l);
    if (!f) return std::unexpected(Error::Wrap("line " + std::to_string(number), f.error()));
    out.files.push_back(*f);
  }
  // A journal whose stream line was torn has counted one line only, so it ends here too.
  if (number < 2) return std::unexpected(Error::New("no header"));
  return out;
}

std::expected<JournalContents, Error> ReadJournal(const WorkDir& dir) {
  auto opened = dir.OpenJournal();
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(ErrNoJournal);
  File* f = &**opened;
  std::string text;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    ReadResult r = f->Read(buf);
    // Appended before the error and the end are looked at, so bytes that arrive together with the
    // end are kept.
    text.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) return std::unexpected(r.err);
    if (r.eof) break;
  }
  return ParseJournal(text);
}

std::expected<std::unique_ptr<Journal>, Error> Journal::Start(WorkDir& dir,
                                                            std::string_view stream,
                                                            std::span<const StoredFile> kept,
                                                            std::optional<PartState> part) {
  auto f = dir.CreateJournal();
  if (!f) return std::unexpected(f.error());
  std::string text(kHeader);
  text += '\n';
  text += kStream;
  text += stream;
  text += '\n';
  size_t segments = 0;
  for (const StoredFile& k : kept) {
    text += line(k);
    if (k.kind == JobKind::kSegment) ++segments;
  }
  if (part) text += partLine(*part);
  WriteResult w = f->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  Error err = w.err;
  if (!err) err = dir.ReplaceJournal();
  if (err) {
    f->Close();
    static_cast<void>(dir.RemoveJournal(WorkDir::JournalFile::kNew));
    return std::unexpected(err);
  }
  auto journal = std::make_unique<Journal>(Token{}, std::move(*f), dir, segments, kept.size());
  if (part) {
    MutexLock lock(journal->mu_);
    journal->partSegments_ = part->segments;
  }
  return journal;
}

Journal::~Journal() { Flush(); }

void Journal::Add(const StoredFile& f) {
  const std::string text = line(f);
  MutexLock lock(mu_);
  if (!file_.is_open()) return;
  gathered_ += text;
  if (f.kind == JobKind::kSegment) ++gatheredSegments_;
  ++gatheredFiles_;
  // A write per file would cost a system call per segment on streams of
  // many small ones; a page of lines, or a moment's, goes at once.
  if (gathered_.size() >= 4096 ||
      std::chrono::steady_clock::now() - lastWrite_ >= kJournalFlushEvery) {
    // No timer runs: lines gathered after the last write wait for a later Add, for Flush or for
    // the destructor.
    writeLocked();
  }
}

// The line waits in the buffer for the next write. The count is replaced, not added to: parts of 1
// and then 4 segments count as 4.
void Journal::SetPart(const PartState& part) {
  MutexLock lock(mu_);
  if (!file_.is_open()) return;
  gathered_ += partLine(part);
  partSegments_ = part.segments;
}

void Journal::Flush() {
  MutexLock lock(mu_);
  writeLocked();
}

// A successful write moves the gathered counts to the written ones, so the sums that segments()
// and files() return do not change. On failure the buffer and its counts are discarded, and the
// closed file makes later calls return at once.
void Journal::writeLocked() {
  if (!file_.is_open() || gathered_.empty()) return;
  WriteResult w =
      file_.Write(std::span(reinterpret_cast<const uint8_t*>(gathered_.data()), gathered_.size()));
  lastWrite_ = std::chrono::steady_clock::now();
  if (w.err) {
    logErr.Output("journal " + path_ + ": " + w.err.message() +
                  "; later segments will not be resumed");
    file_.Close();
  } else {
    segments_ += gatheredSegments_;
    files_ += gatheredFiles_;
  }
  gathered_.clear();
  gatheredSegments_ = 0;
  gatheredFiles_ = 0;
}

// Includes lines still in the buffer: a part of 3 segments, 1 kept and 200 added give 204.
size_t Journal::segments() const {
  MutexLock lock(mu_);
  return partSegments_ + segments_ + gatheredSegments_;
}

size_t Journal::files() const {
  MutexLock lock(mu_);
  return files_ + gatheredFiles_;
}

void Journal::Remove() {
  MutexLock lock(mu_);
  // Emptied so that the destructor's Flush finds nothing to write once the file is gone.
  gathered_.clear();
  gatheredSegments_ = 0;
  gatheredFiles_ = 0;
  file_.Close();
  static_cast<void>(dir_.RemoveJournal(WorkDir::JournalFile::kCurrent));
}

}  // namespace hlsfetch
