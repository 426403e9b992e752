# The libraries that decode compressed input (src/text/codecs.cc): ISA-L's
# igzip for gzip, libbz2, liblzma and libzstd (Debian's libisal-dev,
# libbz2-dev, liblzma-dev, libzstd-dev). ISA-L is loaded at run time, the
# others are linked statically where Debian has their archives. Each is
# required, but for the Windows cross build, which Debian gives none of
# them for: there zlib decodes gzip, and a library that is not found leaves
# its format undecoded, such an input refused with a message.
function(natjoin_decoder target define header library)
  find_path(NATJOIN_${define}_INCLUDE ${header})
  # A static archive where Debian has one: one shared library fewer to load
  # at the start of every run.
  find_library(NATJOIN_${define}_LIBRARY NAMES lib${library}.a ${library})
  if(NATJOIN_${define}_INCLUDE AND NATJOIN_${define}_LIBRARY)
    target_compile_definitions(${target} PRIVATE NATJOIN_HAVE_${define})
    target_include_directories(${target} SYSTEM PRIVATE ${NATJOIN_${define}_INCLUDE})
    if(define STREQUAL "ISAL")
      # Loaded at run time, when a gzip input is met (src/text/codecs.cc).
      target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
    else()
      target_link_libraries(${target} PUBLIC ${NATJOIN_${define}_LIBRARY})
    endif()
  elseif(WIN32)
    message(STATUS "${header} or lib${library} not found: built without that decoder")
  else()
    message(FATAL_ERROR "${header} or lib${library} not found (see .ci/install-deps.sh)")
  endif()
endfunction()

if(WIN32)
  # gzip with zlib (libz-mingw-w64-dev) in its place.
  natjoin_decoder(natjoin_core ZLIB zlib.h z)
else()
  natjoin_decoder(natjoin_core ISAL isa-l/igzip_lib.h isal)
endif()
natjoin_decoder(natjoin_core BZIP2 bzlib.h bz2)
natjoin_decoder(natjoin_core LZMA lzma.h lzma)
natjoin_decoder(natjoin_core ZSTD zstd.h zstd)
