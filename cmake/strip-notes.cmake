# Run by CPack on its staging tree before packaging, after CPACK_STRIP_FILES
# has stripped the program: removes the .comment section that strip leaves
# (the compilers' and linker's version strings), and a plain .note section
# where a toolchain makes one, as Debian's dh_strip does; the .note.*
# sections (build id, ABI tag) stay. The build tree's own vorna keeps them.
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(programs "")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(name STREQUAL "vorna")
    list(APPEND programs "${file}")
  endif()
endforeach()
if(NOT programs)
  message(FATAL_ERROR "no vorna under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(
    COMMAND "${CPACK_VORNA_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${CPACK_VORNA_STRIP} ${program} failed")
  endif()
endforeach()
