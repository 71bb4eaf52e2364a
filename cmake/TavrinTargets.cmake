# tavrin_library(<folder> [DEPS ...] [PCH ...])
#   One static library per src/<folder>, named tavrin_<folder>, from every .cpp below that folder.
# tavrin_tests(<folder> [DEPS ...])
#   One GoogleTest executable per tests/<folder>, registered with CTest.

# Files that include Beast, Asio SSL or Process v2 compile alone: merged into a unity batch they take
# several gigabytes of compiler memory each.
function(tavrin_keep_heavy_sources_apart)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} heavy REGEX "#include <boost/(beast|asio/ssl|process)")
    if(heavy)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Every target that asks for core's precompiled header uses the one core builds, instead of building
# its own copy of the same header (each copy cost as much CPU as a unity batch). A header is usable only
# with the position-independence setting it was built with, so test executables compile as -fPIC too.
function(tavrin_use_pch target pch)
  if(NOT pch)
    return()
  endif()
  if(NOT pch STREQUAL "${CMAKE_SOURCE_DIR}/src/core/pch.hpp")
    target_precompile_headers(${target} PRIVATE ${pch})
  elseif(target STREQUAL "tavrin_core")
    # Named by include path, not absolute path: the generated wrapper is then alike in every checkout, so
    # ccache can share the header and, through it, every object that uses it between clones and worktrees.
    target_precompile_headers(${target} PRIVATE [["core/pch.hpp"]])
  else()
    target_precompile_headers(${target} REUSE_FROM tavrin_core)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
  endif()
endfunction()

function(tavrin_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  tavrin_keep_heavy_sources_apart(${sources})
  add_library(tavrin_${name} STATIC ${sources})
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  tavrin_use_pch(tavrin_${name} "${ARG_PCH}")
endfunction()

function(tavrin_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  tavrin_keep_heavy_sources_apart(${sources})
  add_executable(tavrin_${name}_tests ${sources} ${CMAKE_SOURCE_DIR}/tests/support/loopback_only_environment.cpp)
  target_include_directories(tavrin_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavrin_use_pch(tavrin_${name}_tests "${ARG_PCH}")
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
  # core first: the others reuse its precompiled header, which needs the target to exist.
  if("core" IN_LIST children)
    list(REMOVE_ITEM children core)
    list(PREPEND children core)
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
