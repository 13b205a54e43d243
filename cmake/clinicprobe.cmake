# Argument-parsing wrappers from declarations: tools/gen_clinic.cpp reads a module's *.kvsig
# files and writes the wrappers, parser records and documentation strings into
# build/generated/clinic/, where the module's source includes them. A bad declaration stops
# the build with its file and line.
add_executable(gen_clinic ${CMAKE_SOURCE_DIR}/tools/gen_clinic.cpp)
set_target_properties(gen_clinic PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(KV_CLINIC_OUT ${CMAKE_BINARY_DIR}/generated/clinic)

# kv_clinic_generate(<var> <stem>...): one generated header per declaration file
# <stem>.kvsig of the calling module's folder; <var> receives the list of headers.
function(kv_clinic_generate out_var src_dir)
  set(headers "")
  foreach(stem IN LISTS ARGN)
    set(decl ${src_dir}/${stem}.kvsig)
    set(header ${KV_CLINIC_OUT}/_${stem}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_CLINIC_OUT}
      COMMAND gen_clinic ${decl} ${header}
      DEPENDS gen_clinic ${decl}
      COMMENT "Generating argument-parsing wrappers from ${stem}.kvsig"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(${out_var} ${headers} PARENT_SCOPE)
endfunction()

# The _clinicprobe test module (_clinicprobe.kvd, next to the console program so that tests
# can import it). Built with every build, never installed, with its assertions on whatever
# the build type.
kv_clinic_generate(KV_CLINICPROBE_HEADERS ${CMAKE_SOURCE_DIR}/Modules/_clinicprobe
                   clinicprobe clinicprobe_depr clinicprobe_kwds)
add_library(_clinicprobe MODULE ${CMAKE_SOURCE_DIR}/Modules/_clinicprobe/clinicprobe.cpp
            ${KV_CLINICPROBE_HEADERS})
target_link_libraries(_clinicprobe PRIVATE kavrel316)
target_include_directories(_clinicprobe PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_compile_options(_clinicprobe PRIVATE -UNDEBUG)
if(NOT KV_SANITIZE)
  target_link_options(_clinicprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_clinicprobe PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# The generator's own diagnostics: each small declaration file below must be refused, with the
# file, the line ("LINE: message" in the table) and the message.
if(BUILD_TESTING)
  set(_kvc_dir ${CMAKE_BINARY_DIR}/gen_clinic_cases)
  file(MAKE_DIRECTORY ${_kvc_dir})
  set(_kvc_cases
      "unknown_converter@@function f(a, b: nosuch = 1, /)@@2: unknown converter 'nosuch' for parameter 'b'"
      "unknown_star_converter@@function f(*args: list)@@2: unknown converter 'list' for star parameter 'args'"
      "default_order@@function f(a=None, b)@@2: parameter 'b' without a default follows one with a default"
      "unknown_option@@function f(a) fast@@2: unknown option 'fast'"
      "unknown_kind@@fn f(a)@@2: unknown declaration kind 'fn'"
      "method_outside_class@@method m(a)@@2: method outside a class"
      "duplicate_parameter@@function f(a, a)@@2: parameter 'a' declared twice"
      "duplicate_function@@function f(a)\nfunction f(b)@@3: 'f' declared twice"
      "ambiguous_groups@@function f([a], [b])@@2: optional groups of 'f' give 1 arguments in two ways"
      "unclosed@@function f(a, b@@2: unclosed parameter list"
      "kwds_with_keywords@@function f(a, **kw)@@2: a double-star parameter goes only with positional-only parameters"
      "native_default@@function f(a: int = None, /)@@2: default None of 'a' needs a C expression"
      "unknown_format_unit@@function f(a: %q, /)@@2: unknown format unit 'q' for parameter 'a'"
      "format_unit_without_codec@@function f(a: %es, /)@@2: format unit 'es' of parameter 'a' needs an encoding"
      "format_mixed@@function f(a: %s, b, /)@@2: parameter 'b' needs a format unit like the others"
      "format_star@@function f(a: %s, *rest)@@2: a format-driven declaration takes no star parameters or groups"
      "format_view_default@@function f(a: %y* = None, /)@@2: parameter 'a' of format unit 'y*' cannot have a default"
      "format_vectorcall@@class T m.T\nnew (a: %O) vectorcall@@3: a format-driven declaration is no class method"
      "alias_without_default@@function f(a|b)@@2: parameter 'a' needs a default to have an alias or be removed"
      "alias_positional_only@@function f(a|b = None, /)@@2: positional-only parameter 'a' cannot have an alias"
      "alias_names_parameter@@function f(a|c = None, c = None)@@2: alias 'c' names another parameter"
      "bad_removal_marker@@function f(a [gone 1.0] = None)@@2: bad name suffix '[gone 1.0]'"
      "clone_of_unknown@@function g = nothere@@2: clone of unknown 'nothere'")
  foreach(_case ${_kvc_cases})
    string(REPLACE "@@" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _text)
    list(GET _parts 2 _expect)
    string(REPLACE "\\n" "\n" _text "${_text}")
    file(WRITE ${_kvc_dir}/${_name}.kvsig "# a declaration the generator refuses\n${_text}\n")
    # Refused means a failing exit as well as the message.
    add_test(NAME tools.gen_clinic.${_name}
             COMMAND sh -c "\"$0\" \"$1\" \"$2\" && echo ACCEPTED; exit 0"
                     $<TARGET_FILE:gen_clinic> ${_kvc_dir}/${_name}.kvsig ${_kvc_dir}/${_name}.h)
    string(REGEX REPLACE "([][().*+?^$])" "\\\\\\1" _expect "${_expect}")
    set_tests_properties(tools.gen_clinic.${_name} PROPERTIES
                         PASS_REGULAR_EXPRESSION "${_name}\\.kvsig:${_expect}"
                         FAIL_REGULAR_EXPRESSION "ACCEPTED")
  endforeach()
endif()
