set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup filesystem thread)
find_package(cppzmq REQUIRED)
find_package(FlatBuffers REQUIRED)
find_package(Microsoft.GSL REQUIRED)
find_package(RapidJSON REQUIRED)
if(TARGET flatbuffers::flatbuffers_shared)
  set(PLOVAN_FLATBUFFERS_TARGET flatbuffers::flatbuffers_shared)
else()
  set(PLOVAN_FLATBUFFERS_TARGET flatbuffers::flatbuffers)
endif()
find_program(FLATC_EXECUTABLE flatc REQUIRED)
if(PLOVAN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(PLOVAN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# plovan_add_subsystem_library(name dir DEPS ...): a static library of every
# .cpp below dir. Sources are globbed so a new file needs no build edit.
function(plovan_add_subsystem_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # A subsystem that has no sources yet still links as an empty archive.
  set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp)
  if(NOT EXISTS ${placeholder})
    file(WRITE ${placeholder} "// no sources of its own yet\n")
  endif()
  add_library(${name} STATIC ${sources} ${placeholder})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/client_api/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE plovan_warnings)
  target_compile_definitions(${name} PRIVATE PLOVAN_BUILDING_LIBRARY)
endfunction()

# plovan_add_test_executable(subsystem DEPS ...): one gtest executable of
# every .cpp in tests/<subsystem>/, each test its own ctest entry labelled
# with the subsystem (so process-wide state never leaks between tests).
function(plovan_add_test_executable subsystem)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${subsystem})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main plovan_warnings)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${subsystem} TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
