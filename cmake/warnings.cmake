# cmake/warnings.cmake: command-line checks of the warning options. Each case runs the
# console program once through tests/lang/run_ulmar.cmake (ARGn, WANT_EXIT, STDOUT_IS,
# WANT_STDOUT/WANT_STDERR regexes); ENV adds environment settings.
function(kv_warnings_cli name)
  cmake_parse_arguments(PARSE_ARGV 1 case "" "" "DEFS;ENV")
  set(defs "")
  foreach(d IN LISTS case_DEFS)
    list(APPEND defs "-D${d}")
  endforeach()
  add_test(NAME warnings.cli.${name}
           COMMAND ${CMAKE_COMMAND} -DULMAR=$<TARGET_FILE:ulmar> ${defs}
                   -P ${CMAKE_SOURCE_DIR}/tests/lang/run_ulmar.cmake
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/lang/warnings)
  set_tests_properties(warnings.cli.${name} PROPERTIES TIMEOUT 60
                       ENVIRONMENT "KAVRELHOME=${CMAKE_SOURCE_DIR};${case_ENV}")
endfunction()

set(_kv_first_action "import warnings\nprint(warnings.filters[0][0])")
kv_warnings_cli(error DEFS "ARG1=-W" "ARG2=error" "ARG3=-c" "ARG4=import warnings\nwarnings.warn('x')"
                "WANT_EXIT=1" "WANT_STDERR=UserWarning: x")
kv_warnings_cli(ignore DEFS "ARG1=-W" "ARG2=ignore" "ARG3=-c"
                "ARG4=import warnings\nwarnings.warn('x')\nprint('ok')" "STDOUT_IS=ok" "WANT_STDERR=^$")
kv_warnings_cli(once DEFS "ARG1=-W" "ARG2=once" "ARG3=-c" "ARG4=${_kv_first_action}" "STDOUT_IS=once")
kv_warnings_cli(module DEFS "ARG1=-Wmodule" "ARG2=-c" "ARG3=${_kv_first_action}" "STDOUT_IS=module")
kv_warnings_cli(default_abbreviated DEFS "ARG1=-W" "ARG2=d" "ARG3=-c" "ARG4=${_kv_first_action}"
                "STDOUT_IS=default")
# Later options win: each goes in front of those before it.
kv_warnings_cli(order DEFS "ARG1=-W" "ARG2=error" "ARG3=-W" "ARG4=ignore::DeprecationWarning" "ARG5=-c"
                "ARG6=import warnings\nprint([(f[0], f[2].__name__) for f in warnings.filters[:2]])"
                "STDOUT_IS=[('ignore', 'DeprecationWarning'), ('error', 'Warning')]")
kv_warnings_cli(environment DEFS "ARG1=-c" "ARG2=import warnings\nwarnings.warn('from env')" "WANT_EXIT=1"
                "WANT_STDERR=UserWarning: from env" ENV "KAVRELWARNINGS=error")
kv_warnings_cli(invalid DEFS "ARG1=-W" "ARG2=bogus" "ARG3=-c" "ARG4=print(1)" "STDOUT_IS=1"
                "WANT_STDERR=Invalid -W option ignored: invalid action: 'bogus'")
# Without options the engine decides alone; the module is imported only to show.
kv_warnings_cli(shown_with_source DEFS "ARG1=display.kv" "WANT_STDERR=display\\.kv:6: UserWarning: shown here")
