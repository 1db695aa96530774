# Run by CPack after it has packed the tarball or the zip, before the package
# is copied out of its staging folder: packs the staged files again so that
# two builds of one source give the same bytes, whatever the build's path,
# time, time zone, user or umask. Entries are sorted, owned by root (0:0),
# 0755 for the program and 0644 for the rest, and dated
# CPACK_VORNA_SOURCE_DATE_EPOCH; the gzip header holds no time or name, and
# the zip no extra fields, its DOS times taken in UTC.
if(NOT CPACK_VORNA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no time for the packed files: set SOURCE_DATE_EPOCH, or check "
                      "the newest entry of debian/changelog")
endif()
set(epoch "${CPACK_VORNA_SOURCE_DATE_EPOCH}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}: failed")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    # The staged folder is the tarball's one top folder.
    run(bash -o pipefail -c "tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
--mtime=@${epoch} --mode=u=rwX,go=rX -cf - '${CPACK_PACKAGE_FILE_NAME}' | gzip -9n > '${package}'"
        WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}")
  elseif(package MATCHES "\\.zip$")
    file(GLOB names RELATIVE "${CPACK_TEMPORARY_DIRECTORY}" "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT names)
    foreach(name IN LISTS names)
      set(path "${CPACK_TEMPORARY_DIRECTORY}/${name}")
      if(name MATCHES "\\.exe$")
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      else()
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      run(touch -h -d "@${epoch}" "${path}")
    endforeach()
    file(REMOVE "${package}")
    run(${CMAKE_COMMAND} -E env TZ=UTC zip -X -D -q "${package}" ${names}
        WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  endif()
endforeach()
