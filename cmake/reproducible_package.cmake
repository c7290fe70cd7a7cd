# CPack post-build script: writes each package again, so that the same
# sources give the same bytes on any machine.
#
# CPack adds the staged files in the order that the file system lists them
# (on ext4, the order of a hash seeded per file system), records the
# builder's user and group, and stamps ZIP entries in local time.  GNU tar
# and Info-ZIP zip write the same files here in name order, owned by root,
# with the modes they were installed with, and at one time: SOURCE_DATE_EPOCH
# when it is set, or else the last commit's time, as scripts/release takes
# it, so that a plain cpack in a checkout makes the release's bytes too.
# CPack then copies the package out and writes its checksum.
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
	set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
	# Outside a git checkout the files keep the build's times.
	execute_process(COMMAND git log -1 --format=%ct
		WORKING_DIRECTORY "${CPACK_PROJECT_SOURCE_DIR}"
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(top "${CPACK_TOPLEVEL_DIRECTORY}")
file(RELATIVE_PATH folder "${top}" "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE files RELATIVE "${top}" "${CPACK_TEMPORARY_DIRECTORY}/*")
list(SORT files)
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
	file(REMOVE "${package}")
	if(package MATCHES "\\.tar\\.gz$")
		set(mtime "")
		if(epoch)
			set(mtime "--mtime=@${epoch}")
		endif()
		execute_process(
			COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
				--mode=go+rX,go-w ${mtime} --file=- "${folder}"
			COMMAND gzip -9 --no-name
			WORKING_DIRECTORY "${top}"
			OUTPUT_FILE "${package}"
			COMMAND_ERROR_IS_FATAL ANY)
	elseif(package MATCHES "\\.zip$")
		if(epoch)
			execute_process(COMMAND touch -d "@${epoch}" ${files}
				WORKING_DIRECTORY "${top}" COMMAND_ERROR_IS_FATAL ANY)
		endif()
		# -X: no extra fields (owner, extended times); -D: no folder entries.
		execute_process(COMMAND zip -q -9 -X -D "${package}" ${files}
			WORKING_DIRECTORY "${top}" COMMAND_ERROR_IS_FATAL ANY)
	else()
		message(FATAL_ERROR "no reproducible writer for ${package}")
	endif()
endforeach()
