#include "api/shared_library.hpp"

#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace tablora {
namespace {

struct Preloads {
  std::mutex mutex;
  std::map<std::string, std::shared_future<void*>> opened;  // by soname
  std::future<void> worker;
};

Preloads& preloads() {
  static Preloads p;
  return p;
}

// dlopen with the library's soname, or the handle a preload opened; the failure says
// which library and why.
Result<void*> openSharedLibrary(const char* soname) {
  std::shared_future<void*> preloaded;
  {
    Preloads& p = preloads();
    std::lock_guard lock(p.mutex);
    if (auto it = p.opened.find(soname); it != p.opened.end()) preloaded = it->second;
  }
  if (preloaded.valid() && preloaded.get() != nullptr) return preloaded.get();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failPlain(std::string("load ") + soname + ": " + dlerror());
  return handle;
}

}  // namespace

void preloadSharedLibraries(std::vector<Preload> libraries) {
  Preloads& p = preloads();
  std::lock_guard lock(p.mutex);
  if (p.worker.valid()) return;
  auto promises = std::make_shared<std::vector<std::promise<void*>>>(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) p.opened[libraries[i].soname] = (*promises)[i].get_future().share();
  // One thread opens them in order, so the first is ready as early as it can be while
  // the later ones load behind the caller's own work.
  p.worker = std::async(std::launch::async, [libraries = std::move(libraries), promises] {
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      void* handle = dlopen(libraries[i].soname, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr && libraries[i].prepare) libraries[i].prepare(handle);
      (*promises)[i].set_value(handle);
    }
  });
}

void finishPreloading() {
  std::future<void> worker;
  {
    Preloads& p = preloads();
    std::lock_guard lock(p.mutex);
    worker = std::move(p.worker);
  }
  if (worker.valid()) worker.wait();
}

Result<void> loadSharedLibrary(const char* soname, const char* (*resolve)(void* handle)) {
  auto handle = openSharedLibrary(soname);
  if (!handle) return std::unexpected(handle.error());
  if (const char* missing = resolve(*handle)) return failPlain(std::string("load ") + soname + ": " + missing + " is missing");
  return {};
}

}  // namespace tablora
