# Loaded by CPack before it installs and strips the files it packs: the
# tools it runs take the packed files' time (strip would otherwise write the
# time of the packing into vorna.exe's header).
if(CPACK_VORNA_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VORNA_SOURCE_DATE_EPOCH}")
endif()
