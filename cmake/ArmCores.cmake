# The three libraries and a program on them, linked for every ARM core a
# device may have, not only for the core of this build: ARMv5TE and ARMv6
# have no 64-bit atomic instructions, so a 64-bit std::atomic becomes a call
# into libatomic there, which the libraries do not link; and the
# semaphores' spin hint exists from ARMv7 on. Every library links with
# --no-undefined, so such a call fails the build. Built, not run.

# The sources of `target` with their full paths; an object library's
# objects among them by its own sources.
function(mirq_full_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(full "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:(.+)>$")
      mirq_full_sources(${CMAKE_MATCH_1} objects)
      list(APPEND full ${objects})
    elseif(IS_ABSOLUTE "${source}")
      list(APPEND full ${source})
    else()
      list(APPEND full ${dir}/${source})
    endif()
  endforeach()
  set(${out} ${full} PARENT_SCOPE)
endfunction()

# `library` built again for `core`, with the include directories and
# definitions of the targets it is made of, linked to `links`.
function(mirq_core_library library core parts links)
  mirq_full_sources(${library} sources)
  add_library(${library}_${core} SHARED ${sources})
  foreach(part IN LISTS parts)
    target_include_directories(${library}_${core} PRIVATE $<TARGET_PROPERTY:${part},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${library}_${core} PRIVATE $<TARGET_PROPERTY:${part},COMPILE_DEFINITIONS>)
  endforeach()
  target_include_directories(${library}_${core} INTERFACE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${library}_${core} PRIVATE -march=${core}+fp -marm)
  target_link_libraries(${library}_${core} PRIVATE ${links} Threads::Threads)
  target_link_options(${library}_${core} PRIVATE -Wl,--no-undefined)
endfunction()

pkg_check_modules(CORE_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
foreach(core armv5te armv6 armv7-a)
  mirq_core_library(mirqutil ${core} mirqutil "")
  mirq_core_library(mirqwebsrv ${core} mirqwebsrv "mirqutil_${core};PkgConfig::CORE_MHD")
  mirq_core_library(mirqupnpapi ${core} "mirqupnpapi;upnpapi_core" "mirqwebsrv_${core};mirqutil_${core}")
  target_link_options(mirqupnpapi_${core} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/upnpapi.map)
  add_executable(header_c_test_${core} ${PROJECT_SOURCE_DIR}/tests/header_c_test.c)
  target_compile_options(header_c_test_${core} PRIVATE -march=${core}+fp -marm)
  target_link_libraries(header_c_test_${core} PRIVATE mirqupnpapi_${core} mirqutil_${core})
endforeach()
