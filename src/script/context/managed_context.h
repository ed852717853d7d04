// Shared script contexts: named key/value stores that live outside every runtime, through which
// scripts of different connections, commands and timers share state.
//
// Runtimes live in different context groups and run on different threads, so a stored value is
// kept twice: the storing runtime's own live value (it gets that very value back) and a
// runtime-independent snapshot taken at `put`, from which every other runtime builds its own copy
// without touching the storing runtime. Values that cannot leave their runtime (functions, symbols,
// objects that refer to themselves) are refused at `put` with an error value.
//
// Locks: `lock` guards the named contexts, `deviceLock` the device contexts, each store its own
// `lock`. No operation holds two of them, and none runs script code while holding one.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "script/engine/runtime.h"
#include "script/snapshot.h"

namespace tsd::script {

// One stored value.
struct DataValue {
  Snapshot Value;                     // what other runtimes copy from
  JSValueRef live = nullptr;          // the owner's own value, protected in the owner's context
  std::shared_ptr<OwnerState> Owner;  // the storing runtime
  std::string OwnerId;                // its __owner_id__ when the value was stored

  DataValue() = default;
  DataValue(const DataValue&) = delete;
  DataValue& operator=(const DataValue&) = delete;
  ~DataValue();
};

class DataContext {
 public:
  // Stores value under key for rt. Fails for values that cannot be shared.
  Status Put(Runtime& rt, const std::string& key, JSValueRef value);
  bool ContainsKey(const std::string& key) const;
  // The owner's own value, a copy for any other runtime, or undefined when absent.
  JSValueRef Get(Runtime& rt, const std::string& key) const;
  void Remove(const std::string& key);
  JSValueRef GetAndRemove(Runtime& rt, const std::string& key);
  void Clear();
  size_t Size() const;

 private:
  static JSValueRef Read(Runtime& rt, const std::shared_ptr<const DataValue>& v);

  mutable std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const DataValue>> data;
};

// One per process, made with std::make_shared (Attach hands the functions it adds a reference).
class ManagedContext : public std::enable_shared_from_this<ManagedContext> {
 public:
  ManagedContext();

  // Get or create; a creation prints "创建上下文, contextId = %s, 共有 %d 个上下文对象\r\n" (or the
  // device form) on standard output.
  std::shared_ptr<DataContext> GetContext(const std::string& id);
  std::shared_ptr<DataContext> GetDeviceContext(const std::string& id);
  void RemoveContext(const std::string& id);
  void RemoveDeviceContext(const std::string& id);
  std::vector<std::string> GetContextIds() const;
  std::vector<std::string> GetDeviceContextIds() const;

  // Adds getContext, removeContext, getContextIds, getDeviceContext, removeDeviceContext and
  // getDeviceContextIds to a client object of rt, and gives rt its owner identifier.
  Status Attach(Runtime& rt, JSObjectRef client);

 private:
  mutable std::shared_mutex lock;
  mutable std::shared_mutex deviceLock;
  std::unordered_map<std::string, std::shared_ptr<DataContext>> contexts;
  std::unordered_map<std::string, std::shared_ptr<DataContext>> deviceContexts;
};

// The runtime's owner identifier: its global __owner_id__ as text, created as a random UUID when
// missing.
std::string getOrSetOwner(Runtime& rt);

// A context object of rt bound to store: put, containsKey, get, remove, getAndRemove, clear.
JSObjectRef MakeContextObject(Runtime& rt, std::shared_ptr<DataContext> store);

}  // namespace tsd::script
