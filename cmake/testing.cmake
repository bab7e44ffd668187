# How a test states its tier (tests/tiers.cmake), in one word where it is
# defined:
#
#   morlune_gtest(TARGET TIER [PREFIX p] [SLOW filter] [TIMEOUT s] [NEEDS target...]
#                 [DISCOVERY_TIMEOUT s] [PROPERTIES name value...])
#       a GoogleTest program, each case a test of its own, listed when
#       ctest starts. Natively each case runs in a start of the program of
#       its own (gtest_discover_tests); under an emulator (Wine) the program
#       runs once for all the cases of a tier and each case reports from the
#       results of that run (_morlune_gtest_once below). SLOW is a gtest filter of cases paced in real time: they form the
#       `slow` tier, apart from the rest.
#   morlune_tests(TIER test... [NEEDS target...])
#       tests made with add_test(). NEEDS names the targets they run that
#       the build must make first.
#
# Each tier gets a target morlune_tier_<tier> that builds what its tests
# need, and each leg a target morlune_leg_<leg> over its tiers' targets.
include(${PROJECT_SOURCE_DIR}/tests/tiers.cmake)

# The Linux Python that runs the tier check and reads the results of
# programs run once (also in the Windows builds, whose own search may find
# another).
find_program(MORLUNE_CHECK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MORLUNE_CHECK_PYTHON python3)

function(_morlune_tier_known tier)
  if(NOT tier IN_LIST MORLUNE_TIERS)
    message(FATAL_ERROR "'${tier}' is not a tier of tests/tiers.cmake (${MORLUNE_TIERS})")
  endif()
endfunction()

function(_morlune_tier_needs tier)
  set_property(GLOBAL APPEND PROPERTY MORLUNE_TIER_NEEDS_${tier} ${ARGN})
endfunction()

function(morlune_tests tier)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "NEEDS")
  _morlune_tier_known(${tier})
  set_property(TEST ${arg_UNPARSED_ARGUMENTS} APPEND PROPERTY LABELS ${tier})
  _morlune_tier_needs(${tier} ${arg_NEEDS})
endfunction()

# Under an emulator (Wine) a GoogleTest program runs once for the cases of a
# tier, since every start of a program costs there: the test
# <prefix><target>.run (.slow.run for the slow tier) runs them and keeps their results as XML, and
# each case is a test of its own, named as natively, that reports its
# outcome from them (cmake/gtest_once.py).
function(_morlune_gtest_once target tier prefix filter properties)
  set(run ${prefix}${target}.run)
  if(tier STREQUAL "slow")
    set(run ${prefix}${target}.slow.run)
  endif()
  set(xml ${PROJECT_BINARY_DIR}/gtest-results/${run}.xml)
  set(arguments "")
  if(filter)
    set(arguments --gtest_filter=${filter})
  endif()
  add_test(NAME ${run}
    COMMAND ${MORLUNE_CHECK_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/gtest_once.py run ${xml}
            -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${arguments})
  # The time limit covers every case.
  set_tests_properties(${run} PROPERTIES ${properties} LABELS ${tier} TIMEOUT 900
                       FIXTURES_SETUP ${run})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}.${tier})
  file(GENERATE OUTPUT ${base}_cases.cmake CONTENT "
set(EXECUTOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(EXE [==[$<TARGET_FILE:${target}>]==])
set(FILTER [==[${filter}]==])
set(PREFIX [==[${prefix}]==])
set(LABEL ${tier})
set(RUN_TEST ${run})
set(XML [==[${xml}]==])
set(PYTHON [==[${MORLUNE_CHECK_PYTHON}]==])
set(SCRIPT [==[${PROJECT_SOURCE_DIR}/cmake/gtest_once.py]==])
set(CASES_FILE [==[${base}_case_tests.cmake]==])
set(SETTINGS \"\${CMAKE_CURRENT_LIST_FILE}\")
if(EXISTS \"\${EXE}\")
  include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_once_cases.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_cases.cmake)
endfunction()

function(morlune_gtest target tier)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX;SLOW;TIMEOUT;DISCOVERY_TIMEOUT" "NEEDS;PROPERTIES")
  _morlune_tier_known(${tier})
  set_property(GLOBAL APPEND PROPERTY MORLUNE_TIERED_GTESTS ${target})
  _morlune_tier_needs(${tier} ${target} ${arg_NEEDS})
  set(properties ${arg_PROPERTIES})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()

  if(CMAKE_CROSSCOMPILING_EMULATOR)
    if(arg_SLOW)
      _morlune_gtest_once(${target} ${tier} "${arg_PREFIX}" -${arg_SLOW} "${properties}")
      _morlune_gtest_once(${target} slow "${arg_PREFIX}" ${arg_SLOW} "${properties}")
      _morlune_tier_needs(slow ${target})
    else()
      _morlune_gtest_once(${target} ${tier} "${arg_PREFIX}" "" "${properties}")
    endif()
    return()
  endif()

  set(discovery DISCOVERY_MODE PRE_TEST)
  if(arg_PREFIX)
    list(APPEND discovery TEST_PREFIX ${arg_PREFIX})
  endif()
  if(arg_DISCOVERY_TIMEOUT)
    list(APPEND discovery DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  if(arg_SLOW)
    gtest_discover_tests(${target} ${discovery} TEST_FILTER -${arg_SLOW}
      PROPERTIES LABELS ${tier} ${properties})
    gtest_discover_tests(${target} ${discovery} TEST_FILTER ${arg_SLOW}
      PROPERTIES LABELS slow ${properties})
    _morlune_tier_needs(slow ${target})
  else()
    gtest_discover_tests(${target} ${discovery} PROPERTIES LABELS ${tier} ${properties})
  endif()
endfunction()

# The GoogleTest programs of a directory and those below it that were
# registered without morlune_gtest(), read from the files that
# gtest_discover_tests() leaves for ctest.
function(_morlune_gtests_in dir out)
  get_property(files DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
  set(found "")
  foreach(file ${files})
    if(file MATCHES "/([^/]+)\\[[0-9]+\\]_include\\.cmake$")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    _morlune_gtests_in(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once, after every directory with tests: the tier and leg targets,
# and the `tiers` test.
function(morlune_tier_targets_and_check)
  foreach(tier ${MORLUNE_TIERS})
    get_property(needs GLOBAL PROPERTY MORLUNE_TIER_NEEDS_${tier})
    list(REMOVE_DUPLICATES needs)
    add_custom_target(morlune_tier_${tier})
    foreach(target ${needs})
      if(TARGET ${target})
        add_dependencies(morlune_tier_${tier} ${target})
      endif()
    endforeach()
  endforeach()
  foreach(leg ${MORLUNE_LEGS})
    morlune_leg_tiers(${leg} tiers)
    list(TRANSFORM tiers PREPEND morlune_tier_)
    add_custom_target(morlune_leg_${leg})
    add_dependencies(morlune_leg_${leg} ${tiers})
  endforeach()

  # What the check reads besides ctest's own listing: each program's tier,
  # and the programs that have none.
  get_property(tiered GLOBAL PROPERTY MORLUNE_TIERED_GTESTS)
  _morlune_gtests_in(${PROJECT_SOURCE_DIR} discovered)
  set(untiered ${discovered})
  if(tiered)
    list(REMOVE_ITEM untiered ${tiered})
  endif()
  set(lines "")
  foreach(tier ${MORLUNE_TIERS})
    get_property(needs GLOBAL PROPERTY MORLUNE_TIER_NEEDS_${tier})
    foreach(target ${needs})
      if(target IN_LIST tiered)
        list(APPEND lines "tiered ${target} ${tier}")
      endif()
    endforeach()
  endforeach()
  foreach(target ${untiered})
    list(APPEND lines "untiered ${target}")
  endforeach()
  list(JOIN lines "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/tiers/programs.txt "${text}\n")
  set(table "legs ${MORLUNE_LEGS}")
  foreach(tier ${MORLUNE_TIERS})
    string(APPEND table "\ntier ${tier} ${MORLUNE_TIER_LEGS_${tier}}")
  endforeach()
  string(REPLACE ";" " " table "${table}")
  file(WRITE ${PROJECT_BINARY_DIR}/tiers/table.txt "${table}\n")
  morlune_tier_markdown(markdown)
  file(WRITE ${PROJECT_BINARY_DIR}/tiers/table.md "${markdown}\n")

  add_test(NAME tiers.every_test_has_a_tier_and_every_tier_a_leg
    COMMAND ${MORLUNE_CHECK_PYTHON} ${PROJECT_SOURCE_DIR}/tests/check_tiers.py
            ${CMAKE_CTEST_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/docs/testing.md)
  add_test(NAME tiers.check_finds_each_fault
    COMMAND ${MORLUNE_CHECK_PYTHON} ${PROJECT_SOURCE_DIR}/tests/check_tiers_test.py)
  morlune_tests(tiers tiers.every_test_has_a_tier_and_every_tier_a_leg tiers.check_finds_each_fault)
endfunction()
