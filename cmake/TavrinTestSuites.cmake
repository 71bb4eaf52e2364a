# Run by ctest before it runs anything: registers the GoogleTest suites of a test executable as ctest
# tests named "<folder>:<Suite>" (`--gtest_filter=Suite.*`). Each start of a sanitized executable costs
# about half a second of CPU, as much as most tests, so small suites of one source file share a process
# (up to `batch_tests` tests, named "<folder>:A+B+C": `ctest -R` by suite name still finds them). Suites
# of different files never share one: tests may set process-wide state once per file (the account
# context, say), and only a file's own suites are written to run beside each other. Each executable also
# runs whole once, as a developer runs it ("<folder>:WholeProgram"), see below.
# Labels: every suite entry carries "fixture" (`ctest -L fixture -R <suite>` runs one); those whose tests
# the whole run also runs carry "in_whole_program" as well, and scripts/test leaves them out, so that each
# test runs once there.
# Expects `exe`, `folder`, `env` and `list_file`.
if(NOT EXISTS "${exe}")
  add_test("${folder}:NOT_BUILT" "${exe}")
  return()
endif()

set(batch_tests 16)
# Real applications on an X desktop of the suite's own: beside the whole suite's load they lay out their
# windows and reach the accessibility bus later than any fair wait, so they run with nothing beside them.
# The Time machine's capture grabs and reads the screen at the lowest processor priority, so that it yields
# to everything else: beside the suite's load it gets no processor time at all.
# A channel's send across a kill restarts the program and its sidecar and waits on both: beside the
# suite's load the restarted WhatsApp link missed its window about one run in two.
set(serial_suites "(^|/)(Live(Desktop|Tap|Replay)|TimeMachine(Capture|Activities|Agent)|(Telegram|WhatsApp)SendAcrossACrash)")

# The batches are worked out again only when the executable or this file changed since.
if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list_file}")
  set(json_file "${list_file}.json")
  execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_output=json:${json_file}"
                  OUTPUT_QUIET ERROR_VARIABLE listing_error RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0 OR NOT EXISTS "${json_file}")
    add_test("${folder}:LIST_FAILED" "${exe}" --gtest_list_tests)
    return()
  endif()
  file(READ "${json_file}" listing)
  file(REMOVE "${json_file}")

  set(batches "")
  set(open_suites "")
  set(open_file "")
  set(open_tests 0)
  macro(tavrin_close_batch)
    if(open_suites)
      list(JOIN open_suites "+" batch)
      list(APPEND batches "${batch}")
    endif()
    set(open_suites "")
    set(open_tests 0)
  endmacro()

  string(JSON suite_count LENGTH "${listing}" testsuites)
  if(suite_count GREATER 0)
    math(EXPR last "${suite_count} - 1")
    foreach(i RANGE ${last})
      string(JSON suite GET "${listing}" testsuites ${i} name)
      string(JSON tests GET "${listing}" testsuites ${i} tests)
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_" OR tests EQUAL 0)
        continue()
      endif()
      string(JSON file GET "${listing}" testsuites ${i} testsuite 0 file)
      if(NOT file STREQUAL open_file OR open_tests GREATER_EQUAL batch_tests
         OR tests GREATER_EQUAL batch_tests OR suite MATCHES "${serial_suites}")
        tavrin_close_batch()
      endif()
      set(open_file "${file}")
      list(APPEND open_suites "${suite}")
      math(EXPR open_tests "${open_tests} + ${tests}")
      # A suite that runs alone takes no other suite with it: the others would hold the machine's other
      # cores idle for as long as they ran.
      if(suite MATCHES "${serial_suites}")
        tavrin_close_batch()
        set(open_file "")
      endif()
    endforeach()
  endif()
  tavrin_close_batch()
  string(REPLACE ";" "\n" batches "${batches}")
  file(WRITE "${list_file}" "${batches}\n")
endif()

file(STRINGS "${list_file}" batches)
# The end-to-end program never runs whole (see below): its suite entries are its only run.
set(batch_labels "fixture")
if(NOT folder STREQUAL "e2e")
  set(batch_labels "fixture;in_whole_program")
endif()
set(whole_serial OFF)
set(whole_port_1455 OFF)
foreach(batch IN LISTS batches)
  if(batch MATCHES "Port1455")
    set(whole_port_1455 ON)
  endif()
  if(batch MATCHES "${serial_suites}")
    set(whole_serial ON)
  endif()
  string(REPLACE "+" ".*:" filter "${batch}")
  add_test("${folder}:${batch}" "${exe}" "--gtest_filter=${filter}.*")
  set_tests_properties("${folder}:${batch}" PROPERTIES ENVIRONMENT "${env}" LABELS "${batch_labels}")
  # The ChatGPT sign-in's redirect port is fixed: suites that bind it never run side by side.
  if(batch MATCHES "Port1455")
    set_tests_properties("${folder}:${batch}" PROPERTIES RESOURCE_LOCK loopback_port_1455)
  endif()
  if(batch MATCHES "${serial_suites}")
    set_tests_properties("${folder}:${batch}" PROPERTIES RUN_SERIAL ON)
  endif()
endforeach()

# The whole executable in one process, as `build/bin/<program>` run by hand: what one test leaves (a
# thread, a child, a process-wide setting) meets the tests after it, which the suites run apart never
# show. It runs beside the rest, or alone when it holds a suite that runs alone. The end-to-end tests
# are left out: run whole they take longer than a test may (about 20 minutes of programs started one
# after another); every test program fails a suite that leaves a thread or child running (see
# tests/support/test_program.cpp), which covers the most of it there. scripts/test runs the whole
# executable in place of its suite entries: a failing test is named in GoogleTest's summary at the end of
# its output, and the last "[ RUN      ]" line names the one that hung.
# (ctest reads this file without the project's policies: no IN_LIST here.)
if(NOT folder STREQUAL "e2e")
  add_test("${folder}:WholeProgram" "${exe}")
  set_tests_properties("${folder}:WholeProgram" PROPERTIES ENVIRONMENT "${env}")
  if(whole_port_1455)
    set_tests_properties("${folder}:WholeProgram" PROPERTIES RESOURCE_LOCK loopback_port_1455)
  endif()
  if(whole_serial)
    set_tests_properties("${folder}:WholeProgram" PROPERTIES RUN_SERIAL ON)
  endif()
endif()
