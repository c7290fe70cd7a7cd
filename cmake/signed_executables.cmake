# CPack pre-build script: with RELEASE_SIGNED_BIN set to a folder, the
# staged executables give way to the signed copies of them in that folder,
# which scripts/release makes, so that the build tree keeps what the build
# made.  Every executable staged must have its signed copy.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{RELEASE_SIGNED_BIN})
	return()
endif()
file(GLOB staged "${CPACK_TEMPORARY_DIRECTORY}/bin/*.exe")
if(NOT staged)
	message(FATAL_ERROR "no executables staged in ${CPACK_TEMPORARY_DIRECTORY}/bin")
endif()
foreach(path IN LISTS staged)
	get_filename_component(name "${path}" NAME)
	set(signed "$ENV{RELEASE_SIGNED_BIN}/${name}")
	if(NOT EXISTS "${signed}")
		message(FATAL_ERROR "no signed copy of ${name} in $ENV{RELEASE_SIGNED_BIN}")
	endif()
	file(COPY_FILE "${signed}" "${path}")
	# The mode that install(TARGETS) gives, whatever the copy's.
	file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
		GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
