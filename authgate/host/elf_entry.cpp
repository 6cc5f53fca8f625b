// Host start-up and clean-up of libauthgate.so: the ELF loader has no
// DllMain, so a constructor calls it at load, and the clean-up is registered
// as an exit handler of this library (__cxa_atexit with our DSO handle).
//
// Why an exit handler and not an ELF destructor: the platform library's
// static objects (its handle table among them) are destroyed by exit
// handlers, which run before any ELF destructor. When an application
// dlopens libauthgate.so and ends without dlclose, a destructor would close
// the device handle in a platform that is already gone. Our handler is
// registered at load, after the platform's statics were constructed, so it
// runs before they are destroyed: at exit, and also at dlclose, which
// finalises this library's handlers.
//
// The clean-up always reports an unload (reserved pointer null), which closes
// the device handle: the loader does not tell us whether dlclose or the end
// of the process runs it, and in both cases the platform is still there. The
// process-end branch of DllMain is the device loader's; the tests call it
// directly.
#include "service_channel.h"

extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

namespace {

HINSTANCE ThisLibrary() { return static_cast<HINSTANCE>(&__dso_handle); }

void AuthgateDetach(void*) { DllMain(ThisLibrary(), DLL_PROCESS_DETACH, nullptr); }

__attribute__((constructor)) void AuthgateAttach() {
  DllMain(ThisLibrary(), DLL_PROCESS_ATTACH, nullptr);
  __cxa_atexit(AuthgateDetach, nullptr, &__dso_handle);
}

}  // namespace
