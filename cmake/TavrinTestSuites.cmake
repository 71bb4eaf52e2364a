# Run by ctest before it runs anything: registers one test per GoogleTest suite of a test executable
# (`--gtest_filter=Suite.*`), named "<folder>:<Suite>". One process per suite instead of one per test:
# each start of a sanitized executable costs about half a second of CPU, as much as most tests.
# Expects `exe`, `folder`, `env` and `list_file`.
if(NOT EXISTS "${exe}")
  add_test("${folder}:NOT_BUILT" "${exe}")
  return()
endif()

# The list is read again only when the executable changed since.
if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${exe}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0)
    add_test("${folder}:LIST_FAILED" "${exe}" --gtest_list_tests)
    return()
  endif()
  file(WRITE "${list_file}" "${listing}")
endif()
file(STRINGS "${list_file}" lines)

foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, before an optional "  # TypeParam = ..." note.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    add_test("${folder}:${suite}" "${exe}" "--gtest_filter=${suite}.*")
    set_tests_properties("${folder}:${suite}" PROPERTIES ENVIRONMENT "${env}")
  endif()
endforeach()
