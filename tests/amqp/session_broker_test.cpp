// Session against a real broker: confirms, nacks, channel and connection
// loss, flow control, TLS and the client properties the broker sees.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/session.h"
#include "common/url.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "testing/capture_sink.h"
#include "testing/rabbitmq_broker.h"

namespace corvane::amqp {
namespace {

using namespace std::chrono_literals;
using testing::RabbitMqEnvironment;
using Clock = std::chrono::steady_clock;

const auto* const kBroker = ::testing::AddGlobalTestEnvironment(new RabbitMqEnvironment("bus-session"));

// A plain rabbitmq-c client of the test's own, independent of the code under
// test: declares, binds and reads what reached the queues.
class Admin {
 public:
  explicit Admin(int port) : conn_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) return;
    ok_ = amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
              .reply_type == AMQP_RESPONSE_NORMAL;
    ok_ = ok_ && amqp_channel_open(conn_, 1) != nullptr;
  }
  ~Admin() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // A fanout exchange with one fresh queue bound to it; `maxLength` > 0 makes
  // the queue refuse publishes beyond that many messages.
  bool Route(const std::string& exchange, const std::string& queue, int maxLength = 0) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("fanout"), 0, 0, 0, 0,
                          amqp_empty_table);
    if (!replyOk()) return false;
    amqp_table_entry_t args[2];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = maxLength;
    args[1].key = amqp_cstring_bytes("x-overflow");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    amqp_table_t table{maxLength > 0 ? 2 : 0, args};
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, table);
    if (!replyOk()) return false;
    amqp_queue_purge(conn_, 1, amqp_cstring_bytes(queue.c_str()));
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_empty_bytes, amqp_empty_table);
    return replyOk();
  }

  struct Got {
    std::string body;
    std::string contentType;
    int deliveryMode;  // 0 when not set
  };
  // The next message of `queue`, if any.
  std::optional<Got> Get(const std::string& queue) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    Got g{std::string(static_cast<char*>(m.body.bytes), m.body.len), "", 0};
    if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
      g.contentType.assign(static_cast<char*>(m.properties.content_type.bytes), m.properties.content_type.len);
    }
    if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) g.deliveryMode = m.properties.delivery_mode;
    amqp_destroy_message(&m);
    return g;
  }

 private:
  bool replyOk() { return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL; }
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

common::Url parse(const std::string& text) {
  auto u = common::ParseUrl(text);
  EXPECT_TRUE(u);
  return *u;
}

// Waits (bounded) for the session's channel, other than `not` when given.
std::shared_ptr<confirmChannel> awaitChannel(channelSource& s, const confirmChannel* other = nullptr,
                                             std::chrono::seconds limit = 30s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto ch = s.current(); ch && ch.get() != other) return ch;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Every confirmation that arrives within `limit`, stopping once `n` are in.
std::vector<Confirmation> collect(confirmChannel& ch, size_t n, std::chrono::seconds limit = 20s) {
  std::vector<Confirmation> got;
  std::stop_source timer;
  std::jthread stopper([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, limit, [] { return false; });
    timer.request_stop();
  });
  while (got.size() < n) {
    auto c = ch.confirms().Receive(timer.get_token());
    if (!c) break;
    got.push_back(*c);
  }
  return got;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Debug, sink_));
    admin_ = std::make_unique<Admin>(broker().amqp_port());
    ASSERT_TRUE(admin_->ok());
  }
  void TearDown() override { ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info)); }

  static testing::RabbitMqBroker& broker() { return RabbitMqEnvironment::Broker(); }
  std::unique_ptr<channelSource> session(const std::string& name, bool persistent = false) {
    return NewSession(parse(broker().AmqpUrl()), 100, SessionSettings{name, persistent, {}});
  }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::unique_ptr<Admin> admin_;
};

TEST_F(SessionTest, PublishesInOrderAndDeliversEachConfirmation) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "transient");
    const std::string ex = persistent ? "ex.persist" : "ex.plain";
    const std::string q = ex + ".q";
    ASSERT_TRUE(admin_->Route(ex, q));
    auto s = session("confirm-test", persistent);
    auto ch = awaitChannel(*s);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->confirms().Capacity(), 1024u);

    // Bodies with bytes a text-minded path would mangle.
    const std::vector<std::string> bodies = {std::string("{\"a\":1}\n"), std::string("nul\0inside", 10), ""};
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto tag = ch->publish(ex, bodies[i]);
      ASSERT_TRUE(tag) << tag.error().Text();
      EXPECT_EQ(*tag, i + 1);
    }
    EXPECT_EQ(collect(*ch, 3), (std::vector<Confirmation>{{1, true}, {2, true}, {3, true}}));
    for (const std::string& b : bodies) {
      auto got = admin_->Get(q);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, b);
      EXPECT_EQ(got->contentType, "text/plain");
      EXPECT_EQ(got->deliveryMode, persistent ? 2 : 0);
    }
    EXPECT_FALSE(admin_->Get(q));

    // A publish that cannot be sent uses no tag and keeps the channel.
    EXPECT_FALSE(ch->publish(std::string(256, 'e'), "x"));
    auto tag = ch->publish(ex, "after the refused one");
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, 4u);
    EXPECT_EQ(collect(*ch, 1), (std::vector<Confirmation>{{4, true}}));
    EXPECT_EQ(s->current(), ch);
    EXPECT_TRUE(s->Close());
  }
}

TEST_F(SessionTest, CoalescedAcksArriveAsOneConfirmationPerTag) {
  ASSERT_TRUE(admin_->Route("ex.many", "ex.many.q"));
  auto s = NewSession(parse(broker().AmqpUrl()), 4096, SessionSettings{"many-test", false, {}});
  auto ch = awaitChannel(*s);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->confirms().Capacity(), 8192u);
  const size_t n = 4000;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ch->publish("ex.many", "m" + std::to_string(i)));
  auto got = collect(*ch, n);
  ASSERT_EQ(got.size(), n);
  std::vector<bool> seen(n + 1, false);
  for (const Confirmation& c : got) {
    ASSERT_TRUE(c.ack);
    ASSERT_TRUE(c.deliveryTag >= 1 && c.deliveryTag <= n) << c.deliveryTag;
    ASSERT_FALSE(seen[c.deliveryTag]) << "tag " << c.deliveryTag << " twice";
    seen[c.deliveryTag] = true;
  }
}

TEST_F(SessionTest, FullQueueNacks) {
  ASSERT_TRUE(admin_->Route("ex.capped", "ex.capped.q", 2));
  auto s = session("nack-test");
  auto ch = awaitChannel(*s);
  ASSERT_TRUE(ch);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch->publish("ex.capped", "x"));
  EXPECT_EQ(collect(*ch, 4), (std::vector<Confirmation>{{1, true}, {2, true}, {3, false}, {4, false}}));
}

TEST_F(SessionTest, ClosingTheChannelGivesANewOneOnTheSameConnection) {
  ASSERT_TRUE(admin_->Route("ex.reinit", "ex.reinit.q"));
  auto s = session("reinit-test");
  auto first = awaitChannel(*s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->publish("ex.reinit", "a"));
  ASSERT_TRUE(first->publish("ex.reinit", "b"));
  ASSERT_EQ(collect(*first, 2).size(), 2u);
  const uint64_t dials = ops::M().rabbitmq_reconnects.Value();

  first->close();
  EXPECT_FALSE(first->publish("ex.reinit", "late"));
  // The old queue ends: a receiver learns the channel is gone.
  EXPECT_TRUE(collect(*first, 1).empty());
  EXPECT_TRUE(first->confirms().Closed());

  auto second = awaitChannel(*s, first.get());
  ASSERT_TRUE(second);
  auto tag = second->publish("ex.reinit", "c");
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, 1u);
  EXPECT_EQ(collect(*second, 1), (std::vector<Confirmation>{{1, true}}));
  EXPECT_EQ(sink_->Count("Channel closed. Re-running init... <nil>"), 1);
  EXPECT_EQ(ops::M().rabbitmq_reconnects.Value(), dials);
}

// The broker's view of our connections, as "name<TAB>client_properties" lines.
std::string connections() {
  return RabbitMqEnvironment::Broker().Ctl({"list_connections", "-q", "name", "client_properties"}).output;
}

TEST_F(SessionTest, BrokerSeesTheNameAndCapabilitiesAndClosesAreSurvived) {
  ASSERT_TRUE(admin_->Route("ex.reconnect", "ex.reconnect.q"));
  auto s = session("corvane worker 7");
  auto first = awaitChannel(*s);
  ASSERT_TRUE(first);

  std::string seen = connections();
  EXPECT_NE(seen.find("{\"connection_name\",\"corvane worker 7\"}"), std::string::npos) << seen;
  for (const char* cap : {"connection.blocked", "consumer_cancel_notify"}) {
    EXPECT_NE(seen.find(std::string("{\"") + cap + "\",true}"), std::string::npos) << cap << "\n" << seen;
  }

  // Closed by an operator, one connection and then all: each time the
  // session dials again once and hands out a fresh channel.
  auto pidOf = [](const std::string& name) {
    std::string out = RabbitMqEnvironment::Broker().Ctl({"list_connections", "-q", "pid", "client_properties"}).output;
    size_t at = out.find(name);
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return out.substr(line, out.find('\t', line) - line);
  };
  const std::vector<std::vector<std::string>> closes = {
      {"close_connection", pidOf("corvane worker 7"), "fault test"},
      {"close_all_connections", "fault test"},
  };
  auto current = first;
  for (const auto& cmd : closes) {
    SCOPED_TRACE(cmd[0]);
    const uint64_t dials = ops::M().rabbitmq_reconnects.Value();
    auto r = broker().Ctl(cmd);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(collect(*current, 1).empty());
    auto next = awaitChannel(*s, current.get());
    ASSERT_TRUE(next);
    EXPECT_EQ(ops::M().rabbitmq_reconnects.Value(), dials + 1);
    auto tag = next->publish("ex.reconnect", "after " + cmd[0]);
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, 1u);
    EXPECT_EQ(collect(*next, 1), (std::vector<Confirmation>{{1, true}}));
    current = next;
  }
  EXPECT_EQ(sink_->Count("Connection closed. Reconnecting... Exception (320) Reason: "), 2) << sink_->Text();
  EXPECT_EQ(sink_->Count("CONNECTION_FORCED - fault test"), 2) << sink_->Text();
}

// A port nobody listens on.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The nodes of a cluster, here one broker under two names and a dead port
// between them: a lost connection moves on to the next node, a dial that
// fails to the one after it, and a connection lost away from the first node
// goes back to the first.
TEST_F(SessionTest, FailoverNodesInTurn) {
  const std::string port = std::to_string(broker().amqp_port());
  const std::string home = "amqp://guest:xxxxx@127.0.0.1:" + port + "/";
  const std::string dead = "amqp://guest:xxxxx@127.0.0.1:" + std::to_string(deadPort()) + "/";
  const std::string other = "amqp://guest:xxxxx@localhost:" + port + "/";
  auto unredacted = [](std::string u) { return u.replace(u.find("xxxxx"), 5, "guest"); };
  SessionSettings settings{"failover-test", false, {parse(unredacted(dead)), parse(unredacted(other))}};
  auto s = NewSession(parse(unredacted(home)), 100, settings);
  auto dials = [&] {
    std::vector<std::string> got;
    const std::string tag = "Connecting to URL: ";
    for (const auto& line : sink_->Lines()) {
      auto at = line.find(tag);
      if (at != std::string::npos) got.push_back(line.substr(at + tag.size(), line.find('"', at) - at - tag.size()));
    }
    return got;
  };
  auto current = awaitChannel(*s);
  ASSERT_TRUE(current);
  for (const auto& want : {std::vector<std::string>{home, dead, other}, {home, dead, other, home}}) {
    ASSERT_TRUE(broker().Ctl({"close_all_connections", "failover test"}).ok());
    auto next = awaitChannel(*s, current.get());
    ASSERT_TRUE(next);
    EXPECT_EQ(dials(), want) << sink_->Text();
    auto tag = next->publish("", "after failover");
    ASSERT_TRUE(tag);
    EXPECT_EQ(collect(*next, 1), (std::vector<Confirmation>{{1, true}}));
    current = next;
  }
  EXPECT_EQ(sink_->Count("Failed to connect. Retrying: "), 1) << sink_->Text();
  EXPECT_EQ(sink_->Text().find("guest:guest"), std::string::npos);
}

TEST_F(SessionTest, BrokerAppStoppedAndStartedDialsAtMostOncePerSecond) {
  auto s = session("stop-app-test");
  auto first = awaitChannel(*s);
  ASSERT_TRUE(first);
  const uint64_t dials = ops::M().rabbitmq_reconnects.Value();
  const auto t0 = Clock::now();
  ASSERT_TRUE(broker().Ctl({"stop_app"}).ok());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker().Ctl({"start_app"}).ok());
  auto next = awaitChannel(*s, first.get());
  ASSERT_TRUE(next);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t made = ops::M().rabbitmq_reconnects.Value() - dials;
  EXPECT_GE(made, 2u);  // refused at least once while the app was down
  EXPECT_LE(static_cast<double>(made), elapsed + 1) << made << " dials in " << elapsed << " s";
  EXPECT_TRUE(sink_->Contains("Failed to connect. Retrying: "));
  admin_ = std::make_unique<Admin>(broker().amqp_port());
  ASSERT_TRUE(admin_->Route("ex.after-start", "ex.after-start.q"));
  ASSERT_TRUE(next->publish("ex.after-start", "back"));
  EXPECT_EQ(collect(*next, 1), (std::vector<Confirmation>{{1, true}}));
}

TEST_F(SessionTest, CloseEndsInTimeWhileTheBrokerBlocksPublishers) {
  ASSERT_TRUE(admin_->Route("ex.alarm", "ex.alarm.q"));
  auto s = session("alarm-test");
  auto ch = awaitChannel(*s);
  ASSERT_TRUE(ch);
  struct Restore {
    ~Restore() { RabbitMqEnvironment::Broker().Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  ASSERT_TRUE(broker().Ctl({"set_vm_memory_high_watermark", "0"}).ok());
  ASSERT_TRUE(ch->publish("ex.alarm", "first"));
  ASSERT_TRUE(sink_->WaitFor("The broker blocked the connection"));
  // A worker that keeps publishing: the writes are held back, not stuck in
  // a socket.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ch->publish("ex.alarm", big));

  // A worker giving up on the silent channel: the broker would not read a
  // channel.close, so the session moves to a new connection instead.
  const uint64_t dials = ops::M().rabbitmq_reconnects.Value();
  ch->close();
  auto next = awaitChannel(*s, ch.get(), 15s);
  ASSERT_TRUE(next);
  EXPECT_EQ(ops::M().rabbitmq_reconnects.Value(), dials + 1);
  EXPECT_TRUE(ch->confirms().Closed());
  ASSERT_TRUE(next->publish("ex.alarm", "again"));
  auto until = Clock::now() + 15s;
  while (sink_->Count("The broker blocked the connection") < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sink_->Count("The broker blocked the connection"), 2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(next->publish("ex.alarm", big));

  const auto t0 = Clock::now();
  Status closed = s->Close();
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 8s);
  ASSERT_FALSE(closed);  // the broker cannot answer a close while it blocks us
  EXPECT_NE(closed.error().Text().find("blocks the connection"), std::string::npos) << closed.error().Text() << "\n" << sink_->Text();
  EXPECT_TRUE(next->confirms().Closed());
}

TEST_F(SessionTest, BrokerThatFallsSilentIsGivenUp) {
  auto s = session("silent-test");
  auto first = awaitChannel(*s);
  ASSERT_TRUE(first);
  // A frozen broker keeps its sockets open but sends nothing, not even
  // heartbeats: only the missing heartbeats tell.
  const pid_t pid = broker().pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{pid};
  ASSERT_TRUE(sink_->WaitFor("Connection closed. Reconnecting... connection lost: ", 40s)) << sink_->Text();
  // Dials meet a broker that accepts the socket and never answers: each
  // ends within its time-out, and is reported.
  ASSERT_TRUE(sink_->WaitFor("Failed to connect. Retrying: login to amqp://guest:xxxxx@", 20s)) << sink_->Text();
  EXPECT_TRUE(first->confirms().Closed());
  ::kill(pid, SIGCONT);
  auto next = awaitChannel(*s, first.get(), 40s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->publish("", "to the default exchange"));
  EXPECT_EQ(collect(*next, 1), (std::vector<Confirmation>{{1, true}}));
}

// Frozen while much is being written: more than the sockets hold, so a
// write that waited for room would wait for as long as the broker is frozen,
// and neither the missing heartbeats nor a worker's close would be seen.
TEST_F(SessionTest, BrokerFrozenUnderWritesIsGivenUp) {
  ASSERT_TRUE(admin_->Route("ex.frozen", "ex.frozen.q", 1));
  auto s = session("frozen-test");
  auto first = awaitChannel(*s);
  ASSERT_TRUE(first);
  const pid_t pid = broker().pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{pid};
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(first->publish("ex.frozen", big));
  ASSERT_TRUE(sink_->WaitFor("Connection closed. Reconnecting... connection lost: ", 40s)) << sink_->Text();
  EXPECT_TRUE(first->confirms().Closed());
  ::kill(pid, SIGCONT);
  auto next = awaitChannel(*s, first.get(), 40s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->publish("", "to the default exchange"));
  EXPECT_EQ(collect(*next, 1), (std::vector<Confirmation>{{1, true}}));
}

TEST_F(SessionTest, RefusedLoginIsExplainedAndRetried) {
  const std::string url = "amqp://guest:not-the-password@127.0.0.1:" + std::to_string(broker().amqp_port()) + "/";
  auto s = NewSession(parse(url), 100, SessionSettings{"login-test", false, {}});
  ASSERT_TRUE(sink_->WaitFor("Failed to connect. Retrying: login to amqp://guest:xxxxx@127.0.0.1:"));
  std::string text = sink_->Text();
  EXPECT_NE(text.find("Exception (403) Reason: "), std::string::npos) << text;
  EXPECT_NE(text.find("ACCESS_REFUSED"), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << "password logged";
  EXPECT_FALSE(s->current());
}

TEST_F(SessionTest, TlsVerifiesTheBrokerAgainstTheTrustStore) {
  struct Case {
    std::string name;
    std::string trust;
    bool connects;
  };
  const Case cases[] = {
      {"trusted", broker().ca(), true},
      {"untrusted", broker().untrusted_ca(), false},
  };
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.trust.empty());
    ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    const uint64_t dials = ops::M().rabbitmq_reconnects.Value();
    auto s = NewSession(parse(broker().AmqpsUrl()), 100, SessionSettings{"tls-" + c.name, false, {}});
    if (c.connects) {
      auto ch = awaitChannel(*s, nullptr, 20s);
      ASSERT_TRUE(ch);
      ASSERT_TRUE(admin_->Route("ex.tls", "ex.tls.q"));
      ASSERT_TRUE(ch->publish("ex.tls", "over tls"));
      EXPECT_EQ(collect(*ch, 1), (std::vector<Confirmation>{{1, true}}));
    } else {
      ASSERT_TRUE(sink_->WaitFor("Failed to connect. Retrying: "));
      std::string text = sink_->Text();
      // The reason in OpenSSL's words, not just that it failed.
      EXPECT_NE(text.find("SSL peer cert verification failed (self-signed certificate"), std::string::npos) << text;
      EXPECT_EQ(text.find("guest:guest"), std::string::npos) << "password logged";
      // It keeps trying, one dial each 5 seconds.
      auto until = Clock::now() + 8s;
      while (ops::M().rabbitmq_reconnects.Value() < dials + 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
      EXPECT_GE(ops::M().rabbitmq_reconnects.Value(), dials + 2);
      EXPECT_FALSE(s->current());
      Status closed = s->Close();
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().Text(), "already closed: not connected to the server");
    }
  }
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace corvane::amqp
