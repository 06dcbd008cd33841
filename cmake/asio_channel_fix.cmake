# Asio 1.22 leaves a buffered channel unable to buffer after the last waiting receive on it is
# cancelled: the send side is set to "block" where an empty buffer should read "buffer". Every
# select over several channels cancels the receives that lost, so afterwards try_send fails on an
# empty channel and async_send waits for a receiver as if the capacity were 0 (upstream issue
# chriskohlhoff/asio#1241, fixed there in 2023). Until the packaged Asio has the fix, the one
# header that holds it is copied into the build tree with the fix applied, ahead of the system
# headers on the include path. A packaged Asio that is already fixed is used as it stands.
function(telquist_fix_asio_channel target)
  find_path(TELQUIST_ASIO_INCLUDE_DIR asio/experimental/detail/impl/channel_service.hpp REQUIRED)
  set(header asio/experimental/detail/impl/channel_service.hpp)
  file(READ "${TELQUIST_ASIO_INCLUDE_DIR}/${header}" text)
  set(broken "if \\(impl\\.send_state_ == waiter\\)\n( *)impl\\.send_state_ = block;")
  string(REGEX MATCHALL "${broken}" found "${text}")
  if(NOT found)
    return()
  endif()
  string(REGEX REPLACE "${broken}"
         "if (impl.send_state_ == waiter)\n\\1impl.send_state_ = impl.max_buffer_size_ ? buffer : block;"
         text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/asio_fix")
  file(CONFIGURE OUTPUT "${dir}/${header}" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${TELQUIST_ASIO_INCLUDE_DIR}/${header}")
  target_include_directories(${target} BEFORE PUBLIC "${dir}")
  message(STATUS "Asio channel cancellation fix applied")
endfunction()
