// The loopback OpenAI-compatible server now stands with the shared test helpers; this name stays for
// the tests that still include it by its old path.
#pragma once

#include "test_support/sse_server.hpp"
