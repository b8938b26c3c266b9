#pragma once

// The settings of one run: every option's value, built once by the command
// line front end and then handed down by value or const reference. Nothing
// below the run sequence reads the command line or a global for them.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "net/client.h"

namespace hlsfetch {

// The default of -UA.
extern const char* const kDefaultUA;

struct Settings {
  std::string input;             // -i: playlist location
  std::string output;            // -o: output file
  std::string tmpDir;            // -t: directory of temporary files ("" = cwd)
  int64_t thread = 1;            // -thread: number of segment workers
  std::string userAgent = kDefaultUA;  // -UA: User-Agent of every request
  // -baseurl as given; the run sequence replaces it with its normalised form
  // (empty, or ending in "/"), which is what the pipeline reads.
  std::string baseURL;
  std::string key;               // -key: 32 hex digits, as given
  bool raw = false;              // -raw: ignore the playlist's keys
  bool noMerge = false;          // -nomerge: keep the temporary files
  int64_t retry = 3;             // -retry: further attempts per segment
  // -H: extra request header fields, "Name: value" each as given (the
  // parser has checked them with ParseHeaderField), in order.
  std::vector<std::string> headers;
  std::string cookieFile;        // -cookies: Netscape-format cookie file
  // -variant: "" (none given), "best", "worst" or a number from 1, checked
  // by the parser.
  std::string variant;
  // -audio: "" (the group's default), "all", a listing number, a language
  // or a name; -subs: the same ("" takes none). ChooseAudio and
  // ChooseSubtitles read them.
  std::string audio;
  std::string subs;
  // -separate: a separate audio rendition goes to a file of its own
  // (<stem>.audio<ext>, byte for byte) instead of into the output.
  bool separate = false;
  bool version = false;          // -version: print the versions and stop
  bool resume = false;           // -resume: keep what the journal says is stored
  bool live = false;             // -live: record a live playlist until its end

  // -key decoded by the run sequence: empty, or exactly 16 bytes.
  std::vector<uint8_t> customKey;
  // Set by the run sequence when -i is an http(s) URL and -baseurl is
  // empty: relative URIs of the playlist resolve against this URL.
  std::string playlistURL;
};

// The options of every HTTP client of a run: the User-Agent, the -H fields,
// the cookie file, `stop`, and the run's trusted roots, `trust`: one store
// for all the clients of a run, so that the roots are read once.
ClientOptions ClientOptionsFor(const Settings& settings, std::stop_token stop,
                               std::shared_ptr<TrustStore> trust);

}  // namespace hlsfetch
