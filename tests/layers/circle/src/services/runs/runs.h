#pragma once
#include "core/error.h"
#include "services/queue/queue.h"
