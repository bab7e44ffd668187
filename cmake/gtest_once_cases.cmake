# Read by ctest when it starts (cmake/testing.cmake, morlune_gtest() under an
# emulator): lists the cases of one GoogleTest program, a single start of it,
# and adds a test for each that reads its outcome from the program's one run.
# The listing is kept until the program is rebuilt.
# In: EXECUTOR EXE FILTER PREFIX LABEL RUN_TEST XML PYTHON SCRIPT CASES_FILE,
# and SETTINGS, the file that set them.
if(NOT EXISTS "${CASES_FILE}" OR NOT "${CASES_FILE}" IS_NEWER_THAN "${EXE}"
   OR NOT "${CASES_FILE}" IS_NEWER_THAN "${SETTINGS}"
   OR NOT "${CASES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  set(filter_argument "")
  if(FILTER)
    set(filter_argument "--gtest_filter=${FILTER}")
  endif()
  execute_process(COMMAND ${EXECUTOR} "${EXE}" --gtest_list_tests ${filter_argument}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${EXE} failed (${status}):\n${listing}")
  endif()
  # "Suite." lines, each followed by "  Case" lines; "# ..." notes the
  # parameter of a parameterized case.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(text "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" name)
    if(name STREQUAL "")
      continue()
    elseif(NOT line MATCHES "^ ")
      # A suite's line ends in its dot; anything else is the program's talk.
      set(suite "")
      if(name MATCHES "\\.$")
        set(suite "${name}")
      endif()
    elseif(suite AND NOT name MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      set(case "${suite}${name}")
      string(APPEND text
        "add_test([==[${PREFIX}${case}]==] \"${PYTHON}\" \"${SCRIPT}\" case \"${XML}\" [==[${case}]==])\n"
        "set_tests_properties([==[${PREFIX}${case}]==] PROPERTIES LABELS ${LABEL} "
        "FIXTURES_REQUIRED ${RUN_TEST} SKIP_RETURN_CODE 77 TIMEOUT 30)\n")
    endif()
  endforeach()
  file(WRITE "${CASES_FILE}" "${text}")
endif()
include("${CASES_FILE}")
