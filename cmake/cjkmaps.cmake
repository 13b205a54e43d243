# cmake/cjkmaps.cmake: the mapping tables of the CJK codec modules. tools/gen_cjkmaps.cpp
# reads them out of the C library's iconv converters (part of libc6) and writes one header per
# codec module into build/generated/cjk/, included by Modules/_multibytecodec/.
set(KV_CJK_MODULES cn tw hk jp kr)
set(KV_CJK_OUT ${CMAKE_BINARY_DIR}/generated/cjk)

add_executable(gen_cjkmaps ${CMAKE_SOURCE_DIR}/tools/gen_cjkmaps.cpp)
set_target_properties(gen_cjkmaps PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(KV_CJK_FILES)
foreach(mod ${KV_CJK_MODULES})
  add_custom_command(
    OUTPUT ${KV_CJK_OUT}/cjk_maps_${mod}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_CJK_OUT}
    COMMAND gen_cjkmaps ${mod} ${KV_CJK_OUT}/cjk_maps_${mod}.h
    DEPENDS gen_cjkmaps
    COMMENT "Generating the mapping tables of _codecs_${mod}"
    VERBATIM)
  list(APPEND KV_CJK_FILES ${KV_CJK_OUT}/cjk_maps_${mod}.h)
endforeach()
add_custom_target(kv_generate_cjkmaps DEPENDS ${KV_CJK_FILES})
add_dependencies(kavrel316 kv_generate_cjkmaps)
