# Debian's cross compiler for 32-bit ARM; its defaults are ARMv7-A with
# VFPv3-D16 and the hard-float calling convention, which the tests check.
# The page size segments are aligned for is set in CMakeLists.txt, for every
# 32-bit ARM build however configured, the Debian package's too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt registration is assumed, so tests run the ARM binaries through
# qemu-arm explicitly; -L lets it find the cross compiler's loader and C
# library. That loader also reads the host's /etc/ld.so.cache, which names
# Debian's own libc6:armhf where it is installed, another build than the
# loader's: the library path makes the cross C library win.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf
	-E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
