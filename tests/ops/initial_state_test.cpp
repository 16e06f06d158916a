// What exists before anything has run: every metric at zero, the root logger
// at info level. Kept in a binary of its own so no other test touches it first.
#include <gtest/gtest.h>

#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::ops {
namespace {

// Written out by hand: names, help texts, types and bucket bounds are the
// operator-facing contract.
constexpr const char* kFreshExposition =
    "# HELP corvane_enrichment_queue_dropped Total number of enrichment records dropped because the bounded queue was at capacity\n"
    "# TYPE corvane_enrichment_queue_dropped counter\n"
    "corvane_enrichment_queue_dropped 0\n"
    "# HELP corvane_enrichment_queue_size Current number of pending records in the enrichment queue\n"
    "# TYPE corvane_enrichment_queue_size gauge\n"
    "corvane_enrichment_queue_size 0\n"
    "# HELP corvane_gstream_packets_enqueued The total number of gstream packets accepted into the async worker queue\n"
    "# TYPE corvane_gstream_packets_enqueued counter\n"
    "corvane_gstream_packets_enqueued 0\n"
    "# HELP corvane_gstream_queue_dropped The total number of gstream packets dropped because the bounded gstream queue was full\n"
    "# TYPE corvane_gstream_queue_dropped counter\n"
    "corvane_gstream_queue_dropped 0\n"
    "# HELP corvane_gstream_queue_size Current number of pending gstream packets in the async worker queue\n"
    "# TYPE corvane_gstream_queue_size gauge\n"
    "corvane_gstream_queue_size 0\n"
    "# HELP corvane_messages_published The total number of messages published to the message bus\n"
    "# TYPE corvane_messages_published counter\n"
    "corvane_messages_published 0\n"
    "# HELP corvane_output_write_failures The total number of messages an output failed to write, labeled by output (file or queue)\n"
    "# TYPE corvane_output_write_failures counter\n"
    "corvane_output_write_failures{output=\"file\"} 0\n"
    "corvane_output_write_failures{output=\"queue\"} 0\n"
    "# HELP corvane_packets_parsed_ok The total number of packets parsed successfully\n"
    "# TYPE corvane_packets_parsed_ok counter\n"
    "corvane_packets_parsed_ok 0\n"
    "# HELP corvane_packets_received The total number of packets received\n"
    "# TYPE corvane_packets_received counter\n"
    "corvane_packets_received 0\n"
    "# HELP corvane_parse_errors The total number of parse errors\n"
    "# TYPE corvane_parse_errors counter\n"
    "corvane_parse_errors 0\n"
    "# HELP corvane_parse_time_ms Packet parsing time in milliseconds\n"
    "# TYPE corvane_parse_time_ms histogram\n"
    "corvane_parse_time_ms_bucket{le=\"0.01\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.02\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.04\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.08\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.16\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.32\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"0.64\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"1.28\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"2.56\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"5.12\"} 0\n"
    "corvane_parse_time_ms_bucket{le=\"+Inf\"} 0\n"
    "corvane_parse_time_ms_sum 0\n"
    "corvane_parse_time_ms_count 0\n"
    "# HELP corvane_queue_dropped The oldest queued messages dropped because the queue reached queue_max_messages\n"
    "# TYPE corvane_queue_dropped counter\n"
    "corvane_queue_dropped 0\n"
    "# HELP corvane_queue_size The number of messages in the queue\n"
    "# TYPE corvane_queue_size gauge\n"
    "corvane_queue_size 0\n"
    "# HELP corvane_rabbitmq_reconnects The total number of reconnections to rabbitmq bus\n"
    "# TYPE corvane_rabbitmq_reconnects counter\n"
    "corvane_rabbitmq_reconnects 0\n"
    "# HELP corvane_records_dropped The total number of records dropped by the filter before publishing, labeled by reason (vo or path_prefix)\n"
    "# TYPE corvane_records_dropped counter\n"
    "# HELP corvane_records_emitted The total number of collector records emitted\n"
    "# TYPE corvane_records_emitted counter\n"
    "corvane_records_emitted 0\n"
    "# HELP corvane_request_latency_ms Request latency in milliseconds (collector mode)\n"
    "# TYPE corvane_request_latency_ms histogram\n"
    "corvane_request_latency_ms_bucket{le=\"1\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"2\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"4\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"8\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"16\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"32\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"64\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"128\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"256\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"512\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"1024\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"2048\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"4096\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"8192\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"16384\"} 0\n"
    "corvane_request_latency_ms_bucket{le=\"+Inf\"} 0\n"
    "corvane_request_latency_ms_sum 0\n"
    "corvane_request_latency_ms_count 0\n"
    "# HELP corvane_state_collisions The total number of state key collisions\n"
    "# TYPE corvane_state_collisions counter\n"
    "corvane_state_collisions 0\n"
    "# HELP corvane_state_size Current number of entries in the state map\n"
    "# TYPE corvane_state_size gauge\n"
    "corvane_state_size 0\n"
    "# HELP corvane_ttl_evictions The total number of state entries evicted due to TTL\n"
    "# TYPE corvane_ttl_evictions counter\n"
    "corvane_ttl_evictions 0\n"
    "# HELP corvane_udp_packets_dropped The total number of UDP datagrams dropped because the listener's packet queue was full\n"
    "# TYPE corvane_udp_packets_dropped counter\n"
    "corvane_udp_packets_dropped 0\n"
    "# HELP corvane_udp_packets_refused The total number of UDP datagrams dropped before parsing because their sender is not in listen.allowed_senders\n"
    "# TYPE corvane_udp_packets_refused counter\n"
    "corvane_udp_packets_refused 0\n"
    "# HELP corvane_validations_failed The total number of packets that failed validation\n"
    "# TYPE corvane_validations_failed counter\n"
    "corvane_validations_failed 0\n";

// Exact comparison of the whole text, so a changed help text, type, bucket bound, family order or
// final newline fails here just as a nonzero value does. Families stand in byte order of their
// names, so the expected block for a new metric belongs at its sorted place in kFreshExposition,
// not at the end. Nothing may touch a metric earlier in the process: one Inc on
// corvane_messages_published would turn its line into "corvane_messages_published 1", and nothing
// in these tests sets the registry back to zero.
TEST(InitialState, ExpositionShowsAllTwentyMetricsAtZero) {
  // Labeled counters start out in two ways. corvane_output_write_failures already lists its "file"
  // and "queue" series at 0, while corvane_records_dropped shows just its HELP and TYPE lines,
  // because a reason gets a series when WithLabel first asks for it. Even an empty histogram
  // prints every bucket, then its sum and count: parse time doubles from 0.01 to 5.12, ten bounds
  // plus +Inf, and request latency doubles from 1 to 16384, fifteen bounds plus +Inf.
  EXPECT_EQ(RenderMetrics(), kFreshExposition);
}

// Reads the root logger as Log() first hands it out, with no SetLogger or SetLevel call before it.
// The root is shared by the whole process: after a test such as the one in log_test.cpp that
// installs a "debug" logger, Log() would return that one and the level check would fail.
TEST(InitialState, RootLoggerIsInfoLevel) {
  // The stored level and the filter are checked apart, since a logger could report Info and still
  // let the wrong lines through.
  EXPECT_EQ(Log().GetLevel(), Level::Info);
  // The threshold is inclusive: a line at exactly the logger's own level is written. A root at
  // Warning would fail here.
  EXPECT_TRUE(Log().Enabled(Level::Info));
  // Together with the check above this pins the cutoff from both sides. On its own it would also
  // hold for a root at Warning or Error; a root at Debug or Trace is what it rules out.
  EXPECT_FALSE(Log().Enabled(Level::Debug));
}

}  // namespace
}  // namespace corvane::ops
