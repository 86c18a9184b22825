# Debian's compiler for 64-bit ARM (g++-aarch64-linux-gnu, or g++ on arm64)
# with musl's specs in place of glibc's (musl:arm64 and musl-dev:arm64), for
# compiling and linking alike.
# Debian's musl links statically only, and has no C++ headers, which the
# program does without.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(musl_specs /usr/lib/aarch64-linux-musl/musl-gcc.specs)
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
# AArch64 kernels run with 4, 16 or 64 KiB pages, so segments stay aligned
# for 64 KiB ones (RELRO, which would pad to such a boundary, is off for
# every musl build: CMakeLists.txt). The linker may still start the data on
# a page of its common size, 4 KiB, to save that page of memory, padding the
# file with up to 4 KiB of zeros: with binutils 2.47 (Debian unstable) 2 KiB,
# which took the file past 16 KiB. With the common size the same 64 KiB, the
# data follows the code in the file, and the page they share is mapped twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,common-page-size=65536")
set(CONSOLE_REDIRECT_LIBC musl CACHE STRING "C library the tool is built against: glibc or musl")

set(CMAKE_FIND_ROOT_PATH /usr/lib/aarch64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt registration is assumed, so tests run the binaries through
# qemu-aarch64 explicitly; a static binary needs no loader or library path.
# On a 64-bit ARM machine this compiler is its own g++, and the binaries run
# as they are.
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
	set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()
