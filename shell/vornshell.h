// VornShell's boot sequence and the routines it calls.
#pragma once

#include "ceplatform.h"

// Entry of the device program; runs the whole boot sequence once.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
