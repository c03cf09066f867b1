# Fails when the object of quor/elementary.cpp among OBJECTS (the library's
# objects) refers to any symbol it does not define but the library's own (the
# processor query that picks the fused path): its functions call no C library
# code, so nothing of the C library can change their results. Clang also names
# the C++ runtime's __gxx_personality_v0 once the file calls another of the
# library's functions, with no relocation to it (nothing calls it); that name
# is let through too.
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "elementary\\.cpp\\.o$")
    execute_process(COMMAND nm -u "${object}" OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "nm -u ${object} failed")
    endif()
    string(REGEX REPLACE " *U (_ZN4quor|__gxx_personality_v0)[^\n]*\n?" "" undefined "${undefined}")
    if(NOT undefined STREQUAL "")
      message(FATAL_ERROR "quor/elementary.cpp calls code outside the library:\n${undefined}")
    endif()
    message(STATUS "quor/elementary.cpp refers to no symbol outside the library")
    return()
  endif()
endforeach()
message(FATAL_ERROR "no object of quor/elementary.cpp in ${OBJECTS}")
