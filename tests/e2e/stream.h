#pragma once

// The stream builder lives in the test support now; this name stays only
// for the unit tests under src/ that still include it from here.
#include "support/stream.h"
