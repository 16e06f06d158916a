// Envelopes per second out of a local broker queue: the collector's
// RabbitMQReader (consumed the way the packet loop takes them, a batch at a
// time off its packet queue) against a minimal rabbitmq-c consumer with the
// same prefetch (1000) and the same batched acknowledgements (every 100
// messages, or a second after the last). Each drains a queue of its own
// holding the same --count envelopes, in turns of --chunk envelopes taken
// alternately, so that both meet the same machine and broker: on a shared
// machine whose load drifts by the second, that is what keeps the two
// figures comparable.
//
//   bench_mqin --port P --reader-queue A --minimal-queue B --count N [--chunk 50000]
//   -> reader envelopes=500000 seconds=9.81 per_second=50968
//      minimal envelopes=500000 seconds=9.52 per_second=52521
//      ratio=0.97 turns=10 turn_ratio_min=0.81 turn_ratio_max=1.12
//
// A turn counts from connecting to its last envelope, so the connect and
// consume set-up are in both figures and the teardown in neither.
// bench/mqin/run.sh fills the queues and runs it.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "input/rabbitmq_reader.h"
#include "ops/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string readerQueue;
  std::string minimalQueue;
  uint64_t count = 0;
  uint64_t chunk = 50000;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_mqin: %s\n", why.c_str());
  std::exit(1);
}

void check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) die(std::string(what) + " failed");
}

struct Drained {
  uint64_t envelopes = 0;
  uint64_t bytes = 0;  // packet bytes for the reader, body bytes for the minimal consumer
  double seconds = 0;
};

// The minimal consumer: one connection and channel, prefetch 1000, manual
// acknowledgement of the last tag with "multiple" after 100 messages or once
// a second has passed since the last acknowledgement; nothing else. Takes
// `want` envelopes, acknowledges them and closes; what it had prefetched
// beyond them goes back to the queue.
Drained minimalConsumer(const Options& o, uint64_t want) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  const auto t0 = Clock::now();
  if (amqp_socket_open(sock, "127.0.0.1", o.port) != AMQP_STATUS_OK) die("cannot connect");
  check(amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  amqp_basic_qos(conn, 1, 0, 1000, 0);
  check(amqp_get_rpc_reply(conn), "basic.qos");
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(o.minimalQueue.c_str()), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "basic.consume");

  Drained d;
  uint64_t unacked = 0, lastTag = 0;
  auto lastAck = Clock::now();
  auto ack = [&] {
    if (amqp_basic_ack(conn, 1, lastTag, 1) != AMQP_STATUS_OK) die("ack failed");
    unacked = 0;
    lastAck = Clock::now();
  };
  while (d.envelopes < want) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    timeval tv{0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      ++d.envelopes;
      d.bytes += env.message.body.len;
      lastTag = env.delivery_tag;
      ++unacked;
      amqp_destroy_envelope(&env);
      if (unacked >= 100) ack();
    } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)) {
      die("consuming failed");
    }
    if (unacked > 0 && Clock::now() - lastAck >= std::chrono::seconds(1)) ack();
  }
  d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (unacked > 0) ack();
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return d;
}

// The collector's reader, its packet queue emptied as the packet loop does,
// until `want` envelopes are out. What it handed over by the time it has
// stopped was acknowledged, so that is counted too (not timed).
Drained reader(const Options& o, uint64_t want) {
  corvane::ops::Log().SetLevel(corvane::ops::Level::Error);  // errors only
  corvane::input::RabbitMQReader r("amqp://guest:guest@127.0.0.1:" + std::to_string(o.port) + "/", o.readerQueue,
                                 "");
  const auto t0 = Clock::now();
  if (auto s = r.Start(); !s) die("reader: " + s.error().Text());
  Drained d;
  std::vector<corvane::input::PacketWithAddr> batch;
  batch.reserve(64);
  auto take = [&] {
    d.envelopes += batch.size();
    for (const auto& p : batch) d.bytes += p.Data.size();
  };
  while (d.envelopes < want && r.PacketsWithAddr().ReceiveSome(batch, 64)) take();
  d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (auto s = r.Stop(); !s) die("stop: " + s.error().Text());
  while (r.PacketsWithAddr().ReceiveSome(batch, 64)) take();
  return d;
}

// What is left in the queue, ready or unacknowledged (none of ours is, once
// the consumer has closed its session).
uint32_t leftInQueue(const Options& o, const std::string& queue) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, "127.0.0.1", o.port) != AMQP_STATUS_OK) die("cannot connect");
  check(amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 1, 1, 0, 0, amqp_empty_table);
  if (ok == nullptr) die("queue " + queue + " is missing");
  const uint32_t left = ok->message_count;
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return left;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--reader-queue") o.readerQueue = next();
    else if (a == "--minimal-queue") o.minimalQueue = next();
    else if (a == "--count") o.count = std::stoull(next());
    else if (a == "--chunk") o.chunk = std::stoull(next());
    else die("unknown option " + a);
  }
  if (o.port == 0 || o.readerQueue.empty() || o.minimalQueue.empty() || o.count == 0 || o.chunk == 0) {
    die("usage: bench_mqin --port P --reader-queue A --minimal-queue B --count N [--chunk 50000]");
  }
  corvane::ops::Log().SetLevel(corvane::ops::Level::Error);

  Drained ours, minimal;
  std::vector<double> turnRatios;
  for (int turn = 0; ours.envelopes < o.count || minimal.envelopes < o.count; ++turn) {
    // Who goes first alternates, so neither always meets the broker just
    // after the other's teardown.
    Drained a, b;
    auto runReader = [&] {
      if (ours.envelopes < o.count) a = reader(o, std::min(o.chunk, o.count - ours.envelopes));
    };
    auto runMinimal = [&] {
      if (minimal.envelopes < o.count) b = minimalConsumer(o, std::min(o.chunk, o.count - minimal.envelopes));
    };
    if (turn % 2 == 0) {
      runReader();
      runMinimal();
    } else {
      runMinimal();
      runReader();
    }
    for (auto [total, part] : {std::pair{&ours, &a}, std::pair{&minimal, &b}}) {
      total->envelopes += part->envelopes;
      total->bytes += part->bytes;
      total->seconds += part->seconds;
    }
    if (a.seconds > 0 && b.seconds > 0) turnRatios.push_back((a.envelopes / a.seconds) / (b.envelopes / b.seconds));
  }
  for (const std::string& q : {o.readerQueue, o.minimalQueue}) {
    if (const uint32_t left = leftInQueue(o, q); left != 0) die(std::to_string(left) + " messages left in " + q);
  }
  if (ours.envelopes != o.count || minimal.envelopes != o.count) {
    die("consumed " + std::to_string(ours.envelopes) + " and " + std::to_string(minimal.envelopes) + " of " +
        std::to_string(o.count));
  }
  std::sort(turnRatios.begin(), turnRatios.end());
  const double rOurs = ours.envelopes / ours.seconds, rMinimal = minimal.envelopes / minimal.seconds;
  std::printf("reader envelopes=%llu seconds=%.3f per_second=%.0f packet_bytes=%llu\n",
              static_cast<unsigned long long>(ours.envelopes), ours.seconds, rOurs,
              static_cast<unsigned long long>(ours.bytes));
  std::printf("minimal envelopes=%llu seconds=%.3f per_second=%.0f body_bytes=%llu\n",
              static_cast<unsigned long long>(minimal.envelopes), minimal.seconds, rMinimal,
              static_cast<unsigned long long>(minimal.bytes));
  std::printf("ratio=%.2f turns=%zu turn_ratio_min=%.2f turn_ratio_max=%.2f\n", rOurs / rMinimal, turnRatios.size(),
              turnRatios.empty() ? 0.0 : turnRatios.front(), turnRatios.empty() ? 0.0 : turnRatios.back());
  return 0;
}
