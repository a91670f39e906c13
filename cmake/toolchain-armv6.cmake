# ARMv6 with VFP (Raspberry Pi 1 / Zero class, ARM1176 core), from Debian's armel
# cross compiler. Debian's armhf libraries are built for ARMv7 and die with
# "Illegal instruction" on an ARM1176, so the program is linked statically
# against the armel C library: ARMv6 code throughout, with no dependency on the
# board's libraries. softfp keeps the armel calling convention while the
# floating-point arithmetic itself runs on the VFP unit.
#
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(MIRELO_ARMV6_FLAGS "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_C_FLAGS_INIT "${MIRELO_ARMV6_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${MIRELO_ARMV6_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs every test, the end-to-end ones included, on an emulated ARM1176.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)

# Libraries and headers come from the target's tree only, so the host's x86
# GoogleTest is never picked up; it is built from its sources instead.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The program is static, so it installs on Raspberry Pi OS, whose packages are
# armhf, without asking anything of that system's libraries.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
