# Installs plovan_client from BUILD_DIR into a fresh prefix under WORK_DIR,
# checks what the include folder holds, then configures, builds and runs the
# consumer in CONSUMER_DIR against that prefix alone.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DCXX_COMPILER=...
#         -DEXTRA_FLAGS=... -DEXPECTED_VERSION=... -P install_consumer.cmake

cmake_minimum_required(VERSION 3.25)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  --component plovan_client)

file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers)
  message(FATAL_ERROR "nothing installed under include/")
endif()
foreach(header IN LISTS headers)
  if(NOT header MATCHES "^(plovan|data_model)/[a-z_]+\\.h$")
    message(FATAL_ERROR "include/ holds ${header}, which is not a public header")
  endif()
endforeach()
if(NOT "plovan/plovan_client.h" IN_LIST headers OR NOT "data_model/metadata.h" IN_LIST headers)
  message(FATAL_ERROR "public headers missing from include/: ${headers}")
endif()

run_step("configure the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_CXX_FLAGS=${EXTRA_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS})
run_step("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run_step("run the consumer" ${WORK_DIR}/build/consumer)
if(NOT step_output MATCHES "^version ${EXPECTED_VERSION}\\+[^ ]+ read consumer success")
  message(FATAL_ERROR "unexpected output of the consumer: ${step_output}")
endif()
message(STATUS "consumer said: ${step_output}")
