#include "app/run_mode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <fmt/ranges.h>

#include "app/correlation_shards.h"
#include "collector/key_builder.h"
#include "common/context.h"
#include "common/networks.h"
#include "common/url.h"
#include "input/rabbitmq_reader.h"
#include "input/file_reader.h"
#include "input/json_line.h"
#include "input/udp_listener.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "parser/packet.h"

namespace corvane::app {

namespace {

constexpr std::chrono::seconds kStateSizeInterval{10};

std::atomic<bool> leaveStateToProcessEnd{false};

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes the open-file count every 10 seconds, the first time 10 seconds
// after start, until the run ends.
std::jthread startStateSizeTask(const CorrelationShards& shards) {
  return std::jthread([&shards](std::stop_token st) {
    while (common::sleepCtx(st, kStateSizeInterval)) {
      ops::M().state_size.Set(static_cast<double>(shards.GetStateSize()));
    }
  });
}

}  // namespace

Result<std::unique_ptr<Pipeline>> NewPipeline(const config::Config& config, connectors::OutputConnector& output,
                                              std::string_view shardStall, bool measurePauses) {
  std::unique_ptr<Pipeline> p(new Pipeline());
  // The stages a record passes, built in its direction of travel: the
  // enrichment pipeline, the correlation shards that feed it, the record
  // publisher it feeds, and beside them the g-stream workers (which name
  // servers through the pipeline). Stop takes them down in the same
  // direction, the g-stream workers first; a stage that cannot start leaves
  // the ones before it to Stop.
  collector::CorrelatorConfig settings = buildCorrelatorConfig(config);
  p->enrichment_ = std::make_unique<collector::EnrichmentPipeline>(settings);
  if (Status s = p->enrichment_->Start(); !s) return s.error();
  p->shards_ = std::make_unique<CorrelationShards>(
      std::move(settings), config::CorrelationShardCount(config.State.CorrelationShards), *p->enrichment_,
      collector::ServerStatusLimits{.EntryTTLSeconds = config.State.EntryTTL,
                                    .StaleAfterSeconds = config.StatusPage.StaleAfter,
                                    .MaxServers = config.StatusPage.MaxServers,
                                    .Listed = nullptr});
  p->publisher_ = startRecordPublisher(output);
  Result<std::unique_ptr<GStreamWorkers>> gstream = startGStreamWorkers(*p->enrichment_, config, output);
  if (!gstream) return gstream.error();
  p->gstream_ = std::move(*gstream);
  p->destination_ = collector::EnrichmentDestination{p->publisher_->queue, config.AmqpExchangeWLCG};
  p->stateSize_ = startStateSizeTask(*p->shards_);
  p->stall_ = ParseShardStall(shardStall);
  if (measurePauses) p->pauses_ = std::make_unique<LoopPauses>();
  return p;
}

Pipeline::~Pipeline() { Stop(); }

std::function<std::vector<ops::ServerStatusRow>()> Pipeline::StatusRows() const {
  return [tables = shards_->StatusTables()] {
    std::vector<ops::ServerStatusRow> rows;
    const int64_t now = unixSeconds();
    for (const auto& t : *tables) t->AppendRows(rows, now);
    return rows;
  };
}

Status Pipeline::Run(input::PacketSource& source) {
  if (shards_->Count() > 1) ops::Log().Info("Correlating in {} shards", shards_->Count());
  Status s = shards_->Run(source, *gstream_, destination_, stall_.get(), pauses_.get());
  if (pauses_) pauses_->Log();
  return s;
}

void Pipeline::Stop() {
  if (gstream_) {
    gstream_->queue->Close();
    gstream_->Wait();
    ops::M().gstream_queue_size.Set(0);
    gstream_.reset();
  }
  // The shards have handed every record to enrichment, which writes into
  // the record queue until it stops, so the record queue closes only after
  // it.
  if (shards_) shards_->Stop();
  if (enrichment_) enrichment_->Stop();
  if (publisher_) {
    publisher_->queue->Close();
    publisher_->Wait();
    publisher_.reset();
  }
  if (stateSize_.joinable()) {
    stateSize_.request_stop();
    stateSize_.join();
  }
  // Everything is stopped and written. Freeing the state goes entry by entry
  // (three entries per file a replay has seen, and the DNS cache), which the
  // process's end does at once.
  if (leaveStateToProcessEnd.load()) {
    (void)shards_.release();
    (void)enrichment_.release();
  }
}

namespace {

// An empty WLCG list, whether `[]` in the file or an empty variable, counts
// as not given, so the enrichment pipeline's defaults apply: only a list
// with entries replaces them.
std::optional<std::vector<std::string>> givenList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

void LeaveStateToProcessEnd() { leaveStateToProcessEnd.store(true); }

std::string listenAddress(const std::string& ip, int64_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

collector::CorrelatorConfig buildCorrelatorConfig(const config::Config& config) {
  using std::chrono::seconds;
  collector::CorrelatorConfig c;
  c.EntryTTL = seconds(config.State.EntryTTL);
  c.MaxEntries = config.State.MaxEntries;
  c.EnableDNSEnrichment = config.State.EnableDNSEnrichment;
  c.DNSCacheTTL = seconds(config.State.DNSCacheTTL);
  c.DNSTimeout = seconds(config.State.DNSTimeout);
  c.EnrichmentWorkers = static_cast<int>(config.State.EnrichmentWorkers);
  c.EnrichmentQueueSize = config.State.EnrichmentQueueSize;
  c.WLCGMetadata.Producer = config.WLCG.Producer;
  c.WLCGMetadata.Type = config.WLCG.Type;
  c.WLCGMetadata.GStreamProducer = config.WLCG.GStreamProducer;
  c.WLCGVOs = givenList(config.WLCG.VOs);
  c.WLCGPathPrefixes = givenList(config.WLCG.PathPrefixes);
  c.DropPathPrefixes = config.Filter.DropPathPrefixes;
  c.DropVOs = config.Filter.DropVOs;
  return c;
}

Result<PacketSourceSetup> NewPacketSource(const config::Config& config) {
  PacketSourceSetup out;
  const config::InputKind kind = config::KindOf(config.Input);
  if (kind == config::InputKind::MessageQueue) {
    // Envelopes consumed from Input.BrokerURL (or amqp.url) on the queue
    // Input.Topic ("xrootd.monitoring" when empty).
    std::string brokerURL = config.Input.BrokerURL;
    if (brokerURL.empty() && config.AmqpURL) brokerURL = config.AmqpURL->String();
    std::string queueName = config.Input.Topic.empty() ? "xrootd.monitoring" : config.Input.Topic;
    // The broker as an operator can check it, never with its password.
    auto parsed = common::ParseUrl(brokerURL);
    std::string broker = parsed ? parsed->Redacted() : "(URL not shown, it does not parse)";
    out.source = input::NewRabbitMQReader(std::move(brokerURL), queueName, config.Input.TokenLocation,
                                          config.Input.FailoverURLs);
    out.startFailure = "Failed to start RabbitMQ reader:";
    out.stopFailure = "Failed to stop RabbitMQ reader:";
    out.announce = [queueName, broker, failover = config.Input.FailoverURLs.size()] {
      ops::Log().Info("Collector mode: Reading JSON messages from RabbitMQ queue: {}", queueName);
      ops::Log().Info("Input broker: {}{}", broker,
                      failover == 0 ? "" : fmt::format(", then {} failover nodes in turn", failover));
    };
    out.stoppedLine = "RabbitMQ reader stopped";
    return out;
  }
  if (kind == config::InputKind::File) {
    auto source = input::NewFileReaderWithFollow(config.Input.Path, config.Input.Base64Encoded,
                                                 config.Input.Follow);
    // One reading thread cannot decode lines as fast as several shards
    // correlate them: let the shards decode.
    source->SetDeferredDecoding(config::CorrelationShardCount(config.State.CorrelationShards) > 1);
    out.source = std::move(source);
    out.startFailure = "Failed to start file reader:";
    out.stopFailure = "Failed to stop file reader:";
    out.announce = [path = config.Input.Path, follow = config.Input.Follow] {
      ops::Log().Info("Collector mode: Reading packets from file: {} Follow: {}", path, follow);
    };
    return out;
  }
  auto source = input::NewUDPListener(config.ListenIp, static_cast<int>(config.ListenPort),
                                      static_cast<int>(config.ListenReceiveBuffer),
                                      config.ListenQueueSize);
  source->SetSockets(input::udpSocketCount(config.ListenSockets));
  if (!config.ListenAllowedSenders.empty()) {
    // Checked when the configuration was loaded.
    auto senders = common::ParseNetworks(config.ListenAllowedSenders);
    if (!senders) return Error::Wrap("listen.allowed_senders: %w", senders.error());
    source->SetAllowedSenders(std::move(*senders));
    ops::Log().Info("Taking UDP datagrams only from {}", fmt::join(config.ListenAllowedSenders, ", "));
  }
  input::UDPListener* udp = source.get();
  out.source = std::move(source);
  out.startFailure = "Failed to start UDP listener:";
  out.stopFailure = "Failed to stop UDP listener:";
  out.announce = [udp, address = listenAddress(config.ListenIp, config.ListenPort)] {
    ops::Log().Info("Collector mode: Listening for UDP messages at: {}", address);
    if (udp->Sockets() > 1) ops::Log().Info("Reading UDP through {} sockets", udp->Sockets());
  };
  return out;
}

void processPackets(input::PacketSource& source, collector::Correlator& correlator,
                    collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                    const collector::EnrichmentDestination& destination) {
  processPacketQueue(source.PacketsWithAddr(), correlator, pipeline, gstream, destination);
}

LoopPauses::ThreadUsage LoopPauses::Usage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000'000 + int64_t{t.tv_usec} * 1'000; };
  return {ns(u.ru_utime) + ns(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

bool LoopPauses::raise(Longest& l, std::chrono::nanoseconds took) {
  if (took.count() <= l.ns.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  if (took.count() <= l.ns.load(std::memory_order_relaxed)) return false;
  l.ns.store(took.count(), std::memory_order_relaxed);
  l.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
  return true;
}

void LoopPauses::noteNotable(std::chrono::nanoseconds took) {
  const auto second = static_cast<size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun_).count());
  if (second >= kSeconds) return;
  notable_[second].fetch_add(1, std::memory_order_relaxed);
  const auto us = static_cast<uint32_t>(std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(took).count(), UINT32_MAX));
  uint32_t seen = notableLongestUs_[second].load(std::memory_order_relaxed);
  while (us > seen && !notableLongestUs_[second].compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

void LoopPauses::note(Longest& any, Longest& own, ThreadUsage& usage, std::chrono::nanoseconds took,
                      const ThreadUsage& batch) {
  if (took.count() <= any.ns.load(std::memory_order_relaxed) &&
      took.count() <= own.ns.load(std::memory_order_relaxed)) {
    return;
  }
  const ThreadUsage now = Usage();
  const ThreadUsage spent{now.cpuNs - batch.cpuNs, now.blocked - batch.blocked, now.preempted - batch.preempted};
  if (spent.preempted == 0) raise(own, took);
  if (!raise(any, took)) return;
  std::lock_guard lock(mu_);
  usage = spent;
}

void LoopPauses::Log() const {
  auto ms = [](auto ns) { return std::chrono::duration<double, std::milli>(std::chrono::nanoseconds(ns)).count(); };
  std::lock_guard lock(mu_);
  // At warning level, the one shown by default: only a run that asked for
  // the measurement writes it.
  ops::Log().Warning(
      "Longest packet loop pause: {:.3f} ms on one packet ({:.1f} s after start; from its batch's "
      "start the thread ran {:.3f} ms, blocked {} times, was preempted {} times), {:.3f} ms handing "
      "records on ({:.1f} s after start; ran {:.3f} ms, blocked {} times, was preempted {} times); "
      "not preempted: {:.3f} ms on one packet ({:.1f} s after start), {:.3f} ms handing records on "
      "({:.1f} s after start)",
      ms(LongestPacket().count()), packet_.at, ms(packetUsage_.cpuNs), packetUsage_.blocked,
      packetUsage_.preempted, ms(LongestHandOff().count()), handOff_.at, ms(handOffUsage_.cpuNs),
      handOffUsage_.blocked, handOffUsage_.preempted, ms(LongestOwnPacket().count()), ownPacket_.at,
      ms(LongestOwnHandOff().count()), ownHandOff_.at);
  std::string seconds;
  for (size_t i = 0; i < kSeconds; ++i) {
    if (const uint32_t n = notable_[i].load(); n > 0) {
      seconds += fmt::format(" {}:{}/{:.1f}", i, n, notableLongestUs_[i].load() / 1000.0);
    }
  }
  ops::Log().Warning("Packets that took over {} ms, by second after start (second:count/longest ms):{}",
                     kNotable.count(), seconds.empty() ? std::string(" none") : seconds);
}

void processPacketQueue(input::PacketQueue& packets, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination,
                        ShardStall* stall, collector::ServerStatusTable* status,
                        LoopPauses* pauses) {
  // Packets are taken a batch at a time: one lock and at most one wake-up
  // per batch instead of per packet. The batch's counts and its records go
  // on together too: the counters and the enrichment queue are shared by
  // every shard, and each update of them costs a cache line's trip between
  // cores.
  constexpr size_t kTakeAtOnce = 64;
  constexpr size_t kHeldRecords = 4096;
  std::vector<input::PacketWithAddr> batch;
  batch.reserve(kTakeAtOnce);
  input::JsonLineDecoder envelopes;
  std::vector<double> parseTimes;
  parseTimes.reserve(kTakeAtOnce);
  collector::RecordList records;
  GStreamHandOff gstreamOut(gstream);
  LoopPauses::ThreadUsage batchStart;
  while (gstreamOut.Pending() ? packets.ReceiveSomeUntil(batch, kTakeAtOnce, gstreamOut.Deadline())
                              : packets.ReceiveSome(batch, kTakeAtOnce)) {
    if (batch.empty()) {  // the g-stream packets' time is up before another packet came
      gstreamOut.Flush();
      continue;
    }
    if (stall != nullptr) stall->Pause();
    // One reading of the clock serves the batch: the status table counts in
    // whole seconds.
    const int64_t now = status != nullptr ? unixSeconds() : 0;
    if (status != nullptr) status->Sweep(now);
    if (pauses != nullptr) batchStart = LoopPauses::Usage();
    uint64_t received = 0, failed = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& item = batch[i];
      if (i + 1 < batch.size()) input::PrefetchEnvelope(batch[i + 1]);
      // A capture line whose decoding the reader left to the loops; one that
      // does not decode is skipped, as the reader skips it.
      if (!input::OpenEnvelope(item, envelopes)) continue;
      ++received;
      collector::ServerStatusTable::Entry* server =
          status != nullptr ? status->Received(item.RemoteAddr, item.Data, now) : nullptr;
      auto started = std::chrono::steady_clock::now();
      Result<parser::Packet> parsed = parser::ParsePacket(std::move(item.Data));
      auto elapsed = std::chrono::steady_clock::now() - started;
      parseTimes.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
      if (!parsed) {
        ++failed;
        if (status != nullptr) status->ParseFailed(server);
        ops::Log().Debug("Failed to parse packet: {}", parsed.error());
        continue;
      }
      parsed->RemoteAddr = std::move(item.RemoteAddr);
      if (status != nullptr) status->Parsed(server, *parsed);
      const size_t before = records.size();
      routeParsedPacket(*parsed, correlator, gstreamOut, records, started);
      if (status != nullptr) status->Recorded(server, records.size() - before);
      if (pauses != nullptr) pauses->NotePacket(std::chrono::steady_clock::now() - started, batchStart);
    }
    ops::M().packets_received.Inc(received);
    ops::M().parse_time_ms.ObserveAll(parseTimes);
    ops::M().parse_errors.Inc(failed);
    ops::M().packets_parsed_ok.Inc(received - failed);
    parseTimes.clear();
    const auto handing = std::chrono::steady_clock::now();
    // While packets wait, the loop does not wait for enrichment's lock: a
    // worker or another loop that lost its core while holding it kept loops
    // waiting 10-20 ms. Records it cannot hand over at once go with the next
    // batch's, in order, up to kHeldRecords; a loop about to wait for
    // packets hands them over whatever it takes.
    if (packets.SizeHint() > 0 && records.size() < kHeldRecords) {
      if (pipeline.TryEnqueueAllForEnrichment(records, destination)) records.clear();
    } else {
      pipeline.EnqueueAllForEnrichment(records, destination);
      records.clear();
    }
    if (gstreamOut.Due(handing)) gstreamOut.Flush();
    if (pauses != nullptr) pauses->NoteHandOff(std::chrono::steady_clock::now() - handing, batchStart);
  }
  pipeline.EnqueueAllForEnrichment(records, destination);
  gstreamOut.Flush();
}

namespace {

void debugDump(const parser::Packet& p) {
  ops::Log().Debug(
      "Parsed packet from {} (ServerID: {}) - Type: {:c}, IsXML: {}, MapRecord: {}, "
      "UserRecord: {}, FileRecords: {}",
      p.RemoteAddr, collector::BuildServerID(p.Header.ServerStart, p.RemoteAddr),
      static_cast<char>(p.PacketType), p.IsXML, p.MapRecord.has_value(),
      p.UserRecord.has_value(), p.FileRecords.size());
  if (p.MapRecord) {
    ops::Log().Debug("  MapRecord - DictId: {}, Info: {}", p.MapRecord->DictId, p.MapRecord->Info);
  }
  if (p.UserRecord) {
    const auto& u = *p.UserRecord;
    ops::Log().Debug("  UserRecord - DictId: {}, Username: {}, Protocol: {}, Host: {}", u.DictId,
                     u.UserInfo.Username, u.UserInfo.Protocol, u.UserInfo.Host);
    if (!u.AuthInfo.DN.empty() || !u.AuthInfo.Org.empty()) {
      ops::Log().Debug("    AuthInfo - DN: {}, Org: {}, Role: {}, Groups: {}", u.AuthInfo.DN,
                       u.AuthInfo.Org, u.AuthInfo.Role, u.AuthInfo.Groups);
    }
    if (!u.TokenInfo.Subject.empty() || u.TokenInfo.UserDictID != 0) {
      ops::Log().Debug(
          "    TokenInfo - UserDictID: {}, Subject: {}, Username: {}, Org: {}, Role: {}, "
          "Groups: {}",
          u.TokenInfo.UserDictID, u.TokenInfo.Subject, u.TokenInfo.Username, u.TokenInfo.Org,
          u.TokenInfo.Role, u.TokenInfo.Groups);
    }
  }
  for (size_t i = 0; i < p.FileRecords.size(); ++i) {
    const auto& r = p.FileRecords[i];
    if (const auto* c = std::get_if<parser::FileCloseRecord>(&r)) {
      ops::Log().Debug("  FileRecord[{}] - Close: FileId={}, Read={}, Write={}", i, c->Header.FileId,
                       c->Xfr.Read, c->Xfr.Write);
    } else if (const auto* o = std::get_if<parser::FileOpenRecord>(&r)) {
      ops::Log().Debug("  FileRecord[{}] - Open: FileId={}, User={}, Lfn={}", i, o->Header.FileId,
                       o->User, o->Lfn);
    } else if (const auto* t = std::get_if<parser::FileTimeRecord>(&r)) {
      ops::Log().Debug("  FileRecord[{}] - Time: TBeg={}, TEnd={}", i, t->TBeg, t->TEnd);
    }
  }
}

}  // namespace

void handleParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination) {
  collector::RecordList records;
  GStreamHandOff handOff(gstream);
  routeParsedPacket(packet, correlator, handOff, records, std::chrono::steady_clock::now());
  handOff.Flush();
  pipeline.EnqueueAllForEnrichment(records, destination);
}

void routeParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                       GStreamHandOff& gstream, collector::RecordList& records,
                       std::chrono::steady_clock::time_point now) {
  if (ops::Log().GetLevel() == ops::Level::Debug) debugDump(packet);

  if (!packet.GStreamRecord) {
    collector::RecordList out = correlator.ProcessPacket(packet);
    records.insert(records.end(), std::make_move_iterator(out.begin()),
                   std::make_move_iterator(out.end()));
    return;
  }
  gstream.Add(std::make_unique<parser::Packet>(std::move(packet)), now);
}

}  // namespace corvane::app
