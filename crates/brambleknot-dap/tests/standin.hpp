// The stand-in coordinator and scratch folders for the adapter's tests (shared with the
// control transport's tests, which own the helper).
#pragma once

#include "../../brambleknot-control/tests/standin.hpp"
