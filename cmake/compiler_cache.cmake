# Every compilation goes through ccache when it is installed, with settings
# that let a clone in another folder of the same machine hit what was
# compiled before: paths below the source tree are hashed relative to the
# build folder, and the build folder's own path is left out of the hash
# (the debug information then names the folder of the build that compiled
# an object first). The cache is bounded. The flags the compiler sees,
# debug information and sanitizers included, are the same with or without it.
# -DJOV_CCACHE=OFF builds without it.
option(JOV_CCACHE "Compile through ccache when it is installed" ON)
set(JOV_CCACHE_MAXSIZE "5G" CACHE STRING "Upper bound of the compiler cache (ccache's max_size)")

if(JOV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(JOV_CCACHE_PROGRAM ccache)
  if(JOV_CCACHE_PROGRAM)
    # ccache 4.7 (Debian 12) takes its settings from the environment only.
    set(jov_ccache_launcher /usr/bin/env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_MAXSIZE=${JOV_CCACHE_MAXSIZE} ${JOV_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${jov_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${jov_ccache_launcher})
  endif()
endif()
