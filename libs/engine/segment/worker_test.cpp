#include "engine/segment/worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <new>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "engine/segment/session_ops.hpp"
#include "engine/segment/testing.hpp"
#include "engine/session/session.hpp"
#include "segment/remote/mock.hpp"
#include "segment/testing.hpp"

namespace segment_worker_test {
namespace {

namespace worker = engine::segment::worker;
using engine::Session;
using engine::segment::Tag;
using catalog::model::PhotoId;

constexpr std::string_view kFailed = "the AI model failed unexpectedly (it will be reloaded on the next try)";

// Bench: a demo session, a tiny model and a worker with a fake clock,
// answering on one channel.
struct Bench {
  base::testing::TempDir dir{"segment-worker"};
  Session s = Session::with_demo();
  PhotoId photo = s.catalog.photos().begin()->first;
  std::shared_ptr<engine::segment::testing::FakeClock> clock = std::make_shared<engine::segment::testing::FakeClock>();
  std::shared_ptr<worker::Outcomes> outcomes = std::make_shared<worker::Outcomes>();
  worker::Worker w;

  Bench() {
    ::segment::testing::write_tiny_model(dir.path());
    w.options.sizes = ::segment::testing::tiny_sizes();
    w.options.clock = clock;
  }
  worker::Job job(worker::Kind kind, Tag tag, std::uint64_t key = 1) {
    worker::Job j;
    auto settings = *s.catalog.photo(photo)->develop;
    settings.masks.clear();
    j.render = s.preview_job(photo, 56, 56, false, settings);
    j.reply = outcomes;
    j.kind = std::move(kind);
    j.tag = std::move(tag);
    j.model_dir = dir.path();
    j.key = key;
    return j;
  }
  // answers: the next n outcomes, in the order they came (at most a minute
  // by the clock).
  std::vector<worker::Outcome> answers(std::size_t n) {
    std::vector<worker::Outcome> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < n && outcomes->wait_until(until) == worker::Outcomes::Wait::Value)
      for (auto& o : outcomes->drain()) out.push_back(std::move(o));
    return out;
  }
};

Tag clicks_tag(std::uint64_t component, double x) {
  Tag t;
  t.kind = Tag::Kind::Clicks;
  t.points = {{x, 0.5}};
  t.photo = 1;
  t.component = component;
  t.mask = 1;
  return t;
}

Tag kind_tag(Tag::Kind kind, std::uint64_t component = 0) {
  Tag t;
  t.kind = kind;
  t.photo = 1;
  t.component = component;
  t.mask = 1;
  return t;
}

worker::Clicks click(float x) { return worker::Clicks{{{x, 0.5f, 1}}}; }

worker::Detail detail() { return worker::Detail{std::vector<engine::segment::Click>{{0.5, 0.5, true}}, {0.25, 0.25, 0.75, 0.75}}; }

// Jobs queued behind a busy worker: of several for one target only the
// newest is computed, the others are answered `superseded` in their turn;
// Reply and Text jobs and other targets are always computed.
TEST(SegmentWorker, NewerJobsForOneTargetSupersedeQueuedOnes) {
  Bench b;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  std::vector<std::string> computed;
  b.w.options.before_run = [&](const worker::Job& j) {
    computed.push_back(std::to_string(static_cast<int>(j.tag.kind)) + ":" + std::to_string(j.tag.component) + ":" +
                       std::to_string(j.key));
    if (std::exchange(first, false)) {
      entered.set_value();
      released.wait();
    }
  };
  ASSERT_TRUE(b.w.submit(b.job(worker::Prepare{}, kind_tag(Tag::Kind::Prepare), 1)));
  entered.get_future().wait();
  struct Queued {
    worker::Kind kind;
    Tag tag;
    std::uint64_t key;
    bool superseded;
  };
  std::vector<Queued> queued = {
      {click(0.1f), clicks_tag(0, 0.1), 1, true},
      {click(0.2f), clicks_tag(1, 0.2), 1, false},  // another component
      {click(0.3f), clicks_tag(0, 0.3), 1, true},
      {worker::Prepare{}, kind_tag(Tag::Kind::Prepare), 2, true},
      {worker::Prepare{}, kind_tag(Tag::Kind::Prepare), 3, false},  // another picture
      {click(0.4f), kind_tag(Tag::Kind::Reply), 1, false},
      {click(0.4f), kind_tag(Tag::Kind::Reply), 1, false},
      {detail(), kind_tag(Tag::Kind::Detail), 1, true},
      {click(0.5f), clicks_tag(0, 0.5), 1, false},
      {worker::Text{"dog"}, kind_tag(Tag::Kind::Text), 1, false},
      {worker::Text{"dog"}, kind_tag(Tag::Kind::Text), 1, false},  // text jobs are all computed
      {worker::Prepare{}, kind_tag(Tag::Kind::Prepare), 2, false},
      {detail(), kind_tag(Tag::Kind::Detail), 1, false},
  };
  for (auto& q : queued) ASSERT_TRUE(b.w.submit(b.job(q.kind, q.tag, q.key)));
  EXPECT_EQ(b.w.shared().pending.load(), 12u);
  EXPECT_EQ(b.w.shared().detail_pending.load(), 2u);
  release.set_value();
  auto answers = b.answers(queued.size() + 1);
  ASSERT_EQ(answers.size(), queued.size() + 1);
  EXPECT_FALSE(answers[0].superseded);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const auto& a = answers[i + 1];
    EXPECT_EQ(a.superseded, queued[i].superseded) << i;
    EXPECT_TRUE(a.tag.kind == queued[i].tag.kind && a.tag.points == queued[i].tag.points) << i << " in order";
    ASSERT_TRUE(a.result) << i << " " << a.result.error();
    if (a.superseded) {
      EXPECT_FALSE(*a.result) << i;
    }
  }
  EXPECT_EQ(computed, (std::vector<std::string>{"1:0:1", "2:1:1", "1:0:3", "0:0:1", "0:0:1", "2:0:1", "4:0:1", "4:0:1",
                                              "1:0:2", "3:0:1"}));
  EXPECT_EQ(b.w.shared().pending.load(), 0u);
  EXPECT_EQ(b.w.shared().detail_pending.load(), 0u);
  EXPECT_EQ(b.w.shared().encodings.load(), 4u) << "keys 1, 3, 1, 2; the detail pass encodes its region apart";
}

// After 600 s without a job the model and its encoding are dropped; the
// next job loads the model again. The time is the fake clock's.
TEST(SegmentWorker, UnloadsAfterTenIdleMinutes) {
  Bench b;
  base::log::Capture log;
  ASSERT_TRUE(b.w.submit(b.job(worker::Prepare{}, kind_tag(Tag::Kind::Prepare))));
  ASSERT_EQ(b.answers(1).size(), 1u);
  ASSERT_TRUE(b.clock->await_waits(2)) << "the worker waits for its next job";
  EXPECT_TRUE(b.w.shared().loaded.load());
  b.clock->advance(std::chrono::seconds(599));
  EXPECT_TRUE(b.w.shared().loaded.load());
  EXPECT_EQ(b.clock->waits(), 2u) << "still the same wait";
  b.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(b.clock->await_waits(3));
  EXPECT_FALSE(b.w.shared().loaded.load());
  auto lines = log.with_target("engine::segment::worker");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SAM 3 unloaded after 10 minutes without use"), 1);
  // Idle again with nothing loaded: nothing more is said.
  b.clock->advance(std::chrono::seconds(600));
  ASSERT_TRUE(b.clock->await_waits(4));
  lines = log.with_target("engine::segment::worker");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SAM 3 unloaded after 10 minutes without use"), 1);
  ASSERT_TRUE(b.w.submit(b.job(click(0.5f), kind_tag(Tag::Kind::Reply))));
  auto again = b.answers(1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].result && *again[0].result);
  EXPECT_EQ(b.w.shared().loads.load(), 2u);
  EXPECT_EQ(b.w.shared().encodings.load(), 2u);
}

// A failure escaping the model code answers the guarded text, empties the
// state and leaves the thread running: the next job loads the model again.
TEST(SegmentWorker, AFailureInTheModelCodeReloadsIt) {
  Bench b;
  base::log::Capture log;
  int calls = 0;
  b.w.options.before_run = [&](const worker::Job&) {
    ++calls;
    if (calls == 2) throw std::bad_alloc();
    if (calls == 3) throw 7;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.w.submit(b.job(click(0.5f), kind_tag(Tag::Kind::Reply))));
  auto answers = b.answers(4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].result);
  EXPECT_EQ(answers[1].result.error(), kFailed);
  EXPECT_EQ(answers[2].result.error(), kFailed);
  ASSERT_TRUE(answers[3].result && *answers[3].result);
  EXPECT_EQ(b.w.shared().loads.load(), 2u);
  EXPECT_EQ(b.w.shared().encodings.load(), 2u);
  auto lines = log.with_target("engine::segment::worker");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SAM 3 panicked: std::bad_alloc"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SAM 3 panicked: "), 1);
}

// With a model server: the picture goes with the first job on a photo and
// is left out while the server holds it; a detail pass always sends its
// region, marked temporary, and leaves the held picture as it was.
TEST(SegmentWorker, AModelServerGetsEachPictureOnce) {
  segment::remote::testing::Mock mock;
  if (mock.port() == 0) GTEST_SKIP() << "python3 is not available";
  base::testing::ScopedEnv env("OMBREVALIS_SAM3_REMOTE", mock.address().c_str());
  Bench b;
  struct Step {
    worker::Kind kind;
    Tag::Kind tag;
    std::uint64_t key;
    bool picture, temporary, mask;
  };
  const Step steps[] = {
      {worker::Prepare{}, Tag::Kind::Prepare, 1, true, false, false},
      {click(0.25f), Tag::Kind::Reply, 1, false, false, true},
      {detail(), Tag::Kind::Detail, 1, true, true, true},
      {click(0.75f), Tag::Kind::Reply, 1, false, false, true},
      {worker::Text{"dog; cat"}, Tag::Kind::Text, 1, false, false, true},
      {worker::Text{"null"}, Tag::Kind::Text, 1, false, false, false},
      {click(0.75f), Tag::Kind::Reply, 2, true, false, true},
      {worker::Detail{std::vector<engine::segment::Click>{{0.1, 0.1, true}}, {0.25, 0.25, 0.75, 0.75}}, Tag::Kind::Detail,
       2, false, false, false},
  };
  std::uint64_t component = 0;
  for (const Step& st : steps) ASSERT_TRUE(b.w.submit(b.job(st.kind, kind_tag(st.tag, component++), st.key)));
  auto answers = b.answers(std::size(steps));
  ASSERT_EQ(answers.size(), std::size(steps));
  auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 7u) << "the last detail pass has no click inside its region";
  std::size_t r = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    ASSERT_TRUE(answers[i].result) << i << " " << answers[i].result.error();
    EXPECT_EQ(answers[i].result->has_value(), st.mask) << i;
    if (answers[i].result->has_value()) {
      EXPECT_EQ((*answers[i].result)->side, 288u);
      EXPECT_EQ((*answers[i].result)->rect.has_value(), st.temporary) << i;
    }
    if (!st.mask && st.tag == Tag::Kind::Detail) continue;
    const auto& q = requests.at(r++);
    EXPECT_EQ(q.bytes != 0, st.picture) << i;
    EXPECT_EQ(*q.header.find("temporary")->if_bool(), st.temporary) << i;
  }
  EXPECT_TRUE(b.w.shared().loaded.load()) << "the connection is open";
  EXPECT_EQ(b.w.shared().loads.load(), 0u) << "no local model";
  // The mask is the server's: positive around the click.
  const auto logits = (*answers[3].result)->logits().value();
  EXPECT_GT(logits[144 * 288 + 216], 0.0f);
  EXPECT_LT(logits[144 * 288 + 72], 0.0f);
  // A text prompt goes whole, its phrases read by the server.
  const json::Value* text = requests[4].header.find("operation");
  ASSERT_TRUE(text && text->find("Text"));
  EXPECT_EQ(text->find("Text")->as_string(), "dog; cat");
  EXPECT_GT((*answers[4].result)->logits().value()[144 * 288 + 144], 0.0f);
  // A server that is not there: each job tries to connect again.
  env.set("OMBREVALIS_SAM3_REMOTE", "127.0.0.1:1");
  Bench gone;
  ASSERT_TRUE(gone.w.submit(gone.job(click(0.5f), kind_tag(Tag::Kind::Reply))));
  ASSERT_TRUE(gone.w.submit(gone.job(click(0.5f), kind_tag(Tag::Kind::Reply))));
  auto failed = gone.answers(2);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed)
    EXPECT_EQ(f.result.error(), "Remote SAM 3 failed: Connection refused. Check the worker and SSH tunnel, then retry.");
  EXPECT_FALSE(gone.w.shared().loaded.load());
}

}  // namespace
}  // namespace segment_worker_test
