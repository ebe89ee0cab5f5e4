#pragma once
// Loading a C library when it is first needed rather than at start-up: libcurl and
// libsystemd bring dozens of libraries with them, which commands that make no request
// (help, version, commands, schema, argument errors) should not pay for.
//
// A user lists the functions it calls in an X-macro and declares, in its own namespace,
// pointers with the functions' names; unqualified calls then go through the pointers.

#include <string>

#include <dlfcn.h>

#include "api/error.hpp"

// Declares a pointer named after a C function, with its type.
#define TABLORA_DECLARE_POINTER(name) decltype(&::name) name = nullptr;

// Resolves one pointer in `handle`, or returns the failure.
#define TABLORA_RESOLVE_POINTER(name)                                                 \
  name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                   \
  if (name == nullptr) return failPlain(std::string("load ") + soname + ": " + #name + " is missing");

namespace tablora {

// dlopen with the library's soname; the failure says which library and why.
inline Result<void*> openSharedLibrary(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failPlain(std::string("load ") + soname + ": " + dlerror());
  return handle;
}

}  // namespace tablora
