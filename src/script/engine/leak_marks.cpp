#include "script/engine/leak_marks.h"

#if defined(__SANITIZE_ADDRESS__)
#define TSD_LEAK_MARKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TSD_LEAK_MARKS 1
#endif
#endif

#ifdef TSD_LEAK_MARKS
#include <link.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstring>

// Not declared by every compiler's sanitizer headers (g++ 12 lacks allocator_interface.h); both
// run times have it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tsd::script {

#ifdef TSD_LEAK_MARKS
namespace {

// JavaScriptCore keeps process-wide state (its VM registry, per-thread data, atom strings, JIT
// pools) that it never frees; some of it is reachable only through the engine's own heap, which
// the leak check does not scan, so at exit it looks leaked. A suppression by module name cannot
// tell that apart from a leak of ours: it matches a frame anywhere in the allocation stack, and
// every allocation our Buffer class, built-ins and host functions make for a script has the
// engine's interpreter below it. What tells them apart is who called the allocator: each new
// block's first caller frame is looked up, and only blocks the engine allocated itself are
// exempted (still scanned for pointers, like any live block, but never reported).
uintptr_t g_engine_begin = 0;
uintptr_t g_engine_end = 0;

int FindEngine(dl_phdr_info* info, size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libjavascriptcoregtk")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    g_engine_begin = info->dlpi_addr + ph.p_vaddr;
    g_engine_end = g_engine_begin + ph.p_memsz;
    return 1;
  }
  return 0;
}

void OnMalloc(const volatile void* block, size_t) {
  void* trace[2] = {nullptr, nullptr};
  int thread = 0;
  // Frame 0 is the allocator's entry point (malloc, operator new, ...), frame 1 its caller.
  if (__asan_get_alloc_stack(const_cast<void*>(block), trace, 2, &thread) < 2) return;
  const auto caller = reinterpret_cast<uintptr_t>(trace[1]);
  if (caller >= g_engine_begin && caller < g_engine_end) __lsan_ignore_object(const_cast<void*>(block));
}

// The run time installs hooks only in pairs.
void OnFree(const volatile void*) {}

}  // namespace

void ExemptEngineAllocationsFromLeakCheck() {
  static const bool installed = [] {
    dl_iterate_phdr(FindEngine, nullptr);
    return g_engine_end != 0 && __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  }();
  (void)installed;
}
#else
void ExemptEngineAllocationsFromLeakCheck() {}
#endif

}  // namespace tsd::script
