// The service's account database: users (with a salted, slow hash of their
// password and its NT hash, never the password itself), groups and
// membership, kept in a
// text file that is rewritten atomically after every change (temporary file,
// flush to disk, rename), so that a crash leaves the old or the new file,
// never a broken one. A change is answered only once it is on disk; changes
// that arrive while the file is being written are written together next.
// Readers work on the last committed state and never wait for a write.
//
// The NT hash is what NTLM needs to check a logon, and it is
// password-equivalent: the file is written with mode 0600, and a file that
// other users may read or write is refused.
//
// The file is locked (FILE.lock) from Load on for the object's life, so a
// second service on the same file does not start. The file's last line
// counts the lines before it and carries their SHA-256, so a file cut short
// or changed is refused rather than read as fewer or other accounts.
//
// Names are matched ignoring the case of ASCII letters and keep the case they
// were created with. Every call is safe from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sspd {

struct PasswordHash {
  uint32_t iterations = 0;  // 0: no password set
  std::string salt;         // raw bytes
  std::string hash;         // raw bytes (PBKDF2-HMAC-SHA256)
  std::string ntHash;       // 16 raw bytes; empty for a password set before the file kept it
};

class AccountDatabase {
 public:
  // An empty `file` keeps the accounts in memory only.
  AccountDatabase(std::filesystem::path file, uint32_t hashIterations);
  ~AccountDatabase();
  AccountDatabase(const AccountDatabase&) = delete;
  AccountDatabase& operator=(const AccountDatabase&) = delete;

  // Takes the file's lock and reads the file; a missing file is an empty
  // database. False, with a message naming the file (and the line), when
  // another service holds the lock, the file, its lock or its folder is
  // another user's or others may write it, or the file is not one of ours
  // or not whole (its end line counts its lines and carries their SHA-256).
  // At the first Load, temporary files an interrupted write left are
  // removed; a file of an older form is written again in the current one.
  bool Load(std::string& error);

  // Creates the user or replaces its password (a null password: none set).
  uint32_t SetUser(const std::u16string& name, const std::optional<std::u16string>& password);
  // A change that the committed state refuses is answered at once. With
  // kNever, one that it does not refuse is not made and answered kMustWait
  // (it has to wait for its write), so that a caller that must not block can
  // hand it to one that may.
  enum class Waiting { kAllowed, kNever };
  uint32_t DeleteUser(const std::u16string& name, Waiting waiting = Waiting::kAllowed);
  uint32_t AddGroup(const std::u16string& name, Waiting waiting = Waiting::kAllowed);
  uint32_t RemoveGroup(const std::u16string& name, Waiting waiting = Waiting::kAllowed);
  uint32_t AddMember(const std::u16string& user, const std::u16string& group, Waiting waiting = Waiting::kAllowed);
  uint32_t RemoveMember(const std::u16string& user, const std::u16string& group, Waiting waiting = Waiting::kAllowed);

  // The names in order (ignoring ASCII case).
  std::vector<std::u16string> Users() const;
  std::vector<std::u16string> Groups() const;
  uint32_t MembersOf(const std::u16string& group, std::vector<std::u16string>& users) const;
  uint32_t GroupsOf(const std::u16string& user, std::vector<std::u16string>& groups) const;
  uint32_t UserInfo(const std::u16string& user, bool& hasPassword, uint32_t& groupCount) const;
  // `match` is true when the user exists, has a password and it is this one.
  // An unknown user, or one without a password, takes a hash of the
  // current iteration count all the same.
  bool CheckPassword(const std::u16string& user, const std::u16string& password) const;
  // Hash iterations that CheckPassword has worked, over the object's life.
  uint64_t IterationsWorked() const { return iterationsWorked_; }

  // The stored verifier of a user's password and the user's name as stored;
  // false when the user does not exist or has no password.
  bool PasswordVerifier(const std::u16string& user, PasswordHash& verifier, std::u16string& name) const;
  // The NT hash of a user's password and the user's name as stored.
  enum class NtHashLookup { kFound, kUnknownUser, kNoPassword, kNoNtHash };
  NtHashLookup NtHashOf(const std::u16string& user, std::string& ntHash, std::u16string& name) const;

  // What Load did besides reading, for the log: temporary files of an
  // interrupted write removed, a file of an older form written again.
  std::vector<std::string> TakeNotices();

  // Writes the file again (the accounts are already on disk after every change).
  uint32_t Save();

 private:
  struct User {
    std::u16string name;
    PasswordHash password;
  };
  struct Group {
    std::u16string name;
    std::set<std::u16string> members;  // folded user names
  };
  struct State {
    std::map<std::u16string, User> users;    // by folded name
    std::map<std::u16string, Group> groups;  // by folded name
  };

  // A change to the state: its status, and no change at all unless it is kOk.
  using Change = std::function<uint32_t(State&)>;
  // Applies `change` to the current state together with the changes that
  // wait with it, writes the file once and makes the result current; a
  // failed write fails every change of the batch and keeps the old state.
  uint32_t Commit(Change change);
  template <typename Refusal, typename Apply>
  uint32_t ChangeUnlessRefused(Waiting waiting, const Refusal& refusal, const Apply& apply);
  bool WriteFile(const State& state) const;
  void RemoveLeftovers();
  std::shared_ptr<const State> Snapshot() const;

  const std::filesystem::path file_;
  const uint32_t iterations_;
  mutable std::atomic<uint64_t> iterationsWorked_{0};
  int lockFd_ = -1;
  std::vector<std::string> notices_;
  mutable std::mutex stateLock_;  // guards state_ only: held for a pointer copy
  std::shared_ptr<const State> state_;

  struct Pending {
    Change change;
    uint32_t status = 0;
    bool done = false;
  };
  std::mutex commitLock_;
  std::condition_variable committed_;
  std::vector<Pending*> waiting_;
  bool writing_ = false;
};

// True for a name the database accepts: 1 to 256 UTF-16 units, valid
// UTF-16, no control characters.
bool ValidName(const std::u16string& name);

}  // namespace sspd
