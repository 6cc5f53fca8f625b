/* Unloading libauthgate.so from a program that loads nothing else of the
 * system first (plain C, no C++ runtime): dlopen the library, make one call
 * over "SSP0:" to a stand-in service, dlclose, then check that the library is
 * gone and that the service saw its connection close.
 *
 * usage: unload_probe LIBRARY FOLDER   (FOLDER: private, for the socket)
 * Exit 0 when both hold; otherwise a code that says which step failed. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

/* Under the sanitizers: the library's channel object stays allocated after
 * the unload, as designed, and LeakSanitizer would report it as lost. */
const char* __lsan_default_options(void);
const char* __lsan_default_options(void) { return "detect_leaks=0"; }

static int ReadAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return 0;
    p += got, n -= (size_t)got;
  }
  return 1;
}

static int WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put <= 0) return 0;
    p += put, n -= (size_t)put;
  }
  return 1;
}

/* One request answered with status 0 and its own bytes (the frame is
 * "u32 code, u32 length, bytes" in and "u32 status, u32 length, bytes" out);
 * then 0 once the client closes the connection. */
static int Serve(int listener) {
  unsigned char head[8], *body;
  uint32_t length;
  char more;
  int fd = accept(listener, NULL, NULL);
  if (fd < 0 || !ReadAll(fd, head, sizeof head)) return 2;
  length = (uint32_t)head[4] | (uint32_t)head[5] << 8 | (uint32_t)head[6] << 16 | (uint32_t)head[7] << 24;
  if (length > 65536) return 3;
  body = malloc(length ? length : 1);
  if (!body || !ReadAll(fd, body, length)) return 4;
  memset(head, 0, 4);
  if (!WriteAll(fd, head, sizeof head) || !WriteAll(fd, body, length)) return 5;
  free(body);
  return read(fd, &more, 1) == 0 ? 0 : 6;
}

int main(int argc, char** argv) {
  static const uint16_t kName[] = {'a', 'b', 0};
  struct sockaddr_un address;
  int listener, status;
  pid_t service;
  void* library;
  int (*deleteUser)(const uint16_t*);
  if (argc != 3 || strlen(argv[2]) + 11 >= sizeof address.sun_path) return 2;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/ssp0.sock", argv[2]);
  listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1) != 0)
    return 3;
  service = fork();
  if (service < 0) return 4;
  if (service == 0) {
    alarm(10); /* a connection left open ends the service by SIGALRM */
    _exit(Serve(listener));
  }
  close(listener);
  setenv("CE_DEVICE_SSP0", address.sun_path, 1);

  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "unload_probe: %s\n", dlerror());
    return 10;
  }
  *(void**)&deleteUser = dlsym(library, "NTLMDeleteUser");
  if (!deleteUser) return 11;
  if (!deleteUser(kName)) return 12;
  if (dlclose(library) != 0) return 13;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
    fprintf(stderr, "unload_probe: the library is still loaded after dlclose\n");
    kill(service, SIGKILL);
    waitpid(service, &status, 0);
    return 14;
  }
  if (waitpid(service, &status, 0) != service || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "unload_probe: the service did not see the connection close\n");
    return 15;
  }
  return 0;
}
