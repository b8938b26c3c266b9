#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "io.h"

namespace hlsfetch {

class Client;

// The body of a response, streamed from the network as it is read: it never
// holds more than one network buffer. Reading it to its end lets the
// connection go back to its client's pool; destroying it earlier closes the
// connection. A body must be destroyed before the client that made it, and
// a client has at most one open body at a time.
class Body : public Source {
 public:
  ~Body() override;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Errors: the transfer's (a broken connection, a body shorter than its
  // announced length, a corrupt gzip stream, no byte for the stall limit).
  ReadResult Read(std::span<uint8_t> p) override;
  // Hands the network's buffers straight to `sink`, without a copy.
  Error WriteTo(Sink& sink) override;
  // Closes the body now (same as destroying it).
  void Close();

 private:
  friend class Client;
  struct Transfer;
  explicit Body(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// The final response of a request, after redirects.
struct Response {
  long status = 0;
  // The header fields in the order received, names as sent. When the body
  // was gzip-decoded, Content-Encoding and Content-Length are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<Body> body;

  // The first value of the named header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // A transfer that receives no byte for this long fails.
  std::chrono::milliseconds stallTimeout{60000};
  // Extra trusted root certificates (PEM) on top of nothing: when set, these
  // replace the system's roots. For tests with their own CA only; the tool
  // never sets it.
  std::string caFile;
};

// An HTTP(S) client with a connection pool of its own. It sends GET
// requests only, with the User-Agent of flagUA, follows up to 9 redirects
// itself, speaks http and https only, takes its proxy from the environment
// and validates TLS certificates against the system's roots. One request at
// a time: not for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends GET `url` and returns the final response once its header has
  // arrived; the status is not judged. Errors read `Get "<url>": <cause>`
  // (password shown as "***"), or `parse "<url>": <cause>` when `url` does
  // not parse.
  std::expected<Response, Error> Get(const std::string& url);

 private:
  friend class Body;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client of the main thread (playlist and keys).
Client& httpClient();

// GET on httpClient.
std::expected<Response, Error> httpGet(const std::string& url);

// A client with a pool of its own, for one segment worker.
std::unique_ptr<Client> newWorkerClient();

}  // namespace hlsfetch
