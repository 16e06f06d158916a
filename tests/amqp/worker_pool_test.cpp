#include "amqp/worker_pool.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "amqp/fake_source.h"
#include "ops/metrics.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace corvane::amqp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using testing::eventually;
using testing::kSoon;
using testing::FakeChannel;
using testing::FakeSources;
using testing::ManualClock;
using Strings = std::vector<std::string>;

config::Config baseConfig(int64_t workers, int64_t window) {
  config::Config c;
  c.Mode = "collector";
  c.AmqpURL = *common::ParseUrl("amqp://guest:guest@127.0.0.1:5672/");
  c.AmqpExchange = "default-ex";
  c.AmqpPublishWorkers = workers;
  c.AmqpConfirmWindow = window;
  return c;
}

// A pool on a real confirmation queue in a scratch directory, with fake
// sources and a manual clock.
struct Rig {
  explicit Rig(config::Config c, bool channelAtOnce = true, std::shared_ptr<testing::Gate> gate = nullptr)
      : cfg(std::move(c)), sources(channelAtOnce, std::move(gate)), clock(std::make_shared<ManualClock>()) {
    auto q = queue::ConfirmationQueue::Init(dir.Sub("queue"), 0, 0ms);
    EXPECT_TRUE(q.has_value());
    queue = *q;
    pool = newWorkerPool(cfg, queue, sources.Factory(), clock);
  }
  ~Rig() {
    if (pool && !pool->Stopping()) pool->saveAndStop(5s);
  }
  void Enqueue(int from, int to, const std::string& exchange = "") {
    for (int i = from; i < to; ++i) queue->EnqueueToExchange("m" + std::to_string(i), exchange);
  }
  std::shared_ptr<FakeChannel> Channel(size_t worker, size_t n) {
    auto s = sources.At(worker);
    if (!s) return nullptr;
    if (!eventually([&] { return s->Channels().size() > n; })) return nullptr;
    return std::dynamic_pointer_cast<FakeChannel>(s->Channels()[n]);
  }
  // Everything left in the queue, in the order it comes out.
  std::vector<std::string> Drain() {
    queue->Wake();
    std::vector<std::string> out;
    while (auto m = queue->Dequeue()) out.push_back(m->Message);
    return out;
  }

  TempDir dir;
  config::Config cfg;
  FakeSources sources;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<queue::ConfirmationQueue> queue;
  std::unique_ptr<WorkerPool> pool;
};

std::vector<std::string> names(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("m" + std::to_string(i));
  return v;
}

// Confirmations are matched by tag: a tag nobody has and tag 0 change
// nothing, an ack settles exactly its message, and a nack gives up the
// channel and republishes everything still unconfirmed, in order, on the next
// one.
TEST(PublishWorker, ConfirmationsMatchByTag) {
  LogCapture log;
  Rig r(baseConfig(1, 16));
  r.Enqueue(0, 4);
  r.Enqueue(4, 5, "other-ex");
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(5));
  EXPECT_EQ(ch->Sent()[0].exchange, "default-ex");
  EXPECT_EQ(ch->Sent()[4].exchange, "other-ex");

  const uint64_t before = ops::M().messages_published.Value();
  ch->Ack(0);
  ch->Ack(99);
  ch->Ack(2);
  ch->Ack(2);  // a second ack of a settled tag matches nothing
  ASSERT_TRUE(eventually([&] { return ops::M().messages_published.Value() == before + 1; }));
  // Only the acknowledged message has left the queue's custody.
  EXPECT_EQ(r.queue->Snapshot().unconfirmed, 4);
  ch->Nack(4);
  ASSERT_TRUE(log.Sink().WaitFor(
      "Worker 0: the broker refused a message; republishing 4 unconfirmed messages on a new channel"));
  EXPECT_TRUE(eventually([&] { return ch->closed.load(); }));

  auto next = r.sources.At(0)->NewChannel();
  ASSERT_TRUE(r.clock->AwaitSleep(1s));
  EXPECT_TRUE(next->Sent().empty()) << "adopted before the backoff ended";
  r.clock->Advance(1s);
  ASSERT_TRUE(next->WaitSent(4));
  EXPECT_EQ(next->Bodies(), (std::vector<std::string>{"m0", "m2", "m3", "m4"}));
  EXPECT_EQ(next->Sent()[3].tag, 4u);
  EXPECT_EQ(next->Sent()[3].exchange, "other-ex");
  EXPECT_EQ(ops::M().messages_published.Value(), before + 1);
}

// With a window of one the worker publishes the next message only after the
// previous one is confirmed.
TEST(PublishWorker, WindowOfOne) {
  Rig r(baseConfig(1, 1));
  r.Enqueue(0, 3);
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(1));
  for (uint64_t tag = 1; tag <= 3; ++tag) {
    ASSERT_TRUE(ch->WaitSent(tag));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch->Sent().size(), tag) << "published beyond the window";
    ch->Ack(tag);
  }
  EXPECT_EQ(ch->Bodies(), names(0, 3));
}

// Without any confirmation a channel is given up at the first check more
// than 30 s after the last progress (at 37.5 s, checking every 7.5 s), not
// at 30 s.
TEST(PublishWorker, ConfirmTimeout) {
  LogCapture log;
  Rig r(baseConfig(1, 8));
  r.Enqueue(0, 2);
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(2));
  for (auto t : {7500ms, 15000ms, 22500ms, 30000ms}) {
    ASSERT_TRUE(r.clock->AwaitWait(t)) << t.count();
    r.clock->Set(t);
  }
  ASSERT_TRUE(r.clock->AwaitWait(37500ms));
  EXPECT_FALSE(ch->closed.load()) << "gave up after exactly 30 s";
  r.clock->Set(37500ms);
  ASSERT_TRUE(log.Sink().WaitFor(
      "Worker 0: no confirms for 30s; republishing 2 unconfirmed messages on a new channel"));
  EXPECT_TRUE(eventually([&] { return ch->closed.load(); }));
}

// Consecutive failures without an ack in between wait 1, 2, 4, 8, 16, 30,
// 30 s before the next channel; an ack starts again at 1 s. The channel that
// failed is never taken again, even while the source still offers it.
TEST(PublishWorker, BackoffSequence) {
  Rig r(baseConfig(1, 8));
  r.Enqueue(0, 1);
  ASSERT_TRUE(r.pool->Start());
  auto src = r.sources.At(0);
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(1));

  auto fail = [&](std::chrono::nanoseconds wait) {
    ch->Nack(ch->Sent().back().tag);
    const auto at = r.clock->Elapsed();
    ASSERT_TRUE(r.clock->AwaitSleep(at + wait)) << "expected a pause of " << wait.count();
    auto next = src->NewChannel();
    r.clock->Set(at + wait - 1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(next->Sent().empty());
    r.clock->Set(at + wait);
    ASSERT_TRUE(next->WaitSent(1));
    ch = next;
  };
  for (auto w : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) fail(w);

  ch->Ack(1);
  r.Enqueue(1, 2);
  ASSERT_TRUE(ch->WaitSent(2));
  fail(1s);
  EXPECT_EQ(ch->Bodies(), (std::vector<std::string>{"m1"}));
}

// A channel that goes away, a publish the client refuses and a republish the
// client refuses all give the channel up; nothing is lost or doubled on the
// channel that finally works.
TEST(PublishWorker, LostChannelAndFailedPublishes) {
  LogCapture log;
  Rig r(baseConfig(1, 8));
  r.Enqueue(0, 2);
  ASSERT_TRUE(r.pool->Start());
  auto src = r.sources.At(0);
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(2));

  // The clock stands still, so each pause ends where the previous one did
  // plus the doubled backoff: 1, then 1 + 2, then 3 + 4.
  ch->Lose();
  ASSERT_TRUE(log.Sink().WaitFor("Worker 0: channel closed; republishing 2 unconfirmed messages"));
  ASSERT_TRUE(r.clock->AwaitSleep(1s));
  auto second = src->NewChannel();
  second->failPublishes = 1;
  r.clock->Set(1s);
  ASSERT_TRUE(log.Sink().WaitFor("Worker 0: republish failed: channel is not open; republishing 2"));

  ASSERT_TRUE(r.clock->AwaitSleep(3s));
  auto third = src->NewChannel();
  r.clock->Set(3s);
  ASSERT_TRUE(third->WaitSent(2));
  third->failPublishes = 1;
  r.Enqueue(2, 3);
  ASSERT_TRUE(log.Sink().WaitFor("Worker 0: publish failed: channel is not open; republishing 3"));

  ASSERT_TRUE(r.clock->AwaitSleep(7s));
  auto fourth = src->NewChannel();
  r.clock->Set(7s);
  ASSERT_TRUE(fourth->WaitSent(3));
  for (uint64_t t = 1; t <= 3; ++t) fourth->Ack(t);
  EXPECT_EQ(fourth->Bodies(), names(0, 3));
  EXPECT_TRUE(second->Sent().empty());
}

// A stop saves what the workers had unconfirmed, then what waited in the
// main queue, ahead of everything else in the queue.
TEST(WorkerPool, StopSavesUnconfirmedInOrder) {
  LogCapture log(ops::Level::Info);
  Rig r(baseConfig(1, 5));
  r.Enqueue(0, 8);
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(5));
  ASSERT_TRUE(eventually([&] { return r.queue->Size() == 0; }));
  r.pool->saveAndStop(5s);
  EXPECT_TRUE(log.Sink().Contains("Saving 8 unconfirmed messages to the queue"));
  r.Enqueue(8, 10);
  EXPECT_EQ(r.Drain(), names(0, 10));
  EXPECT_TRUE(eventually([&] { return r.sources.At(0)->closed.load(); }));
}

// A worker stuck in a publish (a socket that never drains) does not hold up
// the stop beyond its limit, and what it held stays in the queue's custody:
// the next run on the same directory is served it again.
TEST(WorkerPool, StuckWorkerLosesNothing) {
  LogCapture log;
  Rig r(baseConfig(1, 8));
  r.Enqueue(0, 1);
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(1));
  ch->Hang();
  r.Enqueue(1, 3);
  ASSERT_TRUE(eventually([&] { return ch->Hanging(); }));

  const auto t0 = std::chrono::steady_clock::now();
  r.pool->saveAndStop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(log.Sink().Contains("Timed out stopping the AMQP workers; saving the messages handed back so far"));
  ASSERT_TRUE(r.queue->Close());

  auto again = queue::ConfirmationQueue::Init(r.dir.Sub("queue"), 0, 0ms);
  ASSERT_TRUE(again.has_value());
  std::vector<std::string> served;
  (*again)->Wake();
  while (auto m = (*again)->Dequeue()) served.push_back(m->Message);
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, names(0, 3));
  ch->Release();
}

// Sessions whose goodbye the broker never answers (a memory alarm) do not
// hold the stop beyond its deadline: they are closed side by side, off the
// workers, while the unconfirmed messages are saved.
TEST(WorkerPool, SessionClosesDoNotHoldTheStop) {
  LogCapture log(ops::Level::Info);
  auto gate = std::make_shared<testing::Gate>(false);
  Rig r(baseConfig(3, 4), true, gate);
  r.Enqueue(0, 3);
  ASSERT_TRUE(r.pool->Start());
  ASSERT_TRUE(eventually([&] {
    size_t sent = 0;
    for (auto& s : r.sources.All()) sent += std::dynamic_pointer_cast<FakeChannel>(s->Channels()[0])->Sent().size();
    return r.sources.Count() == 3 && sent == 3;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  r.pool->Stop(std::chrono::steady_clock::now() + 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(log.Sink().Contains("Saving 3 unconfirmed messages to the queue"));
  EXPECT_FALSE(log.Sink().Contains("Timed out stopping the AMQP workers"));
  // All three wait at once: none waits for another's goodbye.
  EXPECT_TRUE(eventually([&] { return gate->Waiting() == 3; }));
  gate->Open();
  std::vector<std::string> saved = r.Drain();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, names(0, 3));
}

// Below one configured worker one runs; "corvane" mode runs one whatever
// is configured.
TEST(WorkerPool, WorkerCount) {
  struct Case {
    const char* mode;
    int64_t configured;
    size_t running;
  } cases[] = {{"collector", 3, 3}, {"collector", 0, 1}, {"collector", -2, 1}, {"corvane", 10, 1}};
  for (const auto& c : cases) {
    config::Config cfg = baseConfig(c.configured, 4);
    cfg.Mode = c.mode;
    Rig r(cfg);
    ASSERT_TRUE(r.pool->Start());
    ASSERT_TRUE(eventually([&] { return r.sources.Count() >= c.running; })) << c.mode << c.configured;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.sources.Count(), c.running) << c.mode << c.configured;
  }
}

// Token file handling
// ---------------------------------------------------------------------------

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

void setModTime(const std::string& path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

config::Config tokenConfig(const std::string& tokenPath) {
  config::Config c = baseConfig(2, 4);
  c.AmqpURL = *common::ParseUrl("amqp://127.0.0.1:5672/");
  c.AmqpToken = tokenPath;
  return c;
}

// Credentials in the URL win and the token file is never read; otherwise the
// token, trimmed, is the password of the user "corvane". A token file that
// cannot be read at start-up is an error naming the step.
TEST(WorkerPool, Credentials) {
  TempDir dir;
  const std::string token = dir.Sub("token");
  writeFile(token, "  secret-token\n");
  struct Case {
    const char* url;
    std::string tokenPath;
    bool usesToken;
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {"amqp://u:p@127.0.0.1/", dir.Sub("missing"), false, "u", "p", ""},
      {"amqp://127.0.0.1/", token, true, "corvane", "secret-token", ""},
      {"amqp://127.0.0.1/", dir.Sub("missing"), true, "", "", "failed to stat token file: stat "},
      {"amqp://127.0.0.1/", dir.Path(), true, "", "", "failed to read token, cannot recover: "},
  };
  for (const auto& c : cases) {
    config::Config cfg = tokenConfig(c.tokenPath);
    cfg.AmqpURL = *common::ParseUrl(c.url);
    FakeSources sources;
    auto q = queue::ConfirmationQueue::Init(dir.Sub("queue"), 0, 0ms);
    ASSERT_TRUE(q.has_value());
    auto pool = newWorkerPool(cfg, *q, sources.Factory(), std::make_shared<ManualClock>());
    Status s = pool->loadCredentials();
    EXPECT_EQ(pool->UsesToken(), c.usesToken) << c.url;
    if (*c.error) {
      ASSERT_FALSE(s) << c.tokenPath;
      EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(pool->Start());
    auto src = sources.At(0);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->url.user, c.user);
    EXPECT_EQ(src->url.password, c.password);
    pool->saveAndStop(5s);
    ASSERT_TRUE((*q)->Close());
  }
}

// Any change of the token file's modification time, also to an older one,
// restarts every worker with the token then in the file. A file that is
// missing, unreadable or empty at a check keeps the current connections, and
// the next check that finds it readable restarts them.
TEST(WorkerPool, TokenFileChanges) {
  LogCapture log;
  TempDir dir;
  const std::string token = dir.Sub("token");
  writeFile(token, "first\n");
  setModTime(token, 1'700'000'000);
  FakeSources sources;
  auto q = queue::ConfirmationQueue::Init(dir.Sub("queue"), 0, 0ms);
  ASSERT_TRUE(q.has_value());
  auto pool =
      newWorkerPool(tokenConfig(token), *q, sources.Factory(), std::make_shared<ManualClock>());
  ASSERT_TRUE(pool->loadCredentials());
  ASSERT_TRUE(pool->Start());
  ASSERT_TRUE(eventually([&] { return sources.Count() == 2; }));

  // What the workers connect with after each step: the password of the
  // newest generation, and how many sources have been made in all.
  auto generation = [&]() {
    auto all = sources.All();
    return std::make_pair(all.back()->url.password, all.size());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string password;
    size_t sources;
    const char* logged;
  } steps[] = {
      {"unchanged", [] {}, "first", 2, ""},
      {"same time, new content", [&] {
         writeFile(token, "ignored");
         setModTime(token, 1'700'000'000);
       }, "first", 2, ""},
      {"rewritten", [&] {
         writeFile(token, "second\n");
         setModTime(token, 1'700'000'100);
       }, "second", 4, "Token file was updated, recreating AMQP connections..."},
      {"older time", [&] {
         writeFile(token, "third");
         setModTime(token, 1'600'000'000);
       }, "third", 6, "Token file was updated"},
      {"touched, same content", [&] { setModTime(token, 1'600'000'001); }, "third", 8, "Token file was updated"},
      {"missing", [&] { std::filesystem::remove(token); }, "third", 8,
       "Failed to stat token file"},
      {"empty", [&] {
         writeFile(token, " \n");
         setModTime(token, 1'600'000'002);
       }, "third", 8, "is empty; keeping the current connections"},
      {"unreadable", [&] {
         std::filesystem::remove(token);
         std::filesystem::create_directory(token);
       }, "third", 8, "Unable to read file:"},
      {"back", [&] {
         std::filesystem::remove(token);
         writeFile(token, "fourth\n");
         setModTime(token, 1'600'000'003);
       }, "fourth", 10, "AMQP worker pool restarted"},
  };
  for (const auto& s : steps) {
    const size_t linesBefore = log.Sink().Lines().size();
    s.change();
    pool->checkTokenOnce();
    ASSERT_TRUE(eventually([&] { return sources.Count() == s.sources; })) << s.what;
    EXPECT_EQ(generation(), std::make_pair(s.password, s.sources)) << s.what;
    auto lines = log.Sink().Lines();
    std::string after;
    for (size_t i = linesBefore; i < lines.size(); ++i) after += lines[i];
    if (*s.logged) { EXPECT_NE(after.find(s.logged), std::string::npos) << s.what << ": " << after; }
    EXPECT_EQ(after.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(sources.All()[0]->closed.load());
  pool->saveAndStop(5s);
}

// Unconfirmed messages of a worker generation replaced by a new token are
// published by the new generation before anything new.
TEST(WorkerPool, RestartRepublishesFirst) {
  TempDir dir;
  const std::string token = dir.Sub("token");
  writeFile(token, "first");
  config::Config cfg = tokenConfig(token);
  cfg.AmqpPublishWorkers = 1;
  Rig r(cfg);
  ASSERT_TRUE(r.pool->loadCredentials());
  r.Enqueue(0, 3);
  ASSERT_TRUE(r.pool->Start());
  auto ch = r.Channel(0, 0);
  ASSERT_TRUE(ch && ch->WaitSent(3));
  const uint64_t published = ops::M().messages_published.Value();
  ch->Ack(2);
  ASSERT_TRUE(eventually([&] { return ops::M().messages_published.Value() == published + 1; }));
  writeFile(token, "second");
  setModTime(token, 1'500'000'000);
  r.pool->checkTokenOnce();
  auto next = r.Channel(1, 0);
  ASSERT_TRUE(next && next->WaitSent(2));
  r.Enqueue(3, 4);
  ASSERT_TRUE(next->WaitSent(3));
  EXPECT_EQ(next->Bodies(), (std::vector<std::string>{"m0", "m2", "m3"}));
  EXPECT_EQ(r.sources.At(1)->url.password, "second");
}

// A pool told to stop before it started stops at once and saves nothing;
// a Start after that starts nothing, also when the credentials would load,
// and a second stop is as harmless.
TEST(WorkerPool, StartAfterStopDoesNothing) {
  LogCapture log(ops::Level::Info);
  config::Config cfg = baseConfig(1, 4);
  cfg.AmqpURL = *common::ParseUrl("amqp://u:p@127.0.0.1:1/");
  Rig r(cfg);
  r.Enqueue(0, 2);
  const auto t0 = std::chrono::steady_clock::now();
  r.pool->Stop(std::chrono::steady_clock::now() + kSoon);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSoon);
  EXPECT_TRUE(r.pool->Start());
  r.pool->Stop(std::chrono::steady_clock::now() + kSoon);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.sources.Count(), 0u);
  EXPECT_FALSE(log.Sink().Contains("Timed out stopping the AMQP workers"));
  EXPECT_FALSE(log.Sink().Contains("Saving"));
  EXPECT_FALSE(log.Sink().Contains("Starting AMQP worker pool"));
  EXPECT_EQ(r.Drain(), names(0, 2));
}

// Each worker's nodes: the workers start spread evenly over the nodes, and
// the workers that share a first node go on to different ones, so a node's
// death spreads its workers over the rest; every node takes the URL's login.
TEST(WorkerPool, WorkerNodes) {
  const common::Url url = *common::ParseUrl("amqp://u:p@a:1/");
  auto node = [](const char* text) { return *common::ParseUrl(text); };
  const std::vector<common::Url> two = {node("amqp://b:2/"), node("amqps://c:3/v")};
  const struct {
    std::vector<common::Url> failover;
    int64_t id;
    Strings want;
  } cases[] = {
      {{}, 0, {"amqp://u:p@a:1/"}},
      {{}, 7, {"amqp://u:p@a:1/"}},
      {two, 0, {"amqp://u:p@a:1/", "amqp://u:p@b:2/", "amqps://u:p@c:3/v"}},
      {two, 1, {"amqp://u:p@b:2/", "amqps://u:p@c:3/v", "amqp://u:p@a:1/"}},
      {two, 2, {"amqps://u:p@c:3/v", "amqp://u:p@a:1/", "amqp://u:p@b:2/"}},
      {two, 3, {"amqp://u:p@a:1/", "amqps://u:p@c:3/v", "amqp://u:p@b:2/"}},
      {two, 4, {"amqp://u:p@b:2/", "amqp://u:p@a:1/", "amqps://u:p@c:3/v"}},
      {two, 6, {"amqp://u:p@a:1/", "amqp://u:p@b:2/", "amqps://u:p@c:3/v"}},
      {{node("amqp://b/")}, 1, {"amqp://u:p@b/", "amqp://u:p@a:1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} failover nodes, worker {}", c.failover.size(), c.id));
    Strings got;
    for (const auto& u : workerNodes(url, c.failover, c.id)) got.push_back(u.String());
    EXPECT_EQ(got, c.want);
  }
  // Ten workers on three nodes: 4, 3 and 3 first, and when a node goes its
  // workers split over the other two.
  std::map<std::string, int> first;
  std::map<std::string, std::map<std::string, int>> next;
  for (int64_t id = 0; id < 10; ++id) {
    auto order = workerNodes(url, two, id);
    ++first[order[0].host];
    ++next[order[0].host][order[1].host];
  }
  EXPECT_EQ(first, (std::map<std::string, int>{{"a", 4}, {"b", 3}, {"c", 3}}));
  EXPECT_EQ(next["a"], (std::map<std::string, int>{{"b", 2}, {"c", 2}}));
  // A URL without a login leaves every node without one.
  auto plain = workerNodes(node("amqp://a/"), two, 0);
  EXPECT_FALSE(plain[1].HasUserInfo());
}

}  // namespace
}  // namespace corvane::amqp
