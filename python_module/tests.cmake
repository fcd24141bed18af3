# Tests of pybasecall, from tests/python_module/: the C++ tests of the
# conversions run in an embedded interpreter, the pytest files import the
# built module and drive the test server program.
enable_testing()
set(pybasecall_tests_dir ${PROJECT_SOURCE_DIR}/tests/python_module)

# Under a sanitizer the interpreter itself is not instrumented, so the
# sanitizer's runtime has to be loaded before anything else, and the C++
# runtime with it: the sanitizer looks up the real __cxa_throw when it starts,
# and the interpreter does not link libstdc++. Leaks are not looked for in
# the interpreter, which keeps much of its memory until exit by design.
# Python objects come from the C allocator, not from the interpreter's own
# pools, or a freed object would never look freed to AddressSanitizer.
set(pybasecall_sanitizer_env "")
# The discovered C++ tests take one value per property, so the interpreter's
# allocator is chosen there by an environment modification.
set(pybasecall_embedded_malloc "PYTHONMALLOC=reset:")
set(sanitizer_runtime_name "")
# pytest shows a test's output only when that test fails, while a
# sanitizer's report fails the run at the interpreter's exit or ends it at
# once: pytest keeps what is written to Python's streams, and what the
# sanitizer's runtime writes to the process's stderr goes straight to ctest.
set(pybasecall_pytest_capture "")
if(PLOVAN_SANITIZE OR PLOVAN_TSAN)
  set(pybasecall_pytest_capture --capture=sys)
endif()
if(PLOVAN_SANITIZE)
  set(sanitizer_runtime_name libasan.so)
  set(clang_runtime_name libclang_rt.asan-x86_64.so)
  list(APPEND pybasecall_sanitizer_env "ASAN_OPTIONS=detect_leaks=0" "PYTHONMALLOC=malloc")
  set(pybasecall_embedded_malloc "PYTHONMALLOC=set:malloc")
elseif(PLOVAN_TSAN)
  set(sanitizer_runtime_name libtsan.so)
  set(clang_runtime_name libclang_rt.tsan-x86_64.so)
endif()
if(sanitizer_runtime_name)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(sanitizer_runtime_name ${clang_runtime_name})
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${sanitizer_runtime_name}
    OUTPUT_VARIABLE sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND pybasecall_sanitizer_env "LD_PRELOAD=${sanitizer_runtime} ${cxx_runtime}")
endif()

file(GLOB pybasecall_cpp_tests CONFIGURE_DEPENDS ${pybasecall_tests_dir}/*.cpp)
if(pybasecall_cpp_tests)
  add_executable(test_python_module ${pybasecall_cpp_tests})
  target_include_directories(test_python_module PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_python_module PRIVATE pybasecall_core pybind11::embed
    GTest::gtest GTest::gmock GTest::gtest_main plovan_warnings)
  gtest_discover_tests(test_python_module
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS python_module TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0"
      ENVIRONMENT_MODIFICATION "${pybasecall_embedded_malloc}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()

# One ctest entry per pytest file, so that ctest runs them side by side.
file(GLOB pybasecall_py_tests CONFIGURE_DEPENDS ${pybasecall_tests_dir}/test_*.py)
foreach(py_test ${pybasecall_py_tests})
  get_filename_component(py_test_name ${py_test} NAME_WE)
  add_test(NAME python_module.${py_test_name}
    COMMAND ${PLOVAN_TEST_LAUNCHER} ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
            ${pybasecall_pytest_capture} ${py_test}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(py_test_env
    "PYTHONPATH=$<TARGET_FILE_DIR:pybasecall>"
    "PLOVAN_TEST_SERVER_APP=$<TARGET_FILE:plovan_test_server_app>"
    "PLOVAN_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ${pybasecall_sanitizer_env})
  set_tests_properties(python_module.${py_test_name} PROPERTIES
    LABELS python_module
    TIMEOUT 300
    ENVIRONMENT "${py_test_env}")
endforeach()
# The exit tests start many interpreters, each with up to a hundred engines:
# under a sanitizer on a busy machine they need longer.
set_tests_properties(python_module.test_interpreter_exit PROPERTIES TIMEOUT 900)
