// The private test broker as the C++ tests get it: AMQP with publisher
// confirms, AMQPS verified against the broker's test CA (and refused with a
// CA that did not sign it), rabbitmqctl reaching the right broker, and a
// restart after a kill -9 that keeps durable data and ports.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/rabbitmq_broker.h"

namespace corvane::testing {
namespace {

// A base directory of its own, so every helper call has to carry the
// broker's settings rather than find the broker where a default puts it.
const std::string kBaseDir = (std::filesystem::temp_directory_path() / "rmq-brokertest").string();
RabbitMqOptions InOwnBaseDir() {
  RabbitMqOptions o;
  o.env = {{"RMQ_BASE_DIR", kBaseDir}};
  return o;
}
const auto* const kBroker = ::testing::AddGlobalTestEnvironment(new RabbitMqEnvironment("brokertest", InOwnBaseDir()));

// One rabbitmq-c connection with channel 1 open, logged in as guest.
class Amqp {
 public:
  struct Tls {
    std::string ca;
    bool verify_hostname = true;
  };

  // Empty `error()` on success.
  Amqp(const std::string& host, int port, const Tls* tls = nullptr, const std::string& name = "brokertest") {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = nullptr;
    if (tls) {
      s = amqp_ssl_socket_new(conn_);
      amqp_ssl_socket_set_verify_peer(s, 1);
      amqp_ssl_socket_set_verify_hostname(s, tls->verify_hostname ? 1 : 0);
      if (amqp_ssl_socket_set_cacert(s, tls->ca.c_str()) != AMQP_STATUS_OK) {
        error_ = "cannot load " + tls->ca;
        return;
      }
    } else {
      s = amqp_tcp_socket_new(conn_);
    }
    timeval limit{10, 0};
    if (int rc = amqp_socket_open_noblock(s, host.c_str(), port, &limit); rc != AMQP_STATUS_OK) {
      error_ = std::string("open: ") + amqp_error_string2(rc);
      return;
    }
    amqp_table_entry_t props[1];
    props[0].key = amqp_cstring_bytes("connection_name");
    props[0].value.kind = AMQP_FIELD_KIND_UTF8;
    props[0].value.value.bytes = amqp_cstring_bytes(name.c_str());
    amqp_table_t table{1, props};
    amqp_rpc_reply_t r = amqp_login_with_properties(conn_, "/", 0, 131072, 0, &table, AMQP_SASL_METHOD_PLAIN,
                                                    "guest", "guest");
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      error_ = "login failed";
      return;
    }
    amqp_channel_open(conn_, 1);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) error_ = "channel.open failed";
  }
  ~Amqp() {
    if (!error_.empty() || closed_) {
      amqp_destroy_connection(conn_);
      return;
    }
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  const std::string& error() const { return error_; }
  amqp_connection_state_t conn() { return conn_; }

  bool DeclareDurableQueue(const std::string& q) {
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  // Publishes one persistent message to `q` in confirm mode and returns the
  // method the broker answered with (basic.ack, basic.nack ...), 0 on error.
  amqp_method_number_t PublishConfirmed(const std::string& q, const std::string& body) {
    if (!confirming_) {
      amqp_confirm_select(conn_, 1);
      if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return 0;
      confirming_ = true;
    }
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.delivery_mode = 2;
    p.content_type = amqp_cstring_bytes("text/plain");
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 1, 0, &p,
                           amqp_cstring_bytes(body.c_str())) != AMQP_STATUS_OK) {
      return 0;
    }
    return WaitMethod();
  }

  // The body of the next message of `q` (basic.get, auto-ack), or "" if none.
  std::string Get(const std::string& q) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(q.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return "";
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return "";
    std::string body(static_cast<const char*>(m.body.bytes), m.body.len);
    amqp_destroy_message(&m);
    return body;
  }

  // The next method frame (within 10 s), 0 on error or timeout.
  amqp_method_number_t WaitMethod() {
    amqp_frame_t f;
    timeval limit{10, 0};
    for (;;) {
      if (amqp_simple_wait_frame_noblock(conn_, &f, &limit) != AMQP_STATUS_OK) return 0;
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      amqp_method_number_t id = f.payload.method.id;
      if (id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
        close_code_ = c->reply_code;
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        closed_ = true;
      }
      return id;
    }
  }
  int close_code() const { return close_code_; }

 private:
  amqp_connection_state_t conn_;
  std::string error_;
  bool confirming_ = false;
  bool closed_ = false;
  int close_code_ = 0;
};

TEST(RabbitMqBroker, PublishIsConfirmedOverAmqpAndAmqps) {
  RabbitMqBroker& b = RabbitMqEnvironment::Broker();
  Amqp::Tls trusted{b.ca()};
  struct Case {
    const char* name;
    const char* host;
    int port;
    const Amqp::Tls* tls;
  } cases[] = {
      {"amqp", "127.0.0.1", b.amqp_port(), nullptr},
      // rabbitmq-c 0.11 matches the host only against the certificate's DNS
      // names, not its IP address: TLS URLs name localhost.
      {"amqps, host name checked", "localhost", b.amqps_port(), &trusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Amqp a(c.host, c.port, c.tls);
    ASSERT_EQ(a.error(), "");
    std::string q = std::string("confirm.") + c.name;
    ASSERT_TRUE(a.DeclareDurableQueue(q));
    EXPECT_EQ(a.PublishConfirmed(q, "hello " + q), AMQP_BASIC_ACK_METHOD);
    EXPECT_EQ(a.Get(q), "hello " + q);
  }
}

TEST(RabbitMqBroker, AmqpsRefusesABrokerAnotherCaSigned) {
  RabbitMqBroker& b = RabbitMqEnvironment::Broker();
  Amqp::Tls untrusted{b.untrusted_ca()};
  Amqp a("localhost", b.amqps_port(), &untrusted);
  EXPECT_NE(a.error(), "");
}

TEST(RabbitMqBroker, CtlReachesThisBroker) {
  RabbitMqBroker& b = RabbitMqEnvironment::Broker();
  ASSERT_EQ(b.dir().rfind(kBaseDir + "/", 0), 0u) << b.dir();
  Amqp a("127.0.0.1", b.amqp_port(), nullptr, "ctl-target");
  ASSERT_EQ(a.error(), "");
  CommandResult list = b.Ctl({"list_connections", "client_properties"});
  ASSERT_TRUE(list.ok()) << list.output;
  EXPECT_NE(list.output.find("ctl-target"), std::string::npos) << list.output;

  CommandResult close = b.Ctl({"close_all_connections", "fault test"});
  ASSERT_TRUE(close.ok()) << close.output;
  EXPECT_EQ(a.WaitMethod(), AMQP_CONNECTION_CLOSE_METHOD);
  EXPECT_EQ(a.close_code(), 320);  // CONNECTION_FORCED
}

TEST(RabbitMqBroker, RestartAfterKillKeepsConfirmedPersistentMessagesAndPorts) {
  RabbitMqBroker& b = RabbitMqEnvironment::Broker();
  int port = b.amqp_port();
  pid_t before = b.pid();
  {
    Amqp a("127.0.0.1", port);
    ASSERT_EQ(a.error(), "");
    ASSERT_TRUE(a.DeclareDurableQueue("survives.kill"));
    // A queue declared a moment before a kill -9 may not be on disk yet (the
    // broker writes its definitions lazily); the message below is, once confirmed.
    CommandResult sync = b.Ctl({"eval", "mnesia:sync_log()."});
    ASSERT_TRUE(sync.ok()) << sync.output;
    ASSERT_EQ(a.PublishConfirmed("survives.kill", "kept"), AMQP_BASIC_ACK_METHOD);
  }
  b.Kill();
  std::string error;
  ASSERT_TRUE(b.Restart(&error)) << error;
  EXPECT_NE(b.pid(), before);
  EXPECT_EQ(b.amqp_port(), port);
  Amqp a("127.0.0.1", port);
  ASSERT_EQ(a.error(), "");
  EXPECT_EQ(a.Get("survives.kill"), "kept");
}

}  // namespace
}  // namespace corvane::testing
