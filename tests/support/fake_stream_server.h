#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class Stream;

// One request as a FakeStreamServer saw it.
struct FakeRequest {
  std::string path;
  int nth = 0;         // how many requests for the same path came before it
  int remotePort = 0;  // the client's port: tells its connections apart
  httplib::Headers headers;  // as the client sent them
  // When the server began to answer it: what a test may measure the
  // client's pace by (never by its own clock).
  std::chrono::steady_clock::time_point at{};
  // What followed "?" in the request's target ("" for none).
  std::string query;

  std::string Header(const std::string& name) const;
};

// An HTTP server on 127.0.0.1 and a free port, on a thread of its own, that
// serves files (a Stream's, say) and lets a test answer any request its own
// way. It records every request.
//
//   FakeStreamServer server;
//   server.Serve(stream);
//   server.Handle("/seg1.ts", [](const FakeRequest& req, httplib::Response& res) {
//     if (req.nth > 0) return false;  // the retry gets the file
//     res.status = 500;
//     return true;
//   });
//   RunTool({"-i", server.Url(), ...});
//
// Connections stay open as long as the client keeps them (no count or idle
// limit of the server's own), so that a client's reuse of them shows; at
// most 8 are served at a time. Every member may be called while the server
// runs; handlers run on the server's threads, never under its lock.
class FakeStreamServer {
 public:
  // Answers the request and returns true, or returns false to pass it on.
  using Handler = std::function<bool(const FakeRequest&, httplib::Response&)>;

  FakeStreamServer();
  ~FakeStreamServer();
  FakeStreamServer(const FakeStreamServer&) = delete;
  FakeStreamServer& operator=(const FakeStreamServer&) = delete;

  // Serves the stream's files and its playlist, "list.m3u8", below
  // `prefix` (which ends with "/").
  void Serve(const Stream& stream, const std::string& prefix = "/");
  void AddFile(const std::string& path, std::string content);
  // Lets `handler` answer the requests for `path`, or every request when
  // `path` is empty, before the files do. Handlers are asked in the order
  // they were added; a request that none answers and no file matches gets
  // a 404.
  void Handle(std::string path, Handler handler);

  // "http://<userinfo>127.0.0.1:<port><path>"; `userinfo` ends with "@".
  std::string Url(const std::string& path = "/list.m3u8",
                  const std::string& userinfo = "") const;
  // Every request so far, in the order they came in.
  std::vector<FakeRequest> Requests() const;
  // How many requests for `path` came so far.
  int Count(const std::string& path) const;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);
  int CountLocked(const std::string& path) const;  // needs mu_

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;                // guarded by mu_
  std::vector<std::pair<std::string, Handler>> handlers_;  // guarded by mu_
  std::vector<FakeRequest> requests_;                       // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

// Stops `server`, which listens on 127.0.0.1:port, and joins `thread`, the
// one that runs its listen. The connections it still holds are shut down
// first: an idle one that a client keeps (an in-process client outliving
// the server) would otherwise hold the stop for the server's whole
// keep-alive timeout.
void StopServer(httplib::Server& server, std::jthread& thread, int port);

// Answers with a body that announces `announced` bytes, sends the first
// `sent` of them and drops the connection.
void SendCutShort(httplib::Response& res, size_t announced, size_t sent);

}  // namespace testing_support
