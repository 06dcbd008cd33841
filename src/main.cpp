#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "component/asterisk/asterisk.hpp"
#include "component/metrics/metrics.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/service.hpp"
#include "handler/handler.hpp"

namespace {

constexpr const char* kName = "telquist";
constexpr const char* kVersion = "v1.0.0-rc.12";

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes standard output must not kill the service with it.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);

  auto service = telquist::core::Create(kName, kVersion, telquist::handler::ServiceHandler(), io);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().Text().c_str());
    return 1;
  }
  (void)(*service)->AddComponent(telquist::rabbitmqbroker::Create());
  (void)(*service)->AddComponent(telquist::asterisk::Create(io.get_executor()));
  (void)(*service)->AddComponent(telquist::metrics::Create());

  const int status = (*service)->Bootstrap(std::vector<std::string>(argv, argv + argc));

  // The consumer, the publisher, the reconnect watcher and the AMI client are not waited for:
  // they end with the process. Destroying the io_context would instead tear down their suspended
  // frames against components that are half gone, so nothing is destroyed: the process ends here,
  // with standard output flushed.
  std::fflush(stdout);
  std::_Exit(status);
}
