// The test suites' precompiled header for suites that test the services library or what is
// built on it: the services library's set (services/pch.h) plus gtest.
#pragma once

#include "services/pch.h"

#include <gtest/gtest.h>
