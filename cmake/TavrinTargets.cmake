# tavrin_library(<folder> [DEPS ...] [PCH ...])
#   One library per src/<folder>, named tavrin_<folder>, from every .cpp below that folder: static, or
#   shared where TAVRIN_SHARED_LIBS is on. It compiles with core's precompiled header unless PCH names
#   another. The library and its DEPS keep the build order of TavrinOrder.cmake.
# tavrin_tests(<folder> [DEPS ...])
#   One GoogleTest executable per tests/<folder>, registered with CTest, compiled with the test support's
#   precompiled header (core's heavy headers and GoogleTest).

include(${CMAKE_CURRENT_LIST_DIR}/TavrinOrder.cmake)

# Test files repeat the same heavy instantiations (GoogleTest, JSON, coroutines), so they share unity
# batches of their own size, by default twice the libraries': each batch compiles those once. A preset
# sets both where the best sizes differ (a test batch takes about twice a library batch's memory).
if(CMAKE_UNITY_BUILD_BATCH_SIZE)
  math(EXPR tavrin_default_test_batch "${CMAKE_UNITY_BUILD_BATCH_SIZE} * 2")
else()
  set(tavrin_default_test_batch 16)
endif()
set(TAVRIN_TEST_UNITY_BATCH_SIZE "" CACHE STRING "Files per unity batch of a test program (empty: twice the libraries')")
if(TAVRIN_TEST_UNITY_BATCH_SIZE)
  set(TAVRIN_TEST_UNITY_BATCH ${TAVRIN_TEST_UNITY_BATCH_SIZE})
else()
  set(TAVRIN_TEST_UNITY_BATCH ${tavrin_default_test_batch})
endif()

# Files that include Beast, Asio SSL or Process v2 compile alone: merged into a unity batch they take
# several gigabytes of compiler memory each.
function(tavrin_keep_heavy_sources_apart)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} heavy REGEX "#include <boost/(beast|asio/ssl|process)")
    if(heavy)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # Xlib, Tesseract and the GLib family define macros (Status, None, Bool, MIN, ...) that must not reach
    # the other files of a batch.
    file(STRINGS ${src} macro_heavy REGEX "#include <(X11/|tesseract/|leptonica/|librsvg/|pango/|cairo|gio/|glib)")
    if(macro_heavy)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A precompiled header is built once, by core (core's heavy headers) and by the test support (those and
# GoogleTest), and every other target reuses one of the two instead of building its own copy (each copy
# cost as much CPU as a unity batch). A header is usable only with the position-independence setting it
# was built with, so test executables compile as -fPIC too.
set(TAVRIN_CORE_PCH ${CMAKE_SOURCE_DIR}/src/core/pch.hpp)
set(TAVRIN_TEST_PCH ${CMAKE_SOURCE_DIR}/tests/support/pch.hpp)

function(tavrin_use_pch target pch)
  if(pch STREQUAL TAVRIN_CORE_PCH OR pch STREQUAL TAVRIN_TEST_PCH)
    if(pch STREQUAL TAVRIN_CORE_PCH)
      set(owner tavrin_core)
      set(include_path "core/pch.hpp")
    else()
      set(owner tavrin_test_support)
      set(include_path "support/pch.hpp")
    endif()
    if(target STREQUAL owner)
      # Named by include path, not absolute path: the generated wrapper is then alike in every checkout,
      # so ccache can share the header and, through it, every object that uses it between clones and
      # worktrees.
      target_precompile_headers(${target} PRIVATE "\"${include_path}\"")
    else()
      target_precompile_headers(${target} REUSE_FROM ${owner})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${target} PRIVATE -fPIC)
      endif()
    endif()
  elseif(pch)
    target_precompile_headers(${target} PRIVATE ${pch})
  endif()
endfunction()

# A folder below a library's (or a test folder's) with a CMakeLists.txt of its own is a target of its own:
# its sources leave the parent's list (in `sources_var`) and the folder is named in `children_var`, for the
# parent to add.
function(tavrin_leave_out_child_targets root sources_var children_var)
  file(GLOB_RECURSE child_lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  set(sources ${${sources_var}})
  set(children)
  foreach(child_list IN LISTS child_lists)
    get_filename_component(child_dir ${child_list} DIRECTORY)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" child_pattern "${child_dir}/")
    list(FILTER sources EXCLUDE REGEX "^${child_pattern}")
    get_filename_component(parent_dir ${child_dir} DIRECTORY)
    if(parent_dir STREQUAL root)
      list(APPEND children ${child_dir})
    endif()
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
  set(${children_var} ${children} PARENT_SCOPE)
endfunction()

function(tavrin_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  tavrin_check_library_order(tavrin_${name} ${ARG_DEPS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  tavrin_leave_out_child_targets(${CMAKE_SOURCE_DIR}/src/${folder} sources children)
  tavrin_keep_heavy_sources_apart(${sources})
  add_library(tavrin_${name} ${TAVRIN_LIBRARY_KIND} ${sources})
  # A shared library would define tavrin_<name>_EXPORTS, which no code reads and which would set its
  # units apart from the shared precompiled headers.
  set_target_properties(tavrin_${name} PROPERTIES DEFINE_SYMBOL "")
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_PCH)
    set(ARG_PCH ${TAVRIN_CORE_PCH})
  endif()
  tavrin_use_pch(tavrin_${name} "${ARG_PCH}")
  foreach(child IN LISTS children)
    add_subdirectory(${child})
  endforeach()
endfunction()

function(tavrin_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  tavrin_leave_out_child_targets(${CMAKE_SOURCE_DIR}/tests/${folder} sources children)
  foreach(child IN LISTS children)
    add_subdirectory(${child})
  endforeach()
  if(NOT sources)
    return()
  endif()
  tavrin_keep_heavy_sources_apart(${sources})
  add_executable(tavrin_${name}_tests ${sources} ${CMAKE_SOURCE_DIR}/tests/support/loopback_only_environment.cpp)
  target_include_directories(tavrin_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(tavrin_${name}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${TAVRIN_TEST_UNITY_BATCH})
  target_link_libraries(tavrin_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavrin_use_pch(tavrin_${name}_tests ${TAVRIN_TEST_PCH})
  # One ctest test per suite, registered when ctest starts (see TavrinTestSuites.cmake).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/tavrin_${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe [==[$<TARGET_FILE:tavrin_${name}_tests>]==])
set(folder [==[${name}]==])
set(env [==[TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}]==])
set(list_file [==[${CMAKE_CURRENT_BINARY_DIR}/tavrin_${name}_tests.list]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/TavrinTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Adds every child folder of the current source folder that has a CMakeLists.txt, in name order (core first).
function(tavrin_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  # The test support, then core, first: the others reuse their precompiled headers, which needs the
  # targets to exist.
  foreach(first IN ITEMS core support)
    if(first IN_LIST children)
      list(REMOVE_ITEM children ${first})
      list(PREPEND children ${first})
    endif()
  endforeach()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
