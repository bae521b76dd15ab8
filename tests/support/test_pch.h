// The test suites' precompiled header: the product's heavy set plus gtest, which nearly every
// test file includes and which was otherwise parsed again in every unity batch.
#pragma once

#include "core/pch.h"

#include <gtest/gtest.h>
