# Tests whose command is not a built executable start through this.
set(PLOVAN_TEST_LAUNCHER "")
if(PLOVAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PLOVAN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The runtime maps its shadow memory at fixed addresses, which a high
  # address-space randomisation may already have given to the executable or a
  # library; the process then ends mid-run with "ThreadSanitizer failed to
  # allocate". Every test runs with randomisation off, and the processes a
  # test starts inherit that, whether ctest runs from scripts/test or by hand.
  find_program(PLOVAN_SETARCH setarch REQUIRED)
  set(PLOVAN_TEST_LAUNCHER ${PLOVAN_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
  # Prefixes the tests of built executables, the discovered gtests included.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLOVAN_TEST_LAUNCHER})
endif()
if(PLOVAN_FUZZ)
  # Library code gets coverage instrumentation; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
