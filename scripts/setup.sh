#!/usr/bin/env bash
# Installs what the build and the tests need (Debian). Safe to run again.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev googletest libgtest-dev libssl-dev zlib1g-dev
          ccache clang-format clang-tidy  # CI's compiler cache, format and tidy checks
          pkgconf groff-base man-db  # the installed-consumer check; the man pages' format check
          dpkg-dev debhelper lintian  # the Debian packages (.ci/debian-check.sh)
          librsvg2-bin  # the picture tests render SVG to PNG (rsvg-convert)
          gss-ntlmssp python3-gssapi python3-ntlm-auth  # independent NTLM peers of sspd's interop tests
          python3-impacket python3-requests-ntlm curl winbind  # more of them (winbind: Samba's ntlm_auth)
          python3  # fuzz/make-corpora and fuzz/coverage
          # The 32-bit x86 fuzz build (preset fuzz32): clang's i386 run-times come with
          # libclang-rt-dev; Debian's biarch C and C++ run-time (not gcc-multilib,
          # which would remove the ARM cross compiler).
          lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
if [ "${VORN_WITH_ARM:-0}" = 1 ]; then
  # The 32-bit ARM build (preset arm): cross compiler, qemu-user, and
  # OpenSSL's libcrypto for the target (sspd) from Debian's armhf archive.
  packages+=(g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user libssl-dev:armhf)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
    $sudo apt-get update -qq
  fi
fi

if [ "${VORN_WITH_WIN32:-0}" = 1 ]; then
  # The Windows build (preset win32): mingw-w64 with its own Windows headers,
  # and Wine to run its tests.
  packages+=(g++-mingw-w64-x86-64-posix wine64)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The target's libcrypto must be the same version as the host's: install them together.
if printf '%s\n' "${missing[@]:-}" | grep -qx 'libssl-dev:armhf'; then
  missing+=(libssl-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
