# Code that runs at start, at stop or when a client asks (the command line, the configuration, the
# components' start and stop, the metrics endpoint), never once per event, is built for size rather
# than speed outside debug builds. An idle service's memory is mostly its own code, and all of it
# is resident, so each kilobyte saved here is a kilobyte of every site's memory; the event path
# (AMI reader, processing loop, publisher, counting) keeps the preset's -O2.
# Call it from the directory that adds the sources' target.
function(telquist_cold_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-Os>")
endfunction()
