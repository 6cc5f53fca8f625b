// Steps of the boot sequence whose own subsystems are not built yet. Each one
// reports "nothing found" and prints nothing; the subsystem that builds the
// step removes it from here.
#include "osupdate.h"
#include "vornshell.h"

// PENDING(update source discovery)
DWORD IsExistImageFile(DWORD) { return 0; }
// PENDING(system image update)
DWORD UpdateSystemImage(DWORD) { return 0; }
