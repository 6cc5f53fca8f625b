// The storage manager: the one store "DSK1:" and its partitions, from the
// device's settings. A store handle keeps the partition list it was opened
// with, and a search keeps its own copy, so changing the settings or closing
// the store never disturbs a search in progress.
#include <cstring>
#include <vector>

#include "platform_internal.h"

// The platform's record layout; the system fills in cbSize with this size.
static_assert(offsetof(PARTINFO, szPartitionName) == 4);
// The name field between offsets 4 and 68 takes 64 bytes, enough for 31 two-byte characters and
// the terminator.
static_assert(offsetof(PARTINFO, szFileSys) == 68);
static_assert(offsetof(PARTINFO, szVolumeName) == 132);
static_assert(offsetof(PARTINFO, snNumSectors) == 264);
static_assert(offsetof(PARTINFO, ftCreated) == 272);
static_assert(offsetof(PARTINFO, dwAttributes) == 288);
static_assert(offsetof(PARTINFO, bPartType) == 292);
// FindFirstPartition and FindNextPartition compare the caller's cbSize with this size, so a layout
// change would make them refuse callers built for 296 bytes.
static_assert(sizeof(PARTINFO) == 296);

namespace host::detail {
namespace {

using Partitions = std::vector<PartitionConfig>;

struct StoreState {
  std::mutex lock;
  bool present = false;
  // Not null even before the first SetStore, because OpenStore takes a null pointer to mean that
  // nothing was opened. The list is const and is replaced as a whole, so handles can share it
  // without taking the lock.
  std::shared_ptr<const Partitions> partitions = std::make_shared<const Partitions>();
};

StoreState& Store() {
  // Never deleted, so the state stays usable while static objects are being destroyed at exit.
  static StoreState* state = new StoreState;
  return *state;
}

struct StoreHandle : HandleObject {
  explicit StoreHandle(std::shared_ptr<const Partitions> p)
      : HandleObject(HandleKind::Store), partitions(std::move(p)) {}
  const std::shared_ptr<const Partitions> partitions;
};

struct PartitionSearch : HandleObject {
  explicit PartitionSearch(std::shared_ptr<const Partitions> p)
      : HandleObject(HandleKind::PartitionSearch), partitions(std::move(p)) {}
  std::mutex lock;
  const std::shared_ptr<const Partitions> partitions;
  // Index of the partition the next FindNextPartition call returns; guarded by lock.
  size_t next = 0;
};

// Folds only A to Z: "dsk1:" equals "DSK1:", while "DSK1" already fails on its length.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Copies a name into a fixed field, always terminated; a longer name is cut.
template <size_t N>
void CopyName(WCHAR (&field)[N], const std::u16string& text) {
  // One unit is kept for the terminator: in a 32-unit field, 40 characters are cut to 31 and the
  // zero goes into field[31].
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

void Fill(PARTINFO& info, const PartitionConfig& partition) {
  // The memset wipes cbSize too, so it is saved and put back. Clearing the whole record keeps the
  // caller's old bytes out of the name tails and the fields that have no setting.
  const DWORD size = info.cbSize;
  std::memset(&info, 0, sizeof info);
  info.cbSize = size;
  CopyName(info.szPartitionName, partition.name);
  CopyName(info.szFileSys, partition.fileSystem);
  info.snNumSectors = partition.sectors;
}

}  // namespace

void ResetStore() { SetStore(false, {}); }

}  // namespace host::detail

namespace host {

void SetStore(bool present, std::vector<PartitionConfig> partitions) {
  auto& store = detail::Store();
  auto fresh = std::make_shared<const detail::Partitions>(std::move(partitions));
  std::lock_guard guard(store.lock);
  store.present = present;
  // The swap leaves the old list in fresh, which is declared before the guard and is therefore
  // released after the lock.
  store.partitions.swap(fresh);
}

}  // namespace host

extern "C" HANDLE WINAPI OpenStore(LPCWSTR szDeviceName) {
  using namespace host::detail;
  if (!szDeviceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<const Partitions> partitions;
  {
    auto& store = Store();
    std::lock_guard guard(store.lock);
    // An empty list is still a non-null pointer, so a present store without partitions opens.
    if (store.present && EqualsIgnoringCase(AsUtf16(szDeviceName), u"DSK1:")) partitions = store.partitions;
  }
  if (!partitions) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return AddHandle(std::make_shared<StoreHandle>(std::move(partitions)));
}

extern "C" HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo) {
  using namespace host::detail;
  auto object = FindHandle(hStore, HandleKind::Store);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  // Must come before Fill, which writes a full record and would run past the end of a smaller one.
  if (!pPartInfo || pPartInfo->cbSize != sizeof(PARTINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<PartitionSearch>(static_cast<StoreHandle&>(*object).partitions);
  // Fails before a handle is added, so the caller has nothing to close.
  if (search->partitions->empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  Fill(*pPartInfo, search->partitions->front());
  search->next = 1;
  return AddHandle(std::move(search));
}

extern "C" BOOL WINAPI FindNextPartition(HANDLE hSearch, PPARTINFO pPartInfo) {
  using namespace host::detail;
  auto object = FindHandle(hSearch, HandleKind::PartitionSearch);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!pPartInfo || pPartInfo->cbSize != sizeof(PARTINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& search = static_cast<PartitionSearch&>(*object);
  // Makes the range check and the increment of next one step, so two threads sharing a search do
  // not get the same partition.
  std::lock_guard guard(search.lock);
  if (search.next >= search.partitions->size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(*pPartInfo, (*search.partitions)[search.next++]);
  return TRUE;
}

extern "C" BOOL WINAPI FindClosePartition(HANDLE hSearch) {
  return host::detail::RemoveHandle(hSearch, host::detail::HandleKind::PartitionSearch, "FindClosePartition") ? TRUE
                                                                                                              : FALSE;
}
