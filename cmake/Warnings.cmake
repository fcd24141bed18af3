# plovan_warnings: the warning set every target of the project compiles with.
add_library(plovan_warnings INTERFACE)
target_compile_options(plovan_warnings INTERFACE -Wall -Wextra)
