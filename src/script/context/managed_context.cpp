/*
 * Functions added to a client object look up a store by id and wrap it in a fresh script object
 * whose functions share ownership of that store. A store removed from its map therefore stays
 * usable through wrappers already handed out, while the next lookup of the id makes a new, empty
 * one. Within a store, values are converted and released outside the lock, which covers only the
 * work on the map.
 */
#include "script/context/managed_context.h"

#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "script/value.h"

namespace tsd::script {

namespace {

// Applies only to copies built from a snapshot; the storing runtime's live value bypasses these
// options.
constexpr Snapshot::MakeOptions kCopyOptions{.arrays_as_objects = true, .invalid_as_undefined = true};

std::string NewUuid() {
  // One generator per thread, seeded on first use, so drawing numbers needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // Sets the version to 4 and the variant bits to binary 10: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

void PrintCreated(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Lookups of existing ids take only the shared lock, so they do not hold each other up; the
// exclusive lock is for creation.
std::shared_ptr<DataContext> GetOrCreate(std::shared_mutex& mu,
                                         std::unordered_map<std::string, std::shared_ptr<DataContext>>& map,
                                         const std::string& id, bool device) {
  {
    std::shared_lock lock(mu);
    auto it = map.find(id);
    if (it != map.end()) return it->second;
  }
  std::unique_lock lock(mu);
  // Another thread may have created the id between the two locks. Without this second look,
  // emplace would leave the map as it is and the caller would get a store nobody else can reach.
  auto it = map.find(id);
  if (it != map.end()) return it->second;
  auto store = std::make_shared<DataContext>();
  map.emplace(id, store);
  // Still under the exclusive lock, so the count includes the new store and nothing added later:
  // the first id prints 1.
  PrintCreated(device ? fmt::format("创建设备上下文, deviceId = {}, 共有 {} 个上下文对象\r\n", id, map.size())
                      : fmt::format("创建上下文, contextId = {}, 共有 {} 个上下文对象\r\n", id, map.size()));
  return store;
}

std::vector<std::string> Keys(std::shared_mutex& mu,
                              const std::unordered_map<std::string, std::shared_ptr<DataContext>>& map) {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

JSValueRef StringArray(JSContextRef ctx, const std::vector<std::string>& items) {
  std::vector<JSValueRef> refs;
  refs.reserve(items.size());
  for (const auto& s : items) refs.push_back(MakeString(ctx, s));
  return JSObjectMakeArray(ctx, refs.size(), refs.data(), nullptr);
}

}  // namespace

// Balances the Hold in Put. The last reference may go on another runtime's thread, so the release
// is left to the owner state.
DataValue::~DataValue() {
  if (live && Owner) Owner->Release(live);
}

Status DataContext::Put(Runtime& rt, const std::string& key, JSValueRef value) {
  // Taken before the map is touched: a value that is refused leaves the earlier entry under the
  // key in place.
  auto snap = Snapshot::Take(rt, value, {});
  if (!snap) return Fail("put data to model data failed, " + snap.error().Text());
  auto v = std::make_shared<DataValue>();
  v->Value = std::move(*snap);
  v->live = value;
  // Must come before the value is published: once it is in the map, another thread may replace it
  // and so trigger its Release.
  rt.owner()->Hold(rt.ctx(), value);
  v->Owner = rt.owner();
  v->OwnerId = getOrSetOwner(rt);
  // Outlives the locked block, so the replaced value is released only after the lock is free. It
  // stays null when the key is new.
  std::shared_ptr<const DataValue> old;
  {
    std::unique_lock l(lock);
    auto& slot = data[key];
    old = std::move(slot);
    slot = std::move(v);
  }
  return Ok();
}

bool DataContext::ContainsKey(const std::string& key) const {
  std::shared_lock l(lock);
  return data.contains(key);
}

// Called without the store's lock; the caller's reference keeps the entry alive even if another
// thread removes it meanwhile.
JSValueRef DataContext::Read(Runtime& rt, const std::shared_ptr<const DataValue>& v) {
  if (!v) return JSValueMakeUndefined(rt.ctx());
  // Only the very runtime that stored the value may touch it; everyone else gets a copy.
  if (v->Owner == rt.owner() && v->live) return v->live;
  return v->Value.Make(rt, kCopyOptions);
}

JSValueRef DataContext::Get(Runtime& rt, const std::string& key) const {
  std::shared_ptr<const DataValue> v;
  {
    std::shared_lock l(lock);
    auto it = data.find(key);
    if (it != data.end()) v = it->second;
  }
  return Read(rt, v);
}

void DataContext::Remove(const std::string& key) {
  // Declared before the lock because locals are destroyed in reverse order: the lock goes first,
  // then the removed value is released.
  std::shared_ptr<const DataValue> old;
  std::unique_lock l(lock);
  auto it = data.find(key);
  if (it == data.end()) return;
  old = std::move(it->second);
  data.erase(it);
}

JSValueRef DataContext::GetAndRemove(Runtime& rt, const std::string& key) {
  std::shared_ptr<const DataValue> v;
  {
    // Finding and erasing share one exclusive lock, so of two callers racing for a key one gets
    // the value and the other undefined.
    std::unique_lock l(lock);
    auto it = data.find(key);
    if (it != data.end()) {
      v = std::move(it->second);
      data.erase(it);
    }
  }
  return Read(rt, v);
}

void DataContext::Clear() {
  std::unordered_map<std::string, std::shared_ptr<const DataValue>> old;
  std::unique_lock l(lock);
  // The swap keeps the locked part short; the values are destroyed with the old map, after the
  // lock is gone.
  old.swap(data);
}

size_t DataContext::Size() const {
  std::shared_lock l(lock);
  return data.size();
}

ManagedContext::ManagedContext() { deviceContexts.reserve(16); }

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) {
  return GetOrCreate(lock, contexts, id, false);
}

// Device contexts have their own map, so one id can name a context and a device context at once.
std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& id) {
  return GetOrCreate(deviceLock, deviceContexts, id, true);
}

void ManagedContext::RemoveContext(const std::string& id) {
  // Declared before the lock for the same reason as in DataContext::Remove: if this is the last
  // reference, the whole store and its values are destroyed here.
  std::shared_ptr<DataContext> old;
  std::unique_lock l(lock);
  if (auto it = contexts.find(id); it != contexts.end()) {
    old = std::move(it->second);
    contexts.erase(it);
  }
}

void ManagedContext::RemoveDeviceContext(const std::string& id) {
  std::shared_ptr<DataContext> old;
  std::unique_lock l(deviceLock);
  if (auto it = deviceContexts.find(id); it != deviceContexts.end()) {
    old = std::move(it->second);
    deviceContexts.erase(it);
  }
}

std::vector<std::string> ManagedContext::GetContextIds() const { return Keys(lock, contexts); }
std::vector<std::string> ManagedContext::GetDeviceContextIds() const { return Keys(deviceLock, deviceContexts); }

std::string getOrSetOwner(Runtime& rt) {
  JSContextRef ctx = rt.ctx();
  // An existing global wins, whatever its type: the number 7 yields "7".
  if (HasProperty(ctx, rt.global(), "__owner_id__")) {
    return ValueToString(ctx, GetProperty(ctx, rt.global(), "__owner_id__"));
  }
  std::string id = NewUuid();
  SetProperty(ctx, rt.global(), "__owner_id__", MakeString(ctx, id));
  return id;
}

// Two calls for the same store give distinct script objects over the same data.
JSObjectRef MakeContextObject(Runtime& rt, std::shared_ptr<DataContext> store) {
  JSContextRef ctx = rt.ctx();
  JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
  // Keys are compared as text, so 1 and "1" name the same entry. Without a valid key, put answers
  // with an error value, containsKey with false, and the other functions that take a key do
  // nothing.
  auto key_of = [](const CallArgs& a) -> std::optional<std::string> {
    if (!IsValid(a.ctx, a[0])) return std::nullopt;
    return ValueToString(a.ctx, a[0]);
  };
  rt.DefineFunction(obj, "put", [store, key_of](const CallArgs& a) -> JSValueRef {
    auto key = key_of(a);
    if (!key) return MakeError(a.ctx, "put data to model data failed, the key is invalid");
    // Counts the arguments instead of testing the value, so an undefined passed explicitly still
    // reaches Put.
    if (a.size() < 2) return MakeError(a.ctx, "cannot save nil to data");
    if (auto s = store->Put(a.rt, *key, a[1]); !s) return MakeError(a.ctx, s.error().Text());
    return nullptr;
  });
  rt.DefineFunction(obj, "containsKey", [store, key_of](const CallArgs& a) -> JSValueRef {
    auto key = key_of(a);
    return JSValueMakeBoolean(a.ctx, key && store->ContainsKey(*key));
  });
  rt.DefineFunction(obj, "get", [store, key_of](const CallArgs& a) -> JSValueRef {
    auto key = key_of(a);
    if (!key) return nullptr;
    return store->Get(a.rt, *key);
  });
  rt.DefineFunction(obj, "remove", [store, key_of](const CallArgs& a) -> JSValueRef {
    if (auto key = key_of(a)) store->Remove(*key);
    return nullptr;
  });
  rt.DefineFunction(obj, "getAndRemove", [store, key_of](const CallArgs& a) -> JSValueRef {
    auto key = key_of(a);
    if (!key) return nullptr;
    return store->GetAndRemove(a.rt, *key);
  });
  rt.DefineFunction(obj, "clear", [store](const CallArgs&) -> JSValueRef {
    store->Clear();
    return nullptr;
  });
  return obj;
}

Status ManagedContext::Attach(Runtime& rt, JSObjectRef client) {
  // Throws std::bad_weak_ptr if no shared_ptr owns this object.
  std::shared_ptr<ManagedContext> self = shared_from_this();
  struct Entry {
    const char* name;
    NativeFn fn;
  };
  const Entry entries[] = {
      {"getContext",
       [self](const CallArgs& a) -> JSValueRef {
         return MakeContextObject(a.rt, self->GetContext(ValueToString(a.ctx, a[0])));
       }},
      {"removeContext",
       [self](const CallArgs& a) -> JSValueRef {
         const std::string id = ValueToString(a.ctx, a[0]);
         // For the id "a" this deletes the global __a__, in the calling runtime only; a failed
         // deletion is ignored.
         JsString name("__" + id + "__");
         JSObjectDeleteProperty(a.ctx, a.rt.global(), name.get(), nullptr);
         self->RemoveContext(id);
         return nullptr;
       }},
      {"getContextIds", [self](const CallArgs& a) -> JSValueRef { return StringArray(a.ctx, self->GetContextIds()); }},
      {"getDeviceContext",
       [self](const CallArgs& a) -> JSValueRef {
         return MakeContextObject(a.rt, self->GetDeviceContext(ValueToString(a.ctx, a[0])));
       }},
      {"removeDeviceContext",
       [self](const CallArgs& a) -> JSValueRef {
         const std::string id = ValueToString(a.ctx, a[0]);
         JsString name("__device_" + id + "__");
         JSObjectDeleteProperty(a.ctx, a.rt.global(), name.get(), nullptr);
         self->RemoveDeviceContext(id);
         return nullptr;
       }},
      {"getDeviceContextIds",
       [self](const CallArgs& a) -> JSValueRef { return StringArray(a.ctx, self->GetDeviceContextIds()); }},
  };
  for (const Entry& e : entries) {
    std::string error;
    // Stops at the first failure, named in the error; functions defined before it stay on the
    // client.
    if (!rt.DefineFunction(client, e.name, e.fn, &error)) return Fail(fmt::format("{}: {}", e.name, error));
  }
  // Reached only when every function is in place; otherwise the first Put creates the identifier
  // on demand.
  getOrSetOwner(rt);
  return Ok();
}

}  // namespace tsd::script
