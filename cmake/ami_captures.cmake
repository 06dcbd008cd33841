# The sessions a real PBX had with the service (tests/fixtures/ami-captures), read by the tests and
# the benchmarks. The big one is kept packed in the tree and unpacked once into the build, for all
# of them: depend on telquist_ami_load_capture to read TELQUIST_AMI_LOAD_CAPTURE.
set(TELQUIST_AMI_CAPTURES ${PROJECT_SOURCE_DIR}/tests/fixtures/ami-captures)
set(TELQUIST_AMI_LOAD_CAPTURE ${PROJECT_BINARY_DIR}/fixtures/load-200-calls.txt)
add_custom_command(
  OUTPUT ${TELQUIST_AMI_LOAD_CAPTURE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/fixtures
  COMMAND gzip -dc ${TELQUIST_AMI_CAPTURES}/load-200-calls.txt.gz > ${TELQUIST_AMI_LOAD_CAPTURE}
  DEPENDS ${TELQUIST_AMI_CAPTURES}/load-200-calls.txt.gz
  VERBATIM)
add_custom_target(telquist_ami_load_capture DEPENDS ${TELQUIST_AMI_LOAD_CAPTURE})
