# Debian's cross compiler for 64-bit RISC-V (g++-riscv64-linux-gnu), for one
# self-contained file. Where the release has musl for riscv64 (musl:riscv64
# and musl-dev:riscv64, from Debian 13 on, where riscv64 is a release
# architecture), musl's specs take the place of glibc's, for compiling and
# linking alike, as for arm64. Debian 12 has none, and there the file is its
# glibc (libc6-dev-riscv64-cross) linked statically, some 30 times the size.
# Debian's musl links statically only, and has no C++ headers, which the
# program does without.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)

set(musl_specs /usr/lib/riscv64-linux-musl/musl-gcc.specs)
if(EXISTS ${musl_specs})
	set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
	set(CONSOLE_REDIRECT_LIBC musl CACHE STRING "C library the tool is built against: glibc or musl")
	set(CMAKE_FIND_ROOT_PATH /usr/lib/riscv64-linux-musl)
else()
	set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt registration is assumed, so tests run the binaries through
# qemu-riscv64 explicitly; -L lets a dynamic glibc build find the cross
# compiler's loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)
