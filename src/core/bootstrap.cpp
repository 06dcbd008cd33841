// TEMPORARY: a stand-in for the command line and configuration step, which replaces this file.
// It runs the service with the defaults (console log, no debug, no configuration file).
#include <unistd.h>

#include <csignal>

#include "core/service_record.hpp"

namespace telquist::core {

int service::Bootstrap(std::vector<std::string> /*args*/) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the service
  humanReadableLog = true;
  setupLogger();
  const auto failure = RunUntilDone(io, bootstrapInternal());
  if (!failure) return 0;
  const std::string text = failure->Text() + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  return failure->Status();
}

}  // namespace telquist::core
