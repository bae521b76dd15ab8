// The test suites' precompiled header for suites that test the agent library or what is built on
// it (the service suites among them): the agent library's set (acp/pch.h) plus gtest.
#pragma once

#include "acp/pch.h"

#include <gtest/gtest.h>
