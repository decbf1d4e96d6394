// One exchange with a coordinator's control endpoint.
#pragma once
