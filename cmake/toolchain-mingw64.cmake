# Cross-compiling the Windows build on Debian with mingw-w64. The -posix
# compilers use the winpthreads thread model; the default win32 model has
# no std::thread. JOV_WINDOWS_DEPS names the prefix where scripts/build-windows
# installed the static libcurl, libsodium and GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(JOV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${JOV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${JOV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${JOV_MINGW_HOST}-windres)

set(JOV_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built static libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JOV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${JOV_MINGW_HOST} ${JOV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${JOV_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One executable with nothing beside it: the C++ runtime, winpthreads and
# the libraries are linked in; only system DLLs stay outside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine: ctest and the test discovery start them
# through it.
find_program(JOV_WINE wine)
if(JOV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JOV_WINE})
endif()
