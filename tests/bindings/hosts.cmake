# The C#, Pascal and Python hosts over the declarations in bindings/, each
# built at test time and run through against_sim against the installed
# emulator and library. Included from examples/CMakeLists.txt, whose install
# fixture and variables (prefix, sim, default) it uses. A missing compiler or
# runtime makes the test skip (77), never pass.
set(bindings_tests "")
foreach(language csharp pascal python)
  add_test(NAME bindings.${language}_host
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_host.py ${language}
            --work ${PROJECT_BINARY_DIR}/tests/bindings/${language}
            --library-dir ${prefix}/${CMAKE_INSTALL_LIBDIR}
            -- $<TARGET_FILE:against_sim> ${sim} --scenario ${default})
  list(APPEND bindings_tests bindings.${language}_host)
endforeach()
set_tests_properties(${bindings_tests} PROPERTIES
  FIXTURES_REQUIRED examples_prefix TIMEOUT 120 SKIP_RETURN_CODE 77)
morlune_tests(bindings ${bindings_tests} NEEDS morlune morlune_cli morlune-sim against_sim)
