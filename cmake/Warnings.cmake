# plovan_warnings: the warning set every target of the project compiles with.
add_library(plovan_warnings INTERFACE)
target_compile_options(plovan_warnings INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations of common/utils/thread_annotations.h are checked in
  # every clang build; the fuzz build (scripts/fuzz) is the one CI runs.
  target_compile_options(plovan_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
