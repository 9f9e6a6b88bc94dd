# Installs the build into a fresh prefix and imports the module from there
# with a fresh interpreter (no PYTHONPATH but the installed directory).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" --component python RESULT_VARIABLE installed
                OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${installed})")
endif()
set(ENV{PYTHONPATH} "${PREFIX}/${DIR}")
execute_process(COMMAND ${PY} -I -c "import sys; sys.path.insert(0, '${PREFIX}/${DIR}'); import eqx; db = eqx.Database(); t = db.create_table('t', [('x', 'u8')]); t.insert((7,)); assert list(t) == [(7,)]; print(eqx.__file__)"
                RESULT_VARIABLE imported OUTPUT_VARIABLE where ERROR_VARIABLE why)
if(NOT imported EQUAL 0)
  message(FATAL_ERROR "the installed module does not import: ${why}")
endif()
if(NOT where MATCHES "^${PREFIX}/")
  message(FATAL_ERROR "imported from ${where}, not from the install")
endif()
