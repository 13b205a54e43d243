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
