#include "run.h"

#include <stop_token>

#include "download.h"
#include "file.h"
#include "hex.h"
#include "http.h"
#include "log.h"
#include "m3u8.h"
#include "progress.h"
#include "signals.h"
#include "url.h"
#include "worker.h"
#include "workdir.h"

namespace hlsfetch {

void RegisterOptions(FlagSet& flags, Settings& settings) {
  settings = Settings();
  flags.String(&settings.input, "i", "", "`file or URL` to read");
  flags.String(&settings.output, "o", "", "Write to `file`");
  flags.String(&settings.tmpDir, "t", "",
               "Temp directory to store downloaded parts");
  flags.Int64(&settings.thread, "thread", 1,
              "Concurrent downloading threads. Suggestion: <= 32 (no hard "
              "limit imposed)");
  flags.String(&settings.userAgent, "UA", kDefaultUA, "Send User-Agent to server");
  flags.String(&settings.baseURL, "baseurl", "",
               "Base URL to reference (useful when m3u8 file is local file)");
  flags.String(&settings.key, "key", "",
               "Decryption key, overrides key declared in m3u8 (in 32-char "
               "hex form)");
  flags.Bool(&settings.raw, "raw", false,
             "Don't attempt to decrypt. Usually you should also turn on "
             "nomerge");
  flags.Bool(&settings.noMerge, "nomerge", false,
             "Don't attempt to merge segments (segments stay in the tmp "
             "directory)");
  flags.Int64(&settings.retry, "retry", 3, "retry `num` times after failure");
}

std::expected<std::vector<uint8_t>, Error> KeyFromHex(std::string_view text) {
  auto key = DecodeHex(text);
  if (!key)
    return std::unexpected(Error::Wrap("invalid key given", key.error()));
  if (key->size() != 16) {
    return std::unexpected(
        Error::New("please provide key in 32-char hex form"));
  }
  return key;
}

std::string BaseURLFor(std::string_view input, std::string_view baseURL) {
  if (baseURL.empty()) {
    // A URL's query may hold "/" (signed URLs do): the base comes from its
    // path alone.
    if (IsHttpUrl(input)) return BaseOfUrl(input);
    size_t slash = input.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(input.substr(0, slash + 1));
  }
  std::string out(baseURL);
  if (out.back() != '/') out += '/';
  return out;
}

Error CheckOutput(const std::string& output, const std::string& input, const WorkDir& dir) {
  const std::string parent = DirName(output);
  auto parentInfo = StatPath(parent);
  if (!parentInfo || !parentInfo->directory) {
    return Error::New("output directory " + parent + " does not exist");
  }
  auto there = StatPath(output);
  if (there && !there->regular) {
    // A device or a FIFO is written as it is.
    if (there->directory) return Error::New("output file " + output + " is a directory");
    return Error();
  }
  if (!DirectoryWritable(parent)) {
    return Error::New("output directory " + parent + " is not writable");
  }
  if (dir.Owns(output)) {
    return Error::New("output file " + output +
                      " is one of the run's temporary files; choose another with -o or -t");
  }
  if (there && !IsHttpUrl(input)) {
    auto in = StatPath(input);
    if (in && in->id == there->id) {
      return Error::New("output file " + output + " is the playlist itself");
    }
  }
  return Error();
}

int Run(Settings s) {
  if (!s.noMerge && s.output.empty()) {
    logErr.Fatalln("output file must be specified");
  }
  if (!s.key.empty()) {
    auto key = KeyFromHex(s.key);
    if (!key) logErr.Fatalln(key.error().message());
    s.customKey = std::move(*key);
  }
  // The pipeline needs at least one worker: with none, the planner would
  // block for ever on a full queue that nobody drains.
  if (s.thread < 1) logErr.Fatalln("thread count must be at least 1");
  if (s.baseURL.empty() && IsHttpUrl(s.input)) s.playlistURL = s.input;
  s.baseURL = BaseURLFor(s.input, s.baseURL);

  // What can be known before anything is downloaded is checked before: a
  // whole download must not end in "cannot create the output".
  WorkDir dir(s.tmpDir);
  if (Error err = dir.Prepare()) logErr.Fatalln(err.message());
  if (!s.noMerge) {
    if (Error err = CheckOutput(s.output, s.input, dir)) logErr.Fatalln(err.message());
  }
  // Two runs in one directory would join each other's segments.
  if (Error err = dir.Lock()) logErr.Fatalln(err.message());

  logger.Println("using base URL:", RedactUrl(s.baseURL));
  logger.Println("decoding m3u8 from:", RedactUrl(s.input));

  // Stopping the run (Ctrl-C, or a failure) stops the requests of the main
  // client as well as the workers'.
  std::stop_source stop;
  StopOnSignals signals(stop);
  auto fail = [&](const std::string& line) {
    progress.Stop();
    // The temporary files stay for the user; the lock file need not.
    dir.Unlock();
    if (signals.caught() != 0) DieOfSignal(signals.caught());
    logErr.Fatalln(line);
  };
  ClientOptions clientOptions;
  clientOptions.userAgent = s.userAgent;
  clientOptions.stop = stop.get_token();
  Client client(clientOptions);
  auto pl = decode(client, s.input);
  if (!pl) fail("decode m3u8 file failed: " + pl.error().message());
  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are.
  progress.Start(kStderrFd);
  Error err = download(s, client, dir, *pl, stop);
  progress.Stop();
  // A segment that failed every attempt has its own line.
  if (err.Is(ErrSegmentFailed)) fail(err.message());
  if (err) fail("download failed: " + err.message());
  dir.Unlock();
  return 0;
}

}  // namespace hlsfetch
