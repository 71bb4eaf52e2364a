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

function(tavrin_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  tavrin_keep_heavy_sources_apart(${sources})
  add_library(tavrin_${name} STATIC ${sources})
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(tavrin_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

function(tavrin_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  tavrin_keep_heavy_sources_apart(${sources})
  add_executable(tavrin_${name}_tests ${sources})
  target_include_directories(tavrin_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(tavrin_${name}_tests PRIVATE ${ARG_PCH})
  endif()
  include(GoogleTest)
  gtest_discover_tests(tavrin_${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
