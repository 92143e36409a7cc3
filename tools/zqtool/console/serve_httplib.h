// SPDX-License-Identifier: MIT
// cpp-httplib, as the system's package builds it.
#pragma once

#include <httplib.h>
