# Cross-compiling the box for linux/arm64 on a Debian amd64 machine with Debian's multiarch
# packages: the cross compiler of crossbuild-essential-arm64 and the `:arm64` libraries beside the
# machine's own (`scripts/setup cross`). Used by `make box-arm64` and the container build:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

# Multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu of this very system: headers
# are shared, libraries and their CMake and pkg-config files are found through the architecture
# folder. Programs (node, pkg-config) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libyaml-cpp-dev cannot be installed for two architectures at once; its arm64 library
# (libyaml-cpp0.7:arm64) with the machine's headers stands in, described in cmake/aarch64.
if(NOT EXISTS /usr/lib/aarch64-linux-gnu/cmake/yaml-cpp/yaml-cpp-config.cmake)
  set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/aarch64)
endif()
