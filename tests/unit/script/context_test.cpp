// Shared script contexts between runtimes of different connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "script/context/managed_context.h"
#include "script_test_util.h"

namespace tsd::script {
namespace {

using testing::Eval;
using testing::MustVM;

// A runtime whose client object carries the context functions of `contexts`.
std::shared_ptr<ScriptVM> Connection(const std::shared_ptr<ManagedContext>& contexts,
                                     const char* src = "function handler(c, expr) { return eval(expr); }") {
  auto vm = MustVM(src);
  // Attach fills this empty object with the context functions. It is created in the VM's own
  // runtime and then installed as the client, which the scripts below reach under the name client.
  auto obj = vm->RunString("({})");
  EXPECT_TRUE(contexts->Attach(vm->runtime(), AsObject(obj->ref())).has_value());
  EXPECT_TRUE(vm->SetClientObject(*obj).has_value());
  return vm;
}

// The default handler runs expr through eval inside a function, so a var lives for one call only.
// A value needed by a later Exec has to be put on globalThis. A failed call comes back with the
// prefix ERR, so it shows up in the comparison.
std::string Exec(ScriptVM& vm, const std::string& expr) {
  auto r = vm.CallWithClient({Arg(expr)});
  return r ? r->ToString() : "ERR: " + r.error().Text();
}

class SharedContexts : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and Connection uses contexts, so contexts must
  // stay ahead of a and b.
  std::shared_ptr<ManagedContext> contexts = std::make_shared<ManagedContext>();
  std::shared_ptr<ScriptVM> a = Connection(contexts);
  std::shared_ptr<ScriptVM> b = Connection(contexts);
};

TEST_F(SharedContexts, OwnerGetsItsValueOthersGetIndependentCopies) {
  // The owner gets back the identical object, not a copy. The object is also kept as a global
  // because a later call changes it. The buffer is a subarray, so a copy must carry 02 03 and not
  // the whole backing memory.
  EXPECT_EQ(Exec(*a, "var o = globalThis.o = {n: 1, inner: {deep: [1, 2]}, buf: Buffer.from([1, 2, 3]).subarray(1)};"
                    "client.getContext('ctx').put('k', o); String(client.getContext('ctx').get('k') === o)"),
            "true");
  // B sees the value as it was stored, in its own runtime.
  EXPECT_EQ(Exec(*b, "var v = client.getContext('ctx').get('k'); v.n = 99;"
                    "[v.n, v.inner.deep[1], Array.isArray(v.inner.deep), Buffer.isBuffer(v.buf), v.buf.toString('hex'),"
                    " v instanceof Object].join(',')"),
            "99,2,false,true,0203,true");
  // In the other runtime a nested array arrives as a plain object with index keys: indexing works,
  // but Array.isArray is false.
  EXPECT_EQ(Exec(*b, "JSON.stringify(Object.keys(client.getContext('ctx').get('k').inner.deep))"), "[\"0\",\"1\"]");
  // The 99 that B wrote went into B's own copy, so the owner still reads 1.
  EXPECT_EQ(Exec(*a, "client.getContext('ctx').get('k').n"), "1");
  // The owner's later changes reach the owner; others read the stored snapshot.
  EXPECT_EQ(Exec(*a, "o.n = 5; client.getContext('ctx').get('k').n"), "5");
  EXPECT_EQ(Exec(*b, "client.getContext('ctx').get('k').n"), "1");
}

TEST_F(SharedContexts, ArraysEmptyValuesAndPrimitives) {
  // The explicit undefined is stored under its key, whereas leaving the value out altogether is
  // refused, as the next test shows.
  Exec(*a, "var c = client.getContext('x'); c.put('arr', [1, 2]); c.put('empty', []); c.put('obj', {});"
          "c.put('n', 7); c.put('s', 'text'); c.put('nul', null); c.put('nan', NaN); c.put('u', undefined)");
  EXPECT_EQ(Exec(*a, "Array.isArray(client.getContext('x').get('arr'))"), "true");
  // For B a filled array loses its array nature while an empty one keeps it. join prints null and
  // undefined as empty text, so the two empty fields show that neither the null nor the NaN came
  // through as a value of its own.
  EXPECT_EQ(Exec(*b, "var c = client.getContext('x'); var v = c.get('arr');"
                    "[Array.isArray(v), v[0], v[1], Array.isArray(c.get('empty')), JSON.stringify(c.get('obj')),"
                    " c.get('n'), c.get('s'), c.get('nul'), c.get('nan'), c.containsKey('u')].join(',')"),
            "false,1,2,true,{},7,text,,,true");
  // join cannot tell null from undefined, so this pins down that a stored null is read as
  // undefined.
  EXPECT_EQ(Exec(*b, "client.getContext('x').get('nul') === undefined"), "true");
}

// A refused put returns an Error object instead of throwing it, so scripts have to check the
// result. Keys are turned into text: 1 and '1' name the same entry, and {} becomes '[object
// Object]'.
TEST_F(SharedContexts, KeysAndErrorValues) {
  EXPECT_EQ(Exec(*a, "var c = client.getContext('k'); var e = c.put(undefined, 1); (e instanceof Error) + ':' + e.message"),
            "true:put data to model data failed, the key is invalid");
  EXPECT_EQ(Exec(*a, "client.getContext('k').put('x').message"), "cannot save nil to data");
  EXPECT_EQ(Exec(*a, "var c = client.getContext('k'); c.put(1, 'one'); c.get('1')"), "one");
  EXPECT_EQ(Exec(*a, "var c = client.getContext('k'); c.put({}, 'obj'); c.get('[object Object]')"), "obj");
  EXPECT_EQ(Exec(*a, "client.getContext('k').containsKey(null)"), "false");
  // B removes what A stored, and the second removal finds nothing, which join prints as empty
  // text.
  EXPECT_EQ(Exec(*b, "var c = client.getContext('k'); [c.getAndRemove(1), c.getAndRemove(1)].join('|')"), "one|");
  EXPECT_EQ(Exec(*b, "var c = client.getContext('k'); c.clear(); c.containsKey('[object Object]')"), "false");
}

// The check happens at put, so a refused value leaves no key behind, and a function is found at
// depth as well. A successful put returns undefined.
TEST_F(SharedContexts, FunctionsAndSelfReferencesAreRefusedAtPut) {
  EXPECT_EQ(Exec(*a, "var c = client.getContext('f'); var e = c.put('fn', function () {}); "
                    "(e instanceof Error) + ':' + c.containsKey('fn') + ':' + e.message"),
            "true:false:put data to model data failed, a function cannot be shared between runtimes");
  EXPECT_EQ(Exec(*a, "client.getContext('f').put('nested', {cb: () => 1}).message"),
            "put data to model data failed, a function cannot be shared between runtimes");
  EXPECT_EQ(Exec(*a, "var o = {}; o.me = o; client.getContext('f').put('cycle', o).message"),
            "put data to model data failed, the value refers to itself");
  // The same object twice side by side is not a cycle.
  EXPECT_EQ(Exec(*a, "var s = {v: 1}; client.getContext('f').put('twice', {x: s, y: s}) === undefined"), "true");
  EXPECT_EQ(Exec(*b, "client.getContext('f').get('twice').y.v"), "1");
}

TEST_F(SharedContexts, TypedArraysThatAreNotBuffersArriveAsErrors) {
  // The put itself is not refused; the failure appears when another runtime reads the value, and
  // there as an Error value rather than an exception.
  Exec(*a, "client.getContext('t').put('u8', new Uint8Array([1, 2, 3]))");
  EXPECT_EQ(Exec(*b, "var v = client.getContext('t').get('u8'); (v instanceof Error) + ':' + v.message"),
            "true:offset -1 或 length 3 超出 buffer 大小");
}

// Contexts and device contexts are separate sets, so the id 'one' can exist in both with different
// values.
TEST_F(SharedContexts, RemoveIdsAndDeviceContexts) {
  ::testing::internal::CaptureStdout();
  Exec(*a, "client.getContext('one').put('k', 1); client.getDeviceContext('one').put('k', 2)");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Comparing the whole output proves that a line is printed per creation and that put adds none.
  EXPECT_EQ(out,
            "创建上下文, contextId = one, 共有 1 个上下文对象\r\n"
            "创建设备上下文, deviceId = one, 共有 1 个上下文对象\r\n");
  EXPECT_EQ(Exec(*b, "client.getContext('one').get('k') + ':' + client.getDeviceContext('one').get('k')"), "1:2");
  EXPECT_EQ(Exec(*b, "JSON.stringify(client.getContextIds()) + JSON.stringify(client.getDeviceContextIds())"),
            "[\"one\"][\"one\"]");
  // Removing a context also clears the global named after its id, here __one__, in the calling
  // runtime. A reference taken earlier keeps working on the removed store.
  EXPECT_EQ(Exec(*a, "__one__ = 5; var held = client.getContext('one'); client.removeContext('one');"
                    "[typeof __one__, JSON.stringify(client.getContextIds()), held.get('k')].join(',')"),
            "undefined,[],1");
  ::testing::internal::CaptureStdout();
  // Asking for the removed id creates a new, empty context, hence no 'k' but one id. The capture
  // keeps the creation message out of the test log.
  EXPECT_EQ(Exec(*b, "client.getContext('one').containsKey('k') + ':' + client.getContextIds().length"), "false:1");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Exec(*a, "client.removeDeviceContext('one'); client.getDeviceContextIds().length"), "0");
}

TEST_F(SharedContexts, OwnerIdentifierIsAUuidAndKeptWhenPresent) {
  const std::string id = Eval(*a, "__owner_id__");
  // The text form of a UUID has 36 characters, and the character at index 14 is its version digit,
  // 4 for a random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, Eval(*b, "__owner_id__"));
  // The script defines the identifier before Attach runs, and Attach must not overwrite it.
  auto pre = MustVM("var __owner_id__ = 'mine'; function handler() {}");
  auto obj = pre->RunString("({})");
  ASSERT_TRUE(contexts->Attach(pre->runtime(), AsObject(obj->ref())).has_value());
  EXPECT_EQ(Eval(*pre, "__owner_id__"), "mine");
}

TEST_F(SharedContexts, AStoredValueOutlivesItsOwner) {
  {
    // The VM's last reference in this test ends with the block, so B afterwards reads values whose
    // owning connection has been released.
    auto gone = Connection(contexts);
    Exec(*gone, "client.getContext('life').put('v', {x: [1], b: Buffer.from('ok')})");
    Exec(*gone, "client.getContext('life').put('v2', 3)");
    Exec(*gone, "client.getContext('life').put('v2', 4)");  // replaces its own earlier value
  }
  EXPECT_EQ(Exec(*b, "var v = client.getContext('life').get('v'); v.x[0] + v.b.toString() + client.getContext('life').get('v2')"),
            "1ok4");
}

TEST(SharedContextsConcurrency, ConcurrentGetContextOfOneNewIdMakesOneStore) {
  auto contexts = std::make_shared<ManagedContext>();
  std::vector<std::shared_ptr<ScriptVM>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(Connection(contexts));
  for (int round = 0; round < 10; ++round) {
    const std::string id = "new-" + std::to_string(round);
    // The threads spin until all have arrived, which makes them ask for the new id at nearly the
    // same moment. Without this the first would often be done before the last had started.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (size_t i = 0; i < conns.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread uses its
      // own VM; just the contexts are shared.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(conns.size())) {
        }
        Exec(*conns[i], "client.getContext('" + id + "').put('t" + std::to_string(i) + "', " + std::to_string(i) + ")");
      });
    }
    for (auto& t : threads) t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A second store would print a second line. The count is round + 1 because earlier rounds'
    // contexts remain.
    EXPECT_EQ(out, "创建上下文, contextId = " + id + ", 共有 " + std::to_string(round + 1) + " 个上下文对象\r\n");
    // One key per thread must be present; a put into a store that lost the race would be missing
    // here.
    EXPECT_EQ(contexts->GetContext(id)->Size(), conns.size());
  }
}

TEST(SharedContextsConcurrency, ReadersOnOtherThreadsNeverTouchTheOwner) {
  auto contexts = std::make_shared<ManagedContext>();
  auto writer = Connection(contexts);
  auto reader = Connection(contexts);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    for (int i = 0; i < 300; ++i) {
      // The pushes after put change the owner's live object while the reader may be fetching,
      // which would disturb a reader that looked at that object instead of the snapshot.
      Exec(*writer, "var o = {i: " + std::to_string(i) + ", list: [1, 2, 3], b: Buffer.alloc(16)};"
                   "client.getContext('race').put('v', o); for (var k = 0; k < 50; k++) o.list.push(k);");
    }
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    // undefined is accepted because the reader may run before the first put.
    EXPECT_EQ(Exec(*reader, "var v = client.getContext('race').get('v'); v === undefined || v.list[2] === 3"), "true");
    ++reads;
  }
  t.join();
  // Guards against a run in which the writer finished before a single read took place.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tsd::script
