# The Windows build (cmake/mingw-w64.cmake cross-builds it): what it links,
# its unit tests, and the zip it ships as. Included by CMakeLists.txt.

# libcurl (Schannel, HTTP/2 through nghttp2) and OpenSSL's libcrypto, static,
# with what their .pc files list for a static link; zlib from mingw; FFmpeg's
# three libraries as DLLs (LGPL), through their import libraries.
pkg_check_modules(CURL REQUIRED libcurl)
pkg_check_modules(CRYPTO REQUIRED libcrypto libssl)
pkg_check_modules(LIBAV REQUIRED libavformat libavcodec libavutil)
target_include_directories(hlsfetch_deps INTERFACE ${CURL_STATIC_INCLUDE_DIRS}
  ${LIBAV_INCLUDE_DIRS})
# Their headers would declare the functions as DLL imports otherwise.
target_compile_definitions(hlsfetch_deps INTERFACE CURL_STATICLIB NGHTTP2_STATICLIB
  # <windows.h> as every file of the Windows side wants it: without the
  # rarely used parts, and without the min and max macros that would
  # break std::min and std::max.
  WIN32_LEAN_AND_MEAN NOMINMAX
  # GCC 12's atomic waits, where the system has no futex (Windows), can miss
  # a wake-up: a std::stop_callback destroyed while another thread runs the
  # stop then waits for ever in its semaphore (a failing run hung at the
  # end, one in ten). Its semaphores on winpthreads' own instead.
  _GLIBCXX_USE_POSIX_SEMAPHORE=1)
target_link_libraries(hlsfetch_deps INTERFACE ${CURL_STATIC_LDFLAGS} ${CRYPTO_STATIC_LDFLAGS}
  ${LIBAV_LDFLAGS})
# One folder that runs on a clean Windows: the C++ runtime inside the .exe
# (FFmpeg's DLLs bring winpthreads and zlib beside it).
add_link_options(-static-libgcc -static-libstdc++)

# The DLLs the .exe loads, shipped beside it.
file(GLOB HLSFETCH_WIN_DLLS ${HLSFETCH_WIN_PREFIX}/bin/*.dll)

# Copies the DLLs next to `target`, so that it runs from the build folder.
function(windows_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HLSFETCH_WIN_DLLS} $<TARGET_FILE_DIR:${target}>)
endfunction()

# The unit tests that need nothing of the system beyond the program's own
# platform layer: no test servers (cpp-httplib, nginx, raw sockets), no
# child processes, no ffmpeg to make media, no file-size limit (setrlimit:
# the stash's failure test). The end-to-end run of the .exe under Wine is a
# Linux test of its own (tests/windows), and so covers the rest.
function(windows_tests)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_test.cc)
  list(FILTER sources EXCLUDE REGEX "_posix_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX
    "/(net/client|net/location|net/transfer|net/gzip|pipeline/fetch_loop|pipeline/worker|media/remux|store/stash)_test\\.cc$")
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*_win.cc)
  foreach(name tempdir log_capture stream)
    list(APPEND support ${CMAKE_SOURCE_DIR}/tests/support/${name}.cc)
  endforeach()
  add_executable(hlsfetch_tests ${sources} ${support})
  target_include_directories(hlsfetch_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(hlsfetch_tests PRIVATE
    HLSFETCH_PROJECT_VERSION="${PROJECT_VERSION}"
    # The tree's test data, from the Windows side of Wine (Z: is the root).
    HLSFETCH_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
  target_link_libraries(hlsfetch_tests PRIVATE hlsfetch_lib gtest gmock gtest_main)
  windows_beside(hlsfetch_tests)
endfunction()

# hlsfetch-<version>-win64.zip: the .exe, the DLLs it loads, the README and
# the licence texts of what is inside (FFmpeg's LGPL among them), in one
# folder: `cmake --build build-win --target package-zip`.
function(windows_package)
  windows_beside(hlsfetch)
  set(name hlsfetch-${PROJECT_VERSION}-win64)
  set(stage ${CMAKE_BINARY_DIR}/${name})
  add_custom_target(package-zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${CMAKE_BINARY_DIR}/${name}.zip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/licenses
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:hlsfetch> ${HLSFETCH_WIN_DLLS} ${stage}
    COMMAND ${CMAKE_STRIP} ${stage}/hlsfetch.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/README.md ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${HLSFETCH_WIN_PREFIX}/share/licenses
      ${stage}/licenses
    COMMAND ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS hlsfetch
    COMMENT "Packing ${name}.zip")
endfunction()
