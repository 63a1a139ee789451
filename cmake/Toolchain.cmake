# Compiler launcher, warnings, sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Relative paths and no working-directory hashing let a fresh clone in
  # another folder reuse the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

add_library(tolvex_options INTERFACE)
target_compile_options(tolvex_options INTERFACE
  -Wall -Wextra
  -pthread
  -fdiagnostics-color=auto
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# An optimised build is -O2, as distributions build, with every function and
# object in a section of its own, so that linking the program drops what
# nothing reaches: at -O3 the program's code was 60 % larger, and a daemon
# that mostly waits maps the more of it at start.
target_compile_options(tolvex_options INTERFACE $<$<CONFIG:Release>:-O2 -ffunction-sections -fdata-sections>)
target_link_options(tolvex_options INTERFACE $<$<CONFIG:Release>:LINKER:--gc-sections>)
# Every target compiles with -pthread so that all share one precompiled-header
# configuration (_REENTRANT must agree).
target_link_options(tolvex_options INTERFACE -pthread)
# lld links the large sanitizer test programs four to five times faster than
# the system linker; the system linker serves where lld is missing, and for a
# target whose TOLVEX_GNU_LD property is set.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOLVEX_HAVE_LLD)
if(TOLVEX_HAVE_LLD)
  target_link_options(tolvex_options INTERFACE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TOLVEX_GNU_LD>>>:-fuse-ld=lld>)
endif()
# Asio allocates coroutine frames with std::aligned_alloc by default and frees
# them through the frame's own operator delete; g++ 12 cannot see that the two
# match and reports -Wmismatched-new-delete in every coroutine it inlines them
# into (at -O2 and under the sanitizers). The aligned operator new it uses
# instead is paired with its aligned operator delete, which g++ follows.
target_compile_definitions(tolvex_options INTERFACE
  TOLVEX_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(TOLVEX_SANITIZE)
  set(_san -fsanitize=${TOLVEX_SANITIZE} -fno-omit-frame-pointer)
  if(TOLVEX_SANITIZE MATCHES "undefined")
    # The null and alignment checks leave a static record at every member
    # access and dereference: they double the code of a template-heavy file,
    # and as instrumented globals they are most of a test program's data,
    # which the address sanitizer registers at every start. A null
    # dereference still stops the test through the address sanitizer's fault
    # report, and misalignment is not a fault on the machines we build for.
    list(APPEND _san -fno-sanitize-recover=undefined -fno-sanitize=null,alignment)
  endif()
  if(TOLVEX_SANITIZE MATCHES "thread")
    # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence at
    # every fence Asio's reference counts and handler blocks inline into our
    # code, even from system headers. Our own code uses no fences; the one
    # report that follows from Asio's is suppressed by name in
    # cmake/tsan-suppressions.txt.
    list(APPEND _san -Wno-tsan)
  endif()
  target_compile_options(tolvex_options INTERFACE ${_san})
  target_link_options(tolvex_options INTERFACE ${_san})
  if(TOLVEX_SANITIZE MATCHES "address")
    # Every instrumented global carries a descriptor full of pointers; in a
    # position-independent program each is a relocation the loader applies
    # at every start, millions in a large test program. A fixed-address
    # program has them resolved once, at link time.
    target_link_options(tolvex_options INTERFACE -no-pie)
  endif()
endif()
if(TOLVEX_FUZZ)
  # Coverage hooks in every library; the fuzz targets themselves link the
  # engine with -fsanitize=fuzzer.
  target_compile_options(tolvex_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(TOLVEX_WERROR)
  target_compile_options(tolvex_options INTERFACE -Werror)
endif()
