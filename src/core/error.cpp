// Error values are header-only; this unit anchors the core library until its sources land.
#include "core/error.hpp"
