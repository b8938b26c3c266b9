# Cross-builds the tool for Windows x86-64 with mingw-w64 (posix threads):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The libraries come from the prefix scripts/windows/deps.sh builds
# (HLSFETCH_WIN_PREFIX; by default the one it prints for its pins).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HLSFETCH_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HLSFETCH_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HLSFETCH_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${HLSFETCH_WIN_HOST}-windres)

if(NOT HLSFETCH_WIN_PREFIX)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/deps.sh --print-prefix
    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(HLSFETCH_WIN_PREFIX ${prefix} CACHE PATH "the Windows libraries' prefix")
endif()
# CMake's own test projects read this file again: they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HLSFETCH_WIN_PREFIX)
if(NOT EXISTS ${HLSFETCH_WIN_PREFIX}/lib/libcurl.a)
  message(FATAL_ERROR "no Windows libraries in ${HLSFETCH_WIN_PREFIX}: run scripts/windows/deps.sh")
endif()

set(CMAKE_FIND_ROOT_PATH ${HLSFETCH_WIN_PREFIX} /usr/${HLSFETCH_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the prefix's .pc files: the host's must not leak into the build.
set(ENV{PKG_CONFIG_LIBDIR} ${HLSFETCH_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
