# The test tiers, and the legs of scripts/test.sh that run each tier. Every
# test names its tier where it is defined (cmake/testing.cmake:
# morlune_gtest(), morlune_tests()); the tier is its CTest label, so
# `ctest -N -L <tier>` lists a tier and `ctest -L <tier>` runs it. The
# `tiers` test of every build fails when a test has no tier, or a tier no leg.
#
# Legs: linux (Release), win32 and win64 (mingw builds under Wine), asan
# (AddressSanitizer + UndefinedBehaviorSanitizer), tsan (ThreadSanitizer),
# fuzz (libFuzzer), package (the release packages).
#
# A tier that a leg does not run says why in its last column. The sanitizer
# legs leave a tier out only where the sanitizer would watch no code of ours
# that the tiers they keep do not already run; the fuzz and package legs run
# their own tier only.
#
# Script mode prints what the leg scripts and docs/testing.md use:
#   cmake -DLEG=asan -P tests/tiers.cmake        the leg's label filter
#   cmake -DPRINT=legs -P tests/tiers.cmake      the legs, one a line
#   cmake -DPRINT=markdown -P tests/tiers.cmake  the table as docs/testing.md shows it

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(MORLUNE_LEGS linux win32 win64 asan tsan fuzz package)
set(MORLUNE_TIERS "")

macro(morlune_tier_row name legs proves left_out)
  list(APPEND MORLUNE_TIERS ${name})
  set(MORLUNE_TIER_LEGS_${name} ${legs})
  set(MORLUNE_TIER_PROVES_${name} "${proves}")
  set(MORLUNE_TIER_LEFT_OUT_${name} "${left_out}")
endmacro()

set(all_but_own_tier "linux;win32;win64;asan;tsan")
set(linux_only "built on Linux only")

#               tier            legs                     what it proves / where it does not run, and why
morlune_tier_row(unit           "${all_but_own_tier}"
  "every branch, pause, wait length, read size and partial send of the library, exactly, on the scripted platform" "")
morlune_tier_row(model          "${all_but_own_tier}"
  "the emulator's device model and script player as tables: bytes in, actions out" "")
morlune_tier_row(soak           "${all_but_own_tier}"
  "the library against the reference model on randomized scripts, and every export under faults on real sockets" "")
morlune_tier_row(loopback       "${all_but_own_tier}"
  "the real sockets behave as the scripted platform says, against the emulator on loopback" "")
morlune_tier_row(hazards        "linux;asan;tsan"
  "platform hazards (many descriptors, signals, threads, fork) and host input outside the usual ranges"
  "Windows: ${linux_only} (POSIX descriptors, signals, fork)")
morlune_tier_row(sim            "${all_but_own_tier}"
  "the emulator: sessions, scenario files, the control API over HTTP and its page's files, the program" "")
morlune_tier_row(cli            "linux;asan;tsan"
  "the client: its rules as tables, and the program against an emulated device"
  "Windows: ${linux_only}; the windows tier runs morlune.exe against the Linux emulator")
morlune_tier_row(kit            "${all_but_own_tier}"
  "the device-side kit: hex, checksum, headers, lists, pacing, value readers" "")
morlune_tier_row(support        "${all_but_own_tier}"
  "what tests and benchmarks lean on: the loopback probe, guarded buffers, the benchmarks' peers" "")
morlune_tier_row(troubleshooting "linux"
  "docs/troubleshooting.md, each row reproduced against the emulator program"
  "sanitizers: many rows run the library in a Python host, which loads it without the sanitizer runtime; the calls of the others run in loopback and sim; Windows: ${linux_only} (it drives the Linux programs)")
morlune_tier_row(examples       "linux;asan;tsan"
  "the installed example C host against the installed emulator, as the README tells it"
  "Windows: the windows tier runs the Windows example hosts")
morlune_tier_row(slow           "linux;win32"
  "the paced cases in real time: the largest black list, long paced writes"
  "sanitizers: the same code runs in the unit tier's pacing tables and the short paced cases of loopback and cli, so only waiting is left out; win64: the win32 leg runs them against the shipped DLL, win64 relies on those tables")
morlune_tier_row(memory         "linux"
  "no heap inside any export, and the peak stack of each"
  "sanitizers: the sanitizers replace the allocator it counts; Windows: ${linux_only}")
morlune_tier_row(exports        "linux"
  "libmorlune.so exports exactly the eleven names"
  "sanitizers: a symbol listing, no code of ours runs; Windows: the windows tier reads Morlune.dll's exports")
morlune_tier_row(install        "linux"
  "an installed build found by find_package() and by pkg-config"
  "sanitizers: its consumer is built and run without the sanitizer runtime the library then needs; Windows: the windows tier installs the build")
morlune_tier_row(capture        "linux"
  "the Wireshark dissector on captures of the library's own traffic, read by tshark"
  "sanitizers: what it adds is tshark running the Lua dissector; the library, emulator and client that make the traffic run in loopback, sim and cli; Windows: ${linux_only}")
morlune_tier_row(browser        "linux"
  "the monitor page in headless Chromium"
  "sanitizers: what it adds is the page's JavaScript; the emulator code that serves the page and its events runs in sim (the control API tests); Windows: the windows tier shows morlune-sim.exe's page in Chromium")
morlune_tier_row(bindings       "linux"
  "the declarations in bindings/ and the Python example host, in the runtimes that load the library"
  "sanitizers: Python, Mono and Free Pascal load the library without the sanitizer runtime; Windows: the windows tier runs the Windows hosts")
morlune_tier_row(bench          "linux"
  "each benchmark builds and runs (brief runs; figures come from scripts/bench.sh)"
  "sanitizers: their figures mean nothing there; the library they drive runs in the other tiers and their peers in support; Windows: ${linux_only}")
morlune_tier_row(windows        "win32;win64"
  "Morlune.dll's shape, hosts of each toolchain, the Windows client and emulator beside Linux programs"
  "Linux legs: built for Windows only")
morlune_tier_row(fuzz           "fuzz"
  "short libFuzzer runs of every reader and receive path against the reference model"
  "the other legs: built with clang's libFuzzer only")
morlune_tier_row(package        "package"
  "the release bundles' hosts and emulator under Wine, the zips' layout, the .debs linted, installed and purged"
  "the other legs: it needs the packages built and installs them on this machine")
morlune_tier_row(tiers          "linux;win32;win64;asan;tsan;fuzz;package"
  "every test has a tier of this table, and every tier a leg" "")

# The tiers a leg runs.
function(morlune_leg_tiers leg out)
  set(tiers "")
  foreach(tier ${MORLUNE_TIERS})
    if(leg IN_LIST MORLUNE_TIER_LEGS_${tier})
      list(APPEND tiers ${tier})
    endif()
  endforeach()
  set(${out} ${tiers} PARENT_SCOPE)
endfunction()

# The table as docs/testing.md shows it (the `tiers` test compares them).
function(morlune_tier_markdown out)
  set(table "| tier | what it proves |")
  set(rule "|---|---|")
  foreach(leg ${MORLUNE_LEGS})
    string(APPEND table " ${leg} |")
    string(APPEND rule "---|")
  endforeach()
  string(APPEND table " where it does not run, and why |\n${rule}---|")
  foreach(tier ${MORLUNE_TIERS})
    string(APPEND table "\n| `${tier}` | ${MORLUNE_TIER_PROVES_${tier}} |")
    foreach(leg ${MORLUNE_LEGS})
      if(leg IN_LIST MORLUNE_TIER_LEGS_${tier})
        string(APPEND table " x |")
      else()
        string(APPEND table "   |")
      endif()
    endforeach()
    string(APPEND table " ${MORLUNE_TIER_LEFT_OUT_${tier}} |")
  endforeach()
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED LEG)
    if(NOT LEG IN_LIST MORLUNE_LEGS)
      message(FATAL_ERROR "no leg '${LEG}' (${MORLUNE_LEGS})")
    endif()
    morlune_leg_tiers(${LEG} tiers)
    list(JOIN tiers "|" alternatives)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "^(${alternatives})$")
  elseif(PRINT STREQUAL "legs")
    foreach(leg ${MORLUNE_LEGS})
      execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${leg})
    endforeach()
  elseif(PRINT STREQUAL "markdown")
    morlune_tier_markdown(table)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${table}")
  else()
    message(FATAL_ERROR "usage: cmake -DLEG=<leg> | -DPRINT=legs|markdown -P tests/tiers.cmake")
  endif()
endif()
