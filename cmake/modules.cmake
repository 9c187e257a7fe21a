# One static library per engine module: src/engine/<name>/*.cpp.
# Each module lists the modules and libraries it uses.
function(nuviq_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/engine/${name}/*.cpp")
  foreach(_ex IN LISTS M_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "/${_ex}$")
  endforeach()
  if(NOT _srcs)
    # A module not yet written still gives a (empty) library to link.
    set(_empty "${PROJECT_BINARY_DIR}/empty_${name}.cpp")
    file(WRITE "${_empty}" "// empty module\n")
    set(_srcs "${_empty}")
  endif()
  add_library(engine_${name} STATIC ${_srcs})
  target_include_directories(engine_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(engine_${name} PUBLIC ${M_DEPS})
endfunction()

# Tests of one module: tests/<dir>/*_test.cpp into one GoogleTest binary.
function(nuviq_test_dir target dir)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${T_DEPS} test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    NUVIQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    NUVIQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
