// The handles of one kind (credentials or contexts) that the package hands
// out. Each belongs to the connection whose request made it: another
// connection that names it gets nothing (SEC_E_INVALID_HANDLE to its
// caller), a connection's handles go when it closes, and each connection
// may hold at most a set number. The lower word is random, so a handle
// value says nothing about any other; the upper word is the kind's tag.
//
// The owner is the connection being answered on the calling thread
// (HandleOwner::Scope, set by the service around each request); 0 outside
// any, as in the package's own tests.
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
  class Scope {
   public:
    explicit Scope(uint64_t owner) : previous_(current_) { current_ = owner; }
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const uint64_t previous_;
  };
  static uint64_t Current() { return current_; }

 private:
  static inline thread_local uint64_t current_ = 0;
};

template <typename T>
class HandleTable {
 public:
  // `perOwner` handles per connection, `total` over all of them.
  HandleTable(uint32_t tag, size_t perOwner, size_t total) : tag_(tag), perOwner_(perOwner), total_(total) {}

  // A new handle for `value`, owned by the current connection;
  // SEC_E_INSUFFICIENT_MEMORY when it holds its share already (or all are taken).
  uint32_t Add(std::shared_ptr<T> value, HandleValue& handle) {
    const uint64_t owner = HandleOwner::Current();
    std::lock_guard guard(lock_);
    size_t& held = held_[owner];
    if (held >= perOwner_ || entries_.size() >= total_) {
      if (held == 0) held_.erase(owner);
      return sec::kInsufficientMemory;
    }
    uint32_t lower = 0;
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&lower), sizeof lower) != 1) return sec::kInternalError;
    } while (lower == 0 || entries_.count(lower));
    entries_.emplace(lower, Entry{owner, std::move(value)});
    ++held;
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
    Release(it->second.owner);
    entries_.erase(it);
    return true;
  }

  // Every handle of a connection that has closed.
  void EraseOwner(uint64_t owner) {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second.owner == owner ? entries_.erase(it) : std::next(it);
    held_.erase(owner);
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  struct Entry {
    uint64_t owner;
    std::shared_ptr<T> value;
  };
  void Release(uint64_t owner) {
    auto it = held_.find(owner);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  const uint32_t tag_;
  const size_t perOwner_, total_;
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_;  // by lower word
  std::unordered_map<uint64_t, size_t> held_;    // handles per owner
};

}  // namespace sspd
