// TEMP stub of the boot sequence until it lands.
#include "vornshell.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return 0; }
