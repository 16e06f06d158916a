// Confirmed messages per second to a local broker: the worker pool draining
// a durable queue (1 worker, then 10) against a minimal rabbitmq-c publisher
// with the same window, the same messages and the same broker, in one run,
// rounds taken in turn so that the machine's drift hits all of them alike.
//
//   bench_bus_publish --port P --records FILE [--count 200000] [--rounds 3]
//                     [--window 4096] [--exchange bench] [--persistent]
//                     [--failover-port P2 ...]
//
// With --failover-port (once per further node of a cluster) the pool's
// workers are spread over the nodes as the collector spreads them; the
// minimal publisher stays on the first.
//
// FILE holds one message per line (the collector's file output of a
// generated stream); its lines are used in turn until --count are queued.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "amqp/worker_pool.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "queue/confirmation_queue.h"

namespace {

using corvane::bench::Clock;
using corvane::bench::die;

struct Options {
  int port = 0;
  std::string records;
  size_t count = 200000;
  int rounds = 3;
  int64_t window = 4096;
  std::string exchange = "bench";
  bool persistent = false;
  std::vector<int> failoverPorts;
};

void check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) die(std::string(what) + " failed");
}

// The minimal publisher: one connection, one confirm-mode channel, at most
// `window` unconfirmed messages; when the window is full it blocks on the
// next frame, and every 64 publishes it takes the acks that have arrived.
double minimalPublisher(const Options& o, const std::vector<std::string>& msgs) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, "127.0.0.1", o.port) != AMQP_STATUS_OK) die("cannot connect");
  check(amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  amqp_confirm_select(conn, 1);
  check(amqp_get_rpc_reply(conn), "confirm.select");

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  if (o.persistent) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;
  }
  const amqp_bytes_t exchange = amqp_cstring_bytes(o.exchange.c_str());

  uint64_t published = 0, confirmed = 0;
  auto readFrame = [&](bool block) {
    amqp_frame_t f;
    timeval zero{0, 0};
    const int rc = block ? amqp_simple_wait_frame(conn, &f) : amqp_simple_wait_frame_noblock(conn, &f, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) die("reading frames failed");
    if (f.frame_type == AMQP_FRAME_METHOD) {
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* a = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
        confirmed = a->multiple ? a->delivery_tag : confirmed + 1;
      } else if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        die("the broker refused a message");
      }
    }
    amqp_maybe_release_buffers(conn);
    return true;
  };

  const auto t0 = Clock::now();
  for (const std::string& m : msgs) {
    while (published - confirmed >= static_cast<uint64_t>(o.window)) readFrame(true);
    amqp_bytes_t body{m.size(), const_cast<char*>(m.data())};
    if (amqp_basic_publish(conn, 1, exchange, amqp_empty_bytes, 0, 0, &props, body) != AMQP_STATUS_OK) {
      die("publish failed");
    }
    if (++published % 64 == 0) {
      while (readFrame(false)) {
      }
    }
  }
  while (confirmed < published) readFrame(true);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return static_cast<double>(msgs.size()) / secs;
}

// The worker pool draining a durable queue that holds every message, until
// the broker has confirmed them all.
double workerPool(const Options& o, const std::vector<std::string>& msgs, int64_t workers,
                  const std::string& dir) {
  auto q = corvane::bench::filledQueue(dir, msgs);

  corvane::config::Config cfg;
  cfg.Mode = "collector";
  cfg.AmqpURL = *corvane::common::ParseUrl("amqp://guest:guest@127.0.0.1:" + std::to_string(o.port) + "/");
  cfg.AmqpExchange = o.exchange;
  cfg.AmqpPublishWorkers = workers;
  cfg.AmqpConfirmWindow = o.window;
  cfg.AmqpPersistent = o.persistent;
  for (int p : o.failoverPorts) {
    cfg.AmqpFailoverURLs.push_back(*corvane::common::ParseUrl("amqp://127.0.0.1:" + std::to_string(p) + "/"));
  }
  auto pool = corvane::amqp::newWorkerPool(cfg, q);
  if (!pool->loadCredentials()) die("credentials");

  const uint64_t start = corvane::ops::M().messages_published.Value();
  const auto t0 = Clock::now();
  if (!pool->Start()) die("start");
  const double secs = corvane::bench::secondsUntilPublished(start, msgs.size(), t0);
  pool->saveAndStop(std::chrono::seconds(10));
  if (!q->Close()) die("queue close");
  std::filesystem::remove_all(dir);
  return static_cast<double>(msgs.size()) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  corvane::bench::forEachOption(argc, argv, [&o](const std::string& a, auto next) {
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--records") o.records = next();
    else if (a == "--count") o.count = std::stoul(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--window") o.window = std::stoll(next());
    else if (a == "--exchange") o.exchange = next();
    else if (a == "--persistent") o.persistent = true;
    else if (a == "--failover-port") o.failoverPorts.push_back(std::stoi(next()));
    else return false;
    return true;
  });
  if (o.port == 0 || o.records.empty()) die("--port and --records are required");
  corvane::ops::Log().SetLevel(corvane::ops::Level::Error);

  const std::vector<std::string> msgs = corvane::bench::loadMessages(o.records, o.count);
  size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  const std::string dir = (std::filesystem::temp_directory_path() / "corvane-bus-bench").string();

  std::vector<double> minimal, one, ten;
  for (int r = 0; r < o.rounds; ++r) {
    minimal.push_back(minimalPublisher(o, msgs));
    one.push_back(workerPool(o, msgs, 1, dir));
    ten.push_back(workerPool(o, msgs, 10, dir));
    std::printf("round %d: minimal %.0f  pool-1 %.0f  pool-10 %.0f msg/s\n", r + 1, minimal.back(),
                one.back(), ten.back());
    std::fflush(stdout);
  }
  std::printf("cores=%u messages=%zu mean_size=%zu window=%lld persistent=%d nodes=%zu\n",
              std::thread::hardware_concurrency(), msgs.size(), bytes / msgs.size(),
              static_cast<long long>(o.window), o.persistent ? 1 : 0, 1 + o.failoverPorts.size());
  std::printf("median msg/s: minimal %.0f  pool-1 %.0f (%.2f of minimal)  pool-10 %.0f (%.2f)\n",
              median(minimal), median(one), median(one) / median(minimal), median(ten),
              median(ten) / median(minimal));
  return 0;
}
