

/*
 * Copies a source into a sink chunk by chunk, and gathers small writes into full runs.
 * BufferedSink's Write and Flush share held_ and err_. Once err_ is set, neither reaches the next
 * sink again.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace hlsfetch {

const Error ErrWouldBlock = Error::New("no room now");

Error Source::WriteTo(Sink& sink) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  for (;;) {
    ReadResult r = Read(std::span<uint8_t>(buf.get(), kCopyChunk));
    // Bytes that arrive together with an error or the end are delivered before either is acted on.
    if (r.n > 0) {
      WriteResult w = sink.Write(std::span<const uint8_t>(buf.get(), r.n));
      if (w.err) return w.err;
    }
    if (r.err) return r.err;
    if (r.eof) return Error();
  }
}

WriteResult BufferedSink::Write(std::span<const uint8_t> p) {
  if (err_) return {0, err_};
  const size_t run = buf_.size();
  size_t done = 0;
  while (done < p.size()) {
    const size_t left = p.size() - done;
    // With runs of 64, 10 bytes held and 200 arriving, 54 top up the buffer, 128 pass straight
    // through and 18 stay held.
    if (held_ == 0 && left >= run) {
      const size_t whole = left / run * run;
      WriteResult w = next_.Write(p.subspan(done, whole));
      if (w.err) {
        err_ = w.err;
        return {static_cast<int64_t>(done), err_};
      }
      done += whole;
      continue;
    }
    const size_t n = std::min(left, run - held_);
    std::memcpy(buf_.data() + held_, p.data() + done, n);
    held_ += n;
    done += n;
    if (held_ == run) {
      // The n bytes just buffered were in the refused run, so they are taken off the count.
      if (Error err = Flush()) return {static_cast<int64_t>(done - n), err};
    }
  }
  return {static_cast<int64_t>(done), Error()};
}

Error BufferedSink::Flush() {
  if (err_ || held_ == 0) return err_;
  WriteResult w = next_.Write(std::span<const uint8_t>(buf_.data(), held_));
  held_ = 0;
  if (w.err) err_ = w.err;
  return err_;
}

}  // namespace hlsfetch
