// Asio's TLS implementation, compiled once.
#include <asio/ssl/impl/src.hpp>
