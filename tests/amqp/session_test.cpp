// Session without a broker to reach.
#include "amqp/session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ops/log.h"
#include "ops/metrics.h"
#include "testing/capture_sink.h"

namespace corvane::amqp {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(SessionTest, UnreachableBrokerIsRetriedAndCloseEndsTheWait) {
  auto sink = std::make_shared<testing::CaptureSink>();
  ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Debug, sink));
  const uint64_t dials = ops::M().rabbitmq_reconnects.Value();
  auto url = common::ParseUrl("amqp://u:secret@127.0.0.1:" + std::to_string(closedPort()) + "/");
  ASSERT_TRUE(url);
  auto s = NewSession(*url, 100);
  ASSERT_TRUE(sink->WaitFor("Failed to connect. Retrying: "));
  EXPECT_FALSE(s->current());
  EXPECT_EQ(ops::M().rabbitmq_reconnects.Value(), dials + 1);
  EXPECT_TRUE(sink->Contains("Connecting to URL: amqp://u:xxxxx@127.0.0.1:"));
  EXPECT_FALSE(sink->Contains("secret"));

  const auto t0 = std::chrono::steady_clock::now();
  Status closed = s->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "already closed: not connected to the server");
  s.reset();  // joins the task, which was in its 5-second pause
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(ops::M().rabbitmq_reconnects.Value(), dials + 1);
  ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info));
}

}  // namespace
}  // namespace corvane::amqp
