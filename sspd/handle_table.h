// The handles of one kind (credentials or contexts) that the package hands
// out. Each belongs to the connection whose request made it: another
// connection that names it gets nothing (SEC_E_INVALID_HANDLE to its
// caller), a connection's handles go when it closes, and each connection
// may hold at most a set number. The lower word is random, so a handle
// value says nothing about any other; the upper word is the kind's tag.
//
// The owner is the connection being answered on the calling thread
// (HandleOwner::Scope, set by the service around each request); 0 outside
// any, as in the package's own tests. The scope also names the connecting
// user whose share the handles count against (kNoUser: root or the
// service's own user, who have no share), so that one user's connections
// together never take the handles the others need.
#pragma once

#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "request_decoder.h"
#include "status.h"

namespace sspd {

class HandleOwner {
 public:
  static constexpr int64_t kNoUser = -1;
  class Scope {
   public:
    explicit Scope(uint64_t owner, int64_t user = kNoUser) : previous_(current_), previousUser_(user_) {
      current_ = owner;
      user_ = user;
    }
    ~Scope() {
      current_ = previous_;
      user_ = previousUser_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const uint64_t previous_;
    const int64_t previousUser_;
  };
  static uint64_t Current() { return current_; }
  static int64_t CurrentUser() { return user_; }

 private:
  static inline thread_local uint64_t current_ = 0;
  static inline thread_local int64_t user_ = kNoUser;
};

template <typename T>
class HandleTable {
 public:
  // `perOwner` handles per connection, `total` over all of them, `perUser`
  // over all connections of one connecting user.
  HandleTable(uint32_t tag, size_t perOwner, size_t total) : tag_(tag), perOwner_(perOwner), total_(total) {}

  void SetLimits(size_t total, size_t perUser) {
    std::lock_guard guard(lock_);
    total_ = total;
    perUser_ = perUser;
  }

  // A new handle for `value`, owned by the current connection;
  // SEC_E_INSUFFICIENT_MEMORY when it holds its share already (or all are taken).
  uint32_t Add(std::shared_ptr<T> value, HandleValue& handle) {
    const uint64_t owner = HandleOwner::Current();
    const int64_t user = HandleOwner::CurrentUser();
    std::lock_guard guard(lock_);
    const bool userFull = user != HandleOwner::kNoUser && HeldBy(user) >= perUser_;
    size_t& held = held_[owner];
    if (held >= perOwner_ || entries_.size() >= total_ || userFull) {
      if (held == 0) held_.erase(owner);
      return sec::kInsufficientMemory;
    }
    uint32_t lower = 0;
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&lower), sizeof lower) != 1) return sec::kInternalError;
    } while (lower == 0 || entries_.count(lower));
    entries_.emplace(lower, Entry{owner, user, std::move(value)});
    ++held;
    if (user != HandleOwner::kNoUser) ++userHeld_[user];
    handle = {lower, tag_};
    return sec::kOk;
  }

  // The value of a handle the current connection owns, else null.
  std::shared_ptr<T> Find(HandleValue handle) const {
    if (handle.upper != tag_) return nullptr;
    std::lock_guard guard(lock_);
    auto it = entries_.find(handle.lower);
    return it == entries_.end() || it->second.owner != HandleOwner::Current() ? nullptr : it->second.value;
  }

  // False when the current connection owns no such handle.
  bool Erase(HandleValue handle) {
    if (handle.upper != tag_) return false;
    std::lock_guard guard(lock_);
    auto it = entries_.find(handle.lower);
    if (it == entries_.end() || it->second.owner != HandleOwner::Current()) return false;
    Release(it->second);
    entries_.erase(it);
    return true;
  }

  // Every handle of a connection that has closed.
  void EraseOwner(uint64_t owner) {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner != owner) {
        ++it;
        continue;
      }
      Release(it->second);
      it = entries_.erase(it);
    }
    held_.erase(owner);
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  struct Entry {
    uint64_t owner;
    int64_t user;
    std::shared_ptr<T> value;
  };
  size_t HeldBy(int64_t user) const {
    auto it = userHeld_.find(user);
    return it == userHeld_.end() ? 0 : it->second;
  }
  void Release(const Entry& entry) {
    auto it = held_.find(entry.owner);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    auto u = userHeld_.find(entry.user);
    if (u != userHeld_.end() && --u->second == 0) userHeld_.erase(u);
  }

  const uint32_t tag_;
  const size_t perOwner_;
  size_t total_;
  size_t perUser_ = SIZE_MAX;
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_;   // by lower word
  std::unordered_map<uint64_t, size_t> held_;     // handles per owner
  std::unordered_map<int64_t, size_t> userHeld_;  // handles per connecting user that has a share
};

}  // namespace sspd
