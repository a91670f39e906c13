# The project's ARMv6 toolchain, for programs that run on the emulated board
# itself: there they run natively, so nothing is started through qemu-user and
# the end-to-end tests start the program and the simulator directly.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/toolchain-armv6.cmake)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
# The test programs cannot run on the build machine to list their tests.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
