# Builds the front end (web/ -> web/dist) and turns web/dist into a C++ source that holds every file,
# so the binary serves its interface without any file beside it.
set(HOSTDECK_WEB_DIR "${CMAKE_SOURCE_DIR}/web")
set(HOSTDECK_DIST_DIR "${HOSTDECK_WEB_DIR}/dist")
set(HOSTDECK_WEB_STAMP "${CMAKE_BINARY_DIR}/web-build.stamp")
set(HOSTDECK_EMBED_CPP "${CMAKE_BINARY_DIR}/generated/embedded_dist.cpp")

if(HOSTDECK_BUILD_WEB)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE HOSTDECK_WEB_SOURCES CONFIGURE_DEPENDS
       "${HOSTDECK_WEB_DIR}/src/*" "${HOSTDECK_WEB_DIR}/public/*")
  list(APPEND HOSTDECK_WEB_SOURCES
       "${HOSTDECK_WEB_DIR}/index.html" "${HOSTDECK_WEB_DIR}/package.json"
       "${HOSTDECK_WEB_DIR}/package-lock.json" "${HOSTDECK_WEB_DIR}/vite.config.ts")
  add_custom_command(
    OUTPUT "${HOSTDECK_WEB_STAMP}"
    COMMAND "${NPM_PROGRAM}" run --silent build
    COMMAND "${CMAKE_COMMAND}" -E touch "${HOSTDECK_WEB_STAMP}"
    WORKING_DIRECTORY "${HOSTDECK_WEB_DIR}"
    DEPENDS ${HOSTDECK_WEB_SOURCES}
    COMMENT "Building the front end"
    VERBATIM)
else()
  # Use the web/dist that is already there (built elsewhere).
  add_custom_command(
    OUTPUT "${HOSTDECK_WEB_STAMP}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${HOSTDECK_WEB_STAMP}"
    DEPENDS "${HOSTDECK_DIST_DIR}/index.html"
    VERBATIM)
endif()

add_custom_command(
  OUTPUT "${HOSTDECK_EMBED_CPP}"
  COMMAND "${CMAKE_COMMAND}" -DDIST_DIR=${HOSTDECK_DIST_DIR} -DOUT=${HOSTDECK_EMBED_CPP}
          -P "${CMAKE_SOURCE_DIR}/cmake/GenerateEmbed.cmake"
  DEPENDS "${HOSTDECK_WEB_STAMP}" "${CMAKE_SOURCE_DIR}/cmake/GenerateEmbed.cmake"
  COMMENT "Embedding the front end"
  VERBATIM)
