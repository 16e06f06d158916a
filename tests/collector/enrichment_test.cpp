#include "collector/enrichment.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <future>

#include "collector/correlator.h"
#include "enrichment_test_util.h"
#include "ops/metrics.h"
#include "testing/log_capture.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using testing::FakeResolver;
using corvane::testing::LogCapture;
using testing::PayloadMember;

// Builds a record that owes a server lookup, a client lookup, both or neither, depending on which
// addresses are given.
std::unique_ptr<CollectorRecord> record(std::string file, std::string serverLookup = "",
                                        std::string clientLookup = "") {
  auto r = std::make_unique<CollectorRecord>();
  r->Filename = std::move(file);
  r->Site = "SITE";
  if (!serverLookup.empty()) {
    // The address also serves as the hostname, so a record whose lookup gives no name still shows
    // the address, which the tests then expect in the payload.
    r->ServerIP = r->Server = r->ServerHostname = serverLookup;
    r->needsServerDNS = true;
    r->serverEnrichmentIP = serverLookup;
  }
  if (!clientLookup.empty()) {
    r->needsDNSEnrichment = true;
    r->enrichmentIP = clientLookup;
  }
  return r;
}

// The destination stays empty because the queue tests only look at the record and deliver nothing.
EnrichmentRequest request(std::string file) { return EnrichmentRequest{record(std::move(file)), {}}; }

// A refused request reports why: a full queue gives neither accepted nor closed, a closed one
// gives closed.
TEST(EnrichmentWorkQueue, CapacityOrderAndClose) {
  auto q = NewEnrichmentWorkQueue(3);
  for (const char* f : {"/a", "/b", "/c"}) {
    auto r = q->Enqueue(request(f));
    EXPECT_TRUE(r.accepted && !r.closed) << f;
  }
  auto full = q->Enqueue(request("/d"));
  EXPECT_FALSE(full.accepted);
  EXPECT_FALSE(full.closed);
  // The refused fourth request must not be counted in the gauge.
  EXPECT_EQ(ops::M().enrichment_queue_size.Value(), 3);

  // Frees one place before the close, so the refusal of /e below can only come from the close and
  // not from the capacity.
  EXPECT_EQ(q->Dequeue()->record->Filename, "/a");
  q->Close();
  auto closed = q->Enqueue(request("/e"));
  EXPECT_FALSE(closed.accepted);
  EXPECT_TRUE(closed.closed);
  // Queued requests outlive the close.
  EXPECT_EQ(q->Dequeue()->record->Filename, "/b");
  EXPECT_EQ(q->Dequeue()->record->Filename, "/c");
  EXPECT_FALSE(q->Dequeue().has_value());
  // Asked a second time because a closed, empty queue must go on returning nothing instead of
  // blocking.
  EXPECT_FALSE(q->Dequeue().has_value());
  EXPECT_EQ(ops::M().enrichment_queue_size.Value(), 0);

  // A capacity of zero or less selects the default of one million.
  EXPECT_EQ(NewEnrichmentWorkQueue(0)->Capacity(), 1000000u);
  EXPECT_EQ(NewEnrichmentWorkQueue(-4)->Capacity(), 1000000u);
}

// Follows the page count through a full cycle. Storage comes in pages of up to 4096 requests,
// allocated on the first enqueue and given back once read.
TEST(EnrichmentWorkQueue, PagesGrowAndShrinkWithTheBacklog) {
  auto q = NewEnrichmentWorkQueue(5000);
  EXPECT_EQ(q->PageCount(), 0u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(q->Enqueue(request(std::to_string(i))).accepted);
  EXPECT_EQ(q->PageCount(), 2u);  // 4096, then the 904 left of the capacity
  EXPECT_FALSE(q->Enqueue(request("over")).accepted);
  // Reading exactly 4096 requests uses up the first page, so only the page of 904 is left.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(q->Dequeue()->record->Filename, std::to_string(i));
  EXPECT_EQ(q->PageCount(), 1u);
  // Room freed by the first page takes a new page behind the partly read one.
  ASSERT_TRUE(q->Enqueue(request("next")).accepted);
  // The 904-request page has no free slot although the queue has room, so this request needs a
  // page of its own.
  EXPECT_EQ(q->PageCount(), 2u);
  for (int i = 4096; i < 5000; ++i) ASSERT_EQ(q->Dequeue()->record->Filename, std::to_string(i));
  EXPECT_EQ(q->Dequeue()->record->Filename, "next");
  EXPECT_EQ(q->Size(), 0u);
  // An idle queue keeps at most the page it is still filling; more
  // requests go on into it instead of a new one.
  EXPECT_EQ(q->PageCount(), 1u);
  ASSERT_TRUE(q->Enqueue(request("again")).accepted);
  EXPECT_EQ(q->PageCount(), 1u);
  EXPECT_EQ(q->Dequeue()->record->Filename, "again");
}

// A worker takes a run of requests in order, at most what it asks for;
// only one at a time while the backlog wakes sleepers (slow lookups), so a
// lookup never holds up records another worker could take.
TEST(EnrichmentWorkQueue, WorkersTakeRunsInOrder) {
  auto q = NewEnrichmentWorkQueue(100);
  // With backlog waking off, a worker may take several requests in one call.
  q->SetWakeForBacklog(false);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(q->Enqueue(request(std::to_string(i))).accepted);
  std::vector<EnrichmentRequest> taken;
  // Seven are queued and four asked for, so this call takes 0 to 3 and the next one gets the
  // remaining 4 to 6.
  ASSERT_TRUE(q->DequeueSome(taken, 4, false));
  ASSERT_EQ(taken.size(), 4u);
  ASSERT_TRUE(q->DequeueSome(taken, 4, true));  // appends the three left
  ASSERT_EQ(taken.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(taken[i].record->Filename, std::to_string(i));
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(ops::M().enrichment_queue_size.Value(), 0);

  // From here a call hands out one request even though two are queued and four are asked for.
  q->SetWakeForBacklog(true);
  for (const char* f : {"/a", "/b"}) ASSERT_TRUE(q->Enqueue(request(f)).accepted);
  taken.clear();
  ASSERT_TRUE(q->DequeueSome(taken, 4, true));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].record->Filename, "/a");
  q->Close();
  ASSERT_TRUE(q->DequeueSome(taken, 4, true));  // queued requests outlive the close
  EXPECT_EQ(taken.back().record->Filename, "/b");
  // Closed and empty: the call returns false and leaves the vector as it was, with /a and /b still
  // in it.
  EXPECT_FALSE(q->DequeueSome(taken, 4, true));
  EXPECT_EQ(taken.size(), 2u);
}

// The close may come before or after either thread starts to wait. Both orders must end with an
// empty result; a missed wake-up would leave get() hanging.
TEST(EnrichmentWorkQueue, CloseWakesWaitingWorkers) {
  auto q = NewEnrichmentWorkQueue(3);
  auto a = std::async(std::launch::async, [&] { return q->Dequeue().has_value(); });
  auto b = std::async(std::launch::async, [&] { return q->Dequeue().has_value(); });
  q->Close();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
}

// An enrichment pipeline with a scripted resolver, its log captured at debug
// level while it lasts, and one results queue.
struct Pipeline {
  explicit Pipeline(bool dns = true, int workers = 1, int64_t queue = 0,
                    std::function<void(CorrelatorConfig&)> tweak = nullptr) {
    CorrelatorConfig cfg;
    cfg.EnableDNSEnrichment = dns;
    cfg.EnrichmentWorkers = workers;
    cfg.EnrichmentQueueSize = queue;
    cfg.Resolver = resolver;
    if (tweak) tweak(cfg);
    c = std::make_unique<EnrichmentPipeline>(cfg);
    EXPECT_TRUE(c->Start());
  }
  std::vector<EnrichedRecord> Drain(size_t n) {
    std::vector<EnrichedRecord> out;
    while (out.size() < n) {
      auto r = results->Receive();
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  LogCapture log{ops::Level::Debug};  // before the pipeline: outlives its workers
  CaptureSink* sink = &log.Sink();
  std::shared_ptr<RecordQueue> results = std::make_shared<RecordQueue>(1000);
  EnrichmentDestination dest{results, "wlcg.ex"};
  std::unique_ptr<EnrichmentPipeline> c;
};

// Drops are counted one by one but logged only when the total reaches a power of ten: 100 drops
// give warnings at 1, 10 and 100.
TEST(EnrichmentPipeline, FullQueueDropsAndWarnsAtPowersOfTen) {
  Pipeline p(true, 1, 3);
  p.resolver->SetBlocking(true);
  const uint64_t droppedBefore = ops::M().enrichment_queue_dropped.Value();

  // The only worker is held inside a lookup, so the queue fills up.
  p.c->EnqueueForEnrichment(record("/held", "10.0.0.1"), p.dest);
  // Without this wait /held could still be in the queue and take one of its three places, and /q3
  // would be dropped.
  p.resolver->WaitForCalls(1);
  for (const char* f : {"/q1", "/q2", "/q3"}) p.c->EnqueueForEnrichment(record(f), p.dest);
  for (int i = 0; i < 100; ++i) p.c->EnqueueForEnrichment(record("/dropped"), p.dest);

  EXPECT_EQ(ops::M().enrichment_queue_dropped.Value() - droppedBefore, 100u);
  EXPECT_EQ(p.c->enrichmentDropCount(), 100);
  EXPECT_EQ(p.sink->Count("enrichment queue full"), 3);
  for (const char* n : {"1", "10", "100"}) {
    // The text before the number is part of the match, so the search for 1 does not also find the
    // lines for 10 and 100.
    EXPECT_EQ(p.sink->Count(std::string("level=warning msg=\"enrichment queue full (capacity 3); ") +
                            n + " records dropped total\""),
              1)
        << n;
  }

  p.resolver->Release();
  // The held record and the three queued ones come out; the 100 dropped ones must not, which the
  // size check after Stop confirms.
  auto got = p.Drain(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(PayloadMember(got[0], "filename"), "/held");
  EXPECT_EQ(PayloadMember(got[3], "filename"), "/q3");
  p.c->Stop();
  EXPECT_EQ(p.results->Size(), 0u);
}

// Stop ends the running lookup, starts no new one and still delivers what is queued. Names already
// in the cache are used even then.
TEST(EnrichmentPipeline, StopDrainsQueuedRecordsWithoutNewLookups) {
  Pipeline p(true, 1);
  p.resolver->SetBlocking(true);
  p.c->dnsCache()->Set("10.0.0.9", "cached.example.org");

  p.c->EnqueueForEnrichment(record("/held", "10.0.0.1"), p.dest);
  p.resolver->WaitForCalls(1);
  p.c->EnqueueForEnrichment(record("/uncached", "10.0.0.2"), p.dest);
  p.c->EnqueueForEnrichment(record("/cached", "10.0.0.9"), p.dest);
  // The resolver is never released here, so Stop itself has to end the held lookup.
  p.c->Stop();

  // The one call is for /held. /uncached was not looked up after the stop, and /cached found its
  // name in the cache.
  EXPECT_EQ(p.resolver->TotalCalls(), 1);
  // Checked before draining: the three records must already be delivered when Stop returns.
  ASSERT_EQ(p.results->Size(), 3u);
  auto got = p.Drain(3);
  struct Want {
    const char* file;
    const char* hostname;
  };
  const Want want[] = {{"/held", "10.0.0.1"}, {"/uncached", "10.0.0.2"}, {"/cached", "cached.example.org"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(PayloadMember(got[i], "filename"), want[i].file);
    EXPECT_EQ(PayloadMember(got[i], "server_hostname"), want[i].hostname);
  }

  // Afterwards the caller does the work itself, before the call returns.
  p.c->EnqueueForEnrichment(record("/late", "10.0.0.9"), p.dest);
  // The size is read without waiting, which shows that the record was delivered within the call.
  ASSERT_EQ(p.results->Size(), 1u);
  EXPECT_EQ(PayloadMember(p.Drain(1)[0], "server_hostname"), "cached.example.org");
  // Ignored: no record, or nowhere to deliver.
  p.c->EnqueueForEnrichment(nullptr, p.dest);
  p.c->EnqueueForEnrichment(record("/nowhere"), EnrichmentDestination{nullptr, "x"});
  EXPECT_EQ(p.results->Size(), 0u);
}

// A packet's records handed over together obey the same capacity, order,
// drop counting and throttled warning as one at a time.
TEST(EnrichmentPipeline, RecordsOfOnePacketTogether) {
  Pipeline p(true, 1, 3);
  p.resolver->SetBlocking(true);
  const uint64_t droppedBefore = ops::M().enrichment_queue_dropped.Value();
  p.c->EnqueueForEnrichment(record("/held", "10.0.0.1"), p.dest);
  p.resolver->WaitForCalls(1);

  RecordList batch;
  // Three places are free, so /b1 to /b3 are queued and /b4 and /b5 dropped.
  for (const char* f : {"/b1", "/b2", "/b3", "/b4", "/b5"}) batch.push_back(record(f));
  p.c->EnqueueAllForEnrichment(batch, p.dest);
  EXPECT_EQ(ops::M().enrichment_queue_dropped.Value() - droppedBefore, 2u);
  // The warning comes at the first drop, not at the end of the batch with the total. The second
  // drop is no power of ten and stays silent.
  EXPECT_EQ(p.sink->Count("enrichment queue full (capacity 3); 1 records dropped total"), 1);
  EXPECT_EQ(p.sink->Count("enrichment queue full"), 1);

  p.resolver->Release();
  auto got = p.Drain(4);
  ASSERT_EQ(got.size(), 4u);
  const char* want[] = {"/held", "/b1", "/b2", "/b3"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PayloadMember(got[i], "filename"), want[i]);

  // After Stop the caller does the work, in order.
  p.c->Stop();
  RecordList late;
  for (const char* f : {"/l1", "/l2"}) late.push_back(record(f));
  p.c->EnqueueAllForEnrichment(late, p.dest);
  auto after = p.Drain(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(PayloadMember(after[0], "filename"), "/l1");
  EXPECT_EQ(PayloadMember(after[1], "filename"), "/l2");
}

// A packet loop's hand-off that finds the queue's lock taken gives the
// records back untouched, in order, instead of waiting; offered again once
// the lock is free, they arrive in that order, behind nothing and before
// what came after.
TEST(EnrichmentPipeline, TryingABusyQueueGivesTheRecordsBack) {
  Pipeline p(false, 1);
  auto q = p.c->WorkQueueForTests();
  ASSERT_NE(q, nullptr);
  RecordList batch;
  for (const char* f : {"/t1", "/t2", "/t3"}) batch.push_back(record(f));
  std::vector<const CollectorRecord*> before;
  for (auto& r : batch) before.push_back(r.get());
  {
    auto held = q->HoldForTests();
    EXPECT_FALSE(p.c->TryEnqueueAllForEnrichment(batch, p.dest));
  }
  ASSERT_EQ(batch.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(batch[i].get(), before[i]);
  batch.push_back(record("/t4"));
  EXPECT_TRUE(p.c->TryEnqueueAllForEnrichment(batch, p.dest));
  auto got = p.Drain(4);
  ASSERT_EQ(got.size(), 4u);
  const char* want[] = {"/t1", "/t2", "/t3", "/t4"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PayloadMember(got[i], "filename"), want[i]);
}

// A backlog larger than the results queue at Stop still reaches the
// publisher: stopping ends lookups, never deliveries.
TEST(EnrichmentPipeline, StopDeliversABacklogLargerThanTheResultsQueue) {
  Pipeline p(true, 1);
  // Room for only two results, so the worker has to wait for the reader again and again while it
  // delivers the backlog.
  p.results = std::make_shared<RecordQueue>(2);
  p.dest = EnrichmentDestination{p.results, "wlcg.ex"};
  p.resolver->SetBlocking(true);
  p.c->EnqueueForEnrichment(record("/held", "10.0.0.1"), p.dest);
  p.resolver->WaitForCalls(1);
  for (int i = 0; i < 50; ++i) p.c->EnqueueForEnrichment(record("/b" + std::to_string(i)), p.dest);

  std::vector<std::string> got;
  // Reads on its own thread because Stop waits for the backlog to be delivered; with nobody
  // reading, the two places would fill up and Stop could not finish.
  std::thread publisher([&] {
    while (auto r = p.results->Receive()) got.push_back(PayloadMember(*r, "filename"));
  });
  p.c->Stop();  // cancels the held lookup; all 51 must still be delivered
  // Close only after Stop, when the deliveries are done. It ends the reader's loop, and the join
  // makes it valid to read the vector here.
  p.results->Close();
  publisher.join();
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got.front(), "/held");
  EXPECT_EQ(got.back(), "/b49");
}

// Every correlation shard hands its records to the one pipeline, all at
// once: each record comes out exactly once, whether it was handed over alone
// or with the other records of its packet, and a Stop right after the last
// hand-over still delivers them all.
TEST(EnrichmentPipeline, ShardsFeedingOnePipelineDeliverEveryRecordOnce) {
  Pipeline p(false, 3);
  constexpr int kShards = 4;
  constexpr int kPerShard = 3000;
  auto name = [](int shard, int i) { return "/s" + std::to_string(shard) + "/" + std::to_string(i); };
  std::vector<std::string> got;
  std::thread publisher([&] {
    while (auto r = p.results->Receive()) got.push_back(PayloadMember(*r, "filename"));
  });
  std::vector<std::thread> shards;
  for (int s = 0; s < kShards; ++s) {
    shards.emplace_back([&, s] {
      for (int i = 0; i < kPerShard;) {
        if (i % 4 == 0) {
          p.c->EnqueueForEnrichment(record(name(s, i++)), p.dest);
          continue;
        }
        RecordList packet;
        for (int k = 0; k < 5 && i < kPerShard; ++k) packet.push_back(record(name(s, i++)));
        p.c->EnqueueAllForEnrichment(packet, p.dest);
      }
    });
  }
  for (auto& s : shards) s.join();
  p.c->Stop();
  p.results->Close();
  publisher.join();

  std::vector<std::string> want;
  for (int s = 0; s < kShards; ++s) {
    for (int i = 0; i < kPerShard; ++i) want.push_back(name(s, i));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.c->enrichmentDropCount(), 0);
}

// Records handed over before the workers start wait for them; a pipeline
// stopped without ever starting them delivers them itself.
TEST(EnrichmentPipeline, RecordsHandedOverBeforeStartAreDelivered) {
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "started" : "never started");
    LogCapture quiet(ops::Level::Warning);
    CorrelatorConfig cfg;
    cfg.EnrichmentWorkers = 2;
    EnrichmentPipeline pipeline(cfg);
    auto results = std::make_shared<RecordQueue>(10);
    const EnrichmentDestination dest{results, ""};
    pipeline.EnqueueForEnrichment(record("/early/1"), dest);
    pipeline.EnqueueForEnrichment(record("/early/2"), dest);
    if (start) {
      ASSERT_TRUE(pipeline.Start());
    }
    pipeline.Stop();
    results->Close();
    std::vector<std::string> got;
    while (auto r = results->TryReceive()) got.push_back(PayloadMember(*r, "filename"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/early/1", "/early/2"}));
  }
}

// Sends seven records through one worker, so the five that pass the filters arrive in the order
// they were queued.
TEST(EnrichmentPipeline, FilterLookupsAndForm) {
  Pipeline p(true, 1, 0, [](CorrelatorConfig& cfg) {
    cfg.DropVOs = {"dropme"};
    cfg.DropPathPrefixes = {"/tmp/"};
  });
  p.resolver->Answer("10.0.0.1", {"node.a.example.org."});
  // Only the first name counts, and its trailing dot is removed: the record gets
  // srv.b.example.net.
  p.resolver->Answer("10.0.0.2", {"srv.b.example.net.", "alias.example.net"});
  p.resolver->Fail("10.0.0.3", "server misbehaving");
  const uint64_t voDrops = ops::M().records_dropped.WithLabel("vo").Value();
  const uint64_t pathDrops = ops::M().records_dropped.WithLabel("path_prefix").Value();

  auto dropVO = record("/data/x", "10.0.0.2");
  // The path matches no dropped prefix, so this record counts only under vo; the /tmp/ record has
  // no VO and counts only under path_prefix.
  dropVO->VO = "dropme";
  p.c->EnqueueForEnrichment(std::move(dropVO), p.dest);
  p.c->EnqueueForEnrichment(record("/tmp/x", "10.0.0.2"), p.dest);
  p.c->EnqueueForEnrichment(record("/data/1", "10.0.0.2", "10.0.0.1"), p.dest);
  p.c->EnqueueForEnrichment(record("/data/2", "10.0.0.2", "10.0.0.1"), p.dest);
  p.c->EnqueueForEnrichment(record("/data/3", "10.0.0.3", "10.0.0.3"), p.dest);
  p.c->EnqueueForEnrichment(record("/data/4", "10.0.0.3"), p.dest);
  auto cms = record("/store/mc/f.root", "10.0.0.2");
  // This VO sends the record to the destination's WLCG exchange in the WLCG form; the other
  // records leave Exchange empty.
  cms->VO = "cms";
  p.c->EnqueueForEnrichment(std::move(cms), p.dest);

  auto got = p.Drain(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(ops::M().records_dropped.WithLabel("vo").Value() - voDrops, 1u);
  EXPECT_EQ(ops::M().records_dropped.WithLabel("path_prefix").Value() - pathDrops, 1u);

  struct Want {
    const char* file;
    const char* serverHostname;
    const char* userDomain;
    const char* exchange;  // "wlcg.ex": the WLCG form, with its own member names
    const char* payloadHas;
  };
  // The server keeps its full name, while the client's is cut to its domain: node.a.example.org
  // becomes example.org. A failed lookup leaves the server address in place and the user domain
  // empty.
  const Want want[] = {
      {"/data/1", "srv.b.example.net", "example.org", "",
       R"("server_hostname":"srv.b.example.net")"},
      {"/data/2", "srv.b.example.net", "example.org", "", R"("user_domain":"example.org")"},
      {"/data/3", "10.0.0.3", "", "", R"("server_hostname":"10.0.0.3")"},
      {"/data/4", "10.0.0.3", "", "", R"("filename":"/data/4")"},
      {"/store/mc/f.root", "srv.b.example.net", "", "wlcg.ex", R"("server_host":"srv.b.example.net")"},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].file);
    const bool wlcg = *want[i].exchange != '\0';
    EXPECT_EQ(PayloadMember(got[i], wlcg ? "file_lfn" : "filename"), want[i].file);
    EXPECT_EQ(PayloadMember(got[i], wlcg ? "server_host" : "server_hostname"), want[i].serverHostname);
    EXPECT_EQ(PayloadMember(got[i], wlcg ? "client_domain" : "user_domain"), want[i].userDomain);
    EXPECT_EQ(got[i].Exchange, want[i].exchange);
    EXPECT_NE(got[i].Payload.find(want[i].payloadHas), std::string::npos) << got[i].Payload;
  }
  // Successes are cached, failures asked again for every record.
  EXPECT_EQ(p.resolver->Calls("10.0.0.1"), 1);
  // Three delivered records need this address, but only the first asks the resolver.
  EXPECT_EQ(p.resolver->Calls("10.0.0.2"), 1);
  // /data/3 asks twice, for its server and its client, and /data/4 once.
  EXPECT_EQ(p.resolver->Calls("10.0.0.3"), 3);
}

// Records still pass through the workers with DNS off; they keep the address as server name, and a
// direct lookup gives an empty name without asking the resolver.
TEST(EnrichmentPipeline, DNSOffMakesNoLookups) {
  Pipeline p(false, 2);
  p.c->EnqueueForEnrichment(record("/data/1", "10.0.0.2"), p.dest);
  auto got = p.Drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(PayloadMember(got[0], "server_hostname"), "10.0.0.2");
  EXPECT_EQ(got[0].Exchange, "");
  EXPECT_EQ(p.c->lookupDNSHostname("10.0.0.2"), "");
  EXPECT_EQ(p.resolver->TotalCalls(), 0);
  EXPECT_EQ(p.sink->Count("Started 2 enrichment workers"), 1);
}

// The enricher settles what a record owes, whatever the lookup gave: a
// name, a failure, or nothing because a stop cut it short. Afterwards the
// record needs no lookup and keeps no address to look up.
TEST(DNSRecordEnricher, SettlesWhatTheRecordOwes) {
  struct Case {
    const char* name;
    bool answers;  // the resolver knows both addresses
    bool stopped;
    const char* serverHostname;
    const char* userDomain;
  };
  const Case cases[] = {
      {"names found", true, false, "srv.b.example.net", "example.org"},
      {"lookups failed", false, false, "10.0.0.2", ""},
      {"stopped", true, true, "10.0.0.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<FakeResolver>();
    if (c.answers) {
      resolver->Answer("10.0.0.1", {"node.a.example.org."});
      resolver->Answer("10.0.0.2", {"srv.b.example.net."});
    }
    StateMap<std::string> cache(1h, 0);
    LogCapture quiet(ops::Level::Warning);
    DNSRecordEnricher enricher(cache, resolver, 1s);
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    auto r = record("/data/1", "10.0.0.2", "10.0.0.1");
    enricher.Enrich(stop.get_token(), *r);
    EXPECT_EQ(r->ServerHostname, c.serverHostname);
    EXPECT_EQ(r->UserDomain, c.userDomain);
    EXPECT_FALSE(r->NeedsEnrichment());
    EXPECT_TRUE(r->serverEnrichmentIP.empty());
    EXPECT_TRUE(r->enrichmentIP.empty());
  }
}

TEST(DNSLookup, CacheResolverAndLogLines) {
  struct Case {
    const char* name;
    const char* address;
    std::vector<std::string> answer;  // empty: fail with the error below
    const char* error;
    const char* want;
    // Resolver calls after the same address is looked up twice: 1 when the name was cached, 2 when
    // a failure was asked again, 0 when the text is not an IP address.
    int callsAfterTwo;
    // Null when the input is rejected before any lookup, in which case no lookup line may be
    // logged at all.
    const char* line;  // expected debug line (msg) after the first lookup
  };
  const Case cases[] = {
      {"success, trailing dot removed, cached", "10.0.0.1", {"a.b.example.org.", "other."}, "",
       "a.b.example.org", 1, "DNS lookup success: 10.0.0.1 -> a.b.example.org"},
      {"IPv6", "2001:db8::1", {"v6.example.org"}, "", "v6.example.org", 1,
       "DNS lookup success: 2001:db8::1 -> v6.example.org"},
      {"failure not cached", "10.0.0.2", {}, "server misbehaving", "", 2,
       "DNS lookup failed for 10.0.0.2: server misbehaving"},
      {"not an address", "not-an-ip", {}, "", "", 0, nullptr},
      {"empty", "", {}, "", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline for each case, so that cached names, call counts and log lines do not carry
    // over.
    Pipeline p;
    if (!c.answer.empty()) p.resolver->Answer(c.address, c.answer);
    if (*c.error) p.resolver->Fail(c.address, c.error);
    EXPECT_EQ(p.c->lookupDNSHostname(c.address), c.want);
    if (c.line) {
      EXPECT_EQ(p.sink->Count(std::string("level=debug msg=\"") + c.line + "\""), 1);
    } else {
      EXPECT_EQ(p.sink->Count("DNS lookup"), 0);
    }
    EXPECT_EQ(p.c->lookupDNSHostname(c.address), c.want);
    EXPECT_EQ(p.resolver->Calls(c.address), c.callsAfterTwo);
    if (c.callsAfterTwo == 1) {
      // The hit is logged once, by the second lookup; the first one found the cache empty.
      EXPECT_EQ(p.sink->Count(std::string("DNS cache hit: ") + c.address + " -> " + c.want), 1);
    }
  }
}

TEST(DNSLookup, SlowResolverGivesNoNameAfterTheTimeout) {
  Pipeline p(true, 1, 0, [](CorrelatorConfig& cfg) { cfg.DNSTimeout = 20ms; });
  p.resolver->SetBlocking(true);  // never released: only the deadline ends it
  // An answer exists, so the empty result below comes from the timeout and not from an unknown
  // address.
  p.resolver->Answer("10.0.0.5", {"late.example.org"});
  EXPECT_EQ(p.c->lookupDNSHostname("10.0.0.5"), "");
  EXPECT_EQ(p.sink->Count("DNS lookup failed for 10.0.0.5: i/o timeout"), 1);

  // The same timeout met by a worker: the record is still delivered, with its address as the
  // server name.
  p.c->EnqueueForEnrichment(record("/slow", "10.0.0.5"), p.dest);
  auto got = p.Drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(PayloadMember(got[0], "server_hostname"), "10.0.0.5");
  // A timeout is not stored, so a later lookup can still find the name.
  EXPECT_EQ(p.c->dnsCache()->Get("10.0.0.5"), std::nullopt);
}

}  // namespace
}  // namespace corvane::collector
