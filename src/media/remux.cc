#include "media/remux.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "base/file.h"
#include "base/quote.h"
#include "base/thread.h"
#include "media/webvtt.h"

namespace hlsfetch {

const Error ErrMediaUnjoinable = Error::New("the media cannot be joined as they are");

namespace {

// The one place libav's error codes become text.
std::string AvReason(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// MP4 and Matroska tag languages with ISO 639-2 codes; playlists name them
// with RFC 5646 tags, whose primary subtag is most often a two-letter
// ISO 639-1 code. Tags of three letters pass as they are; others unmapped
// are left untagged rather than tagged wrongly.
std::string Iso639_2(std::string_view tag) {
  std::string primary(tag.substr(0, tag.find('-')));
  for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* two;
    const char* three;
  } kCodes[] = {
      {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "cze"}, {"da", "dan"}, {"de", "ger"},
      {"el", "gre"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fa", "per"}, {"fi", "fin"},
      {"fr", "fre"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"},
      {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"ms", "may"},
      {"nb", "nob"}, {"nl", "dut"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "rum"},
      {"ru", "rus"}, {"sk", "slo"}, {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"ta", "tam"},
      {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"}, {"zh", "chi"},
  };
  for (const auto& c : kCodes) {
    if (primary == c.two) return c.three;
  }
  if (primary.size() == 3) return primary;
  return "";
}

const char* MuxerName(Container c) {
  switch (c) {
    case Container::kMp4:
      return "mp4";
    case Container::kMatroska:
      return "matroska";
    default:
      return "mpegts";
  }
}


struct ParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

// A stream of an input as it was when its streams became known: the
// output's header is made from these on another thread while the input's
// own thread demuxes on (and may add streams).
struct StreamInfo {
  std::unique_ptr<AVCodecParameters, ParametersFree> par;
  AVRational timeBase{};
  int outIndex = -1;  // the output stream, or -1 for one left out
};

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// What the pipes of one remux may grow by, in all, beyond the size each
// starts at: a remux of many inputs keeps its pipes within its share of
// the memory budget, whatever their count. Taken, never given back (a pipe
// lives as long as its remux). Any thread.
class PipeAllowance {
 public:
  explicit PipeAllowance(size_t bytes) : left_(bytes) {}
  // Whether `n` more bytes could be had; they are then taken.
  bool Take(size_t n) {
    size_t left = left_.load();
    while (left >= n) {
      if (left_.compare_exchange_weak(left, left - n)) return true;
    }
    return false;
  }

 private:
  std::atomic<size_t> left_;
};

// One input's bytes between the producer and its demuxing thread: a ring
// that starts small and, each time the producer finds it full, doubles up
// to `most` while `allowance` gives the bytes. The producer blocks while it
// is full; the reader while it is empty and open. A stop (failure or
// abort) wakes both for good. Its lock is never held across anything that
// may block, so that a stop is never held up.
class BytePipe : public Sink {
 public:
  explicit BytePipe(size_t capacity, size_t most = 0, PipeAllowance* allowance = nullptr)
      : ring_(capacity), most_(most), allowance_(allowance) {}

  WriteResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lock(mu_);
    int64_t done = 0;
    while (!p.empty()) {
      if (used_ == ring_.size()) Grow();
      cv_.wait(lock, [&] { return stop_ || used_ < ring_.size(); });
      if (stop_) return {done, stopErr_};
      const size_t tail = (head_ + used_) % ring_.size();
      const size_t n = std::min({p.size(), ring_.size() - used_, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, p.data(), n);
      used_ += n;
      done += static_cast<int64_t>(n);
      p = p.subspan(n);
      cv_.notify_all();
    }
    return {done, Error()};
  }

  // Where a segment begins in the bytes written (Sink::MarkSegment): one
  // that starts a stretch (after a discontinuity, or a map), the first
  // but, is a break that Read stops at.
  void MarkSegment(uint64_t start, uint64_t body, uint64_t sequence, bool discontinuity) override {
    std::lock_guard lock(mu_);
    const SegmentMark m{start, body, sequence, discontinuity};
    if (marked_ > 0 && (discontinuity || body > start)) breaks_.push_back(start);
    ++marked_;
    marks_.push_back(m);
  }

  // Bytes into buf: a count above 0, AVERROR_EOF at the end or at a
  // break (AtBreak), AVERROR_EXIT once stopped. The marks told for the
  // bytes written so far move to `marks` (when set), at the offsets they
  // were told at; `at`, when set, is where the bytes read begin.
  int Read(uint8_t* buf, int size, std::vector<SegmentMark>* marks = nullptr,
           uint64_t* at = nullptr) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || used_ > 0 || closed_; });
    if (stop_) return AVERROR_EXIT;
    if (marks != nullptr) {
      marks->insert(marks->end(), marks_.begin(), marks_.end());
      marks_.clear();
    }
    if (used_ == 0 || (!breaks_.empty() && breaks_.front() == read_)) return AVERROR_EOF;
    size_t n = std::min({static_cast<size_t>(size), used_, ring_.size() - head_});
    if (!breaks_.empty()) n = static_cast<size_t>(std::min<uint64_t>(n, breaks_.front() - read_));
    std::memcpy(buf, ring_.data() + head_, n);
    if (at != nullptr) *at = read_;
    read_ += n;
    head_ = (head_ + n) % ring_.size();
    used_ -= n;
    cv_.notify_all();
    if (wantRoom_ && wake_ && ring_.size() - used_ >= ring_.size() / 4) {
      wantRoom_ = false;
      wake_();
    }
    return static_cast<int>(n);
  }

  // Write without waiting: what fits now and, short of all of `p`,
  // ErrWouldBlock; the watcher is then called once a quarter of the ring
  // is free, or the remux stops.
  WriteResult TryWrite(std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    if (stop_) return {0, stopErr_};
    // A pipe too full for what comes grows as it would for a waiting
    // writer (Grow keeps the bytes in order whatever their place).
    if (ring_.size() - used_ < p.size()) Grow();
    size_t done = 0;
    while (done < p.size() && used_ < ring_.size()) {
      const size_t tail = (head_ + used_) % ring_.size();
      const size_t n = std::min({p.size() - done, ring_.size() - used_, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, p.data() + done, n);
      used_ += n;
      done += n;
    }
    if (done > 0) cv_.notify_all();
    if (done == p.size()) return {static_cast<int64_t>(done), Error()};
    wantRoom_ = true;
    return {static_cast<int64_t>(done), ErrWouldBlock};
  }

  // Called under the pipe's lock; null: no more calls.
  void Watch(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  // The pipe as a sink that never waits (TryWrite).
  PacedSink& paced() { return paced_; }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Whether the remux failed or was aborted.
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  // Whether the reader stands at a break: the stretch before it was read
  // to its end. PassBreak goes on past it; both: the reader's thread.
  bool AtBreak() {
    std::lock_guard lock(mu_);
    return !breaks_.empty() && breaks_.front() == read_;
  }
  void PassBreak() {
    std::lock_guard lock(mu_);
    if (!breaks_.empty() && breaks_.front() == read_) breaks_.pop_front();
  }
  // The bytes read so far.
  uint64_t ReadCount() {
    std::lock_guard lock(mu_);
    return read_;
  }

  // Whether the producer has closed it and every byte was read.
  bool Drained() {
    std::lock_guard lock(mu_);
    return closed_ && used_ == 0;
  }

  // Later Writes return `err`; the first stop's error stays.
  void Stop(const Error& err) {
    std::lock_guard lock(mu_);
    if (!stop_) stopErr_ = err;
    stop_ = true;
    cv_.notify_all();
    if (wake_) wake_();
  }

 private:
  struct Paced : PacedSink {
    explicit Paced(BytePipe& pipe) : pipe(pipe) {}
    WriteResult Write(std::span<const uint8_t> p) override { return pipe.TryWrite(p); }
    void Watch(std::function<void()> wake) override { pipe.Watch(std::move(wake)); }
    void MarkSegment(uint64_t start, uint64_t body, uint64_t sequence,
                     bool discontinuity) override {
      pipe.MarkSegment(start, body, sequence, discontinuity);
    }
    BytePipe& pipe;
  };
  // Doubles the ring, its bytes moved to its start. Holds mu_.
  void Grow() {
    const size_t size = ring_.size();
    if (size == 0 || size * 2 > most_ || allowance_ == nullptr || !allowance_->Take(size)) {
      return;
    }
    std::vector<uint8_t> bigger(size * 2);
    std::copy(ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end(), bigger.begin());
    std::copy(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_),
              bigger.begin() + static_cast<std::ptrdiff_t>(size - head_));
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> ring_;
  const size_t most_;
  PipeAllowance* const allowance_;
  size_t head_ = 0;
  size_t used_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  Error stopErr_;
  std::function<void()> wake_;  // see Watch
  bool wantRoom_ = false;       // a TryWrite stopped short
  uint64_t read_ = 0;           // bytes read so far
  uint64_t marked_ = 0;         // marks told so far
  std::vector<SegmentMark> marks_;  // told, not yet read (see Read)
  std::deque<uint64_t> breaks_;     // stretch starts not yet passed
  Paced paced_{*this};
};

// The output file, written by a thread of its own: the muxer runs under
// the remux's lock, and the disk's time would hold every demuxing thread
// up. Runs of bytes at their offsets, written in the order they came, at
// most kQueued of them waiting; the first failure is kept and returned by
// every later call. The file is created as a part file is (never through
// a symbolic link, only a regular file).
class FileWriter {
 public:
  static constexpr size_t kRun = size_t{1} << 20;
  static constexpr size_t kQueued = 8;

  explicit FileWriter(File file) : file_(std::move(file)) {}
  // Starts its thread; nothing is written without it. Errors: StartThread's.
  Error Start() {
    auto thread = StartThread("remux file writer", [this] { Run(); });
    if (!thread) return thread.error();
    thread_ = std::move(*thread);
    return Error();
  }
  ~FileWriter() { static_cast<void>(Close()); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Error Write(int64_t offset, const uint8_t* data, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kQueued || err_; });
    if (err_) return err_;
    std::vector<uint8_t> run;
    if (!free_.empty()) {
      run = std::move(free_.back());
      free_.pop_back();
    }
    run.assign(data, data + n);
    queue_.emplace_back(offset, std::move(run));
    cv_.notify_all();
    return Error();
  }

  // Ends the writes: a Write waiting for room, and every later one, returns
  // `err` (unless another failure came first), and what is queued is
  // dropped; only a write to the disk already under way is finished. Any
  // thread: it takes no lock that a waiting Write holds.
  void Stop(const Error& err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
    queue_.clear();
    cv_.notify_all();
  }

  // Waits until everything queued is written, then closes the file.
  Error Close() {
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    Error closed = file_.is_open() ? file_.CloseChecked() : Error();
    std::lock_guard lock(mu_);
    if (!err_) err_ = closed;
    return err_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      auto [offset, run] = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = static_cast<bool>(err_);
      lock.unlock();
      Error err = failed ? Error() : file_.WriteAt(run, offset);
      lock.lock();
      if (err && !err_) err_ = err;
      free_.push_back(std::move(run));
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int64_t, std::vector<uint8_t>>> queue_;
  std::vector<std::vector<uint8_t>> free_;
  bool closing_ = false;
  Error err_;
  File file_;
  std::jthread thread_;
};

// The demuxer of a segment format; nullptr for none.
const char* DemuxerName(SegmentFormat f) {
  switch (f) {
    case SegmentFormat::kMpegTs:
      return "mpegts";
    case SegmentFormat::kMp4:
      return "mov";
    case SegmentFormat::kAdts:
      return "aac";
    case SegmentFormat::kMp3:
      return "mp3";
    case SegmentFormat::kAc3:
      return "ac3";
    case SegmentFormat::kEac3:
      return "eac3";
    case SegmentFormat::kNone:
      break;
  }
  return nullptr;
}

// Every nested open a demuxer tries (a manifest's URL, a reference to
// another file) is refused: a join reads the bytes it is given, nothing
// they name.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// A demuxer on the bytes a read function gives, of the one segment format
// that a sniff of their start tells (SniffSegment): libavformat's own
// probe would take any of its formats, manifests and lists of files among
// them, and those open what they name. No protocol is allowed and every
// nested open is refused besides. One thread at a time.
class Demuxer {
 public:
  using ReadFn = int (*)(void* opaque, uint8_t* buf, int size);
  // Open's answer for bytes of none of the segment formats.
  static constexpr int kNotSegment = FFERRTAG('H', 'L', 'S', 'N');

  Demuxer() = default;
  ~Demuxer() { Close(); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Reads the bytes' start, opens the demuxer and reads the streams' info.
  // 0, kNotSegment, or libavformat's error (the read function's own, such
  // as AVERROR_EXIT, passes through). `read` is called on this thread
  // only, until Close. `probeBytes`, when above 0, is the most the streams'
  // info is read from, and what the transport stream's reader keeps to go
  // back over (libavformat's default: 5 MB, held by each input until it is
  // read past).
  int Open(void* opaque, ReadFn read, int64_t probeBytes = 0) {
    opaque_ = opaque;
    read_ = read;
    if (const int r = Sniff(); r < 0) return r;
    const char* name = DemuxerName(format_);
    if (name == nullptr) return kNotSegment;
    const AVInputFormat* format = av_find_input_format(name);
    if (format == nullptr) return AVERROR_DEMUXER_NOT_FOUND;
    ic_ = avformat_alloc_context();
    if (ic_ == nullptr) return AVERROR(ENOMEM);
    constexpr int kBuf = 64 * 1024;
    auto* buf = static_cast<uint8_t*>(av_malloc(kBuf));
    AVIOContext* pb = buf == nullptr ? nullptr
                                     : avio_alloc_context(buf, kBuf, 0, this, &Demuxer::Read,
                                                          nullptr, nullptr);
    if (pb == nullptr) {
      av_free(buf);
      avformat_free_context(ic_);
      ic_ = nullptr;
      return AVERROR(ENOMEM);
    }
    ic_->pb = pb;
    ic_->flags |= AVFMT_FLAG_CUSTOM_IO;
    ic_->format_whitelist = av_strdup(format->name);
    ic_->protocol_whitelist = av_strdup("none");
    ic_->io_open = &RefuseOpen;
    if (probeBytes > 0) ic_->probesize = probeBytes;
    int r = avformat_open_input(&ic_, nullptr, format, nullptr);
    if (r < 0) {
      // A failed open frees the context but not custom I/O.
      av_freep(&pb->buffer);
      avio_context_free(&pb);
      return r;
    }
    r = avformat_find_stream_info(ic_, nullptr);
    return r < 0 ? r : 0;
  }

  AVFormatContext* ic() const { return ic_; }

  // Whether the timestamps are the input's own, not the stream's shared
  // clock: packed audio keeps that in ID3 tags the demuxer does not read.
  bool ownClock() const {
    return format_ != SegmentFormat::kMpegTs && format_ != SegmentFormat::kMp4;
  }

  SegmentFormat format() const { return format_; }

  // Closes the demuxer; Open may then open it again on other bytes.
  void Close() {
    head_.clear();
    served_ = 0;
    if (ic_ == nullptr) return;
    AVIOContext* pb = ic_->pb;
    avformat_close_input(&ic_);
    if (pb != nullptr) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
  }

 private:
  // Enough bytes to tell a transport stream by its second sync byte;
  // at most this much for ID3 tags before packed audio's first frame.
  static constexpr size_t kSure = 376;
  static constexpr size_t kMostSniffed = size_t{1} << 20;

  int Sniff() {
    std::vector<uint8_t> buf(64 * 1024);
    while (head_.size() < kMostSniffed) {
      const int n = read_(opaque_, buf.data(), static_cast<int>(buf.size()));
      if (n == AVERROR_EOF) break;
      if (n < 0) return n;
      head_.insert(head_.end(), buf.begin(), buf.begin() + n);
      format_ = SniffSegment(head_);
      if (head_.size() >= kSure && format_ != SegmentFormat::kNone) return 0;
    }
    format_ = SniffSegment(head_);
    return 0;
  }

  // The sniffed bytes again, then the rest.
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Demuxer*>(opaque);
    if (self->served_ < self->head_.size()) {
      const size_t n = std::min(static_cast<size_t>(size), self->head_.size() - self->served_);
      std::memcpy(buf, self->head_.data() + self->served_, n);
      self->served_ += n;
      if (self->served_ == self->head_.size()) {
        std::vector<uint8_t>().swap(self->head_);
        self->served_ = 0;
      }
      return static_cast<int>(n);
    }
    return self->read_(self->opaque_, buf, size);
  }

  void* opaque_ = nullptr;
  ReadFn read_ = nullptr;
  std::vector<uint8_t> head_;
  size_t served_ = 0;
  SegmentFormat format_ = SegmentFormat::kNone;
  AVFormatContext* ic_ = nullptr;
};

// A run of a stored file that a demuxer of its own reads: bytes [begin,
// end), the file's segments [first, last) (RemuxInput::segments), and,
// for a stretch of MP4 that brings no map of its own, the bytes of the
// last one, [mapBegin, mapEnd), read before its own.
struct Stretch {
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t first = 0;
  size_t last = 0;
  uint64_t mapBegin = 0;
  uint64_t mapEnd = 0;
};

// The stretches of a file of `size` bytes whose segments begin at
// `marks`: one for the whole when they are missing or do not fit it.
std::vector<Stretch> StretchesOf(const std::vector<SegmentMark>& marks, uint64_t size) {
  if (marks.empty() || marks.front().start != 0 || marks.back().body > size) {
    return {Stretch{0, size, 0, 0, 0, 0}};
  }
  std::vector<Stretch> out;
  uint64_t mapBegin = 0;
  uint64_t mapEnd = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    const SegmentMark& m = marks[i];
    const bool mapped = m.body > m.start;
    if (StartsStretch(marks, i)) {
      if (!out.empty()) {
        out.back().end = m.start;
        out.back().last = i;
      }
      Stretch st{m.start, size, i, marks.size(), 0, 0};
      if (!mapped) {
        st.mapBegin = mapBegin;
        st.mapEnd = mapEnd;
      }
      out.push_back(st);
    }
    if (mapped) {
      mapBegin = m.start;
      mapEnd = m.body;
    }
  }
  return out;
}

// An input's start as the remux times it: the first timestamp its
// demuxer tells (AV_TIME_BASE units, AV_NOPTS_VALUE for none), of the
// stream's shared clock or of its own.
struct InputStart {
  RemuxInput::Kind kind;
  bool ownClock = false;
  int64_t at = AV_NOPTS_VALUE;
  // A transport stream's 33-bit clock, which wraps (see Unwrap).
  bool wraps = false;
  // What Unwrap added to `at` to put it on the others' side of the wrap.
  int64_t unwrapped = 0;
};

// The inputs of one join on one side of the 33-bit wrap. libavformat
// unwraps each input on its own, by where it starts (one that starts less
// than a minute before the wrap goes below 0, one that starts earlier
// stays above it): two renditions a moment apart on either side of that
// line would be a wrap apart. Each transport stream is brought within
// half a wrap of the first video's start (or the first input's).
void Unwrap(std::vector<InputStart>& starts) {
  const int64_t wrap = av_rescale(int64_t{1} << 33, AV_TIME_BASE, 90000);
  const InputStart* ref = nullptr;
  for (const InputStart& in : starts) {
    if (in.ownClock || in.at == AV_NOPTS_VALUE) continue;
    if (ref == nullptr || (in.kind == RemuxInput::Kind::kVideo && ref->kind != in.kind)) ref = &in;
  }
  if (ref == nullptr) return;
  const int64_t at = ref->at;
  for (InputStart& in : starts) {
    if (!in.wraps || in.ownClock || in.at == AV_NOPTS_VALUE) continue;
    while (in.at - at > wrap / 2) in.at -= wrap, in.unwrapped -= wrap;
    while (at - in.at > wrap / 2) in.at += wrap, in.unwrapped += wrap;
  }
}

// What the inputs on the stream's shared clock move back by (the earliest
// start of them all), and where the first video input then starts in the
// output (AV_TIME_BASE units).
struct Origins {
  int64_t start = 0;
  int64_t videoAt = 0;
};

// `starts` as Unwrap leaves them.
Origins OriginsOf(const std::vector<InputStart>& starts) {
  int64_t start = AV_NOPTS_VALUE;
  int64_t video = AV_NOPTS_VALUE;
  for (const InputStart& in : starts) {
    if (in.ownClock || in.at == AV_NOPTS_VALUE) continue;
    if (start == AV_NOPTS_VALUE || in.at < start) start = in.at;
    if (in.kind == RemuxInput::Kind::kVideo && video == AV_NOPTS_VALUE) video = in.at;
  }
  Origins o;
  if (start != AV_NOPTS_VALUE) o.start = start;
  if (video != AV_NOPTS_VALUE) o.videoAt = video - start;
  return o;
}

}  // namespace

class Remuxer::Impl {
 public:
  // How far one input may run ahead of another, in seconds of media.
  static constexpr double kLead = 2.0;
  // What an audio input's streams are probed in (see Demuxer::Open).
  static constexpr int64_t kAudioProbeBytes = int64_t{256} << 10;

  struct Input {
    size_t index = 0;  // in inputs_
    RemuxInput asked;
    std::string label;
    std::unique_ptr<BytePipe> pipe;
    Demuxer demux;  // not for a subtitle input, whose cues are read here
    // The streams known when the input became ready; packets of streams
    // that show up later have no place in the output.
    std::vector<StreamInfo> streams;
    // Per stream: where the packet after the last one starts, for packets
    // that come without timestamps.
    std::vector<int64_t> nextDts;
    bool ready = false;  // its streams are known
    // Where its first stretch starts, taken as it gets ready: by the time
    // the last input is, this one may be reading a later stretch with a
    // demuxer of its own (none for cues).
    std::optional<InputStart> start;
    // What its timestamps move back by, AV_TIME_BASE units (WriteHeader).
    int64_t shift = 0;
    // Where it got to in the output, seconds: the last packet's time.
    // Under mu_; changed only by its own demuxing thread, and in paced_
    // with it while it counts for the pacing.
    double at = -1e300;
    // Woken when it may go on: the header is out, the remux failed, or
    // the inputs it waits for came close enough (see WakeReady).
    std::condition_variable go;
    bool ended = false;  // its demuxing is over; under mu_
    // Its packets read before the output's header was written, in order;
    // under mu_. Muxed by its own demuxing thread once the header is out.
    std::deque<PacketPtr> held;
    // A file input's file (RemuxInput::file), read by its demuxing thread,
    // stretch by stretch (see Stretch).
    File file;
    std::vector<Stretch> stretches{Stretch{}};  // a piped input's: one
    size_t stretch = 0;                         // the one being read
    uint64_t readAt = 0;
    uint64_t readEnd = 0;
    std::vector<uint8_t> prefix;  // a map read before the stretch's bytes
    size_t prefixServed = 0;
    // The stretch's streams, onto those of the first (-1: none), their
    // clocks, and what its timestamps move by (AV_TIME_BASE units).
    std::vector<int> streamMap;
    std::vector<AVRational> stretchClock;
    int64_t stretchShift = 0;
    // Where the stretch read so far ends, on the first stretch's clock:
    // its pictures', and its other media's (AV_TIME_BASE units).
    int64_t videoEnd = AV_NOPTS_VALUE;
    int64_t otherEnd = AV_NOPTS_VALUE;
    // Per stream of the first stretch (its clock): the last decode time
    // and where that packet ended, and what the current stretch's packets
    // move by beyond stretchShift so as to follow them (a stretch's sound
    // may begin a moment before its picture, over the last sound before
    // it); AV_NOPTS_VALUE: none read yet in this stretch.
    std::vector<int64_t> lastDts;
    std::vector<int64_t> lastEnd;
    std::vector<int64_t> follow;
    // Per segment of the stretch: whether its demuxer read media from it.
    std::vector<bool> seen;
    // Packets read for a track of the output, and those muxed.
    uint64_t demuxed = 0;
    uint64_t muxed = 0;
    // Those left out on purpose: outside the window of RemuxOutput::cut.
    uint64_t cutOut = 0;
    Error readErr;  // the file's read failure, for the remux's error
    // A piped input's last map (see KeepMap): its bytes, where they are in
    // the input, and the next mark that KeepMap has not looked at.
    std::vector<uint8_t> pipeMap;
    uint64_t mapFrom = 0;
    uint64_t mapTo = 0;
    size_t mapCursor = 0;
    std::jthread thread;
  };

  Impl(RemuxOutput output, std::vector<RemuxInput> inputs, size_t pipeBytes, size_t memory)
      : output_(std::move(output)),
        allowance_(memory),
        heldMost_(static_cast<int64_t>(std::min<size_t>(memory, INT64_MAX))) {
    for (auto& asked : inputs) {
      auto in = std::make_unique<Input>();
      in->index = inputs_.size();
      in->label = InputLabel(asked);
      in->asked = std::move(asked);
      // A file input's pipe carries no bytes, only the remux's stop.
      const bool piped = in->asked.file.empty();
      in->pipe = std::make_unique<BytePipe>(piped ? std::min(kPipeStartBytes, pipeBytes) : 0,
                                            pipeBytes, &allowance_);
      // Every audio and video input counts for the pacing until it ends.
      if (in->asked.kind != RemuxInput::Kind::kSubtitle) paced_.emplace(in->at, in->index);
      inputs_.push_back(std::move(in));
    }
  }

  ~Impl() {
    Abort();
    CloseOutput();
  }

  Error Open() {
    if (avformat_alloc_output_context2(&oc_, nullptr, MuxerName(output_.container), nullptr) <
        0) {
      return Error::New("remux: no muxer for " + std::string(ContainerName(output_.container)));
    }
    if (output_.sink != nullptr) {
      constexpr int kBuf = 64 * 1024;
      auto* buf = static_cast<uint8_t*>(av_malloc(kBuf));
      oc_->pb = avio_alloc_context(buf, kBuf, 1, this, nullptr, &Impl::WriteOut, nullptr);
      if (oc_->pb == nullptr) return Error::New("remux: out of memory");
      oc_->pb->seekable = 0;
      oc_->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
      auto file = File::CreateRegular(output_.path);
      if (!file) return Error::Wrap("remux", file.error());
      writer_ = std::make_unique<FileWriter>(std::move(*file));
      if (Error err = writer_->Start()) return Error::Wrap("remux", err);
      auto* buf = static_cast<uint8_t*>(av_malloc(FileWriter::kRun));
      oc_->pb = avio_alloc_context(buf, FileWriter::kRun, 1, this, nullptr, &Impl::WriteFile,
                                   &Impl::SeekFile);
      if (oc_->pb == nullptr) return Error::New("remux: out of memory");
      oc_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    for (auto& in : inputs_) {
      if (in->asked.file.empty()) continue;
      auto file = in->asked.opened != nullptr ? in->asked.opened->Duplicate()
                                              : File::OpenRead(in->asked.file);
      if (!file) return Error::Wrap("remux", file.error());
      in->file = std::move(*file);
      auto size = in->file.Size();
      if (!size) return Error::Wrap("remux", size.error());
      in->stretches = StretchesOf(in->asked.segments, *size);
      if (in->asked.stretch >= 0) {
        const size_t k = static_cast<size_t>(in->asked.stretch);
        if (k >= in->stretches.size()) {
          return Error::New("remux: " + in->label + ": has no stretch " + std::to_string(k + 1));
        }
        in->stretches = {in->stretches[k]};
        // MP4 that brings no map of its own is read under the last one.
        const Stretch& only = in->stretches[0];
        if (only.mapEnd > only.mapBegin && only.first > 0) {
          in->prefix.resize(only.mapEnd - only.mapBegin);
          if (Error err = in->file.ReadAt(in->prefix, static_cast<int64_t>(only.mapBegin))) {
            return Error::Wrap("remux", err);
          }
        }
      }
      in->readAt = in->stretches[0].begin;
      in->readEnd = in->stretches[0].end;
      in->seen.assign(in->stretches[0].last - in->stretches[0].first, false);
    }
    // A thread that does not start ends the remux: the caller's abort
    // stops and joins those that did.
    for (size_t i = 0; i < inputs_.size(); ++i) {
      auto thread = StartThread("remux of " + inputs_[i]->label,
                                [this, i] { Demux(*inputs_[i]); });
      if (!thread) return Error::Wrap("remux", thread.error());
      inputs_[i]->thread = std::move(*thread);
    }
    return Error();
  }

  Sink& input(size_t i) { return *inputs_.at(i)->pipe; }
  PacedSink& pacedInput(size_t i) { return inputs_.at(i)->pipe->paced(); }
  void CloseInput(size_t i) { inputs_.at(i)->pipe->Close(); }

  Error Finish() {
    for (auto& in : inputs_) in->pipe->Close();
    Join();
    std::lock_guard lock(mu_);
    static_cast<void>(Failed());
    if (!err_ && !headerWritten_) err_ = Error::New("remux: output: no streams to write");
    if (!err_) err_ = Uncounted();
    if (!err_) {
      const int r = av_write_trailer(oc_);
      if (r < 0) Fail(Error::New("remux: output: " + AvReason(r)));
    }
    if (!err_ && oc_->pb != nullptr) {
      avio_flush(oc_->pb);
      if (oc_->pb->error < 0) Fail(OutputError(oc_->pb->error));
    }
    if (writer_) {
      Error closed = writer_->Close();
      if (!err_ && closed) Fail(Error::Wrap("remux: output", closed));
    }
    Error err = err_;
    CloseOutput();
    return err;
  }

  void Abort() {
    for (auto& in : inputs_) in->pipe->Stop(ErrCanceled);
    if (writer_) writer_->Stop(ErrCanceled);
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = ErrCanceled;
      WakeAll();
    }
    Join();
  }

  // Comes from a stop's callback, on the thread that asked for the stop
  // (the one that takes the signals among them), perhaps while the muxer
  // holds mu_ in a write that does not return: the producers and the
  // output's writer are let go without mu_, and the remux's error is set
  // here only if mu_ is free. Otherwise its holder, or the demuxing
  // threads as their pipes stop, set it (see Failed).
  void FailInput(const Error& err) {
    {
      std::lock_guard lock(stopMu_);
      if (!stopErr_) stopErr_ = err;
      stopped_ = true;
    }
    for (auto& in : inputs_) in->pipe->Stop(err);
    if (writer_) writer_->Stop(err);
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) Fail(err);
  }

 private:
  static int ReadIn(void* opaque, uint8_t* buf, int size) {
    return ReadBytes(*static_cast<Input*>(opaque), buf, size);
  }

  // Bytes of input `in` for its demuxer: from its pipe, or from its file,
  // which a failure of the remux stops reading (AVERROR_EXIT).
  static int ReadBytes(Input& in, uint8_t* buf, int size) {
    if (in.prefixServed < in.prefix.size()) {
      if (in.pipe->Stopped()) return AVERROR_EXIT;
      const size_t n = std::min(static_cast<size_t>(size), in.prefix.size() - in.prefixServed);
      std::memcpy(buf, in.prefix.data() + in.prefixServed, n);
      in.prefixServed += n;
      return static_cast<int>(n);
    }
    if (!in.asked.file.empty()) {
      if (in.pipe->Stopped()) return AVERROR_EXIT;
      if (in.readAt >= in.readEnd) return AVERROR_EOF;
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(size), in.readEnd - in.readAt));
      if (Error err = in.file.ReadAt(std::span<uint8_t>(buf, n), static_cast<int64_t>(in.readAt))) {
        in.readErr = err;
        return AVERROR(EIO);
      }
      in.readAt += n;
      return static_cast<int>(n);
    }
    uint64_t at = 0;
    const int n = in.pipe->Read(buf, size, &in.asked.segments, &at);
    if (n > 0) KeepMap(in, buf, static_cast<size_t>(n), at);
    return n;
  }

  // A piped input's bytes [at, at + n): those of the last map (an
  // initialisation section written before a segment) are kept, for a
  // stretch of MP4 that brings none of its own.
  static void KeepMap(Input& in, const uint8_t* buf, size_t n, uint64_t at) {
    const auto& marks = in.asked.segments;
    const uint64_t end = at + n;
    while (in.mapCursor < marks.size() && marks[in.mapCursor].start < end) {
      const SegmentMark& m = marks[in.mapCursor++];
      if (m.body > m.start) {
        in.pipeMap.clear();
        in.mapFrom = m.start;
        in.mapTo = m.body;
      }
    }
    const uint64_t from = std::max(at, in.mapFrom);
    const uint64_t to = std::min(end, in.mapTo);
    if (from < to) in.pipeMap.insert(in.pipeMap.end(), buf + (from - at), buf + (to - at));
  }

  static int WriteOut(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Impl*>(opaque);
    WriteResult r = self->output_.sink->Write({buf, static_cast<size_t>(size)});
    if (r.err) {
      self->sinkErr_ = r.err;
      return AVERROR(EIO);
    }
    return size;
  }

  // The file's writes and seeks: the muxer's position is its own, each
  // run goes to the writer at it.
  static int WriteFile(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Impl*>(opaque);
    if (Error err = self->writer_->Write(self->pos_, buf, static_cast<size_t>(size))) {
      self->sinkErr_ = err;
      return AVERROR(EIO);
    }
    self->pos_ += size;
    self->size_ = std::max(self->size_, self->pos_);
    return size;
  }

  static int64_t SeekFile(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Impl*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return self->size_;
      case SEEK_SET:
        self->pos_ = offset;
        break;
      case SEEK_CUR:
        self->pos_ += offset;
        break;
      case SEEK_END:
        self->pos_ = self->size_ + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    return self->pos_;
  }

  Error OutputError(int code) const {
    if (sinkErr_) return Error::Wrap("remux: output", sinkErr_);
    return Error::New("remux: output: " + AvReason(code));
  }

  // The first failure ends the remux: every pipe stops, so no producer
  // waits on a reader that is gone. A FailInput counts from when it was
  // called: what fails after it (the output's writes it stopped) is its
  // doing. Holds mu_.
  void Fail(const Error& err) {
    if (!err_) {
      Error stop = StopError();
      err_ = stop ? stop : err;
    }
    for (auto& in : inputs_) in->pipe->Stop(err_);
    WakeAll();
  }

  // The remux's failure, FailInput's taken in if it came without mu_; none
  // while it goes on. Holds mu_.
  Error Failed() {
    if (!err_ && stopped_) Fail(StopError());
    return err_;
  }

  Error StopError() {
    std::lock_guard lock(stopMu_);
    return stopErr_;
  }

  // Holds mu_.
  void WakeAll() {
    for (auto& in : inputs_) in->go.notify_all();
  }

  void Join() {
    for (auto& in : inputs_) {
      if (in->thread.joinable()) in->thread.join();
    }
  }

  void CloseOutput() {
    for (auto& in : inputs_) in->demux.Close();
    if (oc_ == nullptr) return;
    if (oc_->pb != nullptr) {
      av_freep(&oc_->pb->buffer);
      avio_context_free(&oc_->pb);
    }
    // Closed, not freed: a FailInput may still stop it.
    if (writer_) static_cast<void>(writer_->Close());
    avformat_free_context(oc_);
    oc_ = nullptr;
  }

  static bool Keeps(const Input& in, const AVCodecParameters* par) {
    const AVMediaType type = par->codec_type;
    if (par->codec_id == AV_CODEC_ID_NONE) return false;
    switch (in.asked.kind) {
      case RemuxInput::Kind::kVideo:
        return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
      case RemuxInput::Kind::kAudio:
        return type == AVMEDIA_TYPE_AUDIO;
      case RemuxInput::Kind::kSubtitle:
        return type == AVMEDIA_TYPE_SUBTITLE;
    }
    return false;
  }

  // Demuxes one input until its end, a failure, or a stop. Errors go to
  // Fail; nothing here throws.
  void Demux(Input& in) {
    Error err;
    if (in.asked.kind == RemuxInput::Kind::kSubtitle) {
      err = CopyCues(in);
    } else {
      err = OpenInput(in);
      if (!err) err = CopyPackets(in);
    }
    // A demuxer that ends before its bytes do would drop the rest.
    if (!err && in.asked.file.empty() && !in.pipe->Drained()) {
      err = Error::New("remux: " + in.label + ": bytes after the end of the stream");
    }
    std::lock_guard lock(mu_);
    if (err) Fail(err);
    // The others no longer wait for it to catch up, and what they queued
    // behind it goes out.
    in.ended = true;
    paced_.erase({in.at, in.index});
    if (!err_) {
      if (Error drained = Drain()) Fail(drained);
    }
    WakeReady();
    // Its reader is gone: a producer that writes on must not wait for it.
    in.pipe->Stop(err ? err_ : Error::New("remux: " + in.label + ": bytes after the end"));
  }

  Error OpenInput(Input& in) {
    // An audio's streams show in its first frames; a remux may have many
    // audio inputs, and each would otherwise hold megabytes while it starts.
    const bool audio = in.asked.kind == RemuxInput::Kind::kAudio;
    const int r = in.demux.Open(&in, &Impl::ReadIn, audio ? kAudioProbeBytes : 0);
    if (r == Demuxer::kNotSegment) {
      return Error::New("remux: " + in.label +
                        ": not MPEG-TS, MP4 or packed audio (AAC, MP3, AC-3, E-AC-3)");
    }
    if (r < 0) return InputError(in, r);
    const AVFormatContext* ic = in.demux.ic();
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      StreamInfo info;
      info.par.reset(avcodec_parameters_alloc());
      if (!info.par || avcodec_parameters_copy(info.par.get(), ic->streams[i]->codecpar) < 0) {
        return Error::New("remux: " + in.label + ": out of memory");
      }
      info.timeBase = ic->streams[i]->time_base;
      in.streams.push_back(std::move(info));
    }
    in.start = StartOf(in);
    return Ready(in);
  }

  // Input `in`'s streams are known; the last input to get there writes
  // the header.
  Error Ready(Input& in) {
    in.nextDts.assign(in.streams.size(), AV_NOPTS_VALUE);
    in.lastDts.assign(in.streams.size(), AV_NOPTS_VALUE);
    in.lastEnd.assign(in.streams.size(), AV_NOPTS_VALUE);
    in.follow.assign(in.streams.size(), AV_NOPTS_VALUE);
    std::lock_guard lock(mu_);
    in.ready = true;
    if (++readyCount_ == inputs_.size()) return WriteHeader();
    return Error();
  }

  // A subtitle input: WebVTT text as WebVttJoiner writes it (LF line ends,
  // cues in order). libavformat's WebVTT reader reads every cue before it
  // tells its stream, which would hold the output's header until the
  // subtitles end; the stream is known beforehand, and each cue becomes a
  // packet as soon as its block ends.
  Error CopyCues(Input& in) {
    StreamInfo info;
    info.par.reset(avcodec_parameters_alloc());
    if (!info.par) return Error::New("remux: " + in.label + ": out of memory");
    info.par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    info.par->codec_id = AV_CODEC_ID_WEBVTT;
    info.timeBase = AVRational{1, 1000};
    in.streams.push_back(std::move(info));
    if (Error err = Ready(in)) return err;

    std::string text;
    std::vector<uint8_t> buf(64 * 1024);
    bool end = false;
    bool header = true;
    while (!end) {
      const int n = ReadBytes(in, buf.data(), static_cast<int>(buf.size()));
      if (n == AVERROR_EXIT) return InputError(in, n);
      end = n == AVERROR_EOF;
      if (n > 0) text.append(reinterpret_cast<const char*>(buf.data()), n);
      size_t from = 0;
      for (;;) {
        size_t blank = text.find("\n\n", from);
        if (blank == std::string::npos && end && from < text.size()) blank = text.size();
        if (blank == std::string::npos) break;
        const std::string_view block = std::string_view(text).substr(from, blank - from);
        from = std::min(text.size(), blank + 2);
        if (block.find_first_not_of('\n') == std::string_view::npos) continue;
        if (header) {
          header = false;
          if (!block.starts_with("WEBVTT")) {
            return Error::New("remux: " + in.label + ": not WebVTT");
          }
          continue;
        }
        if (Error err = Cue(in, block)) return err;
      }
      text.erase(0, from);
    }
    return Error();
  }

  // One block of WebVTT text: a cue becomes a packet, anything else (a
  // style, a note, a timing line a player could not read) is passed over.
  Error Cue(Input& in, std::string_view block) {
    block.remove_prefix(std::min(block.size(), block.find_first_not_of('\n')));
    size_t nl = block.find('\n');
    std::string_view timing = block.substr(0, nl);
    if (timing.find("-->") == std::string_view::npos) {
      if (nl == std::string_view::npos) return Error();
      block.remove_prefix(nl + 1);
      nl = block.find('\n');
      timing = block.substr(0, nl);
    }
    const size_t arrow = timing.find("-->");
    if (arrow == std::string_view::npos) return Error();
    std::string_view startText = timing.substr(0, arrow);
    while (startText.ends_with(' ')) startText.remove_suffix(1);
    std::string_view after = timing.substr(arrow + 3);
    while (after.starts_with(' ')) after.remove_prefix(1);
    const size_t space = after.find(' ');
    const double start = ParseVttTime(startText);
    const double end = ParseVttTime(after.substr(0, space));
    if (start < 0 || end < start) return Error();
    std::string_view settings =
        space == std::string_view::npos ? std::string_view() : after.substr(space + 1);
    const std::string_view payload =
        nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);

    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(payload.size())) < 0) {
      return Error::New("remux: " + in.label + ": out of memory");
    }
    std::memcpy(pkt->data, payload.data(), payload.size());
    pkt->pts = pkt->dts = std::llround(start * 1000);
    pkt->duration = std::llround(end * 1000) - pkt->pts;
    if (!settings.empty()) {
      uint8_t* side = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_WEBVTT_SETTINGS,
                                              settings.size());
      if (side == nullptr) return Error::New("remux: " + in.label + ": out of memory");
      std::memcpy(side, settings.data(), settings.size());
    }
    pkt->stream_index = 0;
    std::lock_guard lock(mu_);
    if (Error err = Failed()) return err;
    if (!headerWritten_) {
      in.held.push_back(std::move(pkt));
      return Error();
    }
    return Mux(in, pkt.get());
  }

  // A failure that lies in the media: no later run of them cures it.
  static Error Unjoinable(const Input& in, const std::string& text) {
    return Error::Marked(Error::New("remux: " + in.label + ": " + text), ErrMediaUnjoinable);
  }

  // "segment <its sequence number>" for segment `index` of
  // RemuxInput::segments.
  static std::string SegmentName(const Input& in, size_t index) {
    return "segment " + std::to_string(in.asked.segments[index].sequence);
  }

  // The index in RemuxInput::segments of the segment of the current
  // stretch where the stretch's byte `pos` (its map read before it
  // included) lies; -1 for none (no marks, or the map).
  static int64_t SegmentOf(const Input& in, int64_t pos) {
    const Stretch& st = in.stretches[in.stretch];
    const auto& marks = in.asked.segments;
    // A piped input's stretch takes the marks told as its bytes come.
    const size_t last = in.asked.file.empty() ? marks.size() : st.last;
    if (pos < 0 || last <= st.first || static_cast<uint64_t>(pos) < in.prefix.size()) return -1;
    const uint64_t at = st.begin + static_cast<uint64_t>(pos) - in.prefix.size();
    auto it = std::upper_bound(marks.begin() + static_cast<std::ptrdiff_t>(st.first),
                               marks.begin() + static_cast<std::ptrdiff_t>(last), at,
                               [](uint64_t v, const SegmentMark& m) { return v < m.start; });
    if (it == marks.begin() + static_cast<std::ptrdiff_t>(st.first)) return -1;
    return (it - marks.begin()) - 1;
  }

  // A packet just read, onto the stream of the first stretch it belongs
  // to, on that stream's clock and moved to its stretch's place: false for
  // one that goes nowhere. A picture or sound of a stream that shows up
  // in the middle of a stretch (new PIDs with no discontinuity before
  // them) fails: the output would silently lack it.
  std::expected<bool, Error> Place(Input& in, AVPacket& pkt) {
    const AVFormatContext* ic = in.demux.ic();
    const size_t si = static_cast<size_t>(pkt.stream_index);
    const std::vector<int>* map = in.stretch == 0 ? nullptr : &in.streamMap;
    const size_t known = map != nullptr ? map->size() : in.streams.size();
    const int target = si >= known ? -1 : map != nullptr ? (*map)[si] : static_cast<int>(si);
    const int64_t segment = SegmentOf(in, pkt.pos);
    if (target < 0) {
      const AVCodecParameters* par = si < ic->nb_streams ? ic->streams[si]->codecpar : nullptr;
      if (par == nullptr || si < known || !Keeps(in, par)) return false;
      return std::unexpected(Unjoinable(
          in, (segment >= 0 ? SegmentName(in, static_cast<size_t>(segment)) + ": a " : "a ") +
                  av_get_media_type_string(par->codec_type) +
                  " stream begins with no discontinuity before it"));
    }
    const StreamInfo& ist = in.streams[static_cast<size_t>(target)];
    const size_t ti = static_cast<size_t>(target);
    if (map != nullptr) {
      av_packet_rescale_ts(&pkt, in.stretchClock[si], ist.timeBase);
      int64_t shift = av_rescale_q(in.stretchShift, AV_TIME_BASE_Q, ist.timeBase);
      const int64_t dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
      if (in.follow[ti] == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE) {
        const bool over = in.lastDts[ti] != AV_NOPTS_VALUE && dts + shift <= in.lastDts[ti];
        in.follow[ti] = over ? std::max(in.lastEnd[ti], in.lastDts[ti] + 1) - (dts + shift) : 0;
      }
      if (in.follow[ti] != AV_NOPTS_VALUE) shift += in.follow[ti];
      if (pkt.pts != AV_NOPTS_VALUE) pkt.pts += shift;
      if (pkt.dts != AV_NOPTS_VALUE) pkt.dts += shift;
      pkt.stream_index = target;
    }
    if (pkt.dts != AV_NOPTS_VALUE) {
      in.lastDts[ti] = pkt.dts;
      in.lastEnd[ti] = pkt.dts + std::max<int64_t>(pkt.duration, 1);
    }
    if (segment >= 0) {
      const size_t k = static_cast<size_t>(segment) - in.stretches[in.stretch].first;
      if (k >= in.seen.size()) in.seen.resize(k + 1, false);
      in.seen[k] = true;
    }
    if (pkt.pts != AV_NOPTS_VALUE) {
      int64_t duration = pkt.duration;
      const AVRational rate = ic->streams[si]->avg_frame_rate;
      if (duration <= 0 && rate.num > 0 && rate.den > 0) {
        duration = av_rescale_q(1, av_inv_q(rate), ist.timeBase);
      }
      const int64_t end =
          av_rescale_q(pkt.pts + std::max<int64_t>(duration, 0), ist.timeBase, AV_TIME_BASE_Q);
      int64_t& ends = ist.par->codec_type == AVMEDIA_TYPE_VIDEO ? in.videoEnd : in.otherEnd;
      if (ends == AV_NOPTS_VALUE || end > ends) ends = end;
    }
    if (Keeps(in, ist.par.get())) ++in.demuxed;
    return true;
  }

  // The current stretch was read to its end: each of its segments gave
  // media, or the demuxer stopped short of what the file holds (a broken
  // fragment, an error page served as a segment).
  Error EndStretch(const Input& in) {
    const Stretch& st = in.stretches[in.stretch];
    for (size_t i = st.first; i < st.last; ++i) {
      if (i - st.first >= in.seen.size() || !in.seen[i - st.first]) {
        return Unjoinable(in, SegmentName(in, i) + ": no media in it could be read");
      }
    }
    // The demuxer's end is the stored bytes' end, not an early stop.
    const int64_t size = static_cast<int64_t>(st.end - st.begin + in.prefix.size());
    if (in.asked.file.empty()) {
      // A pipe's demuxer ends at a break or at the end of the bytes.
      if (in.pipe->AtBreak() || in.pipe->Drained()) return Error();
      const int64_t segment = SegmentOf(in, avio_tell(in.demux.ic()->pb));
      return Unjoinable(in, (segment >= 0 ? SegmentName(in, static_cast<size_t>(segment)) + ": " : "") +
                                "the demuxer stopped before the end of the bytes");
    }
    const int64_t at = avio_tell(in.demux.ic()->pb);
    if (at < size) {
      const int64_t segment = SegmentOf(in, at);
      return Unjoinable(
          in, (segment >= 0 ? SegmentName(in, static_cast<size_t>(segment)) + ": " : "") +
                  "the demuxer stopped " + std::to_string(size - at) + " bytes before the end");
    }
    return Error();
  }

  // A piped input's stretch read to its end (a break, or the end of the
  // bytes): its segments are those whose marks came before that end.
  static void SealStretch(Input& in) {
    Stretch& st = in.stretches[in.stretch];
    const auto& marks = in.asked.segments;
    st.end = in.pipe->ReadCount();
    st.last = std::max(st.first, marks.size());
    for (size_t i = st.first; i < marks.size(); ++i) {
      if (marks[i].start >= st.end) {
        st.last = i;
        break;
      }
    }
  }

  // A piped input's demuxer stopped at a break: the bytes after it are
  // the next stretch's, read by a demuxer of its own.
  Error NextPipeStretch(Input& in) {
    in.pipe->PassBreak();
    const Stretch& was = in.stretches[in.stretch];
    // The marks of the stretches read are done with: what a piped input
    // keeps of them is one stretch's, however long the stream.
    auto& marks = in.asked.segments;
    const size_t done = std::min(was.last, marks.size());
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(done));
    in.mapCursor -= std::min(in.mapCursor, done);
    in.stretches.push_back(Stretch{was.end, was.end, 0, 0, 0, 0});
    return NextStretch(in);
  }

  // Opens the next stretch of `in` with a demuxer of its own, placed right
  // after the one before.
  Error NextStretch(Input& in) {
    const int64_t end = in.videoEnd != AV_NOPTS_VALUE ? in.videoEnd : in.otherEnd;
    const bool mp4 = in.demux.format() == SegmentFormat::kMp4;
    in.demux.Close();
    const Stretch& st = in.stretches[++in.stretch];
    in.readAt = st.begin;
    in.readEnd = st.end;
    in.prefix.clear();
    in.prefixServed = 0;
    // MP4 that brings no map of its own goes on under the last one.
    if (in.asked.file.empty()) {
      const auto& marks = in.asked.segments;
      if (mp4 && st.first < marks.size() && marks[st.first].body == marks[st.first].start) {
        in.prefix = in.pipeMap;
      }
    } else if (mp4 && st.mapEnd > st.mapBegin) {
      in.prefix.resize(st.mapEnd - st.mapBegin);
      if (Error err = in.file.ReadAt(in.prefix, static_cast<int64_t>(st.mapBegin))) {
        return Error::Wrap("remux: " + in.label, err);
      }
    }
    in.seen.assign(st.last - st.first, false);
    const bool audio = in.asked.kind == RemuxInput::Kind::kAudio;
    const int r = in.demux.Open(&in, &Impl::ReadIn, audio ? kAudioProbeBytes : 0);
    if (r == AVERROR_EXIT) return InputError(in, r);
    if (r < 0 || r == Demuxer::kNotSegment) {
      return Unjoinable(in,
                        SegmentName(in, st.first) + ": " +
                            (r == Demuxer::kNotSegment ? std::string("not media") : AvReason(r)));
    }
    if (Error err = MapStretch(in)) return err;
    const int64_t start = StretchStart(in);
    in.stretchShift = end == AV_NOPTS_VALUE || start == AV_NOPTS_VALUE ? 0 : end - start;
    std::fill(in.follow.begin(), in.follow.end(), AV_NOPTS_VALUE);
    in.videoEnd = in.otherEnd = AV_NOPTS_VALUE;
    std::fill(in.nextDts.begin(), in.nextDts.end(), AV_NOPTS_VALUE);
    return Error();
  }

  // Where the new stretch starts (AV_TIME_BASE units): its picture's
  // first time, as the previous stretch's end is its last picture's; its
  // sound's for an input without a picture.
  static int64_t StretchStart(const Input& in) {
    const AVFormatContext* ic = in.demux.ic();
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      for (unsigned j = 0; j < ic->nb_streams; ++j) {
        const AVStream* st = ic->streams[j];
        if (in.streamMap[j] < 0 || st->codecpar->codec_type != type) continue;
        if (st->start_time == AV_NOPTS_VALUE) continue;
        return av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
      }
    }
    return ic->start_time;
  }

  // The streams of a new stretch onto those of the first, by kind and
  // order, each checked against the track it continues.
  Error MapStretch(Input& in) {
    const AVFormatContext* ic = in.demux.ic();
    const std::string from = "the stretch from " + SegmentName(in, in.stretches[in.stretch].first);
    in.streamMap.assign(ic->nb_streams, -1);
    in.stretchClock.assign(ic->nb_streams, AVRational{1, 1});
    std::vector<size_t> taken;
    for (unsigned j = 0; j < ic->nb_streams; ++j) {
      const AVCodecParameters* par = ic->streams[j]->codecpar;
      in.stretchClock[j] = ic->streams[j]->time_base;
      if (!Keeps(in, par)) continue;
      int target = -1;
      for (size_t i = 0; i < in.streams.size() && target < 0; ++i) {
        const AVCodecParameters* was = in.streams[i].par.get();
        if (was->codec_type != par->codec_type || !Keeps(in, was)) continue;
        if (std::find(taken.begin(), taken.end(), i) == taken.end()) target = static_cast<int>(i);
      }
      if (target < 0) {
        return Unjoinable(in, from + " brings a " + av_get_media_type_string(par->codec_type) +
                                  " stream the output has no track for");
      }
      taken.push_back(static_cast<size_t>(target));
      const AVCodecParameters* was = in.streams[static_cast<size_t>(target)].par.get();
      if (std::string change = Change(*was, *par); !change.empty()) {
        return Unjoinable(in, from + " turns " + change);
      }
      in.streamMap[j] = target;
    }
    return Error();
  }

  // What a stretch changes in a track that one file cannot carry, as
  // "<before> into <after>"; "" for nothing. A transport stream's pictures
  // carry their parameters with them (which MP4 and Matroska keep in the
  // samples): only MP4 segments, whose parameters are in the map alone,
  // cannot change them.
  std::string Change(const AVCodecParameters& was, const AVCodecParameters& now) const {
    if (was.codec_id != now.codec_id) {
      return std::string(avcodec_get_name(was.codec_id)) + " into " +
             avcodec_get_name(now.codec_id);
    }
    auto size = [](const AVCodecParameters& p) {
      return std::to_string(p.width) + "x" + std::to_string(p.height);
    };
    const bool inBand = was.extradata_size == 0 || was.extradata[0] != 1;
    if (was.codec_type == AVMEDIA_TYPE_VIDEO && !inBand) {
      if (was.width != now.width || was.height != now.height) {
        return size(was) + " into " + size(now) + ", which MP4 segments cannot carry on";
      }
      const bool same =
          was.extradata_size == now.extradata_size &&
          (was.extradata_size == 0 ||
           std::memcmp(was.extradata, now.extradata, static_cast<size_t>(was.extradata_size)) == 0);
      if (!same) return "the picture's parameters into others, which MP4 segments cannot carry on";
    }
    if (was.codec_type == AVMEDIA_TYPE_AUDIO) {
      if (was.sample_rate != now.sample_rate) {
        return std::to_string(was.sample_rate) + " Hz into " + std::to_string(now.sample_rate) +
               " Hz";
      }
      if (was.ch_layout.nb_channels != now.ch_layout.nb_channels) {
        return std::to_string(was.ch_layout.nb_channels) + " channels into " +
               std::to_string(now.ch_layout.nb_channels);
      }
    }
    return "";
  }

  // Every packet read for a track reached the output. Holds mu_.
  Error Uncounted() const {
    for (const auto& in : inputs_) {
      if (in->asked.kind == RemuxInput::Kind::kSubtitle || in->demuxed == in->muxed + in->cutOut) {
        continue;
      }
      return Error::New("remux: " + in->label + ": " + std::to_string(in->muxed) + " of the " +
                        std::to_string(in->demuxed) + " packets read reached the output");
    }
    return Error();
  }

  Error InputError(const Input& in, int code) {
    if (code == AVERROR_EXIT) {
      std::lock_guard lock(mu_);
      Error err = Failed();
      return err ? err : ErrCanceled;
    }
    if (in.readErr) return Error::Wrap("remux: " + in.label, in.readErr);
    return Error::New("remux: " + in.label + ": " + AvReason(code));
  }

  // Makes the output's streams in input order and writes its header, then
  // the packets held until now. Holds mu_.
  Error WriteHeader() {
    for (auto& in : inputs_) {
      for (StreamInfo& ist : in->streams) {
        if (!Keeps(*in, ist.par.get())) continue;
        AVStream* ost = avformat_new_stream(oc_, nullptr);
        if (ost == nullptr) return Error::New("remux: output: out of memory");
        int r = avcodec_parameters_copy(ost->codecpar, ist.par.get());
        if (r < 0) return Error::New("remux: output: " + AvReason(r));
        ost->codecpar->codec_tag = 0;
        ost->time_base = ist.timeBase;
        const std::string lang = Iso639_2(in->asked.language);
        if (!lang.empty()) av_dict_set(&ost->metadata, "language", lang.c_str(), 0);
        if (!in->asked.name.empty()) av_dict_set(&ost->metadata, "title", in->asked.name.c_str(), 0);
        ist.outIndex = ost->index;
      }
    }
    if (oc_->nb_streams == 0) return Error::New("remux: output: no streams to write");
    if (Error err = CheckTracks()) return err;
    Shifts();
    const int r = avformat_write_header(oc_, nullptr);
    if (r < 0) return OutputError(r);
    headerWritten_ = true;
    WakeAll();
    // Cues are sparse and never wait: they go at once.
    for (auto& in : inputs_) {
      if (in->asked.kind != RemuxInput::Kind::kSubtitle) continue;
      for (PacketPtr& pkt : in->held) {
        if (Error err = Mux(*in, pkt.get())) return err;
      }
      in->held.clear();
    }
    return Error();
  }

  // Every input gives the output a stream of its kind, and the output's
  // container can hold each codec: a file with a track silently missing,
  // or one nothing can play, would pass for a good one. Holds mu_.
  Error CheckTracks() const {
    for (const auto& in : inputs_) {
      const AVMediaType wanted = Wanted(in->asked);
      bool given = wanted == AVMEDIA_TYPE_UNKNOWN;
      for (const StreamInfo& ist : in->streams) {
        if (ist.outIndex < 0) continue;
        const AVCodecParameters* par = oc_->streams[ist.outIndex]->codecpar;
        given = given || par->codec_type == wanted;
        if (!Holds(par->codec_id)) {
          return Error::New("remux: " + in->label + ": " + avcodec_get_name(par->codec_id) +
                            " cannot go into " + std::string(ContainerName(output_.container)));
        }
      }
      if (!given) {
        return Error::New("remux: " + in->label + ": no " +
                          av_get_media_type_string(wanted) + " stream in it");
      }
    }
    return Error();
  }

  // The stream an input must give: its kind's, but for a video input that
  // declares no picture (an audio-only variant), whose sound does.
  static AVMediaType Wanted(const RemuxInput& in) {
    switch (in.kind) {
      case RemuxInput::Kind::kVideo:
        return in.videoDeclared ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_UNKNOWN;
      case RemuxInput::Kind::kAudio:
        return AVMEDIA_TYPE_AUDIO;
      case RemuxInput::Kind::kSubtitle:
        break;
    }
    return AVMEDIA_TYPE_SUBTITLE;
  }

  // Whether the output's container takes `codec`. libavformat's MPEG-TS
  // muxer writes codecs it does not know as private data, which players
  // cannot decode: only those it maps to stream types pass.
  bool Holds(AVCodecID codec) const {
    if (output_.container == Container::kMpegTs) {
      static const AVCodecID kTs[] = {
          AV_CODEC_ID_H264,  AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG1VIDEO,
          AV_CODEC_ID_MPEG4, AV_CODEC_ID_VVC,  AV_CODEC_ID_AAC,        AV_CODEC_ID_AAC_LATM,
          AV_CODEC_ID_MP3,   AV_CODEC_ID_MP2,  AV_CODEC_ID_AC3,        AV_CODEC_ID_EAC3,
          AV_CODEC_ID_OPUS,  AV_CODEC_ID_DTS,  AV_CODEC_ID_TRUEHD,     AV_CODEC_ID_S302M,
          AV_CODEC_ID_DVB_SUBTITLE, AV_CODEC_ID_DVB_TELETEXT};
      return std::find(std::begin(kTs), std::end(kTs), codec) != std::end(kTs);
    }
    // 0: the muxer cannot; a negative answer: it does not say.
    return avformat_query_codec(oc_->oformat, codec, FF_COMPLIANCE_NORMAL) != 0;
  }

  // The output starts at 0, as players expect of a file: the inputs on
  // the stream's shared clock move back together by the earliest start of
  // them all, so that they stay in step; cues, and inputs with a clock of
  // their own, start where the video does. Holds mu_.
  void Shifts() {
    std::vector<InputStart> starts;
    std::vector<int64_t> unwrapped(inputs_.size(), 0);
    for (auto& in : inputs_) {
      if (in->start) starts.push_back(*in->start);
    }
    Unwrap(starts);
    const Origins o = OriginsOf(starts);
    for (size_t i = 0, k = 0; i < inputs_.size(); ++i) {
      if (inputs_[i]->start) unwrapped[i] = starts[k++].unwrapped;
    }
    cutBase_ = static_cast<double>(o.videoAt) / AV_TIME_BASE;
    for (auto& in : inputs_) {
      if (in->asked.kind == RemuxInput::Kind::kSubtitle) {
        in->shift = -o.videoAt;
      } else if (in->start && in->start->ownClock) {
        const int64_t own = in->start->at == AV_NOPTS_VALUE ? 0 : in->start->at;
        in->shift = own - o.videoAt;
      } else {
        // Moved back by the earliest start, and across the wrap with it.
        in->shift = o.start - unwrapped[in->index];
      }
    }
  }

  static InputStart StartOf(const Input& in) {
    InputStart s{in.asked.kind, in.demux.ownClock(), in.demux.ic()->start_time};
    s.wraps = in.demux.format() == SegmentFormat::kMpegTs;
    return s;
  }

  Error CopyPackets(Input& in) {
    bool eof = false;
    for (;;) {
      PacketPtr pkt = TakeHeld(in, eof);
      if (!pkt && eof) return Failure();
      const bool read = !pkt;
      if (read) {
        pkt.reset(av_packet_alloc());
        const int r = av_read_frame(in.demux.ic(), pkt.get());
        if (r == AVERROR_EOF) {
          if (in.asked.file.empty()) SealStretch(in);
          if (Error err = EndStretch(in)) return err;
          if (in.asked.file.empty() && in.pipe->AtBreak()) {
            if (Error err = NextPipeStretch(in)) return err;
            continue;
          }
          if (in.stretch + 1 < in.stretches.size()) {
            if (Error err = NextStretch(in)) return err;
            continue;
          }
          eof = true;
          continue;
        }
        if (r < 0) return InputError(in, r);
        auto placed = Place(in, *pkt);
        if (!placed) return placed.error();
        if (!*placed) continue;
        // A transport stream stamps a PES packet, not each audio frame in
        // it: the frames after the first follow on from the one before.
        int64_t& next = in.nextDts[pkt->stream_index];
        if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = next;
        if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
        if (pkt->dts != AV_NOPTS_VALUE && pkt->duration > 0) next = pkt->dts + pkt->duration;
      }
      std::unique_lock lock(mu_);
      if (Error err = Failed()) return err;
      // Read while the header was being written: after what is held.
      if (!headerWritten_ || (read && !in.held.empty())) {
        heldBytes_ += pkt->size;
        in.held.push_back(std::move(pkt));
        // The inputs still unknown come from producers of their own: this
        // one waits for them (its producer then waits on its full pipe).
        if (!headerWritten_ && heldBytes_ > heldMost_) {
          in.go.wait(lock, [&] { return headerWritten_ || err_ || stopped_; });
          if (Error err = Failed()) return err;
        }
        continue;
      }
      if (pkt->dts != AV_NOPTS_VALUE) {
        const AVRational tb = in.streams[pkt->stream_index].timeBase;
        MoveTo(in, static_cast<double>(pkt->dts) * av_q2d(tb) -
                       static_cast<double>(in.shift) / AV_TIME_BASE);
      }
      Queue(in, std::move(pkt));
      if (Error err = Drain()) return err;
      // An input that runs ahead of another waits for it, so that the
      // output interleaves its streams closely and a slow input holds the
      // fast one's producer back instead of filling memory.
      WaitTurn(in, lock);
    }
  }

  // The next of the packets `in` read before the output's header, once
  // the header is written; none while it reads on. At its end (`eof`) an
  // input that still holds packets waits for the header: they are its
  // stream's start. The held packets go through the same pacing as the
  // rest, each input's own in its own order: muxed all at once in the
  // order they were read, an input that was quick to show its streams (an
  // audio's) put tens of seconds of itself before the first packet of a
  // slower one (a video's), where players probing the start find no video.
  PacketPtr TakeHeld(Input& in, bool eof) {
    std::unique_lock lock(mu_);
    if (eof && !in.held.empty()) {
      in.go.wait(lock, [&] { return headerWritten_ || err_ || stopped_; });
    }
    if (!headerWritten_ || err_ || stopped_ || in.held.empty()) return nullptr;
    PacketPtr pkt = std::move(in.held.front());
    in.held.pop_front();
    return pkt;
  }

  Error Failure() {
    std::lock_guard lock(mu_);
    return Failed();
  }

  // The pacing. paced_ orders the audio and video inputs still going by
  // where they got to, so that the slowest is at its start; waiting_ holds
  // those that wait for it, by where it has to get to for them to go on.
  // An input moves in O(log n) and wakes only the inputs it lets go: a
  // scan of every input for every packet, waking them all, made a remux
  // of many renditions take the square of their count.

  // Input `in`'s next packet is at `at`. Holds mu_.
  void MoveTo(Input& in, double at) {
    paced_.erase({in.at, in.index});
    in.at = at;
    paced_.emplace(at, in.index);
    WakeReady();
  }

  // Where the slowest input still going got to; none left: no limit.
  double Slowest() const {
    return paced_.empty() ? std::numeric_limits<double>::infinity() : paced_.begin()->first;
  }

  // Whether `in` is more than kLead seconds ahead of another input that
  // is still going. Subtitles are sparse: they neither wait nor are
  // waited for. Holds mu_.
  bool Ahead(const Input& in) const {
    if (in.asked.kind == RemuxInput::Kind::kSubtitle) return false;
    return in.at - kLead > Slowest();
  }

  // Waits while `in` is ahead (or until the remux fails). Holds mu_.
  void WaitTurn(Input& in, std::unique_lock<std::mutex>& lock) {
    while (!err_ && !stopped_ && Ahead(in)) {
      const std::pair<double, size_t> key{in.at - kLead, in.index};
      waiting_.insert(key);
      in.go.wait(lock);
      waiting_.erase(key);
    }
  }

  // Input `in`'s packet, to be muxed once no input still going can come
  // before it. Holds mu_.
  void Queue(Input& in, PacketPtr pkt) {
    queued_.push_back({in.at, queuedSeq_++, &in, std::move(pkt)});
    std::push_heap(queued_.begin(), queued_.end(), Later);
  }

  // Muxes the queued packets that no input still going can come before:
  // the muxer gets them in the order of their times, and its interleaving
  // appends each at the end of its queue (given them out of order, it
  // walks past the packets of every other stream for each one). An input
  // whose streams are out of step with each other (a variant's sound
  // beside its picture) can still give one early; the muxer's own order
  // puts it right. Holds mu_.
  Error Drain() {
    const double slowest = Slowest();
    while (!queued_.empty() && queued_.front().at <= slowest) {
      std::pop_heap(queued_.begin(), queued_.end(), Later);
      Queued q = std::move(queued_.back());
      queued_.pop_back();
      if (Error err = Mux(*q.in, q.pkt.get())) return err;
    }
    return Error();
  }

  // Wakes the inputs that the slowest has come close enough to. Holds mu_.
  void WakeReady() {
    const double slowest = Slowest();
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= slowest;) {
      inputs_[it->second]->go.notify_one();
      it = waiting_.erase(it);
    }
  }

  // Holds mu_.
  Error Mux(Input& in, AVPacket* pkt) {
    const StreamInfo& ist = in.streams[pkt->stream_index];
    const int out = ist.outIndex;
    if (out < 0) return Error();
    if (in.shift != 0) {
      const int64_t shift = av_rescale_q(in.shift, AV_TIME_BASE_Q, ist.timeBase);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= shift;
    }
    if (output_.cut) return Cut(in, pkt);
    return Write(in, pkt);
  }

  // RemuxOutput::cut, for a packet moved to the output's timeline, in the
  // order packets are muxed. Holds mu_.
  Error Cut(Input& in, AVPacket* pkt) {
    const double from = output_.cut->first + cutBase_;
    const double to = output_.cut->second + cutBase_;
    const StreamInfo& ist = in.streams[pkt->stream_index];
    const int64_t stamp = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    // A packet left out counts as such, so that the join's count of what
    // reached the output still adds up.
    const auto leaveOut = [](Input& of) {
      ++of.cutOut;
      return Error();
    };
    if (stamp == AV_NOPTS_VALUE) {
      // Where it stands is known only from the packets around it: kept
      // inside what is kept, left out before.
      return cutOrigin_ ? Write(in, pkt) : leaveOut(in);
    }
    const double at = static_cast<double>(stamp) * av_q2d(ist.timeBase);
    if (at >= to) return leaveOut(in);
    // Another input's packet from before where the kept part begins,
    // muxed after it: it would stand before 0.
    if (cutOrigin_ && at < *cutOrigin_) return leaveOut(in);
    if (!cutOrigin_ && at < from) {
      const bool video = ist.par->codec_type == AVMEDIA_TYPE_VIDEO;
      if (video && (pkt->flags & AV_PKT_FLAG_KEY) != 0) {
        for (auto& [held, p] : lead_) leaveOut(*held);
        lead_.clear();
        leadBytes_ = 0;
        leadAt_ = at;
      }
      if (!leadAt_) return leaveOut(in);
      PacketPtr copy(av_packet_clone(pkt));
      if (!copy) return Error::New("remux: out of memory");
      leadBytes_ += copy->size;
      lead_.emplace_back(&in, std::move(copy));
      while (leadBytes_ > kCutLeadBytes && !lead_.empty()) {
        leadBytes_ -= lead_.front().second->size;
        leaveOut(*lead_.front().first);
        lead_.pop_front();
      }
      return Error();
    }
    if (!cutOrigin_) {
      // The cut's start is passed: the output starts at the key frame.
      cutOrigin_ = leadAt_.value_or(at);
      std::deque<std::pair<Input*, PacketPtr>> lead = std::move(lead_);
      leadBytes_ = 0;
      for (auto& [held, p] : lead) {
        if (Error err = Write(*held, moveBack(*held, p.get()))) return err;
      }
    }
    return Write(in, moveBack(in, pkt));
  }

  // A packet of `in` on the cut's timeline. Holds mu_.
  AVPacket* moveBack(const Input& in, AVPacket* pkt) const {
    const AVRational tb = in.streams[pkt->stream_index].timeBase;
    const int64_t back = std::llround(*cutOrigin_ / av_q2d(tb));
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= back;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= back;
    return pkt;
  }

  // Holds mu_.
  Error Write(Input& in, AVPacket* pkt) {
    const int out = in.streams[pkt->stream_index].outIndex;
    const StreamInfo& ist = in.streams[pkt->stream_index];
    av_packet_rescale_ts(pkt, ist.timeBase, oc_->streams[out]->time_base);
    pkt->stream_index = out;
    pkt->pos = -1;
    const int r = av_interleaved_write_frame(oc_, pkt);
    if (r < 0) {
      if (oc_->pb != nullptr && oc_->pb->error < 0) return OutputError(oc_->pb->error);
      return Error::New("remux: " + in.label + ": " + AvReason(r));
    }
    ++in.muxed;
    return Error();
  }

  RemuxOutput output_;
  // What the pipes may grow by, and the packets held before the header.
  PipeAllowance allowance_;
  const int64_t heldMost_;
  std::vector<std::unique_ptr<Input>> inputs_;
  AVFormatContext* oc_ = nullptr;
  Error sinkErr_;  // written by the muxer, which runs under mu_
  // A file output's writer and the muxer's position and size in it (the
  // muxer runs under mu_).
  std::unique_ptr<FileWriter> writer_;
  int64_t pos_ = 0;
  int64_t size_ = 0;

  std::mutex mu_;
  Error err_;
  bool headerWritten_ = false;
  size_t readyCount_ = 0;
  int64_t heldBytes_ = 0;
  // RemuxOutput::cut, under mu_: the packets from the last video key frame
  // before its start and where that frame is, and once the start is
  // passed, where the kept part begins (moved to 0).
  std::deque<std::pair<Input*, PacketPtr>> lead_;
  int64_t leadBytes_ = 0;
  std::optional<double> leadAt_;
  std::optional<double> cutOrigin_;
  // Where the cut's times count from on the output's timeline: the start
  // of the first video input (see Shifts).
  double cutBase_ = 0;
  // The pacing (see MoveTo): (where, input) pairs, under mu_.
  std::set<std::pair<double, size_t>> paced_;
  std::set<std::pair<double, size_t>> waiting_;
  // The packets read and not yet muxed (see Drain): a heap, the earliest
  // first, then in the order they came; under mu_.
  struct Queued {
    double at;
    uint64_t seq;
    Input* in;
    PacketPtr pkt;
  };
  static bool Later(const Queued& a, const Queued& b) {
    return a.at > b.at || (a.at == b.at && a.seq > b.seq);
  }
  std::vector<Queued> queued_;
  uint64_t queuedSeq_ = 0;

  // FailInput's error, set without mu_.
  std::mutex stopMu_;
  Error stopErr_;  // under stopMu_
  std::atomic<bool> stopped_{false};
};

namespace {

// Failures come back as errors; libavformat's own lines would only
// clutter the console between the tool's.
void Quiet() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

int ReadFile(void* opaque, uint8_t* buf, int size) {
  ReadResult r = static_cast<File*>(opaque)->Read(std::span<uint8_t>(buf, static_cast<size_t>(size)));
  if (r.err) return AVERROR(EIO);
  if (r.eof || r.n == 0) return AVERROR_EOF;
  return static_cast<int>(r.n);
}

}  // namespace

std::expected<std::unique_ptr<Remuxer>, Error> Remuxer::Start(RemuxOutput output,
                                                              std::vector<RemuxInput> inputs,
                                                              size_t pipeBytes,
                                                              size_t memory) {
  if (inputs.empty()) return std::unexpected(Error::New("remux: no inputs"));
  if (output.sink != nullptr && output.container != Container::kMpegTs) {
    return std::unexpected(Error::New("remux: " + std::string(ContainerName(output.container)) +
                                      " cannot be written to a stream"));
  }
  const bool subtitles = std::any_of(inputs.begin(), inputs.end(), [](const RemuxInput& in) {
    return in.kind == RemuxInput::Kind::kSubtitle;
  });
  if (subtitles && output.container != Container::kMatroska) {
    return std::unexpected(Error::New("remux: subtitles go into Matroska only"));
  }
  Quiet();
  auto impl = std::make_unique<Impl>(std::move(output), std::move(inputs), pipeBytes,
                                     memory);
  if (Error err = impl->Open()) return std::unexpected(err);
  return std::unique_ptr<Remuxer>(new Remuxer(std::move(impl)));
}

Remuxer::Remuxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Remuxer::~Remuxer() = default;

Sink& Remuxer::input(size_t i) { return impl_->input(i); }

PacedSink& Remuxer::pacedInput(size_t i) { return impl_->pacedInput(i); }

void Remuxer::CloseInput(size_t i) { impl_->CloseInput(i); }

Error Remuxer::Finish() { return impl_->Finish(); }

void Remuxer::FailInput(const Error& err) { impl_->FailInput(err); }

void Remuxer::Abort() { impl_->Abort(); }


int64_t RemuxVideoAt(const std::vector<RemuxInput>& inputs) {
  Quiet();
  std::vector<InputStart> starts;
  for (const RemuxInput& in : inputs) {
    if (in.kind == RemuxInput::Kind::kSubtitle || in.file.empty()) continue;
    auto file = in.opened != nullptr ? in.opened->Duplicate() : File::OpenRead(in.file);
    if (!file) continue;
    Demuxer demux;
    if (demux.Open(&*file, &ReadFile) < 0) continue;
    starts.push_back({in.kind, demux.ownClock(), demux.ic()->start_time});
    starts.back().wraps = demux.format() == SegmentFormat::kMpegTs;
  }
  Unwrap(starts);
  return av_rescale(OriginsOf(starts).videoAt, 90000, AV_TIME_BASE);
}

std::string InputLabel(const RemuxInput& in) {
  std::string label = in.kind == RemuxInput::Kind::kVideo   ? "video"
                      : in.kind == RemuxInput::Kind::kAudio ? "audio"
                                                            : "subtitles";
  if (!in.name.empty()) {
    label += ' ';
    label += Quote(in.name);
  }
  return label;
}

std::string MediaLibraryVersion() {
  const unsigned v = avformat_version();
  return "libavformat " + std::to_string(AV_VERSION_MAJOR(v)) + "." +
         std::to_string(AV_VERSION_MINOR(v)) + "." + std::to_string(AV_VERSION_MICRO(v));
}

}  // namespace hlsfetch
