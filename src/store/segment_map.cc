/*
 * Keeps a text list of where segments begin in a stored file and reads it back to tell the
 * stretches apart. Open rewrites the list with the marks still valid, and Add then appends to it
 * through the same formatter. Reading stops at the first line that breaks the format or the order,
 * so a damaged tail costs only the marks from there on.
 */
#include "store/segment_map.h"

#include <charconv>

#include "store/workdir.h"

namespace hlsfetch {

std::string SegmentMapName(const std::string& partName) { return partName + ".segments"; }

std::string FormatSegmentMarks(const std::vector<SegmentMark>& marks) {
  std::string out;
  for (const SegmentMark& m : marks) {
    out += std::to_string(m.start) + ' ' + std::to_string(m.body) + ' ' +
           std::to_string(m.sequence) + ' ' + (m.discontinuity ? '1' : '0') + '\n';
  }
  return out;
}

// Except for 0, `i` must be below marks.size(), as it is used unchecked.
bool StartsStretch(const std::vector<SegmentMark>& marks, size_t i) {
  return i == 0 || marks[i].discontinuity || marks[i].body > marks[i].start;
}

size_t StretchCount(const std::vector<SegmentMark>& marks) {
  size_t n = marks.empty() ? 1 : 0;
  for (size_t i = 0; i < marks.size(); ++i) n += StartsStretch(marks, i);
  return n;
}

std::vector<SegmentMark> ParseSegmentMarks(std::string_view text) {
  std::vector<SegmentMark> marks;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short by a stop
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    SegmentMark m;
    uint64_t* fields[] = {&m.start, &m.body, &m.sequence};
    const char* p = line.data();
    const char* end = line.data() + line.size();
    bool ok = true;
    for (uint64_t* f : fields) {
      auto r = std::from_chars(p, end, *f);
      // The end is tested before the byte is read; a number that overflows also fails here.
      ok = ok && r.ec == std::errc() && r.ptr < end && *r.ptr == ' ';
      if (!ok) break;
      p = r.ptr + 1;
    }
    if (!ok || end - p != 1 || (*p != '0' && *p != '1')) break;
    m.discontinuity = *p == '1';
    // Offsets may repeat but not go back: after a body at 107, a start of 100 ends the list.
    if (m.body < m.start || (!marks.empty() && m.start < marks.back().body)) break;
    marks.push_back(m);
  }
  return marks;
}

namespace {

std::string readAll(File& file) {
  std::string text;
  char buf[16 << 10];
  for (;;) {
    ReadResult r = file.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    // A read error counts as the end, and the text read so far is still parsed.
    if (r.err || r.eof || r.n == 0) break;
    text.append(buf, r.n);
  }
  return text;
}

}  // namespace

std::expected<SegmentMapWriter, Error> SegmentMapWriter::Open(WorkDir& dir, const std::string& name,
                                                              std::optional<uint64_t> keepBelow) {
  std::vector<SegmentMark> kept;
  if (keepBelow) {
    // Read before CreateNamed below, which starts the file over.
    for (const SegmentMark& m : ReadSegmentMap(dir, name)) {
      // Starts never decrease, so the first one too high ends the search. With starts 0, 107,
      // 90107 and 90415, a `keepBelow` of 90415 keeps three.
      if (m.start >= *keepBelow) break;
      kept.push_back(m);
    }
  }
  auto file = dir.CreateNamed(name);
  if (!file) return std::unexpected(file.error());
  SegmentMapWriter w(std::move(*file));
  const std::string text = FormatSegmentMarks(kept);
  if (!text.empty()) {
    WriteResult r = w.file_.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (r.err) return std::unexpected(r.err);
  }
  return w;
}

Error SegmentMapWriter::Add(const SegmentMark& mark) {
  const std::string line = FormatSegmentMarks({mark});
  return file_.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).err;
}

std::vector<SegmentMark> ReadSegmentMap(const WorkDir& dir, const std::string& name) {
  auto file = dir.OpenNamed(name);
  if (!file) return {};
  return ParseSegmentMarks(readAll(*file));
}

}  // namespace hlsfetch
