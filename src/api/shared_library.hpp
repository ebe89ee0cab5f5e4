#pragma once
// Loading a C library when it is first needed rather than at start-up: libcurl and
// libsystemd bring dozens of libraries with them, which commands that make no request
// (help, version, commands, schema, argument errors) should not pay for.
//
// A user lists the functions it calls in an X-macro and declares, in its own namespace,
// pointers with the functions' names; unqualified calls then go through the pointers.

#include <string>
#include <vector>

#include <dlfcn.h>

#include "api/error.hpp"

// Declares a pointer named after a C function, with its type.
#define TABLORA_DECLARE_POINTER(name) decltype(&::name) name = nullptr;

// Resolves one pointer in `handle`; a missing symbol makes the enclosing function answer
// its name.
#define TABLORA_RESOLVE_POINTER(name)                               \
  name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (name == nullptr) return #name;

namespace tablora {

// Opens the library, or takes the handle a preload opened, and points its functions with
// `resolve`, which answers the name of a missing one or nullptr.
Result<void> loadSharedLibrary(const char* soname, const char* (*resolve)(void* handle));

// A library to open ahead of need, and what to run once it is open (on the loading thread).
struct Preload {
  const char* soname;
  void (*prepare)(void* handle) = nullptr;
};

// Starts opening the libraries, in order, on a thread of their own, so that loading them
// overlaps the caller's work; loadSharedLibrary then waits only for what is still loading.
// Only the first call has an effect.
void preloadSharedLibraries(std::vector<Preload> libraries);

// Waits until the preloading thread is done. The process must not end while it still
// runs: the libraries' exit handlers would tear down what it is setting up.
void finishPreloading();

}  // namespace tablora
