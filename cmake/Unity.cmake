# Unity builds: the files of one directory are compiled together, up to 32 at
# a time. Files of one family share most of their headers and template
# instances (coroutine frames, Asio's machinery, the model's variants); one
# translation unit compiles them once instead of once per file, which takes
# a sanitizer build of the registry's seven actor and handle files from
# about 180 to 57 seconds of compiler time, and whole directories of the
# busiest families a fifth less again than groups of eight. Grouping by
# directory keeps a group stable when files are added elsewhere.
#
# The core and command-line libraries go further (SPAN): their sources in
# path order, a fixed number to a group, across directories. Most of what a
# group compiles is shared by every family (the runtime's coroutine frames,
# Asio, the JSON records), so four small directories compiled as one take a
# third less compiler time than apart, the core library as groups of 36 a
# quarter less than by directory, and two groups of 36 compiled as one a
# quarter less again.
# A group then changes when a file is added before it, which costs an
# incremental build more than a cold one.
# A group is a property of the source file, not of the target: a file
# compiled into two libraries (the helper's few core files) takes its group
# from the last call, so such a library is left out of unity builds.
#
# Files of one group share their anonymous namespaces: helpers with one name
# in two files of a directory are one helper, in a header of the family.
# A file that cannot share its group is marked SKIP_UNITY_BUILD_INCLUSION.
set(TOLVEX_UNITY_BATCH 32 CACHE STRING "Files of one directory compiled together in a library's unity build")

# A group of the core library or of a test program takes up to about 6 GiB
# to compile under the sanitizers: no more of them at once than the memory
# holds (targets join with JOB_POOL_COMPILE tolvex_large_groups).
cmake_host_system_information(RESULT _memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _large_group_jobs "${_memory_mib} / 6144")
if(_large_group_jobs LESS 1)
  set(_large_group_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tolvex_large_groups=${_large_group_jobs})

# tolvex_unity(target [batch [SPAN]]): batch is how many files of a directory
# form one group (TOLVEX_UNITY_BATCH when not given); with SPAN, how many
# files of the whole target in path order.
function(tolvex_unity target)
  set(_size ${TOLVEX_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(_size ${ARGV1})
  endif()
  if(NOT TOLVEX_UNITY)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_span OFF)
  if(ARGC GREATER 2 AND ARGV2 STREQUAL "SPAN")
    # Across directories: the sources in path order, one count for all.
    set(_span ON)
    list(SORT _sources)
  endif()
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    if(_span)
      set(_key ${target})
    else()
      get_filename_component(_dir ${_src} DIRECTORY)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
      string(MAKE_C_IDENTIFIER "${_rel}" _key)
    endif()
    if(NOT DEFINED _count_${_key})
      set(_count_${_key} 0)
    endif()
    math(EXPR _batch "${_count_${_key}} / ${_size}")
    math(EXPR _count_${_key} "${_count_${_key}} + 1")
    set_source_files_properties(${_src} PROPERTIES UNITY_GROUP "${_key}_${_batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes a file included by the unity source for a header and warns when
  # a type in it holds one without linkage (a lambda in a coroutine frame); the
  # warning guards headers shared by several files, which these are not.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
