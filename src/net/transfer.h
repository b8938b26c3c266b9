#pragma once

// The transfer engine under Client: one request at a time over a connection
// pool of its own, driven on the caller's thread, with the response body
// handed to the reader as it comes off the network. The only code that
// talks to curl.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "net/head.h"
#include "net/proxy.h"

namespace hlsfetch {

class CookieJar;
class RateLimit;
class TrustStore;

// A GET request as it goes out.
struct TransferRequest {
  // Absolute http or https URL with no user information and no fragment,
  // holding only what may stand in a request line.
  std::string url;
  std::string userAgent;  // "" for no User-Agent field
  std::string referer;    // "" for no Referer field
  // "first-last" for a byte range, "" for the whole resource. A ranged
  // request asks for no content coding.
  std::string range;
  // Further fields, in order (see ClientOptions::headers): one named like a
  // field above replaces it; an empty value sends no such field.
  HeaderFields headers;
  bool hasCredentials = false;  // Basic credentials, decoded:
  std::string username;
  std::string password;
  std::optional<Proxy> proxy;  // nullopt for a direct connection
};

struct TransferOptions {
  // See ClientOptions: the stall bound, the CA file, the shared roots, the
  // stop token.
  std::chrono::milliseconds stallTimeout{60000};
  std::string caFile;
  std::shared_ptr<TrustStore> trust;
  std::stop_token stop;
  std::shared_ptr<CookieJar> cookies;  // see ClientOptions::cookies
  // What curl reads from the network at once. Large for large bodies (few
  // reads); a small body does better with curl's own default, since curl
  // makes this buffer anew for every transfer.
  size_t receiveBuffer = 256 * 1024;
  // The run's cap on what its transfers receive together (see
  // ClientOptions::rate); null for none.
  std::shared_ptr<RateLimit> rate;
};

class TransferGroup;

// The errors below are bare causes; the client puts the request's URL in
// front. A stall reads "no data received for <duration>" ("60s", "300ms");
// time a transfer spends held back by the rate cap is no stall.
// Once the stop token is requested, the waits end at once (a request in
// progress is woken from another thread) and fail with ErrCanceled. One
// thread at a time; only the stop token may be used from any thread.
class Transfer {
 public:
  explicit Transfer(TransferOptions options);
  // A member of `group`, which must outlive it: started with Begin, driven
  // by the group's Run, on the group's thread only (see TransferGroup).
  Transfer(TransferOptions options, TransferGroup& group);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Ends the transfer under way, if any, sends `request` and waits for the
  // head of its final response. Errors: curl's text, a stall, ErrCanceled,
  // "connection closed before a response", the shared roots' (see
  // TrustStore::Install). After an error nothing of the
  // transfer is left running.
  [[nodiscard]] Error Start(const TransferRequest& request);

  // The head that Start waited for.
  const ResponseHead& head() const;
  // True when the body reaches the reader decoded from the content coding
  // of its head: its Content-Encoding and Content-Length do not apply.
  bool decoded() const;

  // The body of the response, as Body describes it: Read copies into `p`
  // (blocking until at least one byte, the end or an error), WriteTo hands
  // the network's buffers to `sink` until the end. After an error or the
  // end every further read reports the same.
  ReadResult Read(std::span<uint8_t> p);
  Error WriteTo(Sink& sink);
  // Reads and drops the rest of the body so that its connection can serve
  // the next request, unless more than `limit` bytes come or are announced:
  // then the connection is closed instead.
  void Drain(size_t limit);
  // Ends the transfer where it is: an HTTP/1.1 connection with a response
  // still coming is closed, an HTTP/2 stream is reset. Later reads fail
  // with "read on a closed response body".
  void Close();

  // For a member of a group. Ends the transfer under way, if any, and sends
  // `request` without waiting: the group's Run carries it on. Errors: the
  // multi handle's, ErrCanceled.
  [[nodiscard]] Error Begin(const TransferRequest& request);
  // Whether the head of the final response has come (head() holds it).
  bool headDone() const;
  // Whether the transfer has ended: complete, failed or closed.
  bool finished() const;
  // Once the head has come: the body goes to `sink` from here on as Run
  // receives it, what came with the head first. An error of the sink ends
  // the transfer (and is returned when it is the first bytes').
  [[nodiscard]] Error Deliver(Sink& sink);
  // Once the head has come: the body is dropped as it arrives, so that the
  // connection can serve the next request (a redirect's), unless more than
  // `limit` bytes come or are announced: then the transfer ends with an
  // error and its connection is closed.
  void Discard(size_t limit);
  // Once finished: why it failed, as WriteTo would return it; before the
  // head, "connection closed before a response" when curl gave no reason.
  Error ended() const;
  // Ends the transfer with "no data received for <duration>" when no byte
  // came for the stall limit (ended() then reports it).
  void CheckStall();

 private:
  friend class TransferGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Transfers driven together by one thread on one multi handle: each
// waiting on the network costs no thread of its own, and one wake-up
// serves every transfer with something to do. Each transfer keeps a
// connection of its own (no HTTP/2 streams shared), as the transfers of
// separate threads do. Only Wake may be called from another thread.
class TransferGroup {
 public:
  // `stop` wakes a Run in progress.
  explicit TransferGroup(std::stop_token stop);
  ~TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  // Waits up to `wait` for the network (or a Wake, or a stop), then moves
  // every member's transfer on: the members' heads, bodies and ends are
  // handled as they come. Errors: the multi handle's.
  [[nodiscard]] Error Run(std::chrono::milliseconds wait);
  // Ends a Run's wait early.
  void Wake();

 private:
  friend class Transfer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The version of the libcurl the process runs with: "7.88.1".
std::string CurlVersion();
// What that libcurl speaks TLS and HTTP/2 with, when its TLS library is
// not OpenSSL (which -version names on a line of its own): "Schannel,
// nghttp2/1.52.0" on Windows; "" with OpenSSL.
std::string CurlBackends();

}  // namespace hlsfetch
