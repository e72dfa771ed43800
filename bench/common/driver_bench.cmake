# A benchmark that drives call-driver processes against hearthline-signal, with the tests'
# harness library and any of their sources it names: built on request only.
function(hearthline_driver_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE hl_calls hl_server hl_test_harness)
  target_compile_definitions(${name} PRIVATE
    HEARTHLINE_CALL_DRIVER_BINARY="$<TARGET_FILE:call_driver>"
    HEARTHLINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} call_driver hearthline-signal hearthline)
endfunction()
