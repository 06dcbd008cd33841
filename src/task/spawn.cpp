/*
 * Recovers an exception's text by rethrowing it, so `failure` must hold one, as Spawn checks.
 */
#include "task/spawn.hpp"

namespace telquist::task {

std::string DescribeException(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace telquist::task
