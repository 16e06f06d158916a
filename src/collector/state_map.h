// StateMap: a text-keyed store whose entries all share one lifetime, with an
// optional entry limit that refuses new keys and a janitor thread that sweeps
// expired entries. Lifetimes run on the monotonic clock.
//
// The table is a chained hash table of our own whose nodes carry the key bytes
// inline: one allocation per entry keeps the open-file map small when a
// server holds a million files open.
#pragma once

#include <algorithm>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/clock.h"
#include "collector/text_hash.h"
#include "ops/metrics.h"

namespace corvane::collector {

template <typename V>
class StateMap {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The entries of several maps counted together against one limit: the
  // same map of every correlation shard shares one, so that maxEntries
  // bounds the whole collector rather than each shard.
  using SharedCount = std::shared_ptr<std::atomic<int64_t>>;

  // ttl and cleanupInterval must be positive; maxEntries <= 0 means no limit.
  // With `shared`, the limit applies to the entries of every map sharing it.
  // Starts the janitor, which runs cleanup() every cleanupInterval.
  StateMap(Duration ttl, int64_t maxEntries, Duration cleanupInterval,
           std::shared_ptr<const Clock> clock = SystemClock(), SharedCount shared = nullptr)
      : ttl_(ttl),
        maxEntries_(maxEntries),
        clock_(std::move(clock)),
        shared_(maxEntries > 0 ? std::move(shared) : nullptr) {
    cur_.alloc(16);
    janitor_ = std::jthread([this, cleanupInterval](std::stop_token st) {
      janitorLoop(st, cleanupInterval);
    });
  }
  ~StateMap() {
    Stop();
    clear();
    cur_.release();
    old_.release();
  }
  StateMap(const StateMap&) = delete;
  StateMap& operator=(const StateMap&) = delete;

  // Stores value under key with a fresh lifetime. Returns false, changing
  // nothing, when the map is full and key is new; an existing key is always
  // replaced, even in a full map.
  bool Set(std::string_view key, V value) {
    const uint32_t h = hashOf(key);
    const int64_t expires = nowNs() + ttlNs();
    std::unique_lock lock(mu_);
    Node** slot = find(key, h);
    if (*slot != nullptr) {
      (*slot)->value = std::move(value);
      (*slot)->expires = expires;
      return true;
    }
    if (!reserveEntry()) return false;
    Node* n = newNode(key, h, expires, std::move(value));
    if (size_ + 1 > cur_.n) {
      grow();
      slot = &cur_.b[h & (cur_.n - 1)];
      n->next = *slot;
      *slot = n;
    } else {
      // find() left slot at the end of the chain in the current table.
      *slot = n;
    }
    ++size_;
    migrateSome(kMigratePerWrite);
    return true;
  }

  // The value when key is present and not expired (an entry is still found at
  // the exact instant it expires). Does not renew the lifetime.
  std::optional<V> Get(std::string_view key) const {
    const uint32_t h = hashOf(key);
    const int64_t now = nowNs();
    std::shared_lock lock(mu_);
    Node* n = *const_cast<StateMap*>(this)->find(key, h);
    if (n == nullptr || now > n->expires) return std::nullopt;
    return n->value;
  }

  // Get and Delete in one step: removes key and returns its value when it
  // was present and not expired (an expired entry is removed all the same).
  std::optional<V> Take(std::string_view key) {
    const uint32_t h = hashOf(key);
    const int64_t now = nowNs();
    std::unique_lock lock(mu_);
    Node** slot = find(key, h);
    if (*slot == nullptr) return std::nullopt;
    Node* n = *slot;
    *slot = n->next;
    --size_;
    releaseEntries(1);
    std::optional<V> out;
    if (now <= n->expires) out.emplace(std::move(n->value));
    freeNode(n);
    migrateSome(kMigratePerWrite);
    return out;
  }

  void Delete(std::string_view key) {
    const uint32_t h = hashOf(key);
    std::unique_lock lock(mu_);
    Node** slot = find(key, h);
    if (*slot == nullptr) return;
    Node* n = *slot;
    *slot = n->next;
    --size_;
    releaseEntries(1);
    freeNode(n);
    migrateSome(kMigratePerWrite);
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::shared_lock lock(mu_);
    return size_;
  }

  // A snapshot of every unexpired entry.
  std::unordered_map<std::string, V> GetAll() const {
    const int64_t now = nowNs();
    std::unordered_map<std::string, V> out;
    std::shared_lock lock(mu_);
    auto collect = [&](Node* chain) {
      for (Node* n = chain; n != nullptr; n = n->next) {
        if (n->expires >= now) out.emplace(std::string(n->key(), n->keylen), n->value);
      }
    };
    for (size_t i = migrated_; i < old_.n; ++i) collect(old_.b[i]);
    for (size_t i = 0; i < cur_.n; ++i) collect(cur_.b[i]);
    return out;
  }

  // Ends the janitor and waits for it. Safe to call more than once.
  void Stop() {
    if (janitor_.joinable()) {
      janitor_.request_stop();
      janitor_.join();
    }
  }

  // Removes every entry that expired before now; returns how many and adds
  // them to the TTL-eviction count. Run by the janitor; tests with a manual
  // clock call it directly.
  //
  // The sweep holds the lock for a bounded run of buckets at a time and
  // frees the removed entries outside it: a map of a million entries must
  // never stall the packet loop for the whole sweep.
  size_t cleanup() {
    const int64_t now = nowNs();
    size_t removed = 0;
    size_t next = 0;
    while (true) {
      Node* dead = nullptr;
      {
        std::unique_lock lock(mu_);
        // A previous table still being drained is moved over first, in runs
        // of the same size, so the sweep below sees every entry.
        if (old_.b != nullptr) {
          migrateSome(kSweepBuckets);
          continue;
        }
        if (next >= cur_.n) break;
        // Growth between runs moves entries between buckets; sweeping on by
        // index may then miss some until the next sweep, which only delays
        // their removal.
        const size_t end = std::min(cur_.n, next + kSweepBuckets);
        for (; next < end; ++next) {
          Node** slot = &cur_.b[next];
          while (*slot != nullptr) {
            Node* n = *slot;
            if (n->expires < now) {
              *slot = n->next;
              n->next = dead;
              dead = n;
              --size_;
              ++removed;
            } else {
              slot = &n->next;
            }
          }
        }
      }
      while (dead != nullptr) {
        Node* n = dead;
        dead = dead->next;
        freeNode(n);
      }
    }
    releaseEntries(removed);
    if (removed > 0) ops::M().ttl_evictions.Inc(removed);
    return removed;
  }

 private:
  static constexpr size_t kSweepBuckets = 4096;
  // Buckets of the previous table moved per write: a table twice as large
  // takes as many more entries before it is full, so the move is always done
  // long before the next growth.
  static constexpr size_t kMigratePerWrite = 8;


  struct Node {
    Node* next;
    int64_t expires;  // steady-clock nanoseconds
    uint32_t hash;
    uint32_t keylen;
    V value;
    char* key() { return reinterpret_cast<char*>(this + 1); }
    std::string_view keyView() { return {key(), keylen}; }
  };

  // A bucket array from calloc: large ones come as fresh zero pages from the
  // kernel, so starting a bigger table costs no pass over its memory.
  struct Table {
    Node** b = nullptr;
    size_t n = 0;
    void alloc(size_t count) {
      b = static_cast<Node**>(std::calloc(count, sizeof(Node*)));
      if (b == nullptr) throw std::bad_alloc();
      n = count;
    }
    void release() {
      std::free(b);
      b = nullptr;
      n = 0;
    }
  };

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

  // The slot holding key's node, or the null slot at the end of its chain in
  // the current table. While a previous table is being drained, its buckets
  // not yet moved are searched first.
  Node** find(std::string_view key, uint32_t h) {
    if (old_.b != nullptr) {
      const size_t ob = h & (old_.n - 1);
      if (ob >= migrated_) {
        for (Node** slot = &old_.b[ob]; *slot != nullptr; slot = &(*slot)->next) {
          if ((*slot)->hash == h && (*slot)->keyView() == key) return slot;
        }
      }
    }
    Node** slot = &cur_.b[h & (cur_.n - 1)];
    while (*slot != nullptr) {
      Node* n = *slot;
      if (n->hash == h && n->keyView() == key) return slot;
      slot = &n->next;
    }
    return slot;
  }

  static Node* newNode(std::string_view key, uint32_t h, int64_t expires, V&& value) {
    void* mem = ::operator new(sizeof(Node) + key.size());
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

  // Doubles the table without stopping the world: entries move over from the
  // previous table a few buckets per write (and with the janitor's sweep),
  // so a map of millions of entries never stalls its caller for a rehash.
  void grow() {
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
      Node* chain = old_.b[migrated_];
      old_.b[migrated_] = nullptr;
      while (chain != nullptr) {
        Node* n = chain;
        chain = chain->next;
        n->next = cur_.b[n->hash & mask];
        cur_.b[n->hash & mask] = n;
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
        Node*& b = t->b[i];
        while (b != nullptr) {
          Node* n = b;
          b = b->next;
          freeNode(n);
        }
      }
    }
    releaseEntries(size_);
    size_ = 0;
  }

  void janitorLoop(std::stop_token st, Duration interval) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      if (cv.wait_for(lk, st, interval, [] { return false; })) break;
      if (st.stop_requested()) break;
      cleanup();
    }
  }

  const Duration ttl_;
  const int64_t maxEntries_;
  const std::shared_ptr<const Clock> clock_;
  const SharedCount shared_;
  mutable std::shared_mutex mu_;
  Table cur_;
  Table old_;            // the previous table while entries move over; empty otherwise
  size_t migrated_ = 0;  // old_ buckets [0, migrated_) are moved
  size_t size_ = 0;
  std::jthread janitor_;  // last: started after everything it uses exists
};

}  // namespace corvane::collector
