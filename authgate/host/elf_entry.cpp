// Host start-up and clean-up of libauthgate.so: the ELF loader has no
// DllMain, so a constructor and a destructor call it.
//
// The clean-up always reports an unload (reserved pointer null), which closes
// the device handle. The ELF loader cannot tell us reliably whether dlclose or
// the end of the process runs our destructor (for a library loaded at start-up
// the loader's clean-up runs before any exit handler we could register). On
// the host that is harmless: the platform library is finalised after ours in
// both cases, so the handle is still valid when it is closed. The process-end
// branch of DllMain is the device loader's; the tests call it directly.
#include "service_channel.h"

extern "C" void* __dso_handle;

namespace {

HINSTANCE ThisLibrary() { return static_cast<HINSTANCE>(&__dso_handle); }

__attribute__((constructor)) void AuthgateAttach() { DllMain(ThisLibrary(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void AuthgateDetach() { DllMain(ThisLibrary(), DLL_PROCESS_DETACH, nullptr); }

}  // namespace
