// The run modes: one packet source wired to the processing pipeline (parse,
// correlate, enrich, emit), the packet loop on the caller's task, and the
// orderly stop that drains everything the source delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "app/emission.h"
#include "collector/correlator.h"
#include "collector/enrichment.h"
#include "config/config.h"
#include "connectors/output.h"
#include "input/packet_source.h"
#include "ops/log.h"

namespace corvane::app {

// Chooses the run mode by Input.Type and runs it. Returns once the packet
// loop has ended and the pipeline is drained. A stop request on `stop` (the
// signal watcher's) stops the source, which ends the loop the same way the
// end of a capture file does. The error is the source's, when it gave up
// before its input ended (a capture file that could not be read on).
Status runCollectorMode(const config::Config& config, connectors::OutputConnector& output,
                        std::shared_ptr<ops::Logger> logger, std::stop_token stop = {});

Status runCollectorModeUDP(const config::Config& config, connectors::OutputConnector& output,
                           std::shared_ptr<ops::Logger> logger, std::stop_token stop = {});
// The message-queue mode: envelopes consumed from Input.BrokerURL (or amqp.url)
// on the queue Input.Topic ("xrootd.monitoring" when empty).
Status runCollectorModeRabbitMQ(const config::Config& config, connectors::OutputConnector& output,
                                std::shared_ptr<ops::Logger> logger, std::stop_token stop);
Status runCollectorModeFile(const config::Config& config, connectors::OutputConnector& output,
                            std::shared_ptr<ops::Logger> logger, std::stop_token stop = {});

// For a caller that ends the process as soon as the run mode returns (the
// collector's main): the run modes then leave their correlation state to the
// end of the process instead of freeing it entry by entry, which after a
// replay of a million accesses holds the exit up by about a second. Every
// record is written and every task stopped first either way.
void LeaveStateToProcessEnd();

collector::CorrelatorConfig buildCorrelatorConfig(const config::Config& config,
                                                  std::shared_ptr<ops::Logger> logger);

// The address a UDP run listens on, as its mode line shows it.
std::string listenAddress(const std::string& ip, int64_t port);

// The packet loop: until the source's queue is closed and drained. The
// correlator's records go to `pipeline`.
void processPackets(input::PacketSource& source, collector::Correlator& correlator,
                    collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                    const collector::EnrichmentDestination& destination, ops::Logger& logger);

class ShardStall;

// The packet loop over one queue: a source's, or a correlation shard's.
// `stall`, a test hook, may pause it.
void processPacketQueue(input::PacketQueue& packets, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination, ops::Logger& logger,
                        ShardStall* stall = nullptr);

// Routes one parsed packet: g-stream packets to the g-stream workers, all
// others through the correlator into the enrichment pipeline.
void handleParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination, ops::Logger& logger);

// handleParsedPacket that appends the correlator's records to `records`, in
// order, for the caller to hand to enrichment with those of other packets.
void routeParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                       GStreamWorkers& gstream, ops::Logger& logger, collector::RecordList& records);

}  // namespace corvane::app
