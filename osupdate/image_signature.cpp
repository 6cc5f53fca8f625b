// The 30-byte trailer after the last BIN record names the company and the
// product the image was built for; both must be this device's.
#include <cstring>

#include "osupdate.h"
#include "vorn_build_settings.h"

// The fields take bytes 0 to 3, 5 to 14, 16 to 21 and 23 to 26. Bytes 4, 15, 22 and 27 to 29 are
// skipped and may hold anything.
#define TRAILER_COMPANY_OFFSET 0
#define TRAILER_COMPANY_SIZE 4
#define TRAILER_PRODUCT_OFFSET 5
#define TRAILER_PRODUCT_SIZE 10
#define TRAILER_VERSION_OFFSET 16
#define TRAILER_VERSION_SIZE 6
#define TRAILER_LANGUAGE_OFFSET 23
#define TRAILER_LANGUAGE_SIZE 4

// Joining a wide literal with the narrow one from the build settings makes the whole string wide,
// as the comparison with the widened fields requires.
static const WCHAR kExpectedCompany[] = TEXT("") EXPECTED_COMPANY_TAG;
static const WCHAR kExpectedProduct[] = TEXT("") EXPECTED_PRODUCT_CODE;
// sizeof includes the terminator, hence the + 1. A longer setting could never equal a field and
// would make the check refuse every image.
static_assert(sizeof(kExpectedCompany) / sizeof(WCHAR) <= TRAILER_COMPANY_SIZE + 1,
              "company tag: at most 4 characters");
static_assert(sizeof(kExpectedProduct) / sizeof(WCHAR) <= TRAILER_PRODUCT_SIZE + 1,
              "product code: at most 10 characters");

// Widens a field one byte to one character into a cleared buffer of
// cbField + 1 characters, so it ends at its first zero byte or its full width.
static void WidenField(const BYTE* pField, DWORD cbField, WCHAR* pszOut) {
  memset(pszOut, 0, (cbField + 1) * sizeof(WCHAR));
  // BYTE is unsigned, so values from 0x80 up keep their number and are not sign-extended.
  for (DWORD i = 0; i < cbField; i++) pszOut[i] = (WCHAR)pField[i];
}

// The result turns TRUE only after company and product have both matched. Version and language are
// logged but decide nothing.
BOOL CheckImageSignature(LPCWSTR lpszImagePath) {
  BOOL bResult = FALSE;
  // Declared up here without initialisers because C++ forbids a goto that jumps forward past an
  // initialised variable.
  HANDLE hFile;
  DWORD dwSize, dwRead;
  BYTE trailer[IMAGE_TRAILER_SIZE];
  WCHAR szCompany[TRAILER_COMPANY_SIZE + 1];
  WCHAR szProduct[TRAILER_PRODUCT_SIZE + 1];
  WCHAR szVersion[TRAILER_VERSION_SIZE + 1];
  WCHAR szLanguage[TRAILER_LANGUAGE_SIZE + 1];

  NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature ++ %s \r\n"), lpszImagePath);

  // Share mode 0 keeps others from opening the image during the check, and also makes the open
  // fail while someone else has it open.
  hFile = CreateFileW(lpszImagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature Open file handle fail \r\n"));
    goto done;
  }

  dwSize = GetFileSize(hFile, NULL);
  // INVALID_FILE_SIZE can also be the low half of a real size, so the last error decides.
  if (dwSize == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) goto close;
  // A file shorter than the trailer has none.
  if (dwSize < IMAGE_TRAILER_SIZE) {
    NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature file of %u bytes is too short for a signature \r\n"), dwSize);
    goto close;
  }

  memset(trailer, 0, sizeof(trailer));
  dwRead = 0;
  // The size is at least that of the trailer here, so the subtraction cannot wrap, and a 30-byte
  // file is read from offset 0. ReadFile can succeed with fewer bytes, hence the count check.
  if (SetFilePointer(hFile, (LONG)(dwSize - IMAGE_TRAILER_SIZE), NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !ReadFile(hFile, trailer, sizeof(trailer), &dwRead, NULL) || dwRead != sizeof(trailer)) {
    NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature Getting Signature Data from image is fail \r\n"));
    goto close;
  }

  WidenField(trailer + TRAILER_COMPANY_OFFSET, TRAILER_COMPANY_SIZE, szCompany);
  WidenField(trailer + TRAILER_PRODUCT_OFFSET, TRAILER_PRODUCT_SIZE, szProduct);
  WidenField(trailer + TRAILER_VERSION_OFFSET, TRAILER_VERSION_SIZE, szVersion);
  WidenField(trailer + TRAILER_LANGUAGE_OFFSET, TRAILER_LANGUAGE_SIZE, szLanguage);
  NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature Company:%s Product:%s Version:%s Language:%s \r\n"), szCompany,
               szProduct, szVersion, szLanguage);

  if (wcscmp(szCompany, kExpectedCompany) != 0) {
    NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature Company Signature is not match. exp:%s real:%s \r\n"),
                 kExpectedCompany, szCompany);
    goto close;
  }
  if (wcscmp(szProduct, kExpectedProduct) != 0) {
    NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature Product Signature is not match. exp:%s real:%s \r\n"),
                 kExpectedProduct, szProduct);
    goto close;
  }
  NKDbgPrintfW(
      TEXT("OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: %s Product: %s \r\n"),
      szCompany, szProduct);
  bResult = TRUE;

// Falls through to the closing log line. A failed open jumps straight to done, as there is no
// handle to close.
close:
  CloseHandle(hFile);
done:
  NKDbgPrintfW(TEXT("OSUPDATE: CheckImageSignature -- %s \r\n"), lpszImagePath);
  return bResult;
}
