#include "control_session.hpp"
