#include "pipeline/coordinator.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/segments.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::LogCaptureTest;
using testing_support::ReadFile;
using testing_support::Seg;
using ::testing::Contains;

// Stands in for the workers: answers each job at once, on the same thread,
// as a script says. Once the run is stopping, every job is answered as
// canceled, as real workers answer.
class FakePool : public Pool {
 public:
  FakePool(Events& events, WorkDir& dir, std::stop_token stop)
      : events_(events), dir_(dir), stop_(std::move(stop)) {}

  void Submit(job j) override {
    submitted.push_back(j.label());
    Event ev;
    if (stop_.stop_requested()) {
      ev.kind = Event::Kind::kFailed;
      ev.err = ErrCanceled;
    } else if (failing.contains(j.label())) {
      ev.kind = Event::Kind::kFailed;
      ev.err = Error::New(j.label() + " failed after 0 retries");
    } else {
      ev.kind = Event::Kind::kStored;
      ev.stash = Bytes(j, Content(j));
    }
    ev.j = std::move(j);
    events_.Send(std::move(ev));
  }
  size_t capacity() const override { return 4; }
  size_t workers() const override { return 2; }
  void Close() override { closed = true; }

  // What a job stores: its label.
  static std::string Content(const job& j) { return "[" + j.label() + "]"; }
  Stash Bytes(const job& j, const std::string& text) {
    std::vector<uint8_t> gather(64);
    StashSink sink(&budget_, dir_, j, std::nullopt, gather, false);
    EXPECT_FALSE(sink.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size()))
                     .err);
    auto stash = sink.Finish();
    EXPECT_TRUE(stash.has_value());
    return std::move(*stash);
  }

  std::vector<std::string> submitted;
  std::set<std::string> failing;
  bool closed = false;

 private:
  Events& events_;
  WorkDir& dir_;
  std::stop_token stop_;
  StashBudget budget_{1 << 20};
};

class CoordinatorTest : public LogCaptureTest {
 protected:
  Playlist Listing(uint64_t from, uint64_t to, bool ends) {
    Playlist pl;
    pl.targetDuration = 1;
    for (uint64_t n = from; n <= to; ++n) pl.segments.push_back(Seg(n, std::to_string(n) + ".ts"));
    pl.endList = ends;
    return pl;
  }
  std::string Joined(std::vector<uint64_t> ids) {
    std::string out;
    for (uint64_t id : ids) out += "[seg " + std::to_string(id) + "]";
    return out;
  }
  // Runs a coordinator over `first` into out.ts, the way a download does.
  struct Outcome {
    Error err;
    std::string output;
    std::vector<std::string> submitted;
    std::string gaps;
  };
  Outcome RunOver(const Playlist& first, CoordinatorOptions options, const Kept& kept,
                  std::function<void(FakePool&, Events&)> script = {}) {
    Outcome o;
    WorkDir dir(dir_.path());
    Events events;
    std::stop_source stop;
    FakePool pool(events, dir, stop.get_token());
    if (script) script(pool, events);
    auto out = OutputFile::Open(dir_.Join("out.ts"), kept.part ? std::optional(kept.part->length)
                                                                : std::nullopt);
    EXPECT_TRUE(out.has_value());
    InOrderWriter writer(*out, dir, kept.part ? kept.part->next : 0,
                         kept.part ? kept.part->lastMap : -1);
    PlanOptions plan;
    plan.baseURL = dir_.path() + "/";
    Planner planner(first, plan, [](const std::string&) -> std::expected<std::vector<uint8_t>, Error> {
      return std::unexpected(Error::New("no keys here"));
    });
    Coordinator coord(options, planner, pool, events, nullptr, &writer, kept, stop);
    o.err = coord.Run(first);
    EXPECT_TRUE(pool.closed);
    if (o.err) {
      out->Leave();
    } else {
      EXPECT_FALSE(out->Commit());
    }
    o.output = ReadFile(o.err ? dir_.Join("out.ts.part") : dir_.Join("out.ts"));
    o.submitted = pool.submitted;
    o.gaps = coord.gaps().Text();
    return o;
  }
};

// The first failure stops the rest: no job is handed out after it, what
// came before it is in the output, and its error is the run's.
TEST_F(CoordinatorTest, FirstFailureStopsTheRest) {
  Outcome o = RunOver(Listing(0, 19, true), {}, Kept{},
                      [](FakePool& pool, Events&) { pool.failing = {"seg 3"}; });
  EXPECT_EQ(o.err.message(), "seg 3 failed after 0 retries");
  EXPECT_EQ(o.output, Joined({0, 1, 2}));
  // Handed out: a window of four, refilled as each of 0-2 came back;
  // nothing once seg 3's failure came back.
  EXPECT_EQ(o.submitted, (std::vector<std::string>{"seg 0", "seg 1", "seg 2", "seg 3", "seg 4",
                                                   "seg 5", "seg 6"}));
}

// A recording: a reload whose window has moved past segments never seen
// leaves a gap, logged once; the output goes on after it in order. A
// segment that fails is a gap too, not the end.
TEST_F(CoordinatorTest, LiveRecordingWithSlidOutSegment) {
  CoordinatorOptions options;
  options.live = true;
  Outcome o = RunOver(Listing(0, 2, false), options, Kept{}, [this](FakePool& pool, Events& events) {
    pool.failing = {"seg 6"};
    Event reload;
    reload.kind = Event::Kind::kReloaded;
    reload.playlist = std::make_shared<const Playlist>(Listing(5, 7, true));
    events.Send(std::move(reload));
  });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.output, Joined({0, 1, 2, 5, 7}));
  EXPECT_EQ(o.gaps, "3-4, 6");
  EXPECT_THAT(ErrLines(), Contains("segments 3-4 left the playlist before they were fetched"));
  EXPECT_THAT(ErrLines(), Contains("seg 6 failed after 0 retries"));
}

// An encoder restart: the media sequence goes back to 0 with segments
// never seen; they are recorded after the earlier ones, with one line. A
// stale load (numbers seen before) adds nothing.
TEST_F(CoordinatorTest, LiveRestartIsRecordedAfterTheEarlierSegments) {
  CoordinatorOptions options;
  options.live = true;
  Playlist first = Listing(10, 12, false);
  Outcome o = RunOver(first, options, Kept{}, [&](FakePool&, Events& events) {
    Event stale;
    stale.kind = Event::Kind::kReloaded;
    stale.playlist = std::make_shared<const Playlist>(Listing(10, 12, false));
    events.Send(std::move(stale));
    Playlist restarted;
    restarted.targetDuration = 1;
    restarted.endList = true;
    for (uint64_t n = 0; n <= 1; ++n) {
      restarted.segments.push_back(Seg(n, "new" + std::to_string(n) + ".ts"));
    }
    Event again;
    again.kind = Event::Kind::kReloaded;
    again.playlist = std::make_shared<const Playlist>(std::move(restarted));
    events.Send(std::move(again));
  });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.output, Joined({10, 11, 12, 0, 1}));
  EXPECT_EQ(o.gaps, "");
  EXPECT_EQ(ErrLines(), (std::vector<std::string>{
                            "the playlist's media sequence started again at 0: its segments "
                            "are recorded after the earlier ones"}));
}

// A resume: the places the part file holds are not asked for again, nor
// is a segment kept in its file; the output continues after the part.
TEST_F(CoordinatorTest, ResumeKeepsWhatTheJournalLists) {
  testing_support::WriteFile(dir_.Join("out.ts.part"), Joined({0, 1}) + "torn");
  testing_support::WriteFile(dir_.Join("3.tmp"), "[seg 3]");
  Kept kept;
  kept.part = PartState{2, Joined({0, 1}).size(), -1, 2};
  kept.segments[3] = 7;
  Outcome o = RunOver(Listing(0, 5, true), {}, kept);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.output, Joined({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(o.submitted, (std::vector<std::string>{"seg 2", "seg 4", "seg 5"}));
}

}  // namespace
}  // namespace hlsfetch
