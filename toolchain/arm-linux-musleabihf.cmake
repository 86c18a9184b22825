# Debian's cross compiler with musl's specs in place of glibc's (musl:armhf
# and musl-dev:armhf), for compiling and linking alike. Debian's musl links
# statically only, and has no C++ headers, which the program does without.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)

set(musl_specs /usr/lib/arm-linux-musleabihf/musl-gcc.specs)
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-musleabihf)
set(CONSOLE_REDIRECT_LIBC musl CACHE STRING "C library the tool is built against: glibc or musl")

# A static binary needs no loader or library path.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
