# qv_kit_cases(<prefix> <script> [DEPENDS program...] [RESOURCE_LOCK name]): one CTest test per
# case of a Python case table (tests/modules/casetable.py), named
# <prefix>_<case>. Fixtures are cached in build/fixtures, work directories
# live in build/tests/work/<test>. DEPENDS: files the cases need, relative
# to the build directory (bin/quorvalin.fat, tests/fatclone_driver).
function(qv_kit_cases prefix script)
  cmake_parse_arguments(K "" "RESOURCE_LOCK" "DEPENDS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  set(kit ${CMAKE_SOURCE_DIR}/tests/modules)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${kit} ${Python3_EXECUTABLE} ${script} --list
    OUTPUT_VARIABLE names RESULT_VARIABLE rc ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${script} --list failed: ${err}")
  endif()
  string(REPLACE "\n" ";" names "${names}")
  list(TRANSFORM K_DEPENDS PREPEND ${CMAKE_BINARY_DIR}/)
  foreach(name IN LISTS names)
    set(test ${prefix}_${name})
    add_test(NAME ${test} COMMAND ${Python3_EXECUTABLE} ${script} ${name})
    set_tests_properties(${test} PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 900
      REQUIRED_FILES "${K_DEPENDS}"
      ENVIRONMENT "PYTHONPATH=${kit};PYTHONDONTWRITEBYTECODE=1;QV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QV_TEST_DIR=${CMAKE_BINARY_DIR}/tests;QV_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures;QV_WORK_DIR=${CMAKE_BINARY_DIR}/tests/work/${test};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(K_RESOURCE_LOCK)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK ${K_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()
