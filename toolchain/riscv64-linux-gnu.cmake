# Debian's cross compiler for 64-bit RISC-V (g++-riscv64-linux-gnu) and its
# glibc (libc6-dev-riscv64-cross). Debian 12 has no musl for riscv64, which
# is not one of its release architectures, so a self-contained file is
# glibc linked statically: the riscv64 preset adds -static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt registration is assumed, so tests run the binaries through
# qemu-riscv64 explicitly; -L lets a dynamic build find the cross
# compiler's loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)
