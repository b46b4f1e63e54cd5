# The compiler cache, when installed, fronts every compile: release, sanitizer
# and fuzz builds alike. The cache lives outside the clone (ccache's own
# default under the home directory, or CCACHE_DIR), and paths below the source
# directory are rewritten to relative ones, so a fresh clone anywhere on the
# machine hits what an earlier clone compiled. Without ccache nothing changes.
option(TW_CCACHE "Use ccache as the compiler launcher when it is installed" ON)
if(TW_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TW_CCACHE_PROGRAM ccache)
  if(TW_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        # Debug info names the build directory; do not let it split the cache.
        CCACHE_NOHASHDIR=1
        # Precompiled headers are only reusable with these relaxations.
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        CCACHE_MAXSIZE=5G
        ${TW_CCACHE_PROGRAM})
    message(STATUS "Compiler cache: ${TW_CCACHE_PROGRAM}")
  endif()
endif()
