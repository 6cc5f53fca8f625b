// The device's storage manager, which desktop Windows lacks: one source for
// ceplatform.h and ceplatform_win32.h (each has defined the base types, WINAPI
// and VORN_PLATFORM_API before it includes this).
#pragma once

#define PARTITIONNAMESIZE 32
#define FILESYSNAMESIZE 32
#define VOLUMENAMESIZE 64
typedef ULONGLONG SECTORNUM;

struct PARTINFO {
  DWORD cbSize;
  WCHAR szPartitionName[PARTITIONNAMESIZE];
  WCHAR szFileSys[FILESYSNAMESIZE];
  WCHAR szVolumeName[VOLUMENAMESIZE];
  SECTORNUM snNumSectors;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  BYTE bPartType;
};
typedef PARTINFO* PPARTINFO;

extern "C" {
VORN_PLATFORM_API HANDLE WINAPI OpenStore(LPCWSTR szDeviceName);
VORN_PLATFORM_API HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo);
VORN_PLATFORM_API BOOL WINAPI FindNextPartition(HANDLE hSearch, PPARTINFO pPartInfo);
VORN_PLATFORM_API BOOL WINAPI FindClosePartition(HANDLE hSearch);
}
