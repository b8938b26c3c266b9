// -json with a download, end to end: what a wrapper reads on standard
// error is JSON lines alone, each parsed by Python's own parser and held
// to the manual's schema, with one "done" or one "failure" at the end.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

// Reads the events of a run from standard input as a wrapper would: every
// line a JSON object with the fields its type has in the manual, the
// progress events at least about half a second apart, the last event the
// run's one "done" or "failure". Prints one line per event that says what
// a test compares ("progress" events counted instead), or what is wrong.
std::string CheckEvents(const std::string& text) {
  static const char* const kScript = R"(
import json, sys
S, I, N, L, B = str, 'int', 'number', list, bool
def ok(value, kinds):
    for k in kinds:
        if k is None and value is None: return True
        if k == 'int' and type(value) is int: return True
        if k == 'number' and type(value) in (int, float): return True
        if k in (str, list, bool) and type(value) is k: return True
    return False
SCHEMA = {
    'start': {'stream': [S], 'tracks': [L], 'segments': [I], 'duration': [N]},
    'progress': {'segments': [I], 'total': [I], 'bytes': [I], 'rate': [N], 'eta': [I, None],
                 'elapsed': [N]},
    'retry': {'what': [S], 'attempt': [I]},
    'gap': {'track': [S], 'first': [I], 'last': [I], 'text': [S]},
    'warning': {'text': [S]},
    'info': {'text': [S]},
    'done': {'files': [L], 'segments': [I], 'bytes': [I], 'duration': [N], 'gaps': [I]},
    'failure': {'text': [S], 'kind': [S], 'status': [I]},
}
data = sys.stdin.read()
assert data.endswith('\n'), 'no newline at the end: ' + data[-80:]
events = [json.loads(line) for line in data.split('\n')[:-1]]
for e in events:
    assert type(e) is dict and ok(e.get('type'), [S]) and ok(e.get('time'), [N]), repr(e)
    assert e['type'] in SCHEMA, 'unknown type: ' + repr(e)
    for key, kinds in SCHEMA[e['type']].items():
        assert key in e and ok(e[key], kinds), e['type'] + ': ' + key + ' in ' + repr(e)
ends = [e for e in events if e['type'] in ('done', 'failure')]
assert len(ends) == 1 and ends[0] is events[-1], 'not one end, last: ' + repr(ends)
times = [e['time'] for e in events if e['type'] == 'progress']
for a, b in zip(times, times[1:]):
    assert b - a >= 0.4, 'progress %.3f s after the one before' % (b - a)
assert events[0]['type'] in ('info', 'start', 'failure'), repr(events[0])
# Workers and planning go at their own pace: the middle is sorted.
said = []
for e in events:
    t = e['type']
    if t == 'start': said.append('start %s %d' % (e['stream'].rsplit('/', 1)[-1], e['segments']))
    elif t == 'retry': said.append('retry %s %d' % (e['what'], e['attempt']))
    elif t == 'gap': said.append('gap %d %d %s' % (e['first'], e['last'], e['text']))
print('\n'.join(sorted(said)))
e = events[-1]
if e['type'] == 'done': print('done', e['files'], e['segments'], e['bytes'], e['gaps'])
else: print('failure', e['kind'], e['status'], e['text'])
print('progress events', 'several' if len(times) >= 2 else len(times))
)";
  RunOptions options;
  options.input = text;
  ProcResult r = RunProcess({"/usr/bin/python3", "-c", kScript}, options);
  return r.status == 0 ? r.out : "invalid: " + r.err;
}

class EventsTest : public ::testing::Test {
 protected:
  // Eight segments that take 300 ms each to come, the third refused once
  // with a 500, the sixth marked as a gap: about three seconds of a run
  // with one worker, for progress events to be paced.
  EventsTest() {
    for (uint64_t i = 0; i < 8; ++i) {
      if (i == 5) stream_.Tag("#EXT-X-GAP");
      stream_.Segment(20000 + i);
    }
    server_.Serve(stream_);
    server_.Handle("", [](const FakeRequest& req, httplib::Response& res) {
      if (!req.path.starts_with("/seg")) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (req.path != "/seg2.ts" || req.nth > 0) return false;
      res.status = 500;
      return true;
    });
  }

  // What the output holds: every segment but the gap.
  std::string Wanted() const {
    const std::string all = stream_.Plaintext();
    const size_t gapAt = 5 * 20000 + (0 + 1 + 2 + 3 + 4);
    return all.substr(0, gapAt) + all.substr(gapAt + 20005);
  }

  Stream stream_;
  FakeStreamServer server_;
  ToolWorkDir work_;
};

// A complete run: events only, nothing on standard output, the retry and
// the gap each an event of its own, one "done" with the output's facts.
TEST_F(EventsTest, DownloadWritesJsonLinesOnly) {
  ProcResult r = work_.Fetch(server_.Url(), {"-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(ReadFile(work_.out()) == Wanted());
  EXPECT_EQ(CheckEvents(r.err), "gap 5 5 the playlist marks it as a gap\n"
                                "retry seg 2 1\n"
                                "start list.m3u8 8\n"
                                "done ['" + work_.out() + "'] 7 " +
                                    std::to_string(ReadFile(work_.out()).size()) + " 1\n"
                                "progress events several\n")
      << r.err;
}

// A run that fails ends with one "failure" event: the fatal line's text,
// its kind and the exit status, which stays the tool's own.
TEST_F(EventsTest, FailureIsTheLastEvent) {
  server_.Handle("/seg3.ts", [](const FakeRequest&, httplib::Response& res) {
    res.status = 404;
    return true;
  });
  ProcResult r = work_.Fetch(server_.Url(), {"-json", "-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string checked = CheckEvents(r.err);
  EXPECT_NE(checked.find("\nfailure download 1 "), std::string::npos) << checked << r.err;
  EXPECT_EQ(checked.find("done"), std::string::npos) << checked;
  // A refused command line too, once -json was read.
  r = RunTool({"-json", "-thread"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(CheckEvents(r.err), "\nfailure usage 2 flag needs an argument: -thread\n"
                                "progress events 0\n");
}

// A run stopped by SIGINT dies of it as ever, its last event a "failure"
// of kind "signal" with the status the shell sees.
TEST_F(EventsTest, StopIsAFailureEvent) {
  std::vector<std::string> args = work_.FetchArgs(server_.Url());
  args.push_back("-json");
  ToolProcess tool(args);
  ASSERT_TRUE(tool.ok());
  for (int i = 0; i < 1000 && server_.Count("/seg1.ts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tool.Signal(SIGINT);
  ProcResult r = tool.Wait();
  EXPECT_EQ(r.status, 128 + SIGINT);
  const std::string checked = CheckEvents(r.err);
  EXPECT_TRUE(checked.ends_with("\nfailure signal 130 \nprogress events 1\n") ||
              checked.ends_with("\nfailure signal 130 \nprogress events several\n"))
      << checked << r.err;
}

// With -o - the media alone goes to standard output, the events to
// standard error.
TEST_F(EventsTest, MediaOnStandardOutput) {
  std::vector<std::string> args = work_.FetchArgs(server_.Url());
  args[3] = "-";  // -o
  args.push_back("-json");
  ProcResult r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == Wanted()) << r.out.size();
  const std::string checked = CheckEvents(r.err);
  EXPECT_NE(checked.find("done ['-'] 7 "), std::string::npos) << checked << r.err;
}

}  // namespace
}  // namespace testing_support
