# Checks what the built tool needs at run time, for ARM which code it is, and
# where a limit is given, its stripped size.
#   cmake -DREADELF=... -DFILE=... -DNEEDED="libc.so.6" [-DARM=ON]
#         [-DSTRIP=... -DMAX_SIZE=bytes] -P check_elf.cmake
# An empty NEEDED asks for a static binary: no dynamic section at all.
execute_process(COMMAND ${READELF} -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${READELF} -d ${FILE} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" libs "${dynamic}")
string(REGEX REPLACE "Shared library: \\[([^]]*)\\]" "\\1" libs "${libs}")
if(NOT "${libs}" STREQUAL "${NEEDED}")
	message(FATAL_ERROR "${FILE} needs [${libs}], want [${NEEDED}]")
endif()
if(NEEDED STREQUAL "" AND dynamic MATCHES "DYNAMIC|INTERP")
	message(FATAL_ERROR "${FILE} is not static:\n${dynamic}")
endif()

# Linked statically, the C++ runtime would be inside; the program uses none of it.
if(NEEDED STREQUAL "")
	execute_process(COMMAND ${READELF} -sW ${FILE} OUTPUT_VARIABLE symbols)
	string(REGEX MATCH " (_ZNSt|_ZSt|_ZTI|_ZTV|__gxx_|__cxa_throw|__cxa_guard)[^ \n]*" cxx "${symbols}")
	if(cxx)
		message(FATAL_ERROR "${FILE} holds the C++ runtime, such as${cxx}")
	endif()
endif()

if(ARM)
	execute_process(COMMAND ${READELF} -A ${FILE} OUTPUT_VARIABLE attrs)
	foreach(want IN ITEMS "Tag_CPU_arch: v7\n" "Tag_ABI_VFP_args: VFP registers")
		string(FIND "${attrs}" "${want}" at)
		if(at EQUAL -1)
			message(FATAL_ERROR "${FILE} lacks '${want}':\n${attrs}")
		endif()
	endforeach()
endif()

if(MAX_SIZE)
	execute_process(COMMAND ${STRIP} -o ${FILE}.stripped ${FILE} RESULT_VARIABLE rc)
	file(SIZE ${FILE}.stripped size)
	file(REMOVE ${FILE}.stripped)
	if(NOT rc EQUAL 0 OR size GREATER MAX_SIZE)
		message(FATAL_ERROR "${FILE} stripped is ${size} bytes, more than ${MAX_SIZE}")
	endif()
	message(STATUS "${FILE}: ${size} bytes stripped")
endif()
message(STATUS "${FILE}: needs [${libs}]")
