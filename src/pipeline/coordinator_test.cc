#include "pipeline/coordinator.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <map>
#include <optional>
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
using ::testing::ElementsAre;
using ::testing::Pair;

// Stands in for the workers: answers each job at once, on the same thread,
// as a script says. Once the run is stopping, every job is answered as
// canceled, as real workers answer.
class FakePool : public Pool {
 public:
  FakePool(Events& events, WorkDir& dir, std::stop_token stop)
      : events_(events), dir_(dir), stop_(std::move(stop)) {}

  void Submit(job j) override {
    submitted.push_back(j.label());
    handed.emplace_back(j.track, j.label());
    if (onSubmit) onSubmit(j);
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
  // Each job's track and label, in the order they came.
  std::vector<std::pair<size_t, std::string>> handed;
  std::set<std::string> failing;
  // Called with each job as it comes, before it is answered.
  std::function<void(const job&)> onSubmit;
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


// A stream that takes only what it has room for, as a remuxer's input
// does: short of room it takes what fits and says ErrWouldBlock; its
// watcher is called when the test gives it room.
class FakePacedSink : public PacedSink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    const size_t n = std::min(p.size(), room);
    bytes.append(reinterpret_cast<const char*>(p.data()), n);
    room -= n;
    ++writes;
    return {static_cast<int64_t>(n), n < p.size() ? ErrWouldBlock : Error()};
  }
  void Watch(std::function<void()> w) override { wake = std::move(w); }
  void Open() {
    room = SIZE_MAX;
    if (wake) wake();
  }

  std::string bytes;
  size_t room = SIZE_MAX;
  int writes = 0;
  std::function<void()> wake;
};

// The scheduler of a run of several tracks, driven through the fake pool:
// each track's segments go into a stream of its own, and the order in which
// whole segments reach the tracks' writers is logged across the tracks.
class SchedulerTest : public CoordinatorTest {
 protected:
  struct Track {
    std::string name;
    Playlist first;
    FakePacedSink* paced = nullptr;  // its stream, when not the plain one
  };
  struct Outcome {
    Error err;
    Error endError;
    std::vector<std::string> outputs;         // what each track's stream got
    std::vector<std::string> written;         // "<track>:<segment>", as written
    std::vector<std::pair<size_t, std::string>> handed;
    std::vector<std::string> gaps;
  };

  // A playlist of segments `from` to `to` of `seconds` each, named with
  // `tag` so that each track's are its own.
  static Playlist Timed(const std::string& tag, uint64_t from, uint64_t to, double seconds,
                        bool ends) {
    Playlist pl;
    pl.targetDuration = seconds;
    for (uint64_t n = from; n <= to; ++n) {
      pl.segments.push_back(Seg(n, tag + std::to_string(n) + ".ts"));
      pl.segments.back().duration = seconds;
    }
    pl.endList = ends;
    return pl;
  }

  Outcome RunTracks(std::vector<Track> tracks, CoordinatorOptions options,
                    std::function<void(FakePool&, Events&)> script = {}) {
    Outcome o;
    WorkDir dir(dir_.path());
    Events events;
    std::stop_source stop;
    FakePool pool(events, dir, stop.get_token());
    if (script) script(pool, events);
    PlanOptions plan;
    plan.baseURL = dir_.path() + "/";
    auto noKeys = [](const std::string&) -> std::expected<std::vector<uint8_t>, Error> {
      return std::unexpected(Error::New("no keys here"));
    };
    const size_t n = tracks.size();
    std::deque<Planner> planners;
    std::deque<FakePacedSink> plain(n);
    std::deque<OutputFile> outs;
    std::deque<InOrderWriter> writers;
    std::vector<size_t> seen(n, 0);
    std::vector<TrackSetup> setups;
    for (size_t i = 0; i < n; ++i) {
      if (keys) {
        planners.emplace_back(tracks[i].first, plan, nullptr);
      } else {
        planners.emplace_back(tracks[i].first, plan, noKeys);
      }
      FakePacedSink* sink = tracks[i].paced != nullptr ? tracks[i].paced : &plain[i];
      sink->Watch([&events, i] {
        Event ev;
        ev.kind = Event::Kind::kRoom;
        ev.track = i;
        events.Send(std::move(ev));
      });
      outs.push_back(OutputFile::ToSink(*sink, [&o, &seen, sink, i] {
        o.written.push_back(std::to_string(i) + ":" + sink->bytes.substr(seen[i]));
        seen[i] = sink->bytes.size();
        return Error();
      }));
      writers.emplace_back(outs.back(), dir, 0, -1);
      TrackSetup& setup = setups.emplace_back();
      setup.planner = &planners.back();
      setup.first = &tracks[i].first;
      setup.writer = &writers.back();
      setup.name = tracks[i].name;
      if (keys) setup.fetchKey = [this, i](const std::string& location) { keys(i, location); };
    }
    Coordinator coord(options, std::move(setups), pool, events, stop);
    o.err = coord.Run();
    o.endError = coord.endError();
    for (size_t i = 0; i < n; ++i) {
      const FakePacedSink* sink = tracks[i].paced != nullptr ? tracks[i].paced : &plain[i];
      o.outputs.push_back(sink->bytes);
      o.gaps.push_back(coord.gaps(i).Text());
    }
    o.handed = pool.handed;
    return o;
  }

  // When set, the planners fetch no keys: each is asked for here (track,
  // location), and answered by whoever sends its kKey event.
  std::function<void(size_t, const std::string&)> keys;
};

// Jobs go out, and segments reach their writers, in media time across the
// tracks: a video of 1-second segments and an audio of 2-second ones
// advance together (at the same time, the first track first).
TEST_F(SchedulerTest, TracksAdvanceTogetherInMediaTime) {
  Outcome o = RunTracks({{"", Timed("v", 0, 5, 1, true)},
                         {"audio \"en\"", Timed("a", 0, 2, 2, true)}},
                        {});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_THAT(o.handed, ElementsAre(Pair(0, "seg 0"), Pair(1, "seg 0"), Pair(0, "seg 1"),
                                    Pair(0, "seg 2"), Pair(1, "seg 1"), Pair(0, "seg 3"),
                                    Pair(0, "seg 4"), Pair(1, "seg 2"), Pair(0, "seg 5")));
  EXPECT_EQ(o.written, (std::vector<std::string>{"0:[seg 0]", "1:[seg 0]", "0:[seg 1]",
                                                 "0:[seg 2]", "1:[seg 1]", "0:[seg 3]",
                                                 "0:[seg 4]", "1:[seg 2]", "0:[seg 5]"}));
  EXPECT_EQ(o.outputs[0], Joined({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(o.outputs[1], Joined({0, 1, 2}));
}

// The audio's stream has no room until the video is three segments
// further: the loop never waits for it, the video goes on meanwhile, and
// once room comes the audio's waiting segments go out, each whole and in
// order.
TEST_F(SchedulerTest, ALaggingStreamHoldsUpOnlyItsTrack) {
  FakePacedSink audio;
  audio.room = 4;  // part of its first segment only
  Outcome o;
  bool opened = false;
  o = RunTracks({{"", Timed("v", 0, 7, 1, true)},
                 {"audio \"en\"", Timed("a", 0, 7, 1, true), &audio}},
                {}, [&](FakePool& pool, Events&) {
                  pool.onSubmit = [&](const job& j) {
                    if (j.track == 0 && j.id == 6 && !opened) {
                      opened = true;
                      audio.Open();
                    }
                  };
                });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(opened);
  EXPECT_EQ(o.outputs[0], Joined({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(o.outputs[1], Joined({0, 1, 2, 3, 4, 5, 6, 7}));
  // The video's segments reached its writer while the audio's first waited.
  const auto first = std::ranges::find(o.written, "1:[seg 0]");
  ASSERT_NE(first, o.written.end());
  EXPECT_GE(std::count_if(o.written.begin(), first,
                          [](const std::string& w) { return w.starts_with("0:"); }),
            3);
  // While its stream had no room, no further audio job went out: in media
  // time the audio's seg 2 would have followed the video's.
  const auto audio2 = std::ranges::find(o.handed, std::pair<size_t, std::string>{1, "seg 2"});
  const auto video6 = std::ranges::find(o.handed, std::pair<size_t, std::string>{0, "seg 6"});
  EXPECT_GT(audio2 - o.handed.begin(), video6 - o.handed.begin());
}

// A recording of a video and its audio where the audio's encoder starts
// its media sequence again: its new segments are recorded after the
// earlier ones, with one line that names it; the tracks stay in step and
// end together at EXT-X-ENDLIST.
TEST_F(SchedulerTest, LiveTrackThatRestartsItsMediaSequence) {
  CoordinatorOptions options;
  options.live = true;
  Playlist restarted = Timed("new", 0, 1, 1, true);
  Outcome o = RunTracks({{"", Timed("v", 10, 12, 1, false)},
                         {"audio \"en\"", Timed("a", 10, 12, 1, false)}},
                        options, [&](FakePool&, Events& events) {
                          Event video;
                          video.kind = Event::Kind::kReloaded;
                          video.playlist = std::make_shared<const Playlist>(Timed("v", 11, 14, 1, true));
                          events.Send(std::move(video));
                          Event audio;
                          audio.kind = Event::Kind::kReloaded;
                          audio.track = 1;
                          audio.playlist = std::make_shared<const Playlist>(restarted);
                          events.Send(std::move(audio));
                        });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.outputs[0], Joined({10, 11, 12, 13, 14}));
  EXPECT_EQ(o.outputs[1], Joined({10, 11, 12, 0, 1}));
  EXPECT_EQ(ErrLines(), (std::vector<std::string>{
                            "audio \"en\": the playlist's media sequence started again at 0: "
                            "its segments are recorded after the earlier ones"}));
  EXPECT_EQ(o.gaps, (std::vector<std::string>{"", ""}));
}

// Ctrl-C in a recording of a video and its audio: what is in flight is
// finished, what is queued dropped, and the two end at the same media
// time, within a segment of each other, though the video's jobs were
// planned far ahead of what was fetched.
TEST_F(SchedulerTest, InterruptEndsEveryTrackAtTheSameMediaTime) {
  std::stop_source finish;
  CoordinatorOptions options;
  options.live = true;
  options.finish = finish.get_token();
  Outcome o = RunTracks({{"", Timed("v", 0, 19, 1, false)},
                         {"audio \"en\"", Timed("a", 0, 19, 1, false)}},
                        options, [&](FakePool& pool, Events&) {
                          pool.onSubmit = [&](const job& j) {
                            if (j.track == 0 && j.id == 5) finish.request_stop();
                          };
                        });
  ASSERT_FALSE(o.err) << o.err.message();
  const size_t video = o.outputs[0].size() / Joined({0}).size();
  const size_t audio = o.outputs[1].size() / Joined({0}).size();
  EXPECT_GE(video, 5u);
  EXPECT_LE(std::max(video, audio) - std::min(video, audio), 1u) << video << " " << audio;
  EXPECT_THAT(ErrLines(), Contains(::testing::StartsWith("recording stopped: finishing the ")));
}

// A track that ends (EXT-X-ENDLIST) ends the others at its media time:
// what they list beyond it is not recorded.
TEST_F(SchedulerTest, ATrackThatEndsEndsTheOthers) {
  CoordinatorOptions options;
  options.live = true;
  Outcome o = RunTracks({{"", Timed("v", 0, 3, 1, false)},
                         {"audio \"en\"", Timed("a", 0, 3, 1, false)}},
                        options, [&](FakePool&, Events& events) {
                          Event grown;
                          grown.kind = Event::Kind::kReloaded;
                          grown.track = 1;
                          grown.playlist = std::make_shared<const Playlist>(Timed("a", 0, 9, 1, false));
                          events.Send(std::move(grown));
                          Event ended;
                          ended.kind = Event::Kind::kReloaded;
                          ended.playlist = std::make_shared<const Playlist>(Timed("v", 2, 5, 1, true));
                          events.Send(std::move(ended));
                        });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.outputs[0], Joined({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(o.outputs[1], Joined({0, 1, 2, 3, 4, 5}));
  // Held back while the video had listed less, never fetched.
  for (const auto& [track, label] : o.handed) EXPECT_NE(label, track == 1 ? "seg 6" : "") << track;
}

// A recording's tracks start together: a track whose first load reaches
// further back than another's records from where the shorter one starts,
// both counted back from the live edge of their loads.
TEST_F(SchedulerTest, TracksOfARecordingStartTogether) {
  CoordinatorOptions options;
  options.live = true;
  Outcome o = RunTracks({{"", Timed("v", 20, 23, 1, false)},
                         {"audio \"en\"", Timed("a", 0, 9, 1, false)}},
                        options, [&](FakePool&, Events& events) {
                          for (size_t track : {0, 1}) {
                            Event ended;
                            ended.kind = Event::Kind::kReloaded;
                            ended.track = track;
                            ended.playlist = std::make_shared<const Playlist>(
                                track == 0 ? Timed("v", 20, 23, 1, true) : Timed("a", 0, 9, 1, true));
                            events.Send(std::move(ended));
                          }
                        });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.outputs[0], Joined({20, 21, 22, 23}));
  EXPECT_EQ(o.outputs[1], Joined({6, 7, 8, 9}));
}

// -from edge starts each track at the segment three of its target
// durations from the end of its first load, all of them in step (the
// latest of those starts), and -duration ends every track once the first
// holds that much media: the video (1 s segments) at 7-9, the audio (2 s
// segments, its edge further back) from the one in which the video's
// start falls, to the video's end.
TEST_F(SchedulerTest, EdgeAndDurationBoundEveryTrack) {
  CoordinatorOptions options;
  options.live = true;
  options.record.start.kind = RecordStart::Kind::kEdge;
  options.record.duration = 3;
  Outcome o = RunTracks({{"", Timed("v", 0, 9, 1, false)},
                         {"audio \"en\"", Timed("a", 0, 4, 2, false)}},
                        options, [&](FakePool&, Events& events) {
                          Event grown;
                          grown.kind = Event::Kind::kReloaded;
                          grown.track = 0;
                          grown.playlist = std::make_shared<const Playlist>(Timed("v", 3, 14, 1, false));
                          events.Send(std::move(grown));
                        });
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.outputs[0], Joined({7, 8, 9}));
  EXPECT_EQ(o.outputs[1], Joined({3, 4}));
  EXPECT_THAT(ErrLines(), Contains(::testing::StartsWith("recording stopped: 3.000 s of media "
                                                         "recorded (-duration)")));
}

// One track that fails for good fails the run: no job of any track goes
// out once its failure came back.
TEST_F(SchedulerTest, OneTrackFailingForGoodFailsTheRun) {
  Outcome o = RunTracks({{"", Timed("v", 0, 19, 1, true)},
                         {"audio \"en\"", Timed("a", 0, 19, 1, true)}},
                        {}, [](FakePool& pool, Events&) { pool.failing = {"seg 3"}; });
  EXPECT_EQ(o.err.message(), "seg 3 failed after 0 retries");
  // The video's seg 3 failed first; the window of four was refilled as
  // each earlier result came back, and nothing after the failure's.
  EXPECT_THAT(o.handed, ElementsAre(Pair(0, "seg 0"), Pair(1, "seg 0"), Pair(0, "seg 1"),
                                    Pair(1, "seg 1"), Pair(0, "seg 2"), Pair(1, "seg 2"),
                                    Pair(0, "seg 3"), Pair(1, "seg 3"), Pair(0, "seg 4"),
                                    Pair(1, "seg 4")));
  EXPECT_EQ(o.outputs[0], Joined({0, 1, 2}));
}

// The key of the video's third segment is fetched off the loop: while its
// request is out, the video plans nothing past it and the audio goes on;
// the key's arrival resumes the video at that segment, with the key on its
// jobs from there. A key that fails for good fails the run, as a key
// fetched on the loop did; in a recording it ends the recording early.
TEST_F(SchedulerTest, AKeyFetchHoldsUpOnlyItsTrack) {
  struct Case {
    const char* name;
    bool fails;
    bool live;
    // The audio's segment whose job answers the key: a download's goes
    // three further meanwhile, a recording's as far as the video listed.
    uint64_t trigger;
  };
  for (const Case& c : {Case{"arrives", false, false, 5}, Case{"fails", true, false, 5},
                        Case{"fails in a recording", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    Playlist video = Timed("v", 0, 7, 1, !c.live);
    video.segments[2].keyInfo = KeyEntry{"AES-128", "k.key", ""};
    std::vector<std::pair<size_t, std::string>> asked;
    keys = [&](size_t track, const std::string& location) { asked.emplace_back(track, location); };
    std::map<uint64_t, bool> keyed;  // the video's segments: whether they had a key
    bool answered = false;
    CoordinatorOptions options;
    options.live = c.live;
    Outcome o = RunTracks(
        {{"", video}, {"audio \"en\"", Timed("a", 0, 7, 1, !c.live)}}, options,
        [&](FakePool& pool, Events& events) {
          auto answer = [&events, &asked, &answered, fails = c.fails] {
            answered = true;
            Event ev;
            ev.kind = Event::Kind::kKey;
            ev.track = 0;
            ev.j.url = asked.at(0).second;
            if (fails) {
              ev.err = Error::New("key server answered 404");
            } else {
              ev.j.key = std::make_shared<const std::vector<uint8_t>>(16, 7);
            }
            events.Send(std::move(ev));
          };
          pool.onSubmit = [&, answer](const job& j) {
            if (j.track == 0) keyed[j.id] = j.hasKey();
            if (j.track == 1 && j.id == c.trigger && !answered) answer();
          };
        });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(asked[0], Pair(0, dir_.path() + "/k.key"));
    ASSERT_TRUE(answered);
    // Nothing of the video past the keyed segment went out before the key.
    const auto at = [&](size_t track, const std::string& label) {
      return std::ranges::find(o.handed, std::pair(track, label)) - o.handed.begin();
    };
    EXPECT_LT(at(1, "seg " + std::to_string(c.trigger)), at(0, "seg 2"));
    if (!c.fails) {
      ASSERT_FALSE(o.err) << o.err.message();
      EXPECT_EQ(o.outputs[0], Joined({0, 1, 2, 3, 4, 5, 6, 7}));
      EXPECT_EQ(o.outputs[1], Joined({0, 1, 2, 3, 4, 5, 6, 7}));
      EXPECT_THAT(keyed, ElementsAre(Pair(0, false), Pair(1, false), Pair(2, true), Pair(3, true),
                                     Pair(4, true), Pair(5, true), Pair(6, true), Pair(7, true)));
      EXPECT_THAT(OutLines(), Contains("downloading key from: k.key"));
      EXPECT_THAT(OutLines(), Contains("key received"));
    } else if (!c.live) {
      EXPECT_EQ(o.err.message(), "fetch key failed: key server answered 404");
      EXPECT_EQ(at(0, "seg 2"), static_cast<ptrdiff_t>(o.handed.size()));
    } else {
      ASSERT_FALSE(o.err) << o.err.message();
      EXPECT_EQ(o.endError.message(), "fetch key failed: key server answered 404");
      // The audio ends at the video's media time.
      EXPECT_EQ(o.outputs[0], Joined({0, 1}));
      EXPECT_EQ(o.outputs[1], Joined({0, 1}));
    }
  }
}

}  // namespace
}  // namespace hlsfetch
