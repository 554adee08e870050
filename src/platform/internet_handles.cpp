/*
 * Keeps one process-wide table from handle numbers to shared objects, and beside it a per-thread
 * error number with its text. Register fills the table, Lookup turns a number back into an object
 * for one call, and TakeTree or Unregister removes entries. The table and the objects' child lists
 * are used here under the table's lock; the time-outs are atomic and the error state is
 * thread-local, so neither needs it. A failed lookup leaves its reason through SetError, for
 * LastError and LastResponseInfo to read on the same thread.
 */
#include "platform/internet_handles.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/internet.h"
#include "platform/internet_last_error.h"

namespace internet_handles {

namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t next = 0x10000;
};

Table& TheTable() {
  // Never destroyed: handles may outlive main, and WinInet's callbacks may
  // come late.
  static Table* table = new Table;
  return *table;
}

thread_local DWORD t_lastError = 0;
thread_local std::string t_lastErrorText;

}  // namespace

std::uintptr_t Register(std::shared_ptr<Object> object, void* parent) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  std::uintptr_t id = t.next;
  // Ids only go up: the first is 0x10000, the second 0x10010. A stale number in a parent's child
  // list therefore cannot match a later object.
  t.next += 0x10;
  if (parent) {
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(parent));
    if (it != t.objects.end()) it->second->children.push_back(id);
  }
  t.objects.emplace(id, std::move(object));
  return id;
}

void Unregister(std::uintptr_t id) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  // Removes this one entry; handles opened from it stay, unlike with TakeTree. If the table held
  // the last reference, the destructor runs under the lock.
  t.objects.erase(id);
}

std::shared_ptr<Object> Lookup(void* handle, Kind kind) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  if (it->second->kind != kind) {
    SetError(kInternetErrorIncorrectHandleType);
    return nullptr;
  }
  // The copy adds a reference under the lock, so the object outlives a close that comes right
  // after.
  return it->second;
}

std::vector<std::shared_ptr<Object>> TakeTree(void* handle) {
  std::vector<std::shared_ptr<Object>> taken;
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  std::vector<std::uintptr_t> ids{reinterpret_cast<std::uintptr_t>(handle)};
  if (!t.objects.count(ids[0])) {
    SetError(kErrorInvalidHandle);
    return taken;
  }
  // Walks the tree with a stack: a session with connections A and B comes out as session, B, A.
  while (!ids.empty()) {
    std::uintptr_t id = ids.back();
    ids.pop_back();
    auto it = t.objects.find(id);
    if (it == t.objects.end()) continue;  // already closed on its own
    ids.insert(ids.end(), it->second->children.begin(), it->second->children.end());
    // The child ids must be read before this move empties the pointer. Moving the reference out
    // also means no destructor runs while the lock is held.
    taken.push_back(std::move(it->second));
    t.objects.erase(it);
  }
  return taken;
}

bool RecordConnection(Object& connection, ConnectionTarget& target, const Object& session, LPCSTR host, WORD port,
                      LPCSTR user, LPCSTR password, DWORD service) {
  if (service != kInternetServiceHttp && service != kInternetServiceFtp) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  target.host = host ? host : "";
  target.port = port;
  target.user = user ? user : "";
  target.password = password ? password : "";
  target.service = service;
  // Copied once, so a later change on the session does not reach this connection.
  connection.connectTimeoutMs = session.connectTimeoutMs.load();
  connection.receiveTimeoutMs = session.receiveTimeoutMs.load();
  return true;
}

std::shared_ptr<Object> SetTimeoutOption(void* handle, DWORD option, const void* buffer, DWORD length) {
  std::shared_ptr<Object> object;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it != t.objects.end()) object = it->second;
  }
  if (!object) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  if (option != kInternetOptionConnectTimeout && option != kInternetOptionReceiveTimeout &&
      option != kInternetOptionDataReceiveTimeout) {
    SetError(kInternetErrorInvalidOption);
    return nullptr;
  }
  if (!buffer || length < sizeof(DWORD)) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  DWORD value;
  // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&value, buffer, sizeof value);
  if (option == kInternetOptionConnectTimeout)
    object->connectTimeoutMs = value;
  else
    object->receiveTimeoutMs = value;
  return object;
}

void SetError(DWORD error) {
  t_lastError = error;
  // Clearing the text keeps an earlier call's message from being paired with this error.
  t_lastErrorText.clear();
}

void SetError(DWORD error, const std::string& text) {
  t_lastError = error;
  t_lastErrorText = text;
}

DWORD LastError() { return t_lastError; }

BOOL LastResponseInfo(DWORD* error, LPSTR buffer, DWORD* length) {
  if (!length) return FALSE;
  if (error) *error = t_lastError;
  const std::string text = t_lastErrorText;
  // The terminator needs room too: a text of 5 characters fails with *length 5, which becomes 6,
  // and succeeds with 6, which becomes 5. The text is kept on failure, so the caller can ask again
  // with a larger buffer.
  if (!buffer || *length <= text.size()) {
    *length = static_cast<DWORD>(text.size() + 1);
    t_lastError = kErrorInsufficientBuffer;
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

}  // namespace internet_handles

// The address parser's errors land where every other call's do.
void internet_detail::SetLastError(DWORD error) { internet_handles::SetError(error); }
