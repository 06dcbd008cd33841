#include "ami/client.hpp"
