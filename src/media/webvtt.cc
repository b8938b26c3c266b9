/*
 * Joins the WebVTT segments of a stream into one document, sent piece by piece to the sink behind
 * next_. Write gathers bytes into pending_ until a blank line completes a block; Block then takes
 * it as a header, passes it to Cue, copies it or drops it, and output leaves through Emit. The
 * caller ends each segment with EndSegment, since only then does the next Write expect a new
 * header and work out a new time shift, and calls Finish last. The first error stays in err_ and
 * is what later calls return.
 */
#include "media/webvtt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hlsfetch {

namespace {

constexpr size_t kMaxBlock = size_t{1} << 20;
constexpr int64_t kClock = 90000;
constexpr int64_t kWrap = int64_t{1} << 33;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view FirstLine(std::string_view block) { return block.substr(0, block.find('\n')); }

// Reads "MPEGTS:<m>,LOCAL:<time>" in either order; false when malformed.
bool ParseTimestampMap(std::string_view value, int64_t* mpegts, double* local) {
  bool haveM = false, haveL = false;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view part = Trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (part.starts_with("MPEGTS:")) {
      part.remove_prefix(7);
      // Eighteen digits fit an int64_t, so the sum below cannot overflow.
      if (part.empty() || part.size() > 18) return false;
      int64_t n = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
      }
      *mpegts = n;
      haveM = true;
    } else if (part.starts_with("LOCAL:")) {
      *local = ParseVttTime(part.substr(6));
      // ParseVttTime gives -1 for a malformed time, which leaves the map incomplete and so
      // refused.
      haveL = *local >= 0;
    }
  }
  return haveM && haveL;
}

}  // namespace

// Returns seconds, or -1 when malformed. The hours may be missing: "02:03.500" gives 123.5 and
// "01:02:03.500" gives 3723.5.
double ParseVttTime(std::string_view text) {
  // Fields from the right: milliseconds, seconds, minutes, then hours.
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || text.size() - dot != 4) return -1;
  auto number = [](std::string_view digits, size_t minLen, size_t maxLen) -> int64_t {
    if (digits.size() < minLen || digits.size() > maxLen) return -1;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const int64_t ms = number(text.substr(dot + 1), 3, 3);
  std::string_view rest = text.substr(0, dot);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return -1;
  const int64_t s = number(rest.substr(colon + 1), 2, 2);
  rest = rest.substr(0, colon);
  colon = rest.rfind(':');
  const int64_t m = number(colon == std::string_view::npos ? rest : rest.substr(colon + 1), 2, 2);
  // At most nine digits of hours, so h * 3600 stays well inside 64 bits.
  const int64_t h = colon == std::string_view::npos ? 0 : number(rest.substr(0, colon), 2, 9);
  if (ms < 0 || s < 0 || s > 59 || m < 0 || m > 59 || h < 0) return -1;
  return static_cast<double>(h * 3600 + m * 60 + s) + static_cast<double>(ms) / 1000;
}

std::string FormatVttTime(double seconds) {
  // Rounding to whole milliseconds before splitting lets a carry reach every field: 59.9996
  // becomes 60000 ms and prints as 00:01:00.000. Negative times print as zero.
  const int64_t ms = seconds <= 0 ? 0 : std::llround(seconds * 1000);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

WriteResult WebVttJoiner::Write(std::span<const uint8_t> p) {
  if (err_) return {0, err_};
  if (!open_) {
    open_ = true;
    // A CR that ended the last segment must not swallow an LF that starts this one.
    afterCr_ = false;
    ++segment_;
    headerSeen_ = false;
    shift_ = 0;
  }
  for (uint8_t b : p) {
    // CR LF and lone CR end lines as LF does.
    const bool lf = b == '\n';
    // The CR already counted as the line end. afterCr_ is a member, so a CR LF pair split between
    // two writes still makes one line end.
    if (lf && afterCr_) {
      afterCr_ = false;
      continue;
    }
    afterCr_ = b == '\r';
    pending_ += afterCr_ ? '\n' : static_cast<char>(b);
    b = afterCr_ ? '\n' : b;
    if (b == '\n' && pending_.size() >= 2 && pending_[pending_.size() - 2] == '\n') {
      pending_.resize(pending_.size() - 2);
      const std::string block = std::move(pending_);
      // A moved-from string has no specified content, so it is cleared before the next block
      // gathers in it.
      pending_.clear();
      if (Error err = Block(block)) {
        err_ = err;
        return {0, err};
      }
    } else if (pending_.size() > kMaxBlock) {
      err_ = Error::New("subtitles: segment " + std::to_string(segment_) +
                        ": block longer than 1 MiB");
      return {0, err_};
    }
  }
  return {static_cast<int64_t>(p.size()), Error()};
}

Error WebVttJoiner::EndSegment() {
  if (err_) return err_;
  if (!open_) {
    // A segment of no bytes has no header either.
    ++segment_;
    err_ = Error::New("subtitles: segment " + std::to_string(segment_) + " is not WebVTT");
    return err_;
  }
  while (!pending_.empty() && pending_.back() == '\n') pending_.pop_back();
  // The last block of a segment often has no blank line after it, so Write has not handed it on
  // yet.
  const std::string block = std::move(pending_);
  pending_.clear();
  if (Error err = Block(block)) err_ = err;
  // Reached without a header when the segment held nothing but blank lines, which Block skips
  // without an error.
  if (!err_ && !headerSeen_) {
    err_ = Error::New("subtitles: segment " + std::to_string(segment_) + " is not WebVTT");
  }
  open_ = false;
  return err_;
}

Error WebVttJoiner::Finish() {
  if (err_) return err_;
  if (open_) {
    if (Error err = EndSegment()) return err;
  }
  // No segment came at all: the output is still a valid document, with no cues.
  if (!headerWritten_) return Emit("WEBVTT\n");
  return Error();
}

Error WebVttJoiner::Block(std::string_view block) {
  // Blank lines beyond the one that ends a block leave empty ones.
  while (block.starts_with("\n")) block.remove_prefix(1);
  if (block.empty()) return Error();
  if (!headerSeen_) {
    std::string_view first = FirstLine(block);
    if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
    // "WEBVTT" must stand alone or be followed by a space or tab: "WEBVTT - title" passes,
    // "WEBVTTX" does not.
    if (!first.starts_with("WEBVTT") || (first.size() > 6 && first[6] != ' ' && first[6] != '\t')) {
      return Error::New("subtitles: segment " + std::to_string(segment_) + " is not WebVTT");
    }
    headerSeen_ = true;
    int64_t mpegts = 0;
    double local = 0;
    bool mapped = false;
    for (size_t at = block.find('\n'); at != std::string_view::npos;) {
      const size_t end = block.find('\n', at + 1);
      const std::string_view line =
          block.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
      if (line.starts_with("X-TIMESTAMP-MAP=")) {
        mapped = ParseTimestampMap(line.substr(16), &mpegts, &local);
        if (!mapped) {
          // The parser may have stored one half before it failed. A leftover local would still be
          // subtracted in the shift below.
          mpegts = 0;
          local = 0;
        }
      }
      at = end;
    }
    // Without a map the cues count from the start of the stream, as the
    // players of such streams take them (ffmpeg's segmenter writes none).
    if (!mapped) mpegts = origin_;
    // The offset from the origin on the 33-bit clock, the wrap undone: the
    // nearest of the values it may stand for.
    int64_t ticks = ((mpegts - origin_) % kWrap + kWrap) % kWrap;
    if (ticks > kWrap / 2) ticks -= kWrap;
    // A cue timed at local lands at ticks + videoAt_: with ticks 180000, videoAt_ 0 and local 1,
    // the shift is 1 second.
    shift_ = static_cast<double>(ticks + videoAt_) / kClock - local;
    // Later headers only set the shift; a second "WEBVTT" line must not reach the output.
    if (!headerWritten_) {
      headerWritten_ = true;
      return Emit("WEBVTT\n");
    }
    return Error();
  }
  const std::string_view first = FirstLine(block);
  if (first.starts_with("NOTE") && (first.size() == 4 || first[4] == ' ' || first[4] == '\t')) {
    return Error();
  }
  if ((first == "STYLE" || first == "REGION") && first.find("-->") == std::string_view::npos) {
    // Only before the first cue, and one set of them for the document.
    if (segment_ == 1 && !cueSeen_) {
      // What was emitted before ends in a single newline, so this one makes the blank line between
      // blocks.
      std::string text = "\n";
      text += block;
      text += '\n';
      return Emit(text);
    }
    return Error();
  }
  // A cue: an optional identifier line, then its timing line.
  std::string_view rest = block;
  // The identifier is not passed on, so cues are written without one.
  if (first.find("-->") == std::string_view::npos) {
    const size_t nl = block.find('\n');
    if (nl == std::string_view::npos) return Error();
    rest = block.substr(nl + 1);
  }
  const size_t nl = rest.find('\n');
  const std::string_view timing = rest.substr(0, nl);
  // A block without a timing line is skipped; it does not fail the segment.
  if (timing.find("-->") == std::string_view::npos) return Error();
  return Cue(timing, nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
}

Error WebVttJoiner::Cue(std::string_view timing, std::string_view payload) {
  const size_t arrow = timing.find("-->");
  const double start = ParseVttTime(Trim(timing.substr(0, arrow)));
  std::string_view after = Trim(timing.substr(arrow + 3));
  const size_t space = after.find_first_of(" \t");
  const double end = ParseVttTime(after.substr(0, space));
  const std::string_view settings =
      space == std::string_view::npos ? std::string_view() : Trim(after.substr(space));
  if (start < 0 || end < 0) return Error();  // not a cue a player could show
  const double from = start + shift_;
  const double to = end + shift_;
  // A cue wholly before the output's start is dropped. One that straddles it is kept from zero:
  // 1.0 to 3.5 shifted by -2 becomes 0 to 1.5.
  if (to <= 0) return Error();
  std::string cue = FormatVttTime(from) + " --> " + FormatVttTime(to);
  if (!settings.empty()) {
    cue += ' ';
    cue += settings;
  }
  cue += "\n";
  cue += payload;
  cueSeen_ = true;
  // Clamped and rounded as FormatVttTime does, so the key below holds the times as printed.
  const int64_t startMs = from <= 0 ? 0 : std::llround(from * 1000);
  const int64_t endMs = std::llround(to * 1000);
  // Cues that ended before this one starts come no more.
  latestStart_ = std::max(latestStart_, startMs);
  while (!ends_.empty() && ends_.top().first < latestStart_) {
    // Erase before pop: the pointer to the key is held by the queue's top entry.
    seen_.erase(seen_.find(*ends_.top().second));
    ends_.pop();
  }
  // The times are the shifted ones, so a cue repeated in the next segment matches even if that
  // segment's map differs. Settings are not in the key.
  std::string key = std::to_string(startMs) + " " + std::to_string(endMs) + "\n";
  key += payload;
  auto [at, fresh] = seen_.insert(std::move(key));
  // A cue from 4 s to 6 s that spans a boundary at 5 s may come in both segments; its key is still
  // held then, and the second copy is dropped.
  if (!fresh) return Error();
  // Points at the key inside seen_, so that element must stay where it is until the loop above
  // erases it.
  ends_.emplace(endMs, &*at);
  return Emit("\n" + cue + "\n");
}

Error WebVttJoiner::Emit(std::string_view text) {
  WriteResult r = next_.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  // Kept here as well as returned, so a failed sink is not written to again by later calls.
  if (r.err) err_ = r.err;
  return r.err;
}

}  // namespace hlsfetch
