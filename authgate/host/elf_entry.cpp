// Host start-up and clean-up of libauthgate.so: the ELF loader has no
// DllMain, so a constructor and a destructor call it.
//
// The destructor tells an unload (dlclose) from the end of the process: at
// exit, the handlers registered with __cxa_atexit run before any library's
// destructors, so NoteProcessEnd has run; at dlclose our destructor runs
// first, and this library's handlers only after it. At the end of the
// process the platform library's own objects may already be destroyed, which
// is why the entry point must then leave the device handle alone.
#include "service_channel.h"

extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

namespace {

int g_processEnding = 0;

void NoteProcessEnd(void*) { g_processEnding = 1; }

HINSTANCE ThisLibrary() { return static_cast<HINSTANCE>(&__dso_handle); }

__attribute__((constructor)) void AuthgateAttach() {
  __cxa_atexit(NoteProcessEnd, nullptr, &__dso_handle);
  DllMain(ThisLibrary(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void AuthgateDetach() {
  DllMain(ThisLibrary(), DLL_PROCESS_DETACH, g_processEnding ? &g_processEnding : nullptr);
}

}  // namespace
