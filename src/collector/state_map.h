// StateMap: a text-keyed store whose entries all share one lifetime, with an
// optional entry limit that refuses new keys. Expired entries stay, unseen,
// until a sweep (cleanup()) removes them: a Janitor (collector/janitor.h)
// sweeps its maps on one thread. Lifetimes run on the monotonic clock. The
// keys a full map refuses are counted, and the operator is warned at the 1st,
// 10th, 100th ... of them: a full map otherwise only shows as records that
// lost their state.
//
// A sweep only unlinks what expired; the map's own writes free it, a few
// entries each (see cleanup()), so that the memory goes back through the
// allocator's cache of the thread that owns the map.
//
// The table is a chained hash table of our own whose nodes carry the key bytes
// inline: one allocation per entry keeps the open-file map small when a
// server holds a million files open. Each bucket also says which hashes its
// chain may hold, so that a new key goes in without reading any node: in a
// map of millions every node read is a cache miss.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/clock.h"
#include "collector/text_hash.h"
#include "common/thinning.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::collector {

using common::IsPowerOfTen;

// Where a map reports the new keys it refuses when full. The counter is the
// map's series of the refusal metric, shared by the same map of every
// correlation shard, so that both the metric and the thinning of the warning
// count the whole collector.
struct RefusalReport {
  std::string_view name;            // the map's name in the warning, as the metric's label
  ops::Counter* counter = nullptr;  // null: refusals are neither counted nor logged
};

template <typename V>
class StateMap {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The entries of several maps counted together against one limit: the
  // same map of every correlation shard shares one, so that maxEntries
  // bounds the whole collector rather than each shard.
  using SharedCount = std::shared_ptr<std::atomic<int64_t>>;

  // ttl must be positive; maxEntries <= 0 means no limit. With `shared`, the
  // limit applies to the entries of every map sharing it. `refusals` says
  // where refused keys are counted and warned about.
  StateMap(Duration ttl, int64_t maxEntries, std::shared_ptr<const Clock> clock = SystemClock(),
           SharedCount shared = nullptr, RefusalReport refusals = {})
      : ttl_(ttl),
        maxEntries_(maxEntries),
        clock_(std::move(clock)),
        shared_(maxEntries > 0 ? std::move(shared) : nullptr),
        refusals_(std::move(refusals)) {
    cur_.alloc(16);
  }
  ~StateMap() {
    clear();
    cur_.release();
    old_.release();
  }
  StateMap(const StateMap&) = delete;
  StateMap& operator=(const StateMap&) = delete;

  // Stores value under key with a fresh lifetime. Returns false, changing
  // nothing, when the map is full and key is new (the refusal is counted);
  // an existing key is always replaced, even in a full map.
  bool Set(std::string_view key, V value) {
    if (store(key, std::move(value))) return true;
    // Reported once the lock is released: the warning's write must never
    // hold up the other users of the map.
    reportRefusal();
    return false;
  }

  // The value when key is present and not expired (an entry is still found at
  // the exact instant it expires). Does not renew the lifetime.
  std::optional<V> Get(std::string_view key) const {
    const uint32_t h = hashOf(key);
    const int64_t now = nowNs();
    std::shared_lock lock(mu_, std::defer_lock);
    take(lock);
    Node* n = const_cast<StateMap*>(this)->find(key, h).node;
    if (n == nullptr || now > n->expires) return std::nullopt;
    return n->value;
  }

  // Starts loading the bucket of key into the cache, so that a Set or Get
  // of it made after other work finds it there: in a map of millions, the
  // misses of two operations then overlap instead of following each other.
  void Prefetch(std::string_view key) const {
    const uint32_t h = hashOf(key);
    std::shared_lock lock(mu_, std::defer_lock);
    take(lock);
    __builtin_prefetch(&cur_.b[h & (cur_.n - 1)]);
  }

  // Get and Delete in one step: removes key and returns its value when it
  // was present and not expired (an expired entry is removed all the same).
  std::optional<V> Take(std::string_view key) {
    const uint32_t h = hashOf(key);
    const int64_t now = nowNs();
    std::unique_lock lock(mu_, std::defer_lock);
    take(lock);
    Node* swept = takeSwept();
    const Where w = find(key, h);
    std::optional<V> out;
    if (w.node != nullptr) {
      if (now <= w.node->expires) out.emplace(std::move(w.node->value));
      swept = removeLocked(w, swept);
    }
    lock.unlock();
    freeChain(swept);
    return out;
  }

  void Delete(std::string_view key) {
    const uint32_t h = hashOf(key);
    std::unique_lock lock(mu_, std::defer_lock);
    take(lock);
    Node* swept = takeSwept();
    if (const Where w = find(key, h); w.node != nullptr) swept = removeLocked(w, swept);
    lock.unlock();
    freeChain(swept);
  }

  // Runs of buckets the sweeps have locked so far (each run holds the lock
  // once), for the tests of how a sweep shares the map.
  uint64_t SweepRuns() const { return sweepRuns_.load(std::memory_order_relaxed); }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::shared_lock lock(mu_, std::defer_lock);
    take(lock);
    return size_;
  }

  // A snapshot of every unexpired entry.
  std::unordered_map<std::string, V> GetAll() const {
    const int64_t now = nowNs();
    std::unordered_map<std::string, V> out;
    std::shared_lock lock(mu_, std::defer_lock);
    take(lock);
    auto collect = [&](Node* chain) {
      for (Node* n = chain; n != nullptr; n = n->next) {
        if (n->expires >= now) out.emplace(std::string(n->key(), n->keylen), n->value);
      }
    };
    for (size_t i = migrated_; i < old_.n; ++i) collect(headOf(old_.b[i]));
    for (size_t i = 0; i < cur_.n; ++i) collect(headOf(cur_.b[i]));
    return out;
  }

  // Removes every entry that expired before now; returns how many and adds
  // them to the TTL-eviction count. Run by the map's janitor; tests with a
  // manual clock call it directly.
  //
  // The sweep holds the lock for a bounded run of buckets at a time: a map
  // of a million entries must never stall the packet loop for the whole
  // sweep. What it removes is freed by the map's next writes, kFreePerWrite
  // entries each, outside the lock, or by the next sweep if no write came.
  // Between runs it lets every user that found the lock taken go first: the
  // lock gives no turn to a woken waiter, and a sweep that takes it straight
  // back (a run that removed nothing, the move of a previous table) would
  // otherwise keep the packet loop out for hundreds of runs.
  //
  // A sweep that can find nothing reads nothing: every entry lives the same
  // ttl from its last Set, so the earliest expiry among the entries a sweep
  // kept and those stored since is a bound under every entry's, and until
  // it passes there is nothing to remove. A collector without traffic then
  // sweeps nothing once its state has expired, and millions of entries
  // younger than their lifetime are not walked every tenth of it.
  size_t cleanup() {
    const int64_t now = nowNs();
    size_t removed = 0;
    size_t next = 0;
    int64_t keptEarliest = INT64_MAX;
    uint64_t growsAtStart = 0;
    Node* leftover = nullptr;
    {
      std::unique_lock lock(mu_);
      // What the map's writes have not freed since the last sweep, a whole
      // interval ago: its owner is quiet, so the sweep frees it itself.
      leftover = std::exchange(swept_, nullptr);
      if (old_.b == nullptr && earliest_ >= now) {
        lock.unlock();
        freeChain(leftover);
        return 0;
      }
      storedEarliest_ = INT64_MAX;
      growsAtStart = grows_;
    }
    freeChain(leftover);
    while (true) {
      Node* dead = nullptr;
      Node* deadTail = nullptr;
      while (waiting_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
      {
        std::unique_lock lock(mu_);
        sweepRuns_.fetch_add(1, std::memory_order_relaxed);
        // A previous table still being drained is moved over first, in runs
        // of the same size, so the sweep below sees every entry.
        if (old_.b != nullptr) {
          migrateSome(kSweepBuckets);
          continue;
        }
        if (next >= cur_.n) {
          // A table that grew during the sweep may have moved entries into
          // buckets already passed, unseen: no bound then, the next sweep
          // walks everything.
          earliest_ = grows_ != growsAtStart ? INT64_MIN : std::min(keptEarliest, storedEarliest_);
          break;
        }
        // Growth between runs moves entries between buckets; sweeping on by
        // index may then miss some until the next sweep, which only delays
        // their removal.
        const size_t end = std::min(cur_.n, next + kSweepBuckets);
        for (; next < end; ++next) {
          Bucket& b = cur_.b[next];
          if (b == 0) continue;
          // The chain is rebuilt from the entries kept, in their order, and
          // the bucket's summary from their hashes alone.
          Node* kept = nullptr;
          Node** tail = &kept;
          Bucket bits = 0;
          bool changed = false;
          for (Node* n = headOf(b); n != nullptr;) {
            Node* following = n->next;
            if (n->expires < now) {
              if (dead == nullptr) deadTail = n;
              n->next = dead;
              dead = n;
              --size_;
              ++removed;
              changed = true;
            } else {
              *tail = n;
              tail = &n->next;
              bits |= bitOf(n->hash);
              keptEarliest = std::min(keptEarliest, n->expires);
            }
            n = following;
          }
          if (!changed) continue;
          *tail = nullptr;
          b = reinterpret_cast<Bucket>(kept) | bits;
        }
        // Left for the map's writes to free: freed here, on the janitor's
        // thread, the memory went back through the allocator's shared lists
        // while the packet loop that owns the map allocated from them, and
        // the loop waited for their locks.
        if (dead != nullptr) {
          deadTail->next = swept_;
          swept_ = dead;
        }
      }
    }
    releaseEntries(removed);
    if (removed > 0) ops::M().ttl_evictions.Inc(removed);
    return removed;
  }

 private:
  // Buckets a sweep reads per hold of the lock. Every chain node it reads
  // in a table of millions is a cache miss, and a packet whose records
  // touch the map many times may wait for a run at each: with 4,096
  // buckets, packets waited 11-12 ms in 65-95 short waits while ten million
  // entries expired (and one read waited 14 ms); with 1,024, 8.9-10.1 ms.
  static constexpr size_t kSweepBuckets = 1024;

  // Takes the lock for a map user; one that has to wait is counted in
  // waiting_ meanwhile, so that the sweep lets it in before its next run.
  template <typename Lock>
  void take(Lock& lock) const {
    if (lock.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Buckets of the previous table moved per write: a table twice as large
  // takes as many more entries before it is full, so the move is always done
  // long before the next growth.
  static constexpr size_t kMigratePerWrite = 8;
  // Swept entries freed per write: a few microseconds on a write at most,
  // and a writing map frees faster than its entries expire.
  static constexpr size_t kFreePerWrite = 16;


  struct Node {
    Node* next;  // plain pointer: only buckets carry a summary
    int64_t expires;  // steady-clock nanoseconds
    uint32_t hash;
    uint32_t keylen;
    V value;
    char* key() { return reinterpret_cast<char*>(this + 1); }
    std::string_view keyView() { return {key(), keylen}; }
  };

  // A bucket: the head of its chain, with a summary of the chain's hashes in
  // the pointer's top 16 bits, which user-space addresses on x86-64 and
  // AArch64 leave clear. Each entry sets the bit its hash picks; a key whose
  // bit is clear is not in the chain. An empty bucket is 0.
  using Bucket = uintptr_t;
  static_assert(sizeof(Bucket) == 8, "the bucket summary needs 64-bit pointers");
  static constexpr int kSummaryShift = 48;
  static constexpr Bucket kHeadMask = (Bucket{1} << kSummaryShift) - 1;

  static Node* headOf(Bucket b) { return reinterpret_cast<Node*>(b & kHeadMask); }
  // The hash's top bits pick the summary bit: the low ones pick the bucket,
  // so every key of one bucket shares them.
  static Bucket bitOf(uint32_t h) { return Bucket{1} << (kSummaryShift + (h >> 28)); }
  static Bucket bucketOf(Node* chain) {
    Bucket b = reinterpret_cast<Bucket>(chain);
    for (Node* n = chain; n != nullptr; n = n->next) b |= bitOf(n->hash);
    return b;
  }
  // Links n in at the head of b's chain: no node of the chain is read.
  static void push(Bucket& b, Node* n) {
    n->next = headOf(b);
    b = reinterpret_cast<Bucket>(n) | (b & ~kHeadMask) | bitOf(n->hash);
  }

  // A bucket array of zeros. Large ones are mapped straight from the kernel,
  // whose fresh pages are zero until touched, so starting a bigger table
  // costs no pass over its memory whatever the allocator: some clear a
  // calloc block themselves (tcmalloc took 14 ms for the 32 MiB table of
  // four million buckets, on the packet loop and under the map's lock).
  static constexpr size_t kMappedTableBytes = size_t{1} << 20;
  struct Table {
    Bucket* b = nullptr;
    size_t n = 0;
    bool mapped = false;  // b came from mmap
    void alloc(size_t count) {
      const size_t bytes = count * sizeof(Bucket);
      if (bytes >= kMappedTableBytes) {
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        b = static_cast<Bucket*>(m);
        mapped = true;
      } else {
        b = static_cast<Bucket*>(std::calloc(count, sizeof(Bucket)));
        if (b == nullptr) throw std::bad_alloc();
        mapped = false;
      }
      n = count;
    }
    void release() {
      if (mapped) {
        ::munmap(b, n * sizeof(Bucket));
      } else {
        std::free(b);
      }
      b = nullptr;
      n = 0;
      mapped = false;
    }
  };

  // Set under the lock; false when the key is new and there is no room.
  bool store(std::string_view key, V&& value) {
    const uint32_t h = hashOf(key);
    const int64_t expires = nowNs() + ttlNs();
    std::unique_lock lock(mu_, std::defer_lock);
    take(lock);
    Node* swept = takeSwept();
    const bool stored = storeLocked(key, h, expires, std::move(value));
    lock.unlock();
    freeChain(swept);
    return stored;
  }
  bool storeLocked(std::string_view key, uint32_t h, int64_t expires, V&& value) {
    if (Node* n = find(key, h).node; n != nullptr) {
      n->value = std::move(value);
      n->expires = expires;
      return true;
    }
    if (!reserveEntry()) return false;
    Node* n = newNode(key, h, expires, std::move(value));
    // Renewals only move an expiry later: the bound stays one.
    earliest_ = std::min(earliest_, expires);
    storedEarliest_ = std::min(storedEarliest_, expires);
    if (size_ + 1 > cur_.n) grow();
    push(cur_.b[h & (cur_.n - 1)], n);
    ++size_;
    migrateSome(kMigratePerWrite);
    return true;
  }

  // One atomic increment per refusal; the count it returns alone decides
  // whether this refusal is one to warn about.
  void reportRefusal() {
    if (refusals_.counter == nullptr) return;
    const uint64_t refused = refusals_.counter->Inc();
    if (!IsPowerOfTen(static_cast<int64_t>(refused))) return;
    ops::Log().Log(ops::Level::Warning, "State map full: refused a new key",
                   {{"map", std::string(refusals_.name)},
                    {"max_entries", std::to_string(maxEntries_)},
                    {"refused", std::to_string(refused)}});
  }

  // Room for one new entry under the limit (the caller holds the lock).
  bool reserveEntry() {
    if (maxEntries_ <= 0) return true;
    if (!shared_) return static_cast<int64_t>(size_) < maxEntries_;
    if (shared_->fetch_add(1, std::memory_order_relaxed) < maxEntries_) return true;
    shared_->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void releaseEntries(size_t n) {
    if (shared_ && n > 0) shared_->fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  }

  static uint32_t hashOf(std::string_view key) {
    const uint64_t h = HashText(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  int64_t nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_->SteadyNow().time_since_epoch())
        .count();
  }
  int64_t ttlNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ttl_).count();
  }

  // Where a key's node is: its bucket, the node before it in the chain
  // (null for the head) and the node itself (null when the key is absent).
  struct Where {
    Bucket* bucket = nullptr;
    Node* prev = nullptr;
    Node* node = nullptr;
  };

  // While a previous table is being drained, its buckets not yet moved are
  // searched first.
  Where find(std::string_view key, uint32_t h) {
    if (old_.b != nullptr) {
      const size_t ob = h & (old_.n - 1);
      if (ob >= migrated_) {
        if (Where w = findIn(old_.b[ob], key, h); w.node != nullptr) return w;
      }
    }
    return findIn(cur_.b[h & (cur_.n - 1)], key, h);
  }
  static Where findIn(Bucket& b, std::string_view key, uint32_t h) {
    if ((b & bitOf(h)) == 0) return {&b};
    Node* prev = nullptr;
    for (Node* n = headOf(b); n != nullptr; prev = n, n = n->next) {
      if (n->hash == h && n->keyView() == key) return {&b, prev, n};
    }
    return {&b};
  }
  // Takes w.node out of its chain; the bucket's summary is made anew from
  // the entries left.
  static void unlink(const Where& w) {
    if (w.prev != nullptr) {
      w.prev->next = w.node->next;
      *w.bucket = bucketOf(headOf(*w.bucket));
    } else {
      *w.bucket = bucketOf(w.node->next);
    }
  }

  static Node* newNode(std::string_view key, uint32_t h, int64_t expires, V&& value) {
    void* mem = ::operator new(sizeof(Node) + key.size());
    if ((reinterpret_cast<Bucket>(mem) & ~kHeadMask) != 0) {
      // An address past 48 bits would not fit beside a bucket's summary.
      ::operator delete(mem);
      throw std::bad_alloc();
    }
    Node* n = static_cast<Node*>(mem);
    n->next = nullptr;
    n->expires = expires;
    n->hash = h;
    n->keylen = static_cast<uint32_t>(key.size());
    try {
      new (&n->value) V(std::move(value));
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    if (!key.empty()) std::memcpy(n->key(), key.data(), key.size());
    return n;
  }
  static void freeNode(Node* n) {
    n->value.~V();
    ::operator delete(static_cast<void*>(n));
  }
  static void freeChain(Node* n) {
    while (n != nullptr) {
      Node* following = n->next;
      freeNode(n);
      n = following;
    }
  }
  // Takes w.node out of the map and puts it at the head of `chain`, for the
  // caller to free with it once it has let go of the lock; returns the chain.
  Node* removeLocked(const Where& w, Node* chain) {
    unlink(w);
    --size_;
    releaseEntries(1);
    w.node->next = chain;
    migrateSome(kMigratePerWrite);
    return w.node;
  }
  // Up to kFreePerWrite swept entries, unlinked from swept_ for the caller
  // to free once it has let go of the lock.
  Node* takeSwept() {
    Node* first = swept_;
    if (first == nullptr) return nullptr;
    Node* last = first;
    for (size_t i = 1; i < kFreePerWrite && last->next != nullptr; ++i) last = last->next;
    swept_ = last->next;
    last->next = nullptr;
    return first;
  }

  // Doubles the table without stopping the world: entries move over from the
  // previous table a few buckets per write (and with the janitor's sweep),
  // so a map of millions of entries never stalls its caller for a rehash.
  void grow() {
    ++grows_;
    while (old_.b != nullptr) migrateSome(SIZE_MAX);  // not expected: see kMigratePerWrite
    old_ = cur_;
    migrated_ = 0;
    cur_ = Table{};
    cur_.alloc(old_.n * 2);
  }

  void migrateSome(size_t buckets) {
    if (old_.b == nullptr) return;
    const size_t mask = cur_.n - 1;
    for (; buckets > 0 && migrated_ < old_.n; --buckets, ++migrated_) {
      Node* chain = headOf(old_.b[migrated_]);
      old_.b[migrated_] = 0;
      while (chain != nullptr) {
        Node* n = chain;
        chain = chain->next;
        push(cur_.b[n->hash & mask], n);
      }
    }
    if (migrated_ == old_.n) {
      old_.release();
      migrated_ = 0;
    }
  }

  void clear() {
    for (Table* t : {&old_, &cur_}) {
      for (size_t i = 0; i < t->n; ++i) {
        freeChain(headOf(t->b[i]));
        t->b[i] = 0;
      }
    }
    releaseEntries(size_);
    size_ = 0;
    freeChain(std::exchange(swept_, nullptr));
  }

  const Duration ttl_;
  const int64_t maxEntries_;
  const std::shared_ptr<const Clock> clock_;
  const SharedCount shared_;
  const RefusalReport refusals_;
  mutable std::shared_mutex mu_;
  mutable std::atomic<int> waiting_{0};  // users blocked on mu_ (see take)
  std::atomic<uint64_t> sweepRuns_{0};
  Table cur_;
  Table old_;            // the previous table while entries move over; empty otherwise
  size_t migrated_ = 0;  // old_ buckets [0, migrated_) are moved
  size_t size_ = 0;
  Node* swept_ = nullptr;  // removed by a sweep, not yet freed (see cleanup)
  // No entry expires before earliest_ (steady ns): the earliest expiry a
  // sweep kept or a Set stored since, INT64_MAX for none, INT64_MIN for not
  // known. storedEarliest_ is the stores' part since the current sweep began.
  int64_t earliest_ = INT64_MAX;
  int64_t storedEarliest_ = INT64_MAX;
  uint64_t grows_ = 0;
};

}  // namespace corvane::collector
